// The real agent binary capturing deadlock reports from the simulated server's event session
// across a restart of the agent: the reports the fake API received, the position kept in its
// agent storage, and the gauges the aggregator sink received.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "fixture.h"
#include "platform/http/gzip.h"

namespace qz::e2e {
namespace {

constexpr const char* kAddress = "0x00007F3A1C2B0040";
constexpr const char* kRestartedAddress = "0x00007F3A1C2B9980";  // the session after a server restart
constexpr const char* kStateKey = "deadlocks.buffer.state";

// The two statements of every report: their handles' texts as the server keeps them
// (scenario rule "deadlock-texts"), and the text of each process's input buffer.
constexpr const char* kText1 = "UPDATE [dbo].[accounts] SET [balance] = [balance]-@1 WHERE [id]=@2";
constexpr const char* kText2 = "UPDATE [dbo].[accounts] SET [balance] = [balance]+@1 WHERE [id]=@2";
constexpr const char* kInput1 = "BEGIN TRAN; UPDATE dbo.accounts SET balance = balance - 10 WHERE id = 1;";
constexpr const char* kInput2 = "BEGIN TRAN; UPDATE dbo.accounts SET balance = balance + 10 WHERE id = 2;";

struct Event {
  std::string timestamp;  // as the server writes it
  uint64_t sequence;
  std::string victim;
};

std::string Timestamp(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.123Z", std::chrono::floor<std::chrono::seconds>(t));
}

// One xml_deadlock_report event of the ring buffer, as SQL Server writes it.
std::string EventXml(const Event& e) {
  auto process = [](const char* id, const char* handle, int spid, const char* text, const char* input) {
    return fmt::format(
        R"x(<process id="{}" taskpriority="0" logused="144" spid="{}" isolationlevel="read committed (2)">)x"
        R"(<executionStack><frame procname="adhoc" line="1" stmtstart="36" sqlhandle="{}">)"
        "\n{}    </frame></executionStack><inputbuf>\n{}   </inputbuf></process>",
        id, spid, handle, text, input);
  };
  return fmt::format(
      R"(<event name="xml_deadlock_report" package="sqlserver" timestamp="{}"><data name="xml_report">)"
      R"(<type name="xml" package="package0"/><value><deadlock><victim-list><victimProcess id="{}"/></victim-list>)"
      "<process-list>{}{}</process-list>"
      R"(<resource-list><keylock hobtid="72057594043105280" dbid="5" objectname="shop.dbo.accounts" mode="X">)"
      R"(<owner-list><owner id="process3c4d" mode="X"/></owner-list><waiter-list><waiter id="process1a2b" mode="U"/>)"
      "</waiter-list></keylock></resource-list></deadlock></value></data>"
      R"(<action name="event_sequence" package="package0"><type name="uint64" package="package0"/>)"
      "<value>{}</value></action></event>",
      e.timestamp, e.victim,
      process("process1a2b", "0x0200000051a7c1186b2b3a7f8e4e4f4b5d6a8e9f0000000000000000", 55, kText1, kInput1),
      process("process3c4d", "0x02000000aa7c1186b2b3a7f8e4e4f4b5d6a8e9f00000000000000000", 56, kText2, kInput2),
      e.sequence);
}

// The status query's 13th column: COMPRESS of the ring buffer's nvarchar text.
std::string TargetData(const std::vector<Event>& events) {
  std::string xml = fmt::format(R"(<RingBufferTarget truncated="0" totalEventsProcessed="{}" eventCount="{}">)",
                                events.empty() ? 0 : events.back().sequence, events.size());
  for (const auto& e : events) xml += EventXml(e);
  xml += "</RingBufferTarget>";
  std::string utf16;
  for (char c : xml) {
    utf16 += c;
    utf16 += '\0';
  }
  if (events.empty()) utf16.clear();  // COMPRESS(N'')
  auto gz = http::Gzip(utf16);
  std::string hex = "0x";
  for (unsigned char c : *gz) hex += fmt::format("{:02x}", c);
  return hex;
}

uint64_t QueryId(const std::string& text) { return ident::IDFromString(mssql::Digest(text).digest); }

class DeadlocksE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    UseScenario("mssql-busy.json");
    WriteCredsFile();
    for (const auto& r : tdssim::load_scenario_file(scenario_file_).rules) {
      if (r.name == "deadlock-status") columns_ = r.responses.back().results.at(0).columns;
    }
    ASSERT_FALSE(columns_.empty());
  }

  // The server's session at `address`, having processed `buffers` buffers, answering the full
  // ring buffer unless the agent names this very position (the CASE of the status query).
  void ServeSession(const char* address, int buffers, const std::vector<Event>& events) {
    auto row = [&](const std::string& data) {
      std::vector<nlohmann::json> r = {65536, 2048, address, 4194304, "2024-05-06 07:00:00.0000000", 0, 0,
                                       buffers, 8192 * buffers, 2 * buffers, 7, 1832, data};
      return tdssim::Response::rows(columns_, {r});
    };
    db_->put_rule({.name = "deadlock-status", .match = "FROM sys.server_event_sessions d",
                   .responses = {row(TargetData(events))}});
    db_->put_rule({.name = "deadlock-unchanged",
                   .match = fmt::format("CASE WHEN s.address = {} AND s.buffer_processed_count = {} THEN", address,
                                        buffers),
                   .responses = {row(TargetData({}))}});
  }

  AgentProcess& StartCapture(const std::string& output) {
    // On a host whose zone is not UTC, and half an hour off it: the report times are UTC.
    return Start({"--credentials-file=" + dir_ + "/creds.json", "--get-deadlocks-secs=1"}, {{"TZ", "Asia/Kolkata"}},
                 output);
  }

  void Stop(AgentProcess& agent) {
    agent.Signal(SIGTERM);
    auto status = agent.Wait(8s);
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_EQ(*status, 0) << agent.Output();
  }

  // Every deadlock record of every PUT the API received, in order.
  std::vector<nlohmann::json> Reports() const {
    std::vector<nlohmann::json> all;
    for (const auto& r : api_->Requests()) {
      if (r.method != "PUT" || r.route != "/queries/deadlocks") continue;
      auto list = nlohmann::json::parse(r.body, nullptr, false);
      EXPECT_TRUE(list.is_array()) << r.body;
      if (list.is_array()) all.insert(all.end(), list.begin(), list.end());
    }
    return all;
  }

  std::string StoredState() const {
    auto s = api_->Storage();
    auto it = s.find(kStateKey);
    return it == s.end() ? "" : it->second;
  }

  static std::string State(int buffers, uint64_t sequence, const char* address = kAddress) {
    return fmt::format(R"({{"eventSessionAddress":"{}","bufferProcessedCount":{},"lastEventSequenceID":{}}})",
                       address, buffers, sequence) +
           "\n";
  }

  // The record the API must receive for an event. Without the statements' texts (their
  // fetch failed), the frames' own texts stand in, without query ids.
  static void ExpectReport(const nlohmann::json& got, const Event& e, bool texts_fetched = true) {
    SCOPED_TRACE(e.timestamp + " " + e.victim);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got.value("id", uint64_t(0)), ident::IDFromString(e.timestamp + e.victim));
    EXPECT_EQ(got.value("host", 0), kHost);
    std::tm tm{};
    strptime(e.timestamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    EXPECT_EQ(got.value("ts", int64_t(0)), int64_t(timegm(&tm)));
    EXPECT_EQ(got.value("hostType", ""), "mssql");
    EXPECT_EQ(got.value("databaseName", ""), "SQL Server");
    EXPECT_EQ(got.value("databaseVersion", ""), "15.0.2000.5");
    const uint64_t q1 = texts_fetched ? QueryId(kText1) : 0, q2 = texts_fetched ? QueryId(kText2) : 0;
    EXPECT_EQ(got.value("queries", nlohmann::json()), nlohmann::json({q1, q2}));
    const auto samples = got.value("samples", nlohmann::json::array());
    ASSERT_EQ(samples.size(), 2u) << got.dump();
    EXPECT_EQ(samples[0].value("query", uint64_t(0)), q1);
    EXPECT_EQ(Base64Decode(samples[0].value("text", "")), kText1);
    EXPECT_EQ(samples[1].value("query", uint64_t(0)), q2);
    EXPECT_EQ(Base64Decode(samples[1].value("text", "")), kText2);

    // The report keeps its structure; every statement text in it is a digest.
    auto details = http::Gunzip(Base64Decode(got.value("details", "")));
    ASSERT_TRUE(details.ok());
    const std::string& x = *details;
    EXPECT_EQ(x.rfind("<deadlock><victim-list><victimProcess id=\"" + e.victim + "\"", 0), 0u) << x;
    EXPECT_TRUE(x.ends_with("</deadlock>")) << x;
    for (const char* text : {kText1, kText2, kInput1, kInput2}) {
      EXPECT_NE(x.find(">" + mssql::Digest(text).digest + "<"), std::string::npos) << text << "\n" << x;
    }
    EXPECT_EQ(x.find("balance - 10"), std::string::npos) << x;
    EXPECT_EQ(x.find("[balance]-@1"), std::string::npos) << x;
    EXPECT_NE(x.find(R"(objectname="shop.dbo.accounts")"), std::string::npos) << x;
  }

  std::vector<tdssim::ColumnSpec> columns_;
};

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
  ASSERT_TRUE(WaitFor([&] { return StoredState() == State(1, 2); }, 25s)) << StoredState() << first.Output();
  ASSERT_TRUE(WaitFor([&] { return !Reports().empty(); }, 5s)) << first.Output();
  // Later polls name the saved position, and the server has nothing new for it.
  EXPECT_TRUE(WaitFor([&] { return db_->rule_hits("deadlock-unchanged") >= 2; }, 5s)) << first.Output();
  Stop(first);
  EXPECT_EQ(db_->rule_hits("deadlock-status"), 1);
  {
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    ExpectReport(reports[0], recent);
  }

  ServeSession(kAddress, 2, {old_one, recent, later});
  auto& second = StartCapture("agent2.out");
  ASSERT_TRUE(WaitFor([&] { return StoredState() == State(2, 3); }, 25s)) << StoredState() << second.Output();
  EXPECT_TRUE(WaitFor([&] { return Reports().size() >= 2; }, 5s)) << second.Output();
  EXPECT_TRUE(WaitFor([&] { return db_->rule_hits("deadlock-unchanged") >= 1; }, 5s)) << second.Output();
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
  ASSERT_TRUE(WaitFor([&] { return StoredState() == State(1, 1, kRestartedAddress); }, 25s))
      << StoredState() << third.Output();
  EXPECT_TRUE(WaitFor([&] { return Reports().size() >= 3; }, 5s)) << third.Output();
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

// A shutdown that comes while the capture fetches a report's statement texts: the shutdown
// cuts the fetch short, the capture hands the report over all the same and saves its
// position as it ends, so the report must still go out.
TEST_F(DeadlocksE2E, AReportCapturedDuringTheShutdownIsSent) {
  const Event recent{Timestamp(std::chrono::system_clock::now() - 5s), 1, "process1a2b"};
  ServeSession(kAddress, 1, {recent});
  auto texts = tdssim::load_scenario_file(scenario_file_).rules;
  for (auto& r : texts) {
    if (r.name != "deadlock-texts") continue;
    r.responses.at(0).delay_ms = 1500;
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
      25s))
      << agent.Output();
  Stop(agent);
  EXPECT_EQ(StoredState(), State(1, 1)) << agent.Output();
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << agent.Output();
  ExpectReport(reports[0], recent, false);
  EXPECT_NE(agent.Output().find("[extra:clean]"), std::string::npos) << agent.Output();
}

}  // namespace
}  // namespace qz::e2e
