/*
 * Checks how perf-counter names and object names become metric name parts, and how
 * getOsPerformanceCounters turns rows of sys.dm_os_performance_counters into points. The name
 * tests call CounterNameCache and digestObjectName directly. The collector tests run against the
 * fixture's simulated server, answered either by a scenario file or by a rule. They feed the
 * collector ticks, then read back the samples, warnings and state words it left.
 */
#include <gtest/gtest.h>

#include "agents/qz-mssql-metrics/collectors/collectors.h"
#include "fixture.h"

namespace qz::qz_mssql_metrics {
namespace {

using testing::FillTicks;
using testing::SimTest;
using tdssim::column;
using tdssim::Response;
using tdssim::Rule;
using P = std::map<std::string, std::pair<double, char>>;

// Each case pairs a raw counter name with the expected metric name and unit. An empty name means
// the counter is dropped: a wholly bracketed name, a bracket in the middle, nested or stray
// brackets, and empty text all give one. Outer spaces are trimmed and a dot becomes an underscore.
TEST(CounterNames, Components) {
  struct Case {
    const char* raw;
    const char* name;
    const char* unit;
  } cases[] = {
      {"Log File(s) Size (KB)", "log_files_size", "kb"},
      {"Transactions/sec", "transactions", ""},
      {"User Connections", "user_connections", ""},
      {"Lock Wait Time (ms)", "lock_wait_time", "ms"},
      {"(internal)", "", ""},
      {"Foo (bar) baz", "", ""},
      {"Pages (s)", "pages", "s"},
      {"Log File(s) Used Size (KB)", "log_files_used_size", "kb"},
      {"  Total Server Memory (MB) ", "total_server_memory", "mb"},
      {"Version.Store size", "version_store_size", ""},
      {"Bad )", "", ""},
      {"Odd (x(y)) (KB)", "", ""},
      {"", "", ""},
  };
  CounterNameCache cache;
  for (const auto& c : cases) {
    auto [name, unit] = cache.digestCounterName(c.raw);
    EXPECT_EQ(name, c.name) << c.raw;
    EXPECT_EQ(unit, c.unit) << c.raw;
  }
  // Keyed by the raw text, negative answers included; a second ask adds nothing.
  size_t n = cache.size();
  // All 13 raw texts differ, so each filled one entry.
  EXPECT_EQ(n, std::size(cases));
  cache.digestCounterName("(internal)");
  // Lower-case text is a different key, so it adds one entry, yet it digests to the same name.
  cache.digestCounterName("user connections");
  EXPECT_EQ(cache.size(), n + 1);
  EXPECT_EQ(cache.digestCounterName("user connections").first, "user_connections");
}

TEST(CounterNames, Objects) {
  // The part up to the colon is dropped, whatever instance prefix it holds. The rest is trimmed,
  // lowered and joined by underscores, and nothing after the colon gives an empty name.
  EXPECT_EQ(digestObjectName("SQLServer:General Statistics"), "general_statistics");
  EXPECT_EQ(digestObjectName("MSSQL$REPORTS:Memory Node"), "memory_node");
  EXPECT_EQ(digestObjectName(" Wait Statistics "), "wait_statistics");
  EXPECT_EQ(digestObjectName("SQLServer:"), "");
}

class PerfCounters : public SimTest {};

TEST_F(PerfCounters, BusyServerCountersAsMetrics) {
  Start("mssql-busy.json");
  polytick::TickChannel ch(8);
  FillTicks(ch, 2);
  getOsPerformanceCounters(env_, ch, state_);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(Points(samples[1]), (P{
                                    {"mssql.perf_counters.databases.log_files_size.bytes", {(8184 + 8) * 1024.0, 'g'}},
                                    {"mssql.perf_counters.databases.transactions", {100137, 'd'}},
                                    {"mssql.perf_counters.general_statistics.user_connections", {24, 'g'}},
                                    {"mssql.perf_counters.memory_node.database_node_memory.bytes", {812016 * 1024.0, 'g'}},
                                    {"mssql.perf_counters.transactions.free_space_in_tempdb.bytes", {(5000000 - 64) * 1024.0, 'g'}},
                                    {"mssql.perf_counters.wait_statistics.lock_waits", {41, 'g'}},
                                }));
  // The last statement received is the counter query behind the fixture's marker, with its exact
  // filters on object, counter type and non-zero value.
  std::string st = sim_->recorder().statements().back();
  EXPECT_EQ(st, std::string(testing::kMarker) +
                    "SELECT object_name, counter_name, SUM(cntr_value) AS v, cntr_type FROM "
                    "sys.dm_os_performance_counters WHERE SUBSTRING(object_name,CHARINDEX(':',object_name)+1,99) IN "
                    "('Databases','General Statistics','Memory Broker Clerks','Memory Node','Transactions','Wait "
                    "Statistics') AND (object_name LIKE 'SQLServer:%' OR object_name LIKE 'MSSQL$%') AND cntr_type "
                    "IN (65536,65792,272696320,272696576) AND counter_name IS NOT NULL  AND cntr_value <> 0 GROUP BY "
                    "object_name, counter_name, cntr_type");
}

// The first poll is answered with five rows, the second with only a name that is dropped.
TEST_F(PerfCounters, LaterRowDecidesAndUnusableRowsGiveNoPoint) {
  Start();
  auto cols = std::vector<tdssim::ColumnSpec>{column("o", "nchar(128)"), column("c", "nchar(128)"),
                                              column("v", "bigint"), column("t", "int")};
  sim_->put_rule(Rule{.match = "FROM sys.dm_os_performance_counters",
                      .responses = {Response::rows(cols, {{"SQLServer:Wait Statistics", "Lock waits", 5, 65792},
                                                          {"SQLServer:Wait Statistics", "Lock waits", 9, 272696320},
                                                          {"SQLServer:Databases", "(internal)", 3, 65792},
                                                          {"SQLServer:Databases", "Data File(s) Size (MB)", 7, 65792},
                                                          {"SQLServer:Databases", "Negative", -4, 65792}}),
                                    Response::rows(cols, {{"SQLServer:Databases", "(internal)", 3, 65792}})}});
  polytick::TickChannel ch(8);
  FillTicks(ch, 2);
  getOsPerformanceCounters(env_, ch, state_);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 1u);
  // The later Lock waits row, of the other counter type, decides both the value and the kind. The
  // dropped name and the negative value give no point, and the MB counter keeps its raw value with
  // no .bytes suffix.
  EXPECT_EQ(Points(samples[0]), (P{{"mssql.perf_counters.wait_statistics.lock_waits", {9, 'd'}},
                                   {"mssql.perf_counters.databases.data_files_size", {7, 'g'}}}));
  // The second poll finds no usable counter, so it gives a warning and no sample, yet both polls
  // leave the state OK.
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"getOsPerformanceCounters error (): getOsPerformanceCounters didn't "
                                                  "find any counter"}));
  EXPECT_EQ(state_.Words(), (std::vector<std::string>{"OK", "OK"}));
}

}  // namespace
}  // namespace qz::qz_mssql_metrics
