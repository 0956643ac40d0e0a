/*
 * Tests the action timers: a started timer reports through an event client and the log when its
 * run time passes a maximum or a stale limit, and stays silent otherwise. The fixture installs a
 * stepped clock, a recording event client with host id 42, and a log capture through SetClock,
 * log::SetOutput and SetDefaults, and TearDown resets all three so later tests get the process
 * defaults back. Because the stepped clock runs due one-shots inside Advance, a stale report has
 * already been sent when Advance returns. The last test uses the real clock and waits for reports
 * by polling.
 */
#include "agents/action/action.h"

#include <map>
#include <thread>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/text.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace qz::action {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A stepped clock: Advance fires the due one-shots in order, on the caller's thread.
class FakeClock final : public Clock {
 public:
  Instant Now() override {
    std::lock_guard<std::mutex> l(m_);
    return now_;
  }
  std::chrono::system_clock::time_point WallNow() override {
    std::lock_guard<std::mutex> l(m_);
    // The stepped instant is placed on a fixed wall clock of 1800000000 s plus the time elapsed,
    // so a report made 5.2 s in carries a whole-second wall time of 1800000005.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)) + (now_ - Instant());
  }
  // Each one-shot gets a fresh id, so two with the same deadline can both be held in the map and
  // stopped separately.
  std::unique_ptr<OneShot> AfterFunc(Duration after, std::function<void(Instant)> fn) override {
    std::lock_guard<std::mutex> l(m_);
    uint64_t id = ++next_;
    shots_[id] = {now_ + after, std::move(fn)};
    return std::make_unique<Shot>(this, id);
  }
  void Advance(Duration d) {
    Instant until;
    {
      std::lock_guard<std::mutex> l(m_);
      until = now_ + d;
    }
    for (;;) {
      std::function<void(Instant)> fn;
      Instant at;
      {
        std::lock_guard<std::mutex> l(m_);
        auto due = shots_.end();
        for (auto it = shots_.begin(); it != shots_.end(); ++it)
          if (it->second.first <= until && (due == shots_.end() || it->second.first < due->second.first)) due = it;
        if (due == shots_.end()) {
          now_ = until;
          return;
        }
        // The clock moves to the shot's own deadline before it runs, so a callback reading Now
        // sees its due time and not the end of the step.
        at = now_ = due->second.first;
        fn = std::move(due->second.second);
        shots_.erase(due);
      }
      // This runs outside the lock, so a callback may read the clock, stop a shot or add one
      // without deadlock. A shot it adds that falls due within `until` still fires in this same
      // Advance.
      fn(at);
    }
  }

 private:
  class Shot final : public OneShot {
   public:
    Shot(FakeClock* c, uint64_t id) : c_(c), id_(id) {}
    bool Stop() override {
      std::lock_guard<std::mutex> l(c_->m_);
      // Returns true only while the shot is pending. After it has fired or been stopped, erase
      // finds nothing.
      return c_->shots_.erase(id_) > 0;
    }

   private:
    FakeClock* c_;
    uint64_t id_;
  };

  std::mutex m_;
  Instant now_{};
  uint64_t next_ = 0;
  std::map<uint64_t, std::pair<Instant, std::function<void(Instant)>>> shots_;
};

// Every event is kept even when `fail` is set, so a test can check what was attempted. The mutex
// matters only where reports arrive on the real clock's task.
class FakeEvents final : public EventClient {
 public:
  kit::Error Create(api_client::Event& e) override {
    std::lock_guard<std::mutex> l(m);
    events.push_back(e);
    return fail ? kit::Error("HTTP 500") : kit::Error();
  }
  std::mutex m;
  std::vector<api_client::Event> events;
  bool fail = false;
};

using Lines = test_support::LogCapture;

class TimerTest : public ::testing::Test {
 protected:
  // The defaults give every timer a 60 s stale limit, host 42 and the recording client, unless its
  // own options say otherwise.
  void SetUp() override {
    SetClock(clock);
    log::SetOutput(lines, false);
    TimerOptions defaults;
    defaults.Stale = 60s;
    SetDefaults(defaults, events, 42);
  }
  void TearDown() override {
    log::SetOutput(nullptr, true);
    SetClock(nullptr);
    SetDefaults({}, nullptr, 0);
  }
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
};

// With a 4 s maximum, Done at 5.2 s sends one warn-level report and logs it once, prefixed by its
// event type.
TEST_F(TimerTest, OverTheMaximumSendsTheDoneReport) {
  auto t = Start("Query processlist", 4s, Duration::zero());
  clock->Advance(5200ms);
  EXPECT_EQ(t->Done(), 5200ms);
  ASSERT_EQ(events->events.size(), 1u);
  const api_client::Event& e = events->events[0];
  EXPECT_EQ(e.Type, "Stale Action");
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Message, "Action \"Query processlist\" completed after 5.2s");
  EXPECT_EQ(e.Host, 42u);
  EXPECT_EQ(e.Start, 1800000005u);
  // Each report gets a 32-character UUID of its own.
  EXPECT_EQ(e.UUID.size(), 32u);
  EXPECT_TRUE(t->Exceeded());
  ASSERT_EQ(lines->Lines().size(), 1u);
  EXPECT_THAT(lines->Lines()[0], HasSubstr("[WARN] pid["));
  EXPECT_THAT(lines->Lines()[0], HasSubstr("Stale Action: Action \"Query processlist\" completed after 5.2s"));
}

TEST_F(TimerTest, WithinTheMaximumIsSilent) {
  auto t = Start("Query processlist", 4s, Duration::zero());
  clock->Advance(3s);
  EXPECT_EQ(t->Done(), 3s);
  EXPECT_THAT(events->events, IsEmpty());
  EXPECT_THAT(lines->Lines(), IsEmpty());
  EXPECT_FALSE(t->Exceeded());
}

// The default 60 s stale limit fires while the action is still running, written as 1m0s. Done at
// 70 s then sends the completion report as well.
TEST_F(TimerTest, StaleActionReportsWhileRunningAndAgainWhenDone) {
  auto t = Start("Fetch query text", 4s, Duration::zero());
  clock->Advance(59s);
  EXPECT_THAT(events->events, IsEmpty());
  clock->Advance(1s);
  ASSERT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->events[0].Message, "Action \"Fetch query text\" stale after 1m0s");
  EXPECT_EQ(events->events[0].Type, "Stale Action");
  // The stale log line carries the action's name where the completion line of the first test
  // carries the event type.
  EXPECT_THAT(lines->Lines().back(), HasSubstr("Fetch query text: Action \"Fetch query text\" stale after 1m0s"));
  clock->Advance(10s);
  EXPECT_EQ(t->Done(), 70s);
  ASSERT_EQ(events->events.size(), 2u);
  EXPECT_EQ(events->events[1].Message, "Action \"Fetch query text\" completed after 1m10s");
  // A second Done reports nothing and keeps the first run time.
  clock->Advance(5s);
  EXPECT_EQ(t->Done(), 70s);
  EXPECT_EQ(events->events.size(), 2u);
  ASSERT_TRUE(t->FinishTs().has_value());
  EXPECT_EQ(*t->FinishTs() - t->StartTs(), 70s);
}

// A zero maximum sets no upper bound, yet passing the 2 s stale limit still marks the timer
// exceeded and adds a completion report.
TEST_F(TimerTest, StaleLimitPassedWithoutAMaximumStillCountsAsExceeded) {
  auto t = Start("Sweep", Duration::zero(), 2s);
  clock->Advance(3s);
  t->Done();
  EXPECT_TRUE(t->Exceeded());
  ASSERT_EQ(events->events.size(), 2u);
  EXPECT_EQ(events->events[0].Message, "Action \"Sweep\" stale after 2s");
  EXPECT_EQ(events->events[1].Message, "Action \"Sweep\" completed after 3s");
}

TEST_F(TimerTest, DoneBeforeTheStaleLimitCancelsTheStaleReport) {
  auto t = Start("Short", Duration::zero(), Duration::zero());
  // Done comes at 30 s. A further ten minutes, well past the 60 s default, brings no report, so
  // Done must have stopped the stale one-shot.
  clock->Advance(30s);
  t->Done();
  clock->Advance(10min);
  EXPECT_THAT(events->events, IsEmpty());
}

// All three timers share one moving average. The average decides, not MaxExpected alone: after a
// 500 ms first sample a 3 s run passes although it is over 1 s, while after Set(2e9) a 2 s run is
// reported.
TEST_F(TimerTest, MovingAverageDecidesAndIsShown) {
  auto avg = ewma::NewMovingAverage();
  TimerOptions o;
  o.MaxExpected = 1s;
  auto run = [&](Duration d) {
    auto t = NewEWMATimer(events, 7, "Avg", &o, avg.get());
    clock->Advance(d);
    t->Done();
    return t->Exceeded();
  };
  EXPECT_FALSE(run(500ms));  // first sample taken as it is
  EXPECT_FALSE(run(3s));     // one long run barely moves the average
  EXPECT_THAT(events->events, IsEmpty());
  avg->Set(2e9);
  EXPECT_TRUE(run(2s));
  ASSERT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->events[0].Message, "Action \"Avg\" completed after 2s");
  EXPECT_EQ(events->events[0].Host, 7u);
}

TEST_F(TimerTest, LevelsOptionsAndFailedEvents) {
  // Only "crit", "info" and "warn" map to a log level of their own. "error", "" and any other text
  // fall to DEBUG.
  EXPECT_EQ(LogLevelOf("crit"), log::ERROR);
  EXPECT_EQ(LogLevelOf("info"), log::INFO);
  EXPECT_EQ(LogLevelOf("warn"), log::WARN);
  EXPECT_EQ(LogLevelOf("error"), log::DEBUG);
  EXPECT_EQ(LogLevelOf(""), log::DEBUG);

  auto own = std::make_shared<FakeEvents>();
  own->fail = true;
  TimerOptions o;
  o.MaxExpected = 1s;
  o.LevelDone = "crit";
  o.EvtTypeDone = "Slow Thing";
  o.MsgDone = [](Duration d) { return "took " + kit::format_duration(d); };
  o.Events = own;
  // No client is passed and none is taken from the fixture, so the report goes to the options' own
  // client. That client records the event and then fails.
  auto t = NewTimer(nullptr, 1, "x", &o);
  clock->Advance(2s);
  t->Done();
  ASSERT_EQ(own->events.size(), 1u);
  EXPECT_EQ(own->events[0].Level, "crit");
  EXPECT_EQ(own->events[0].Type, "Slow Thing");
  // The report itself is logged at ERROR because "crit" maps there. The failed send adds a second
  // ERROR line naming the event type, the message and the client's error.
  EXPECT_THAT(lines->Lines(), ElementsAre(HasSubstr("[ERROR] pid["), HasSubstr("failed to send 'Slow Thing' event (took 2s): HTTP 500")));
  EXPECT_THAT(lines->Lines()[0], HasSubstr("Slow Thing: took 2s"));

  // Completion logging at DEBUG, only when not reported.
  log::SetLevel(log::DEBUG);
  // These are plain options with no maximum, so the run is never reported. LogCompletion alone
  // writes the completion line, at DEBUG, which is why the level is raised around Done.
  TimerOptions quiet;
  quiet.LogCompletion = true;
  auto q = NewTimer(nullptr, 1, "y", &quiet);
  clock->Advance(1s);
  q->Done();
  log::SetLevel(log::INFO);
  EXPECT_THAT(lines->Lines().back(), HasSubstr("Stale Action: Action \"y\" completed after 1s"));
}

// The real clock: a stale report arrives on its own task.
TEST(RealClockTimer, StaleReportFiresOnItsOwnTask) {
  // This test has no fixture: the real clock is in use and the events go to this client only.
  auto events = std::make_shared<FakeEvents>();
  TimerOptions o;
  o.Stale = 20ms;
  auto t = NewTimer(events, 1, "real", &o);
  // Polls under the client's lock for up to 10 s, the time the 20 ms stale one-shot gets to fire
  // on its own task.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(events->m);
      if (!events->events.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  // Done after the stale report adds the completion report, making two events.
  t->Done();
  {
    std::lock_guard<std::mutex> l(events->m);
    EXPECT_EQ(events->events.size(), 2u);
  }
  // Done well within the stale limit cancels the report: nothing more is sent. The lock is
  // not held here, since a report that did fire would take it on the timer's task.
  TimerOptions later;
  later.Stale = 10s;
  auto u = NewTimer(events, 1, "cancelled", &later);
  u->Done();
  std::lock_guard<std::mutex> l(events->m);
  EXPECT_EQ(events->events.size(), 2u);
}

}  // namespace
}  // namespace qz::action
