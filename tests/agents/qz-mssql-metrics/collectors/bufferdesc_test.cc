#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agents/qz-mssql-metrics/collectors/collectors.h"
#include "fixture.h"

namespace qz::qz_mssql_metrics {
namespace {

using testing::FillTicks;
using testing::TickAt;
using testing::SimTest;
using tdssim::Response;
using tdssim::Rule;
using namespace std::chrono_literals;

// A clock read twice per timed cycle (start, end): the n-th cycle lasts durations[n] (the
// last one repeats). With `every_call` set, each read moves the clock by that much instead.
struct FakeClock {
  std::vector<std::chrono::nanoseconds> durations;
  std::chrono::nanoseconds every_call{0};
  size_t calls = 0;
  SteadyClock::time_point t{};
  SteadyClock::time_point operator()() {
    size_t n = calls++;
    if (every_call.count() > 0) return t += every_call;
    if (n % 2 == 1) t += durations[std::min(n / 2, durations.size() - 1)];
    return t;
  }
};

class BufferDescriptors : public SimTest {
 protected:
  // Runs the collector over n ticks with the clock; returns the cycles that queried.
  int Run(std::string_view mode, std::shared_ptr<FakeClock> clock, int n) {
    env_.now = [clock] { return (*clock)(); };
    polytick::TickChannel ch(1024);
    FillTicks(ch, n);
    getBufferDescriptors(env_, ch, mode, state_);
    return sim_->rule_hits("buffer-descriptors");
  }
};

TEST_F(BufferDescriptors, CountsPagesByType) {
  Start("mssql-busy.json");
  auto clock = std::make_shared<FakeClock>(FakeClock{{10ms}});
  EXPECT_EQ(Run("auto", clock, 2), 2);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 2u);
  auto p = Points(samples[1]);
  EXPECT_EQ(p["mssql.buffer_descriptors.data_page.count"], std::make_pair(52011.0, 'g'));
  EXPECT_EQ(p["mssql.buffer_descriptors.index_page.count"], std::make_pair(18003.0, 'g'));
  EXPECT_EQ(p["mssql.buffer_descriptors.iam_page.count"], std::make_pair(120.0, 'g'));
  EXPECT_EQ(sim_->recorder().statements().back(),
            std::string(testing::kMarker) +
                "SELECT page_type, COUNT(*) FROM sys.dm_os_buffer_descriptors WHERE database_id<>32767 GROUP BY page_type");
}

// page_type is nullable in the view: a group without one gives no point, and the groups
// around it still give theirs.
TEST_F(BufferDescriptors, AGroupWithoutAPageTypeCostsOnlyItsOwnRow) {
  Start("mssql-busy.json");
  sim_->put_rule(Rule{.name = "buffer-descriptors",
                      .match = "FROM sys.dm_os_buffer_descriptors",
                      .responses = {Response::rows({tdssim::column("page_type", "nvarchar(60)"), tdssim::column("", "int")},
                                                   {{"DATA_PAGE", 5}, {nullptr, 9}, {"INDEX_PAGE", 3}})}});
  auto clock = std::make_shared<FakeClock>(FakeClock{{10ms}});
  EXPECT_EQ(Run("auto", clock, 2), 2);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 2u);
  for (const auto& s : samples) {
    auto p = Points(s);
    EXPECT_EQ(p.size(), 2u);
    EXPECT_EQ(p["mssql.buffer_descriptors.data_page.count"], std::make_pair(5.0, 'g'));
    EXPECT_EQ(p["mssql.buffer_descriptors.index_page.count"], std::make_pair(3.0, 'g'));
  }
  EXPECT_EQ(state_.Get(), "OK");
  EXPECT_EQ(Warnings(), std::vector<std::string>{});
}

TEST_F(BufferDescriptors, SlowFirstScanSwitchesAutoOffAtOnce) {
  Start("mssql-busy.json");
  auto clock = std::make_shared<FakeClock>(FakeClock{{11s}});
  EXPECT_EQ(Run("auto", clock, 5), 1);
  EXPECT_EQ(Drain().size(), 1u);  // the slow cycle's counts still go out
  EXPECT_EQ(state_.Get(), "Warn");
  EXPECT_EQ(logs_->Count("OS Buffer Descriptor metrics is taking too long (11s); disabled"), 1u);
}

TEST_F(BufferDescriptors, AverageAboveHalfASecondSwitchesAutoOff) {
  Start("mssql-busy.json");
  std::vector<std::chrono::nanoseconds> d(10, 400ms);
  d.push_back(700ms);
  auto clock = std::make_shared<FakeClock>(FakeClock{d});
  int cycles = Run("auto", clock, 200);
  EXPECT_GT(cycles, 11);
  EXPECT_LT(cycles, 40);
  EXPECT_EQ(state_.Get(), "Warn");
  EXPECT_EQ(logs_->Count("OS Buffer Descriptor metrics is taking too long (avg 5"), 1u);
  EXPECT_EQ(logs_->Count("ms); disabled"), 1u);
}

TEST_F(BufferDescriptors, StaysOnWhenNotTooSlowOrNotAuto) {
  struct Case {
    const char* mode;
    std::chrono::nanoseconds d;
  } cases[] = {{"auto", 500ms}, {"true", 30s}, {"yes", 30s}};
  Start("mssql-busy.json");
  int before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto clock = std::make_shared<FakeClock>(FakeClock{{c.d}});
    int hits = Run(c.mode, clock, 40);
    EXPECT_EQ(hits - before, 40);
    before = hits;
    EXPECT_EQ(logs_->Count("taking too long"), 0u);
    Drain();
  }
}

TEST_F(BufferDescriptors, FailedScansAreNeverTimed) {
  Start("mssql-busy.json");
  sim_->put_rule(Rule{.name = "buffer-descriptors",
                      .match = "FROM sys.dm_os_buffer_descriptors",
                      .responses = {Response::fail(300, 14, "VIEW SERVER STATE permission was denied")}});
  auto clock = std::make_shared<FakeClock>();
  clock->every_call = 20s;
  EXPECT_EQ(Run("auto", clock, 15), 15);
  EXPECT_EQ(logs_->Count("taking too long"), 0u);
  EXPECT_EQ(state_.Get(), "Error");
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"getBufferDescriptors error (300): mssql: VIEW SERVER STATE permission was denied (error 300)"}));
}

// A server that stops answering, after the warm-up, for longer than the scan's limit: the
// scan waiting on it is given up as timed out and is not timed, so the freeze does not
// switch the collector off, and the counts come back once the server answers again. The
// clock makes every cycle last 10 ms, and puts a minute between the start of the frozen
// cycle and anything after it: timed, that cycle alone would switch the collector off.
TEST_F(BufferDescriptors, AServerThatStopsAnsweringDoesNotSwitchAutoOff) {
  Start("mssql-busy.json");
  tdssim::Rule rule;
  for (const auto& r : tdssim::load_scenario_file(testing::ScenarioPath("mssql-busy.json")).rules) {
    if (r.name == "buffer-descriptors") rule = r;
  }
  ASSERT_FALSE(rule.responses.empty());
  tdssim::Response normal = rule.responses.front();
  tdssim::Response frozen = normal;
  frozen.freeze_ms = 4000;
  rule.cycle = false;
  rule.responses.assign(11, normal);  // past the warm-up
  rule.responses.push_back(frozen);
  rule.responses.push_back(normal);
  sim_->put_rule(rule);
  tdssim::Server* sim = sim_.get();
  env_.now = [sim] {
    const int hits = sim->rule_hits("buffer-descriptors");
    return SteadyClock::time_point() + hits * std::chrono::milliseconds(10) + (hits >= 12 ? 60s : 0s);
  };
  env_.scan_limit = 1s;
  polytick::TickChannel ch(1);
  // Ticks, a few a second, until the server has answered again and a few more after: the
  // frozen scan, the logins tried during the freeze and the pool's pause after their
  // failure all take real time.
  std::atomic<int64_t> last_tick{0};
  std::thread feeder([&] {
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    int after = 0;
    for (int64_t t = 1700000000; after < 3 && std::chrono::steady_clock::now() < give_up; ++t) {
      ch.send(TickAt(t));
      last_tick = t;
      if (sim->rule_hits("buffer-descriptors") >= 14) ++after;
      std::this_thread::sleep_for(200ms);
    }
    ch.close();
  });
  getBufferDescriptors(env_, ch, "auto", state_);
  feeder.join();
  EXPECT_EQ(logs_->Count("taking too long"), 0u);
  EXPECT_NE(state_.Get(), "Warn");
  EXPECT_GE(sim_->rule_hits("buffer-descriptors"), 14);
  auto samples = Drain();
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.back().Timestamp, static_cast<uint32_t>(last_tick.load())) << "the last tick's counts arrived";
  auto warnings = Warnings();
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.front().find("timed out"), std::string::npos) << warnings.front();
}

// A scan that first waits for its connection (a dial held by a partition, a login) is timed
// from its send: the wait is no cost of the scan. The clock makes every login last a minute
// and every scan 10 ms.
TEST_F(BufferDescriptors, TheWaitForAConnectionIsNotTimed) {
  Start("mssql-busy.json");
  tdssim::Server* sim = sim_.get();
  env_.now = [sim] {
    return SteadyClock::time_point() + sim->recorder().logins().size() * 60s +
           sim->rule_hits("buffer-descriptors") * std::chrono::milliseconds(10);
  };
  polytick::TickChannel ch(1024);
  FillTicks(ch, 3);
  getBufferDescriptors(env_, ch, "auto", state_);
  EXPECT_EQ(sim_->rule_hits("buffer-descriptors"), 3);
  EXPECT_EQ(logs_->Count("taking too long"), 0u);
  EXPECT_EQ(Drain().size(), 3u);
}

// A scan that the server runs past the limit, acknowledging the cancel at once, is slow on
// a server that answers: it is timed, and during the warm-up it switches the collector off
// at once instead of being given up and sent again on every tick. The clock makes it last
// 11 s.
TEST_F(BufferDescriptors, AScanTheServerRunsPastTheLimitIsTimed) {
  Start("mssql-busy.json");
  Response slow = Response::rows({tdssim::column("page_type", "nvarchar(60)"), tdssim::column("n", "int")},
                                 {{"DATA_PAGE", 5}});
  slow.delay_ms = 60000;
  sim_->put_rule(Rule{.name = "buffer-descriptors", .match = "FROM sys.dm_os_buffer_descriptors", .responses = {slow}});
  env_.scan_limit = 1s;
  auto clock = std::make_shared<FakeClock>(FakeClock{{11s}});
  EXPECT_EQ(Run("auto", clock, 5), 1);
  EXPECT_EQ(sim_->recorder().attentions(), 1u);
  EXPECT_EQ(state_.Get(), "Warn");
  EXPECT_EQ(logs_->Count("OS Buffer Descriptor metrics is taking too long (11s); disabled"), 1u);
  EXPECT_TRUE(Drain().empty());
}

}  // namespace
}  // namespace qz::qz_mssql_metrics
