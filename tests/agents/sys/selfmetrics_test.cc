// The self-metric tasks: API traffic per tick, and dropped ticks of the watched tickers.
#include "agents/sys/selfmetrics.h"

#include <thread>

#include <gtest/gtest.h>

#include "kit/channel.h"

namespace qz::sys {
namespace {

using namespace std::chrono_literals;

// Flattens a sample into name → (value, type) so a whole sample can be compared against one map
// literal; types are single characters such as 'd' and 'c'.
std::map<std::string, std::pair<double, char>> Points(const telemetry::Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& [name, p] : s.Points) out[name] = {p.Value, p.Type};
  return out;
}

// Three ticks at seconds 1000–1002 are queued and the channel closed, so GetApiTraffic handles
// three ticks and returns. Stats are used in order: zeros, then 3 requests and 300 bytes split
// over hosts and queries, then the same totals again. Per-agent totals ('d') appear every tick,
// while the agents.all counters ('c') appear only when the totals grew, which rules out the first
// tick (all zero) and the third (no change).
TEST(GetApiTraffic, TotalsEveryTickAndGrowthOnlyWhenThereWasAny) {
  std::vector<api_client::Stats> seq(3);
  seq[1] = {3, 300, {{"hosts", 200}, {"queries", 100}}};
  seq[2] = seq[1];
  size_t call = 0;
  aggregator::SampleChannel samples(10);
  polytick::TickChannel ticks(10);
  for (int i = 0; i < 3; ++i) ticks.send(std::chrono::system_clock::time_point(std::chrono::seconds(1000 + i)));
  ticks.close();
  auto state = checkin::Start("GetApiTraffic-test");
  // The stats lambda indexes seq by a call counter, so the task must ask for stats once per tick.
  GetApiTraffic(samples, 42, "qz-mssql-metrics", ticks, *state, [&] { return seq[call++]; });
  state->Exit();

  using P = std::map<std::string, std::pair<double, char>>;
  auto first = samples.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Host, 42u);
  // The sample's timestamp is the tick's time in whole seconds.
  EXPECT_EQ(first->Timestamp, 1000u);
  EXPECT_EQ(Points(*first), (P{{"agents.qz_mssql_metrics.api.total.req_count", {0, 'd'}},
                               {"agents.qz_mssql_metrics.api.total.bytes_sent", {0, 'd'}}}));
  auto second = samples.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(Points(*second), (P{{"agents.qz_mssql_metrics.api.total.req_count", {3, 'd'}},
                                {"agents.qz_mssql_metrics.api.total.bytes_sent", {300, 'd'}},
                                {"agents.all.api.total.req_count", {3, 'c'}},
                                {"agents.all.api.total.bytes_sent", {300, 'c'}},
                                {"agents.qz_mssql_metrics.api.hosts.bytes_sent", {200, 'd'}},
                                {"agents.qz_mssql_metrics.api.queries.bytes_sent", {100, 'd'}}}));
  auto third = samples.try_recv();
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->Has("agents.all.api.total.req_count"));
  EXPECT_FALSE(third->Has("agents.all.api.total.bytes_sent"));
  EXPECT_EQ(third->Points.at("agents.qz_mssql_metrics.api.total.bytes_sent").Value, 300);
  EXPECT_FALSE(samples.try_recv());
}

// The subscriber never reads its channel, so ticks pile up and the ticker counts drops. The
// reporter checks every 20ms. When the total has changed, it sends a per-subscription gauge, keyed
// by the lowercased subscription name, plus the total counter; otherwise it sends the total alone.
TEST(GetMissedMultiticks, GaugesOnlyWhenTheTotalChangedAndEndsWhenTheTickerStops) {
  auto ticker = polytick::NewManual();
  auto sub = ticker->Subscribe("getVars");
  (void)sub->C();
  aggregator::SampleChannel samples(100);
  std::thread reporter([&] { GetMissedMultiticks(samples, 7, "qz-mssql-metrics", {ticker}, 20ms); });

  // Four undelivered ticks: the first fills the slot, three are dropped.
  for (int i = 0; i < 4; ++i) ticker->Tick(polytick::Clock::now());
  ASSERT_EQ(ticker->Dropped(), 3);

  // Skips samples until one carries the getvars gauge, waiting up to 1s for each and reading at
  // most 100, since early checks can run before the drops are counted.
  auto with_gauge = [&]() -> std::optional<telemetry::Sample> {
    for (int i = 0; i < 100; ++i) {
      auto s = samples.recv_until(std::chrono::steady_clock::now() + 1s);
      if (!s) return std::nullopt;
      if (s->Has("agents.qz_mssql_metrics.getvars.dropped_ticks")) return s;
    }
    return std::nullopt;
  };
  auto s = with_gauge();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Points.at("agents.qz_mssql_metrics.getvars.dropped_ticks").Value, 3);
  EXPECT_EQ(s->Points.at("agents.qz_mssql_metrics.dropped_ticks").Value, 3);
  EXPECT_EQ(s->Points.at("agents.qz_mssql_metrics.dropped_ticks").Type, 'c');
  // Only the subscription's own name appears in a gauge key.
  EXPECT_FALSE(s->Has("agents.qz_mssql_metrics.ticker.dropped_ticks"));
  // Without new drops: the total alone.
  auto next = samples.recv_until(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Points.size(), 1u);
  EXPECT_EQ(next->Points.at("agents.qz_mssql_metrics.dropped_ticks").Value, 3);

  sub->Unsubscribe();
  ticker->Stop();
  reporter.join();  // returns on its own once the ticker stopped
}


// Both reports on the API-traffic task's ticks: each tick's traffic sample is followed by that
// second's drop report, stamped with the tick's second; the gauges come only in the second
// whose drops changed; the closing of the ticks (the ticker stopped) ends both, without a
// drop report for that second.
TEST(GetSelfMetrics, TheDropReportFollowsEachTicksTrafficSample) {
  auto ticker = polytick::NewManual();
  auto sub = ticker->Subscribe("getVars");
  (void)sub->C();
  aggregator::SampleChannel samples(100);
  polytick::TickChannel ticks(10);
  auto state = checkin::Start("GetSelfMetrics-test");
  // missed is created outside the task and outlives it, so the drop totals it tracks span all the
  // ticks below.
  MissedMultiticks missed(7, "qz-mssql-metrics", {ticker});
  std::thread task([&] {
    GetSelfMetrics(samples, 7, "qz-mssql-metrics", ticks, *state, missed, [] { return api_client::Stats{}; });
  });
  auto at = [](int s) { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
  // Each wait is bounded at 5s, so a missing sample fails the test instead of hanging.
  auto next = [&] { return samples.recv_until(std::chrono::steady_clock::now() + 5s); };

  ticks.send(at(1000));
  auto traffic = next();
  ASSERT_TRUE(traffic);
  EXPECT_TRUE(traffic->Has("agents.qz_mssql_metrics.api.total.req_count"));
  auto drops = next();
  ASSERT_TRUE(drops);
  EXPECT_EQ(drops->Timestamp, 1000u);
  EXPECT_EQ(drops->Host, 7u);
  EXPECT_EQ(Points(*drops), (std::map<std::string, std::pair<double, char>>{
                                {"agents.qz_mssql_metrics.dropped_ticks", {0, 'c'}}}));

  // With the subscriber still not reading, the first tick fills the slot and two are dropped, so
  // the gauge and the total both read 2.
  for (int i = 0; i < 3; ++i) ticker->Tick(polytick::Clock::now());  // two dropped
  ticks.send(at(1001));
  ASSERT_TRUE(next());
  drops = next();
  ASSERT_TRUE(drops);
  EXPECT_EQ(drops->Timestamp, 1001u);
  EXPECT_EQ(drops->Points.at("agents.qz_mssql_metrics.getvars.dropped_ticks").Value, 2);
  EXPECT_EQ(drops->Points.at("agents.qz_mssql_metrics.dropped_ticks").Value, 2);

  ticks.send(at(1002));
  ASSERT_TRUE(next());
  drops = next();
  ASSERT_TRUE(drops);
  // Drops did not change since the previous tick, so only the total is present.
  EXPECT_EQ(drops->Points.size(), 1u);

  ticker->Stop();
  ticks.close();
  // Joining before try_recv ensures that everything the task sent is already in the channel.
  task.join();
  EXPECT_FALSE(samples.try_recv());
  state->Exit();
  sub->Unsubscribe();
}

}  // namespace
}  // namespace qz::sys
