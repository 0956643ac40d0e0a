// The self-metric tasks: API traffic per tick, and dropped ticks of the watched tickers.
#include "agents/sys/selfmetrics.h"

#include <thread>

#include <gtest/gtest.h>

#include "kit/channel.h"

namespace qz::sys {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::pair<double, char>> Points(const telemetry::Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& [name, p] : s.Points) out[name] = {p.Value, p.Type};
  return out;
}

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
  GetApiTraffic(samples, 42, "qz-mssql-metrics", ticks, *state, [&] { return seq[call++]; });
  state->Exit();

  using P = std::map<std::string, std::pair<double, char>>;
  auto first = samples.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Host, 42u);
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

TEST(GetMissedMultiticks, GaugesOnlyWhenTheTotalChangedAndEndsWhenTheTickerStops) {
  auto ticker = polytick::NewManual();
  auto sub = ticker->Subscribe("getVars");
  (void)sub->C();
  aggregator::SampleChannel samples(100);
  std::thread reporter([&] { GetMissedMultiticks(samples, 7, "qz-mssql-metrics", {ticker}, 20ms); });

  // Four undelivered ticks: the first fills the slot, three are dropped.
  for (int i = 0; i < 4; ++i) ticker->Tick(polytick::Clock::now());
  ASSERT_EQ(ticker->Dropped(), 3);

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

}  // namespace
}  // namespace qz::sys
