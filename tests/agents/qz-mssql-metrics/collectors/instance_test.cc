/*
 * Runs each metrics collector against the simulated SQL Server for a fixed number of ticks and
 * checks what it produced: the samples it queued, the check-in word for each cycle, its warnings
 * and the statements the simulator recorded. Collectors::Run fills a fresh channel with ticks from
 * 1700000000 and closes it, then calls the collector on the test's own thread, so the collector
 * returns after its last cycle and Drain can read everything it queued. Rules put on the simulator
 * replace the answer to any statement whose text matches, with rows, an error or a dropped
 * connection.
 */
#include <gtest/gtest.h>

#include <functional>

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

using Collector = std::function<void(const Env&, polytick::TickChannel&, checkin::State&)>;

class Collectors : public SimTest {
 protected:
  // A fresh channel of 64 per call; FillTicks sends all the ticks before the collector reads any.
  void Run(const Collector& c, int ticks) {
    polytick::TickChannel ch(64);
    FillTicks(ch, ticks);
    c(env_, ch, state_);
  }
};

TEST_F(Collectors, PendingIoFollowsTheServerBetweenPolls) {
  Start("mssql-busy.json");
  Run(getIoPending, 3);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].Host, testing::kHost);
  EXPECT_EQ(samples[0].Timestamp, 1700000000u);
  EXPECT_EQ(samples[2].Timestamp, 1700000002u);
  // Disk 1 and network 1 give a total of 2; each point is a gauge ('g').
  EXPECT_EQ(Points(samples[0]), (P{{"mssql.io_pending.disk.count", {1, 'g'}},
                                   {"mssql.io_pending.network.count", {1, 'g'}},
                                   {"mssql.io_pending.count", {2, 'g'}}}));
  // A type whose value is 0 gives no point.
  EXPECT_EQ(Points(samples[1]), (P{{"mssql.io_pending.disk.count", {2, 'g'}}, {"mssql.io_pending.count", {2, 'g'}}}));
  EXPECT_EQ(Points(samples[2])["mssql.io_pending.count"].first, 4);
  EXPECT_EQ(state_.Words(), (std::vector<std::string>{"OK", "OK", "OK"}));
  // The last statement shows the query and that the marker is prefixed.
  auto st = sim_->recorder().statements();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back(), std::string(testing::kMarker) + "SELECT io_type, SUM(io_pending) FROM "
                       "sys.dm_io_pending_io_requests GROUP BY io_type");
}

TEST_F(Collectors, WaitStatisticsAreCountersInMicroseconds) {
  Start("mssql-busy.json");
  Run(getWaitCategories, 2);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 2u);
  auto p = Points(samples[1]);
  // Four categories, each with count and time_us, plus the two totals: 4 × 2 + 2 = 10 points, all
  // counters ('d').
  EXPECT_EQ(p.size(), 10u);
  EXPECT_EQ(p["mssql.waiting_tasks.pageiolatch_sh.count"], std::make_pair(1207.0, 'd'));
  // Milliseconds times 1000: 56091 ms becomes 56091000 µs.
  EXPECT_EQ(p["mssql.waiting_tasks.pageiolatch_sh.time_us"], std::make_pair(56091000.0, 'd'));
  EXPECT_EQ(p["mssql.waiting_tasks.lck_m_x.count"], std::make_pair(13.0, 'd'));
  EXPECT_EQ(p["mssql.waiting_tasks.count"], std::make_pair(1207.0 + 883 + 13 + 90500, 'd'));
  EXPECT_EQ(p["mssql.waiting_tasks.time_us"], std::make_pair((56091.0 + 12040 + 4550 + 1502) * 1000, 'd'));
}

TEST_F(Collectors, DatabaseFileStatisticsPerScrubbedName) {
  Start();
  auto cols = std::vector<tdssim::ColumnSpec>{column("db", "nvarchar(128)")};
  for (const char* n : {"a", "b", "c", "d", "e", "f", "g"}) cols.push_back(column(n, "bigint"));
  // Columns a to g are stall, reads, read bytes, read stall, writes, write bytes and write stall;
  // the stall columns are milliseconds.
  sim_->put_rule(Rule{.match = "sys.dm_io_virtual_file_stats",
                      .responses = {Response::rows(cols, {{"Sales-2020", 10, 1, 100, 2, 0, 0, 0},
                                                          {"sales_2020", 5, 2, 50, 1, 1, 10, 3},
                                                          {"idle", 7, 0, 0, 0, 0, 0, 0},
                                                          {"writer", 7, 0, 0, 0, 4, 40, 2},
                                                          {"", 1, 1, 1, 1, 1, 1, 1}})}});
  Run(getDatabaseMetrics, 1);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 1u);
  // "Sales-2020" and "sales_2020" scrub to one name and are summed: stall 10+5 = 15 ms → 15000 µs,
  // reads 1+2 = 3, bytes 100+50 = 150, read stall 2+1 = 3 ms → 3000 µs. "idle", with a stall but
  // no reads or writes, gives no point, and neither does the empty name; "writer", with only
  // writes, gets all seven, its reads as 0.
  EXPECT_EQ(Points(samples[0]), (P{
                                    {"host.dbs.sales_2020.stall_us", {15000, 'd'}},
                                    {"host.dbs.sales_2020.reads.tput", {3, 'd'}},
                                    {"host.dbs.sales_2020.reads.bytes", {150, 'd'}},
                                    {"host.dbs.sales_2020.reads.stall_us", {3000, 'd'}},
                                    {"host.dbs.sales_2020.writes.tput", {1, 'd'}},
                                    {"host.dbs.sales_2020.writes.bytes", {10, 'd'}},
                                    {"host.dbs.sales_2020.writes.stall_us", {3000, 'd'}},
                                    {"host.dbs.writer.stall_us", {7000, 'd'}},
                                    {"host.dbs.writer.reads.tput", {0, 'd'}},
                                    {"host.dbs.writer.reads.bytes", {0, 'd'}},
                                    {"host.dbs.writer.reads.stall_us", {0, 'd'}},
                                    {"host.dbs.writer.writes.tput", {4, 'd'}},
                                    {"host.dbs.writer.writes.bytes", {40, 'd'}},
                                    {"host.dbs.writer.writes.stall_us", {2000, 'd'}},
                                }));
}

TEST_F(Collectors, BusyScenarioFileStatisticsMove) {
  Start("mssql-busy.json");
  Run(getDatabaseMetrics, 2);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(Points(samples[0]).size(), 21u);
  // The busy scenario's counters grow between the two cycles.
  EXPECT_LT(Points(samples[0])["host.dbs.tempdb.reads.tput"].first, Points(samples[1])["host.dbs.tempdb.reads.tput"].first);
}

TEST_F(Collectors, ServerStatusColumns) {
  Start("mssql-busy.json");
  Run(getOsSysInfo, 2);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 2u);
  auto p = Points(samples[1]);
  // One point per column: process times are counters ('d'), committed_kb and the start time are
  // gauges ('g').
  EXPECT_EQ(p.size(), 9u);
  EXPECT_EQ(p["mssql.status.process_kernel_time_ms"], std::make_pair(12003.0, 'd'));
  EXPECT_EQ(p["mssql.status.process_user_time_ms"], std::make_pair(340011.0, 'd'));
  EXPECT_EQ(p["mssql.status.committed_kb"], std::make_pair(1048584.0, 'g'));
  EXPECT_EQ(p["mssql.status.sqlserver_start_time_ms_ticks"].second, 'g');
  EXPECT_EQ(state_.Words(), (std::vector<std::string>{"OK", "OK"}));
  EXPECT_EQ(sim_->recorder().statements().back(),
            std::string(testing::kMarker) +
                "SELECT committed_kb, committed_target_kb, max_workers_count, ms_ticks, process_kernel_time_ms, "
                "process_user_time_ms, scheduler_count, scheduler_total_count, sqlserver_start_time_ms_ticks FROM "
                "sys.dm_os_sys_info");
}

TEST_F(Collectors, ServerStatusNullColumnIsLeftOutAndNoPointIsAnError) {
  Start();
  std::vector<tdssim::ColumnSpec> cols;
  for (const char* n : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) cols.push_back(column(n, "bigint"));
  // First answer: the second column (committed_target_kb) is NULL and is left out, leaving 8
  // points. Second answer: every value is 0 or NULL, so the cycle yields no point, queues no
  // sample and reports Error.
  sim_->put_rule(Rule{.match = "SELECT committed_kb",
                      .responses = {Response::rows(cols, {{1, nullptr, 3, 4, 5, 6, 7, 8, 9}}),
                                    Response::rows(cols, {{0, 0, 0, 0, 0, 0, 0, 0, nullptr}})}});
  Run(getOsSysInfo, 2);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].GetNumMetrics(), 8u);
  EXPECT_FALSE(samples[0].Has("mssql.status.committed_target_kb"));
  EXPECT_EQ(state_.Words(), (std::vector<std::string>{"OK", "Error"}));
}

TEST_F(Collectors, EmptyAnswers) {
  Start();
  sim_->put_rule(Rule{.match = "FROM sys.dm_io_pending_io_requests",
                      .responses = {Response::rows({column("t", "nvarchar(60)"), column("n", "int")}, {})}});
  sim_->put_rule(Rule{.match = "FROM sys.dm_os_wait_stats",
                      .responses = {Response::rows({column("t", "nvarchar(60)"), column("n", "bigint"),
                                                    column("ms", "bigint")},
                                                   {})}});
  // Empty pending-I/O rows are a normal cycle: no sample, OK and no warning.
  Run(getIoPending, 1);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(state_.Words(), (std::vector<std::string>{"OK"}));
  EXPECT_TRUE(Warnings().empty());

  // state_ keeps earlier words, so Get checks only this cycle; an empty wait list still reports OK
  // but warns "no waits" with an empty code.
  Run(getWaitCategories, 1);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(state_.Get(), "OK");
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"getWaitCategories error (): no waits"}));
}

TEST_F(Collectors, ZeroWaitTimeStillGivesItsPoint) {
  Start();
  sim_->put_rule(Rule{.match = "FROM sys.dm_os_wait_stats",
                      .responses = {Response::rows({column("t", "nvarchar(60)"), column("n", "bigint"),
                                                    column("ms", "bigint")},
                                                   {{"CXPACKET", 3, 0}})}});
  // A count of 3 with 0 ms still gives a time_us point of 0, unlike a pending-I/O type whose value
  // is 0.
  Run(getWaitCategories, 1);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(Points(samples[0])["mssql.waiting_tasks.cxpacket.time_us"], std::make_pair(0.0, 'd'));
}

TEST_F(Collectors, SameComponentTwiceKeepsTheLaterPointAndBothInTheTotal) {
  Start();
  sim_->put_rule(Rule{.match = "FROM sys.dm_io_pending_io_requests",
                      .responses = {Response::rows({column("t", "nvarchar(60)"), column("n", "int")},
                                                   {{"Disk IO", 2}, {"disk io ", 5}})}});
  // "Disk IO" and "disk io " both become disk_io; the later value 5 is kept, and the total adds
  // both: 2 + 5 = 7.
  Run(getIoPending, 1);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(Points(samples[0]),
            (P{{"mssql.io_pending.disk_io.count", {5, 'g'}}, {"mssql.io_pending.count", {7, 'g'}}}));
}

// Rows of unexpected shape or type are a reported error of that cycle, never a silent 0;
// the warning appears once per minute of uptime, the state follows every cycle.
TEST_F(Collectors, BadRowsAreReportedScanErrors) {
  struct Case {
    const char* name;
    Collector run;
    const char* match;
    std::vector<tdssim::ColumnSpec> cols;
    std::vector<std::vector<nlohmann::json>> rows;
    // Text that the single warning for the case must contain.
    const char* warning_part;
  };
  auto t = [](const char* n) { return column(n, "nvarchar(60)"); };
  auto i = [](const char* n) { return column(n, "bigint"); };
  std::vector<Case> cases{
      {"null pending count", getIoPending, "FROM sys.dm_io_pending_io_requests", {t("io_type"), i("n")},
       {{"disk", 4}, {"network", nullptr}}, "converting NULL to float64 is unsupported"},
      {"text as count", getIoPending, "FROM sys.dm_io_pending_io_requests", {t("io_type"), t("n")},
       {{"disk", "many"}}, "name \"n\": converting to float64"},
      {"too few columns", getIoPending, "FROM sys.dm_io_pending_io_requests", {t("io_type")}, {{"disk"}},
       "expected 1 destination arguments in Scan, not 2"},
      {"null wait time", getWaitCategories, "FROM sys.dm_os_wait_stats", {t("w"), i("n"), i("ms")},
       {{"WRITELOG", 1, nullptr}}, "converting NULL to float64"},
      {"null database sum", getDatabaseMetrics, "sys.dm_io_virtual_file_stats",
       {t("db"), i("a"), i("b"), i("c"), i("d"), i("e"), i("f"), i("g")}, {{"master", 1, 2, 3, nullptr, 5, 6, 7}},
       "converting NULL to float64"},
      {"null counter value", getOsPerformanceCounters, "FROM sys.dm_os_performance_counters",
       {t("o"), t("c"), i("v"), i("t")}, {{"SQLServer:Databases", "Transactions/sec", nullptr, 272696576}},
       "converting NULL to float64"},
      {"text counter type", getOsPerformanceCounters, "FROM sys.dm_os_performance_counters",
       {t("o"), t("c"), i("v"), t("t")}, {{"SQLServer:Databases", "Transactions/sec", 5, "x"}},
       "converting to int64"},
      {"text server status", getOsSysInfo, "SELECT committed_kb",
       {i("a"), i("b"), i("c"), i("d"), i("e"), i("f"), i("g"), i("h"), t("i")}, {{1, 2, 3, 4, 5, 6, 7, 8, "x"}},
       "converting to float64"},
  };
  // One simulator serves every case; each case puts its own rule named "bad" for its statement.
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->put_rule(Rule{.name = "bad", .match = c.match, .responses = {Response::rows(c.cols, c.rows)}});
    // A fresh stub and cleared warnings per case, so the checks below see only this case's three
    // cycles.
    testing::StateStub fresh;
    {
      std::lock_guard<std::mutex> l(mu_);
      warnings_.clear();
    }
    polytick::TickChannel ch(8);
    FillTicks(ch, 3);
    c.run(env_, ch, fresh);
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(fresh.Words(), (std::vector<std::string>{"Error", "Error", "Error"}));
    auto w = Warnings();
    // Three failing cycles give one warning, since uptime stays at 1, within one minute.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find(c.warning_part), std::string::npos) << w[0];
    EXPECT_NE(w[0].find(" error ("), std::string::npos) << w[0];
  }
}

// A server error, then a dropped connection, then the server answers again: the collector
// reports each failure once per error code and recovers by itself.
TEST_F(Collectors, ServerErrorsAndDroppedConnectionsThenRecovery) {
  Start("mssql-busy.json");
  Response drop;
  drop.drop = true;
  // Three uses: error 208, then two dropped connections; after that the busy scenario answers.
  sim_->put_rule(Rule{.name = "fail",
                      .match = "FROM sys.dm_io_pending_io_requests",
                      .responses = {Response::fail(208, 16, "Invalid object name 'sys.dm_io_pending_io_requests'."),
                                    drop, drop},
                      .times = 3});
  // The pool retries a statement once on a fresh connection when an idle one was dead, so
  // the drop is seen twice before it reaches the collector.
  Run(getIoPending, 4);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].Timestamp, 1700000002u);
  // Cycle 1 hits error 208 and cycle 2 the twice-seen drop; cycles 3 and 4 succeed, so the first
  // sample has tick 1700000002.
  EXPECT_EQ(state_.Words(), (std::vector<std::string>{"Error", "Error", "OK", "OK"}));
  auto w = Warnings();
  // One warning per distinct failure: the server error with its code, then the dropped connection.
  ASSERT_EQ(w.size(), 2u) << ::testing::PrintToString(w);
  EXPECT_EQ(w[0], "getIoPending error (208): mssql: Invalid object name 'sys.dm_io_pending_io_requests'. (error 208)");
  EXPECT_NE(w[1].find("getIoPending error ("), std::string::npos);
}

TEST_F(Collectors, TheSameErrorWarnsAgainAfterAMinute) {
  Start();
  sim_->put_rule(Rule{.match = "FROM sys.dm_os_wait_stats", .responses = {Response::fail(297, 16, "no permission")}});
  polytick::TickChannel ch(8);
  ch.send(testing::TickAt(1));
  ch.send(testing::TickAt(2));
  // A thread of its own, so that uptime can change between cycles.
  std::thread t([&] { getWaitCategories(env_, ch, state_); });
  // Let both cycles run at uptime 1, then one more at uptime 61.
  while (state_.Words().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 60 seconds past the first warning, so the same error 297 warns again.
  uptime_ = 61;
  ch.send(testing::TickAt(3));
  // Closing lets the collector return after the third tick, so join ends.
  ch.close();
  t.join();
  EXPECT_EQ(Warnings().size(), 2u);
}

}  // namespace
}  // namespace qz::qz_mssql_metrics
