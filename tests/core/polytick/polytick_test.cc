#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/waits.h"

namespace qz::polytick {
namespace {

using namespace std::chrono_literals;

Time T(int s) { return Time(std::chrono::seconds(1700000000 + s)); }

// Runs n ticks and records on which of them (1-based) the subscriber found a tick waiting,
// taking each delivered tick at once.
std::vector<int> Deliveries(ManualTicker& t, TickChannel& ch, int n) {
  std::vector<int> got;
  for (int i = 1; i <= n; ++i) {
    t.Tick(T(i));
    if (ch.try_recv()) got.push_back(i);
  }
  return got;
}

TEST(Ticker, PeriodAndPhase) {
  struct Case {
    const char* name;
    int period, phase;
    bool before_start;  // SetPeriod before C()
    std::vector<int> want;
  } cases[] = {
      {"default every tick", 1, 0, true, {1, 2, 3, 4, 5, 6, 7}},
      {"period 3 phase 0: first on the third tick", 3, 0, true, {3, 6}},
      {"period 3 phase 1", 3, 1, true, {2, 5}},
      {"period 3 phase 2", 3, 2, true, {1, 4, 7}},
      {"period 3 phase -1: the next tick", 3, -1, true, {1, 4, 7}},
      {"period 3 phase out of range: the next tick", 3, 3, true, {1, 4, 7}},
      {"period 0: never", 0, 0, true, {}},
      {"negative period: never", -5, 0, true, {}},
  };
  for (const auto& c : cases) {
    auto t = NewManual();
    auto s = t->Subscribe("x");
    if (c.before_start) s->SetPeriod(c.period, c.phase);
    EXPECT_EQ(Deliveries(*t, s->C(), 7), c.want) << c.name;
    EXPECT_EQ(t->Dropped(), 0) << c.name;
  }
}

TEST(Ticker, NoTickBeforeStartAndPeriodZeroDrainsAPendingTick) {
  auto t = NewManual();
  auto s = t->Subscribe("x");
  t->Tick(T(1));  // not started: not delivered, no drop
  TickChannel& ch = s->C();
  EXPECT_FALSE(ch.try_recv());
  t->Tick(T(2));
  s->SetPeriod(0, 0);  // the pending tick is taken back
  EXPECT_FALSE(ch.try_recv());
  EXPECT_TRUE(Deliveries(*t, ch, 5).empty());
  s->SetPeriod(2, -1);  // back to life: the next tick, then every second one
  EXPECT_EQ(Deliveries(*t, ch, 5), (std::vector<int>{1, 3, 5}));
}

TEST(Ticker, StaleTickIsReplacedAndCounted) {
  auto t = NewManual();
  auto a = t->Subscribe("a");
  auto b = t->Subscribe("b");
  TickChannel& ca = a->C();
  b->C();
  for (int i = 1; i <= 4; ++i) t->Tick(T(i));  // b never reads
  ASSERT_TRUE(ca.try_recv());
  auto v = b->C().try_recv();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, T(4));  // the newest one waits
  EXPECT_EQ(t->Dropped(), 3 + 3);
  auto d = t->DroppedDetails();
  EXPECT_EQ(d, (std::map<std::string, int64_t>{{"a", 3}, {"b", 3}, {"ticker", 6}}));
}

TEST(Ticker, ResubscribeTakesOverAndOldUnsubscribeLeavesTheNewOne) {
  auto t = NewManual();
  auto first = t->Subscribe("x");
  first->C();
  t->Tick(T(1));
  t->Tick(T(2));
  auto second = t->Subscribe("x");
  EXPECT_TRUE(first->C().closed());
  first->Unsubscribe();
  EXPECT_TRUE(t->IsSubscribed("x"));
  EXPECT_EQ(t->DroppedDetails()["x"], 1);
  second->Unsubscribe();
  EXPECT_FALSE(t->IsSubscribed("x"));
}

TEST(Ticker, StopAndFinish) {
  auto t = NewManual();
  auto s = t->Subscribe("s");
  auto dry = t->DrySubscribe("dry");
  EXPECT_TRUE(dry->C().closed());
  s->C();
  t->Stop();
  t->Stop();
  EXPECT_TRUE(t->Stopped());
  EXPECT_TRUE(t->StopCh().closed());
  EXPECT_TRUE(s->C().closed());
  EXPECT_FALSE(t->FinishCh().closed());
  auto late = t->Subscribe("late");
  EXPECT_TRUE(late->C().closed());
  s->Unsubscribe();
  late->Unsubscribe();
  EXPECT_FALSE(t->FinishCh().closed());  // the placeholder still holds it open
  dry->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().closed());

  auto empty = NewManual();
  empty->Stop();
  EXPECT_TRUE(empty->FinishCh().closed());
}

TEST(Ticker, DropRateRule) {
  // 32 outcomes, of which `lost` are losses, each loss separated by a delivery so that
  // every one is recorded; the last outcome is a loss, which triggers the test.
  for (auto [lost, nuked] : {std::pair{2, true}, std::pair{1, false}}) {
    auto t = NewManual();
    auto s = t->Subscribe("x");
    s->NukeOnDroppedRate(5);
    TickChannel& ch = s->C();
    // Outcome k (0-based) is recorded by tick k+1; a loss is recorded when the previous
    // tick is still unread.
    std::vector<bool> loss(32, false);
    loss[31] = true;
    if (lost == 2) loss[10] = true;
    t->Tick(T(0));  // first delivery: outcome 0 (success)
    for (int k = 1; k < 32; ++k) {
      if (!loss[k]) ch.try_recv();
      t->Tick(T(k));
    }
    EXPECT_EQ(s->NukedByDroppedRate(), nuked) << lost;
    EXPECT_EQ(ch.closed(), nuked) << lost;
  }
}

// The rule's bounds: a subscriber that takes every other tick (half its ticks delivered, the
// other half lost) is closed by a rule that asks for more than half, and kept by one that asks
// for less, 99 (at least 1 % delivered) among them; 0 and 100 turn the rule off.
TEST(Ticker, DropRateRuleAtItsBounds) {
  struct Case {
    int pct;
    bool nuked;
  } cases[] = {{99, false}, {60, false}, {40, true}, {1, true}, {0, false}, {100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pct);
    auto t = NewManual();
    auto s = t->Subscribe("x");
    s->NukeOnDroppedRate(c.pct);
    TickChannel& ch = s->C();
    t->Tick(T(0));
    for (int k = 1; k < 96 && !ch.closed(); ++k) {
      if (k % 2 == 0) ch.try_recv();
      t->Tick(T(k));
    }
    EXPECT_EQ(s->NukedByDroppedRate(), c.nuked);
    EXPECT_EQ(ch.closed(), c.nuked);
  }
}

// Idle spells: a task that starts a spell again after each tick it takes (as the idling tasks
// do) gets only the ticks its wake condition or its `within` bound ask for; the others are
// passed over, counted for TakePassed and never dropped.
TEST(Ticker, IdleSpellsDeliverOnlyWhatIsAskedFor) {
  struct Case {
    const char* name;
    std::vector<int> wake_at;  // ticks (1-based) at which the condition holds
    int64_t within;
    std::vector<int> want;             // delivered ticks
    std::vector<int64_t> want_passed;  // TakePassed after each delivery, then at the end
  } cases[] = {
      {"no condition: all passed over", {}, 0, {}, {9}},
      {"woken at 3 and 7", {3, 7}, 0, {3, 7}, {2, 3, 2}},
      {"within 4: the 4th tick of each spell", {}, 4, {4, 8}, {3, 3, 1}},
      {"woken at 2, then within 4", {2}, 4, {2, 6}, {1, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewManual();
    auto s = t->Subscribe("x");
    s->NukeOnDroppedRate(5);
    int tick = 0;
    s->SetWake([&](Time at) {
      EXPECT_EQ(at, T(tick));
      return std::find(c.wake_at.begin(), c.wake_at.end(), tick) != c.wake_at.end();
    });
    TickChannel& ch = s->C();
    ASSERT_TRUE(s->Idle(c.within));
    std::vector<int> got;
    std::vector<int64_t> passed;
    for (tick = 1; tick <= 9; ++tick) {
      t->Tick(T(tick));
      if (!ch.try_recv()) continue;
      got.push_back(tick);
      Passed p = s->TakePassed();
      passed.push_back(p.count);
      if (p.count > 0) EXPECT_EQ(p.last, T(tick - 1));
      ASSERT_TRUE(s->Idle(c.within));
    }
    passed.push_back(s->TakePassed().count);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(passed, c.want_passed);
    EXPECT_EQ(t->Dropped(), 0);
    EXPECT_FALSE(s->NukedByDroppedRate());
  }
}

TEST(Ticker, IdleSpellEndsAndClosesAsItShould) {
  auto t = NewManual();
  auto s = t->Subscribe("x");
  TickChannel& ch = s->C();
  s->SetWake([](Time) { return false; });

  // A tick already waiting is the task's to take: no spell.
  t->Tick(T(1));
  EXPECT_FALSE(s->Idle(0));
  EXPECT_EQ(ch.try_recv(), T(1));

  // Busy, and a new condition, end the spell: the next tick is delivered.
  ASSERT_TRUE(s->Idle(0));
  t->Tick(T(2));
  s->Busy();
  t->Tick(T(3));
  EXPECT_EQ(ch.try_recv(), T(3));
  ASSERT_TRUE(s->Idle(0));
  s->SetWake({});
  t->Tick(T(4));
  EXPECT_EQ(ch.try_recv(), T(4));
  Passed p = s->TakePassed();
  EXPECT_EQ(p.count, 1);
  EXPECT_EQ(p.last, T(2));

  // Stop closes the channel of an idle task, so it leaves its loop.
  ASSERT_TRUE(s->Idle(0));
  t->Stop();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.recv().has_value());
  EXPECT_FALSE(s->Idle(0));
  s->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().closed());
}

TEST(Ticker, WithContextStops) {
  auto t = NewManual();
  std::stop_source src;
  t->WithContext(src.get_token());
  EXPECT_FALSE(t->Stopped());
  src.request_stop();
  EXPECT_TRUE(t->Stopped());
}

TEST(Ticker, WaitsForTheNextAlignedInstant) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds now, period, offset, want;
  };
  const Case cases[] = {
      {nanoseconds(1'000'000'000), 1s, 0ms, nanoseconds(0)},  // on a whole second: no wait
      {nanoseconds(1'250'000'000), 1s, 0ms, 750ms},
      {nanoseconds(1'999'999'999), 1s, 0ms, nanoseconds(1)},
      {nanoseconds(1'100'000'000), 1s, 300ms, 200ms},  // before the offset in this period
      {nanoseconds(1'400'000'000), 1s, 300ms, 900ms},  // past it: the next period's
      {nanoseconds(1'300'000'000), 1s, 300ms, nanoseconds(0)},
      {nanoseconds(1'000'000'000), 1s, 1s, 1s},  // the agent's offset: a whole second on one
      {nanoseconds(1'250'000'000), 1s, 1s, 750ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UntilAligned(c.now, c.period, c.offset), c.want) << c.now.count() << " offset " << c.offset.count();
  }
}

// A clock stepped by hand: elapsed time passes only by Advance, the wall clock also moves by
// Step (an administrator or a time daemon setting it). The tick task's sleeps end on elapsed
// time, as the system clock's do.
class FakeClock final : public TickClock {
 public:
  explicit FakeClock(std::chrono::nanoseconds wall) : wall_(wall) {}

  Time Now() override {
    std::lock_guard<std::mutex> l(mu_);
    return Time(std::chrono::duration_cast<Clock::duration>(wall_));
  }

  bool Sleep(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d,
             const std::function<bool()>& stopped) override {
    std::chrono::nanoseconds until;
    {
      std::lock_guard<std::mutex> l(mu_);
      until = elapsed_ + d;
      asleep_for_ = d;
      ++sleeps_;
      cv_.notify_all();
    }
    for (;;) {
      if (stopped()) return true;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (elapsed_ >= until) return false;
      }
      wake.wait_for(lock, 1ms);
    }
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> l(mu_);
    elapsed_ += d;
    wall_ += d;
  }
  void Step(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> l(mu_);
    wall_ += d;
  }
  // Waits until the tick task has begun its n-th sleep; returns that sleep's length.
  std::chrono::nanoseconds AwaitSleep(int n) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, testsupport::kStateWait, [&] { return sleeps_ >= n; })) return std::chrono::nanoseconds(-1);
    return sleeps_ == n ? asleep_for_ : std::chrono::nanoseconds(-2);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds wall_, elapsed_{0}, asleep_for_{0};
  int sleeps_ = 0;
};

// The agent's ticker, New(1s, 1s), on a stepped clock started at B + 0.3 s: the first tick
// at B + 1 s, then one more second passes as each case says, and the ticks re-align.
TEST(Ticker, KeepsToWholeSecondsWhenLateOrWhenTheClockIsStepped) {
  using std::chrono::milliseconds;
  const auto B = std::chrono::seconds(1700000000);
  struct Case {
    const char* name;
    milliseconds step;            // of the wall clock, 300 ms into the second tick's wait
    milliseconds woken;           // elapsed time from the first tick to the task's wake-up
    std::vector<int> at_wake_ms;  // ticks then, as wall time after B
    milliseconds sleep;           // the task's next wait
    int aligned_ms;               // the tick after it
  } cases[] = {
      {"on time", 0ms, 1000ms, {2000}, 1000ms, 3000},
      {"woken half a period late", 0ms, 1500ms, {2500}, 500ms, 3000},
      {"woken one and a half periods late: no second tick at once", 0ms, 2500ms, {3500}, 500ms, 4000},
      {"woken two periods late", 0ms, 3000ms, {4000}, 1000ms, 5000},
      {"stepped forward 0.4 s", 400ms, 1000ms, {2400}, 600ms, 3000},
      {"stepped forward 1.5 s: no second tick at once", 1500ms, 1000ms, {3500}, 500ms, 4000},
      {"stepped forward 8.4 s: re-aligned", 8400ms, 1000ms, {10400}, 600ms, 11000},
      {"stepped back 0.4 s", -400ms, 1000ms, {}, 400ms, 2000},
      {"stepped back 0.9 s", -900ms, 1000ms, {}, 900ms, 2000},
      // The slot the task woke for is delivered with the new time, then the ticks re-align:
      // a step back moves the timestamps and loses no slot, nor stalls.
      {"stepped back 1.5 s: the slot, then re-aligned", -1500ms, 1000ms, {500}, 500ms, 1000},
      {"stepped back 7.9 s: the slot, then re-aligned", -7900ms, 1000ms, {-5900}, 900ms, -5000},
      {"stepped back 10 min: the slot, then re-aligned", -600000ms, 1000ms, {-598000}, 1000ms, -597000},
      {"stepped back 10 min and woken late", -600000ms, 1300ms, {-597700}, 700ms, -597000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>(B + 300ms);
    auto t = New(1s, 1s, clock);
    auto s = t->Subscribe("x");
    TickChannel& ch = s->C();
    auto drain = [&] {
      std::vector<int> got;
      while (auto v = ch.try_recv()) got.push_back(int((v->time_since_epoch() - B) / 1ms));
      return got;
    };
    ASSERT_EQ(clock->AwaitSleep(1), 700ms);  // to the next whole second
    clock->Advance(700ms);
    ASSERT_EQ(clock->AwaitSleep(2), 1s);
    EXPECT_EQ(drain(), std::vector<int>{1000});

    clock->Advance(300ms);
    clock->Step(c.step);
    clock->Advance(c.woken - 300ms);
    EXPECT_EQ(clock->AwaitSleep(3), c.sleep);
    EXPECT_EQ(drain(), c.at_wake_ms);
    clock->Advance(c.sleep);
    EXPECT_EQ(clock->AwaitSleep(4), 1s);
    EXPECT_EQ(drain(), std::vector<int>{c.aligned_ms});
    EXPECT_EQ(t->Dropped(), 0) << "a tick was replaced by another before it could be read";
    t->Stop();
    s->Unsubscribe();
    EXPECT_FALSE(t->FinishCh().recv_until(kit::SteadyClock::now() + 2s).has_value());
  }
}

// The real tick task: ticks arrive, later ones carry later times, and Stop ends them. How
// close to the aligned instants they fall depends on the machine's load, so it is not timed.
TEST(Ticker, RealTimeTicksArriveUntilStopped) {
  const auto period = 100ms;
  auto t = New(period, 0ms);
  auto s = t->Subscribe("rt");
  TickChannel& ch = s->C();
  std::vector<Time> got;
  for (int i = 0; i < 3; ++i) {
    auto v = ch.recv_until(kit::SteadyClock::now() + 5s);
    ASSERT_TRUE(v);
    got.push_back(*v);
  }
  EXPECT_LT(got[0], got[1]);
  EXPECT_LT(got[1], got[2]);
  t->Stop();
  EXPECT_FALSE(ch.recv_until(kit::SteadyClock::now() + 2s).has_value());
  EXPECT_TRUE(ch.closed());
  s->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().recv_until(kit::SteadyClock::now() + 2s) == std::nullopt);
  EXPECT_TRUE(t->FinishCh().closed());
}

// The agent's own ticker, New(1s, 1s), on a stepped clock started anywhere in a second: the
// task sleeps to the next whole second (a whole second when it starts on one), ticks with
// that second's time, then sleeps exactly a second before each next tick. Each wait is for
// the task's own next sleep, so a loaded machine changes nothing of what is checked.
TEST(Ticker, TheAgentsTickerFallsOnWholeSeconds) {
  using std::chrono::nanoseconds;
  const auto B = std::chrono::seconds(1700000000);
  struct Case {
    nanoseconds start;        // into the second B
    nanoseconds first_sleep;  // to B + 1 s
  } cases[] = {
      {300ms, 700ms},
      {0ms, 1s},
      {1ns, 999999999ns},
      {999999999ns, 1ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start.count());
    auto clock = std::make_shared<FakeClock>(B + c.start);
    auto t = New(1s, 1s, clock);
    auto s = t->Subscribe("aligned");
    TickChannel& ch = s->C();
    ASSERT_EQ(clock->AwaitSleep(1), c.first_sleep);
    EXPECT_FALSE(ch.try_recv()) << "a tick before the first whole second";
    clock->Advance(c.first_sleep);
    for (int i = 1; i <= 4; ++i) {
      ASSERT_EQ(clock->AwaitSleep(i + 1), 1s) << "tick " << i;  // delivered before the task slept
      auto v = ch.try_recv();
      ASSERT_TRUE(v) << "tick " << i;
      EXPECT_EQ(v->time_since_epoch(), B + std::chrono::seconds(i)) << "tick " << i;
      EXPECT_FALSE(ch.try_recv());
      clock->Advance(1s);
    }
    EXPECT_EQ(t->Dropped(), 0);
    t->Stop();
    s->Unsubscribe();
    EXPECT_FALSE(t->FinishCh().recv_until(kit::SteadyClock::now() + 10s).has_value());
    EXPECT_TRUE(t->FinishCh().closed());
  }
}

}  // namespace
}  // namespace qz::polytick
