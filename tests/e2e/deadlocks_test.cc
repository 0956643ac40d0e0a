// The real agent binary capturing deadlock reports from the simulated server's event session
// across a restart of the agent: the reports the fake API received, the position kept in its
// agent storage, and the gauges the aggregator sink received.
#include "deadlocks_fixture.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

// First run: the buffer holds an event older than ten minutes and a recent one; only the
// recent one is reported, and the position is saved. Second run, same API storage: the
// buffer has moved on with one more event; the agent starts from the saved position, reads
// the buffer once and reports only the new event.
TEST_F(DeadlocksE2E, ReportsOnceAcrossRestartsFromTheSavedPosition) {
  const auto now = std::chrono::system_clock::now();
  const Event old_one{Timestamp(now - 2h), 1, "process3c4d"};
  const Event recent{Timestamp(now - 5s), 2, "process1a2b"};
  const Event later{Timestamp(now + 1s), 3, "process3c4d"};

  ServeSession(kAddress, 1, {old_one, recent});
  auto& first = StartCapture("agent1.out");
  ASSERT_TRUE(WaitFor([&] { return StoredState() == State(1, 2); }, kStateWait)) << StoredState() << first.Output();
  ASSERT_TRUE(WaitFor([&] { return !Reports().empty(); }, kStateWait)) << first.Output();
  // Later polls name the saved position, and the server has nothing new for it.
  EXPECT_TRUE(WaitFor([&] { return db_->rule_hits("deadlock-unchanged") >= 2; }, kStateWait)) << first.Output();
  Stop(first);
  EXPECT_EQ(db_->rule_hits("deadlock-status"), 1);
  {
    // A new host has no position stored: said at INFO, not as an error.
    const std::string out = first.Output();
    const size_t at = out.find("] deadlocks: no state stored yet (a new host): HTTP Status Code: 404");
    ASSERT_NE(at, std::string::npos) << out;
    size_t begin = out.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin;
    EXPECT_NE(out.substr(begin, at - begin).find("[INFO] pid["), std::string::npos) << out;
    EXPECT_EQ(out.find("error loading state"), std::string::npos) << out;
  }
  {
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    ExpectReport(reports[0], recent);
  }

  ServeSession(kAddress, 2, {old_one, recent, later});
  auto& second = StartCapture("agent2.out");
  ASSERT_TRUE(WaitFor([&] { return StoredState() == State(2, 3); }, kStateWait)) << StoredState() << second.Output();
  EXPECT_TRUE(WaitFor([&] { return Reports().size() >= 2; }, kStateWait)) << second.Output();
  EXPECT_TRUE(WaitFor([&] { return db_->rule_hits("deadlock-unchanged") >= 1; }, kStateWait)) << second.Output();
  Stop(second);
  EXPECT_NE(second.Output().find(fmt::format("deadlocks: loaded state ({}, 1, 2)", kAddress)), std::string::npos)
      << second.Output();
  // Its first status query asked the server for changes since the saved position.
  bool asked = false;
  for (const auto& s : db_->recorder().statements()) {
    asked = asked || s.find(fmt::format("WHEN s.address = {} AND s.buffer_processed_count = 1 THEN", kAddress)) !=
                         std::string::npos;
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(db_->rule_hits("deadlock-status"), 1);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  ExpectReport(reports[1], later);
  EXPECT_EQ(StoredState(), State(2, 3));

  // Third run: the server restarted while the agent was away; its new session numbers its
  // events from 1 again, and they are new reports all the same.
  const Event after_restart{Timestamp(now + 2s), 1, "process1a2b"};
  ServeSession(kRestartedAddress, 1, {after_restart});
  auto& third = StartCapture("agent3.out");
  ASSERT_TRUE(WaitFor([&] { return StoredState() == State(1, 1, kRestartedAddress); }, kStateWait))
      << StoredState() << third.Output();
  EXPECT_TRUE(WaitFor([&] { return Reports().size() >= 3; }, kStateWait)) << third.Output();
  Stop(third);
  reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  ExpectReport(reports[2], after_restart);

  // Each run's processing tick carries the count of its reports and the session's counters.
  std::vector<std::pair<std::string, double>> got, want(3, {"mssql.deadlocks.total.count", 1});
  for (const auto& p : sink_->Points()) {
    if (p.name == "mssql.deadlocks.total.count") got.emplace_back(p.name, p.value);
  }
  EXPECT_EQ(got, want);
  std::map<std::string, std::set<double>> gauges;
  for (const auto& p : sink_->Points()) {
    if (p.name.rfind("agents.qz_mssql_metrics.deadlocks.", 0) == 0) gauges[p.name].insert(p.value);
  }
  const std::string g = "agents.qz_mssql_metrics.deadlocks.";
  EXPECT_EQ(gauges, (std::map<std::string, std::set<double>>{
                        {g + "xe_session.buffer_processed_count", {1, 2}},
                        {g + "xe_session.total_bytes_generated", {8192, 16384}},
                        {g + "xe_session_target.execution_count", {2, 4}},
                        {g + "xe_session_target.execution_duration_ms", {7}},
                        {g + "xe_session_target.target_data_len", {1832}}}));
}

// A shutdown that comes while the capture fetches a report's statement texts: the fetch is
// not cut short (nothing reaches into a statement that waits for its reply), but answered
// within the shutdown's wait for the producers it fails as the pool has closed; the capture
// hands the report over all the same and saves its position as it ends, so the report must
// still go out.
TEST_F(DeadlocksE2E, AReportCapturedDuringTheShutdownIsSent) {
  const Event recent{Timestamp(std::chrono::system_clock::now() - 5s), 1, "process1a2b"};
  ServeSession(kAddress, 1, {recent});
  auto texts = tdssim::load_scenario_file(scenario_file_).rules;
  for (auto& r : texts) {
    if (r.name != "deadlock-texts") continue;
    r.responses.at(0).delay_ms = 600;
    db_->put_rule(r);
  }
  auto& agent = StartCapture("agent.out");
  ASSERT_TRUE(db_->recorder().wait_for(
      [](const std::vector<tdssim::Event>& events) {
        for (const auto& e : events) {
          if (e.text.find("OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle)") != std::string::npos) return true;
        }
        return false;
      },
      kStateWait))
      << agent.Output();
  Stop(agent);
  EXPECT_EQ(StoredState(), State(1, 1)) << agent.Output();
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << agent.Output();
  // On a loaded machine the answer may come before the pool has closed: then the report has
  // its texts. Either way it is whole and goes out.
  const auto ids = reports[0].value("queries", nlohmann::json::array());
  const bool fetched = !ids.empty() && ids[0].is_number() && ids[0].get<uint64_t>() != 0;
  ExpectReport(reports[0], recent, fetched);
  EXPECT_NE(agent.Output().find("[extra:clean]"), std::string::npos) << agent.Output();
}

// A report whose input buffer holds a bulk load of 12 MB sent as text, between two ordinary
// ones, in a buffer well within the capture's bound: all three reports arrive, the long
// buffer as its digest. One text of more than 10,000,000 bytes failed the whole buffer
// ("huge text node"), and with it every report the buffer held, for as long as it held it.
TEST_F(DeadlocksE2E, AReportWhoseInputBufferHoldsManyMegabytesArrivesWithTheOthers) {
  constexpr std::string_view kUnit = "INSERT INTO dbo.audit (id, note) VALUES (1234567, N'bulk row');\n";
  std::string bulk;
  while (bulk.size() < (12u << 20)) bulk += kUnit;
  const auto now = std::chrono::system_clock::now();
  const Event before{Timestamp(now - 3s), 1, "process3c4d"};
  const Event big{Timestamp(now - 2s), 2, "process1a2b", bulk};
  const Event after{Timestamp(now - 1s), 3, "process3c4d"};
  ServeSession(kAddress, 1, {before, big, after});
  // The texts of the three reports' handles, in their order, as the server answers them.
  tdssim::Rule texts;
  for (const auto& r : tdssim::load_scenario_file(scenario_file_).rules) {
    if (r.name == "deadlock-texts") texts = r;
  }
  ASSERT_FALSE(texts.responses.empty());
  auto& rows = texts.responses[0].results.at(0).rows;
  rows = {{kText1}, {kText2}, {kText1}, {kText2}, {kText1}, {kText2}};
  db_->put_rule(texts);
  auto& agent = StartCapture("agent.out");
  // Two minutes for a machine whose every core is busy, five under a sanitizer: the buffer of
  // some 25 MB is read, decoded and parsed before the position moves.
  const auto wait = testsupport::kSanitizerBuild ? 300s : 120s;
  ASSERT_TRUE(WaitFor([&] { return StoredState() == State(1, 3); }, wait)) << StoredState() << agent.Output();
  ASSERT_TRUE(WaitFor([&] { return Reports().size() >= 3; }, wait)) << agent.Output();
  // Read before the stop: a read the shutdown cuts short says so ("database is closed").
  const std::string output = agent.Output();
  Stop(agent);
  EXPECT_EQ(output.find("getDeadlocks error"), std::string::npos) << output;
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  ExpectReport(reports[0], before);
  ExpectReport(reports[1], big);
  ExpectReport(reports[2], after);
}

}  // namespace
}  // namespace qz::e2e
