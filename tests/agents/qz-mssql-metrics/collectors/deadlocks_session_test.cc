// The capture task against the simulator: its gates, the session statements, and reading
// the ring buffer compressed and plain.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents/qz-mssql-metrics/collectors/deadlocks.h"
#include "fixture.h"
#include "state_storage.h"
#include "kit/text.h"
#include "platform/http/gzip.h"

namespace qz::qz_mssql_metrics::testing {
namespace {

using SysClock = std::chrono::system_clock;
using tdssim::column;
using tdssim::Response;

const int64_t kTickSec = 1714979289;  // 2024-05-06T07:08:09Z

// One ring-buffer document holding a single deadlock report. It has one victim process, one frame
// with a sqlhandle that the text lookup resolves, and event_sequence 41, which is later stored as
// LastEventSequenceID. The reading test expects Ts to be kTickSec - 9, so a dated report keeps the
// event's own second rather than the tick's.
const char* kBuffer =
    R"(<RingBufferTarget truncated="0" totalEventsProcessed="1" eventCount="1">)"
    R"(<event name="xml_deadlock_report" package="sqlserver" timestamp="2024-05-06T07:08:00.5Z">)"
    R"(<data name="xml_report"><value><deadlock><victim-list><victimProcess id="process1"/></victim-list>)"
    R"(<process-list><process id="process1"><executionStack>)"
    R"(<frame procname="adhoc" line="1" sqlhandle="0x0200aa">unknown</frame></executionStack>)"
    R"(<inputbuf>UPDATE t SET a = 1</inputbuf></process></process-list></deadlock></value></data>)"
    R"(<action name="event_sequence" package="package0"><value>41</value></action></event></RingBufferTarget>)";

// Widens each byte to two bytes, low byte first, so "ab" becomes "a\0b\0". This is only UTF-16LE
// for ASCII input, which is all the tests pass. It mimics the nvarchar bytes the server
// compresses.
std::string Utf16Le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Renders bytes as the "0x..." literal the simulator takes for a varbinary cell: two hex digits
// per byte after the prefix.
std::string Hex(std::string_view bytes) { return "0x" + kit::hex(bytes); }

class DeadlockSessionTest : public SimTest {
 protected:
  // Every default set here passes every gate: edition 3 with a four-part version, server-level
  // ALTER ANY EVENT SESSION, and create and start rules that answer with an empty result. The vars
  // lambda reads vars_ on each call, so a test that changes vars_ before Run is seen by the
  // collector. The clock is pinned to kTickSec.
  void SetUp() override {
    SimTest::SetUp();
    Start();
    vars_ = {{"EngineEdition", "3"}, {"ProductVersion", "15.0.2000.5"}, {"ServerName", "DBHOST"}};
    Permit({"ALTER ANY EVENT SESSION", "VIEW SERVER STATE"}, {});
    // Event-session DDL succeeds with a bare DONE.
    sim_->put_rule({.name = "create", .match = "CREATE EVENT SESSION", .responses = {Response::empty()}});
    sim_->put_rule({.name = "start", .match = "STATE = START", .responses = {Response::empty()}});
    in_.deadlocks = &deadlocks_;
    in_.period_secs = 5;
    in_.storage = &storage_;
    in_.credentials = {{"db", "sales"}};
    in_.vars = [this] { return showall::CurVars(vars_); };
    in_.now = [] { return SysClock::time_point(std::chrono::seconds(kTickSec)); };
  }

  // Installs the rules named srv and db, which answer the server- and database-level
  // fn_my_permissions queries. Each granted permission becomes one single-column row, and an empty
  // list gives a result with no rows.
  void Permit(std::vector<std::string> server, std::vector<std::string> database) {
    auto rows = [](const std::vector<std::string>& l) {
      std::vector<std::vector<nlohmann::json>> r;
      for (const auto& p : l) r.push_back({p});
      return r;
    };
    sim_->put_rule({.name = "srv", .match = "fn_my_permissions(NULL, 'SERVER')",
                    .responses = {Response::rows({column("permission_name", "nvarchar(128)")}, rows(server))}});
    sim_->put_rule({.name = "db", .match = "fn_my_permissions(NULL, 'DATABASE')",
                    .responses = {Response::rows({column("permission_name", "nvarchar(128)")}, rows(database))}});
  }

  // One status row; data_type "varbinary(max)" for the compressed form.
  static Response Status(int id, std::string address, int64_t buffers, nlohmann::json data,
                         std::string data_type = "varbinary(max)") {
    // The 13 columns follow the select list of buildDeadlockQuery in order. The fixed values
    // reappear in assertions: max_memory 2048 and create_time in the session log line;
    // total_bytes_generated 5000, execution_count 3, duration 12 and target_data_len 1500 as
    // metrics. Execution_count 3 is also the stored position when the server has no buffer counts.
    std::vector<tdssim::ColumnSpec> cols = {
        column("event_session_id", "int"), column("max_memory", "int"),     column("address", "varchar(18)"),
        column("total_buffer_size", "bigint"), column("create_time", "nvarchar(30)"),
        column("dropped_event_count", "bigint"), column("dropped_buffer_count", "bigint"),
        column("buffer_processed_count", "bigint"), column("total_bytes_generated", "bigint"),
        column("execution_count", "bigint"), column("execution_duration_ms", "bigint"),
        column("target_data_len", "bigint"), column("target_data", data_type)};
    return Response::rows(cols, {{id, 2048, address, 4096, "2024-05-06 07:00:00.000", 0, 0, buffers, 5000, 3, 12,
                                  1500, data}});
  }
  // A 13-column result with no rows, the answer when the session is not there. The collector then
  // creates it, so column names and types here do not matter.
  static Response NoRows() {
    std::vector<tdssim::ColumnSpec> cols;
    for (int i = 0; i < 13; ++i) cols.push_back(column(fmt::format("c{}", i), "int"));
    return Response::rows(cols, {});
  }
  // Responses answer successive status reads in order. The tests that issue more reads than
  // responses still expect every read to succeed on the last one.
  void StatusRule(std::vector<Response> responses) {
    sim_->put_rule({.name = "status", .match = "FROM sys.server_event_sessions d", .responses = std::move(responses)});
  }

  // Queues ticks one second apart from kTickSec and closes the channel, so getDeadlocks drains
  // them and returns. The period and phase the collector registered with the subscriber are copied
  // out. A null state writes to the fixture's state_.
  void Run(int ticks, StateStub* state = nullptr) {
    FakeSubscriber sub;
    for (int i = 0; i < ticks; ++i) sub.ch.send(TickAt(kTickSec + i));
    sub.ch.close();
    getDeadlocks(in_, sub, sub.ch, state != nullptr ? *state : state_);
    period_ = sub.period;
    phase_ = sub.phase;
  }
  // Returns the recorded statements containing part, in the order they were sent, across every Run
  // of the test.
  std::vector<std::string> Sent(std::string_view part) {
    std::vector<std::string> out;
    for (const auto& s : sim_->recorder().statements()) {
      if (s.find(part) != std::string::npos) out.push_back(s);
    }
    return out;
  }

  showall::Vars vars_;
  DeadlockChannel deadlocks_{kDeadlockChannelCapacity};
  MemoryStateStorage storage_;
  DeadlockCapture in_;
  // Copied from the subscriber by Run.
  int period_ = 0, phase_ = 0;

  // Must run after the simulator is started and the rules are set, and before Run.
  void Init() { in_.env = env_; }
};

// Each case trips exactly one gate. The two parse failures set state Error and log no "disabled"
// line. Every other gate logs "disabled" once and leaves the state empty. No case may touch the
// server beyond the permission checks.
TEST_F(DeadlockSessionTest, GatesLeaveTheServerAlone) {
  struct Case {
    const char* what;
    showall::Vars vars;
    std::string db;
    bool privileged;
    std::string warning;
    bool error_state;
  } cases[] = {
      {"edition unreadable", {{"EngineEdition", "x3"}}, "sales", true,
       "deadlocks: error parsing EngineEdition: strconv.Atoi: parsing \"x3\": invalid syntax", true},
      {"edition above 5", {{"EngineEdition", "6"}}, "sales", true,
       "deadlocks: This SQL Server Edition 6 doesn't support Extended Events sessions", false},
      {"edge", {{"EngineEdition", "9"}}, "sales", true,
       "deadlocks: This SQL Server Edition 9 doesn't support Extended Events sessions", false},
      {"azure on master", {{"EngineEdition", "5"}}, "master", true,
       "deadlocks: Deadlock collection is not supported in Azure SQL when connected to the master database", false},
      {"azure without db", {{"EngineEdition", "5"}}, "", true,
       "deadlocks: Deadlock collection is not supported in Azure SQL when connected to the master database", false},
      {"rds express",
       {{"EngineEdition", "4"}, {"ServerName", "ec2amaz-x1"}, {"HasRdsadminDatabase", "1"}},
       "sales",
       true,
       "deadlocks: This RDS for SQL Server Edition 4 doesn't support Extended Events sessions. Only Enterprise and "
       "Standard Editions support Extended Events.",
       false},
      {"no privilege", {{"EngineEdition", "3"}}, "sales", false,
       "deadlocks: lacking ALTER ANY [DATABASE] EVENT SESSION privilege", false},
      {"bad version", {{"EngineEdition", "3"}, {"ProductVersion", "15.0"}}, "sales", true,
       "deadlocks: error parsing ProductVersion: invalid ProductVersion", true},
  };
  for (const Case& c : cases) {
    // A fresh log capture per case keeps the counts from adding up across cases.
    logs_ = std::make_shared<LogCapture>();
    log::SetOutput(logs_, false);
    StateStub state;
    vars_ = c.vars;
    // Only edition 5 checks the database. An empty db name counts as master there, as the "azure
    // without db" case expects.
    in_.credentials = {{"db", c.db}};
    if (c.privileged) {
      // The grant is given only at database level, while the server list lacks ALTER ANY EVENT
      // SESSION, so the gate must accept either level.
      Permit({"VIEW SERVER STATE"}, {"ALTER ANY DATABASE EVENT SESSION"});
    } else {
      // VIEW DATABASE STATE alone must fail the privilege gate.
      Permit({"VIEW SERVER STATE"}, {"VIEW DATABASE STATE"});
    }
    Init();
    period_ = -100;
    Run(2, &state);
    EXPECT_EQ(logs_->Count(c.warning), 1u) << c.what;
    EXPECT_EQ(logs_->Count("Deadlocks collection is disabled"), c.error_state ? 0u : 1u) << c.what;
    EXPECT_EQ(state.Get(), c.error_state ? "Error" : "") << c.what;
    EXPECT_EQ(period_, -100) << c.what;
  }
  // Checked once after the loop, over the statements of all cases: no create, start or drop, and
  // no status read.
  EXPECT_TRUE(Sent("EVENT SESSION").empty());
  EXPECT_TRUE(Sent("event_sessions").empty());
  EXPECT_TRUE(storage_.saves.empty());
}

// With period 0 the collector drops the session and then disables itself. A failing drop with
// error 15151 is logged silently, while 229 is logged as a warning. Both cases log "disabled".
TEST_F(DeadlockSessionTest, PeriodZeroDropsTheSession) {
  struct Case {
    int number;
    size_t warnings;
  } cases[] = {{15151, 0}, {229, 1}};
  for (const Case& c : cases) {
    logs_ = std::make_shared<LogCapture>();
    log::SetOutput(logs_, false);
    // The drop rule is set again each case so the second iteration fails with its own number.
    sim_->put_rule({.name = "drop", .match = "DROP EVENT SESSION",
                    .responses = {Response::fail(c.number, 16, "no can do")}});
    in_.period_secs = 0;
    Init();
    Run(1);
    EXPECT_EQ(logs_->Count("deadlocks: error removing xevent session: "), c.warnings) << c.number;
    EXPECT_EQ(logs_->Count("Deadlocks collection is disabled"), 1u);
  }
  auto drops = Sent("DROP EVENT SESSION");
  ASSERT_EQ(drops.size(), 2u);
  // Each statement carries the kMarker prefix. The session name ends in a suffix fixed by the
  // fixture.
  EXPECT_EQ(drops[0], std::string(kMarker) + "DROP EVENT SESSION nortavel_jqx_deadlocks_4242 ON SERVER");
  EXPECT_TRUE(Sent("CREATE EVENT SESSION").empty());
}

// Four ticks, four status reads. Read one gets no rows, so the session is created and started.
// Read two finds the session with an empty address, so it is started again. Read three returns the
// gzipped report at address A1 with count 7. Read four returns gzipped empty data, so nothing new
// arrives.
TEST_F(DeadlockSessionTest, CreatesStartsAndReadsTheCompressedBuffer) {
  auto gz = http::Gzip(Utf16Le(kBuffer));
  // A gzip of nothing must decode to an empty buffer with no events, not to an error.
  auto empty = http::Gzip("");
  ASSERT_TRUE(gz.ok() && empty.ok());
  StatusRule({NoRows(), Status(65536, "", 0, "0x"), Status(65536, "0x000000A1", 7, Hex(*gz)),
              Status(65536, "0x000000A1", 7, Hex(*empty))});
  sim_->put_rule({.name = "texts", .match = "sys.dm_exec_sql_text",
                  .responses = {Response::rows({column("text", "nvarchar(max)")}, {{"SELECT a FROM t WHERE id = 1"}})}});
  // A damaged stored address must not reach the statement.
  storage_.stored.EventSessionAddress = "0x1 OR 1=1";
  // The stored count is kept even though the stored address is rejected, as the first read shows.
  storage_.stored.BufferProcessedCount = 3;
  Init();
  Run(4);

  EXPECT_EQ(period_, 5);
  EXPECT_EQ(phase_, 0);
  EXPECT_EQ(logs_->Count("Deadlocks collection is enabled"), 1u);
  // The third value is the stored sequence id, zero here.
  EXPECT_EQ(logs_->Count("deadlocks: loaded state (0x1 OR 1=1, 3, 0)"), 1u);
  EXPECT_EQ(logs_->Count("deadlocks: event session (0x000000A1, 2048, 2024-05-06 07:00:00.000)"), 1u);

  auto creates = Sent("CREATE EVENT SESSION");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0], std::string(kMarker) +
                            "CREATE EVENT SESSION nortavel_jqx_deadlocks_4242 ON SERVER\n\t\t"
                            "ADD EVENT sqlserver.xml_deadlock_report(ACTION(package0.event_sequence))\n\t\t"
                            "ADD TARGET package0.ring_buffer\n\t\tWITH (MAX_MEMORY=2048 KB, STARTUP_STATE=ON)");
  // Once after the create, once for the stopped session.
  auto starts = Sent("STATE = START");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], std::string(kMarker) + "ALTER EVENT SESSION nortavel_jqx_deadlocks_4242 ON SERVER STATE = START");

  auto reads = Sent("FROM sys.server_event_sessions d");
  ASSERT_EQ(reads.size(), 4u);
  // The buffer is read no further than one byte past the longest report taken (64 MiB here);
  // the other statements on the connection read whole values again.
  auto sizes = Sent("SET TEXTSIZE");
  ASSERT_FALSE(sizes.empty());
  // Worked through: 64 << 20 is 67108864. Adding one gives 67108865, doubling for UTF-16 gives
  // 134217730, and adding 8 gives 134217738.
  EXPECT_EQ(sizes[0], std::string(kMarker) + "SET TEXTSIZE " + std::to_string(2 * ((64 << 20) + 1) + 8));
  // Version 15 reads through COMPRESS. The invalid stored address is written as 0x0 next to the
  // stored count 3, so this read can never match and returns the data.
  EXPECT_NE(reads[0].find("COMPRESS(CASE WHEN s.address = 0x0 AND s.buffer_processed_count = 3 THEN"),
            std::string::npos);
  // The fourth read carries the position learned from the third, so the server returns N'' when
  // the buffer has not moved.
  EXPECT_NE(reads[3].find("CASE WHEN s.address = 0x000000A1 AND s.buffer_processed_count = 7 THEN"), std::string::npos);

  auto d = deadlocks_.try_recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Ts, 1714979280u);
  // Edition 3 reports the generic database name, and the version is taken from ProductVersion.
  EXPECT_EQ(d->DatabaseName, "SQL Server");
  EXPECT_EQ(d->DatabaseVersion, "15.0.2000.5");
  ASSERT_EQ(d->Samples.size(), 1u);
  // The sample text comes from the sys.dm_exec_sql_text rule, looked up through the frame's
  // sqlhandle.
  EXPECT_EQ(d->Samples[0].Text, "SELECT a FROM t WHERE id = 1");
  EXPECT_FALSE(deadlocks_.try_recv().has_value());

  auto samples = Drain();
  ASSERT_EQ(samples.size(), 2u);
  auto p = Points(samples[0]);
  // The first sample belongs to the third tick, the one whose read carried the report.
  EXPECT_EQ(samples[0].Timestamp, uint32_t(kTickSec + 2));
  EXPECT_EQ(p.size(), 6u);
  EXPECT_EQ(p["mssql.deadlocks.total.count"], std::make_pair(1.0, 'g'));
  EXPECT_EQ(p["agents.qz_mssql_metrics.deadlocks.xe_session.buffer_processed_count"], std::make_pair(7.0, 'g'));
  EXPECT_EQ(p["agents.qz_mssql_metrics.deadlocks.xe_session.total_bytes_generated"], std::make_pair(5000.0, 'g'));
  EXPECT_EQ(p["agents.qz_mssql_metrics.deadlocks.xe_session_target.execution_count"], std::make_pair(3.0, 'g'));
  EXPECT_EQ(p["agents.qz_mssql_metrics.deadlocks.xe_session_target.execution_duration_ms"],
            std::make_pair(12.0, 'g'));
  EXPECT_EQ(p["agents.qz_mssql_metrics.deadlocks.xe_session_target.target_data_len"], std::make_pair(1500.0, 'g'));
  EXPECT_EQ(Points(samples[1]).size(), 5u) << "an unchanged buffer costs no processing";

  // Saved at the first tick after the change; the final save finds nothing new.
  ASSERT_EQ(storage_.saves.size(), 1u);
  const auto& last = storage_.saves.back();
  EXPECT_EQ(last.EventSessionAddress, "0x000000A1");
  EXPECT_EQ(last.BufferProcessedCount, 7);
  EXPECT_EQ(last.LastEventSequenceID, 41u);
  // Four ticks give two OK words, one for each drained sample.
  EXPECT_EQ(state_.Words(), (std::vector<std::string>{"OK", "OK"}));
}

TEST_F(DeadlockSessionTest, OldServersAreReadWithoutCompress) {
  // Major 12 is below both the COMPRESS and the buffer-count thresholds, so the data comes back as
  // plain nvarchar text.
  vars_["ProductVersion"] = "12.0.6024.0";
  StatusRule({Status(65536, "0x000000B2", 9, kBuffer, "nvarchar(max)")});
  Init();
  Run(1);
  auto reads = Sent("FROM sys.server_event_sessions d");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].find("COMPRESS("), std::string::npos);
  auto d = deadlocks_.try_recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->DatabaseVersion, "12.0.6024.0");
  EXPECT_EQ(d->Samples.size(), 1u);
}

TEST_F(DeadlockSessionTest, ServersWithoutBufferCountsReadAndStoreOnlyChanges) {
  // 2016: no buffer_processed_count. This server hands over the whole buffer at every read,
  // as if every read saw a change; the position stays where it is, so it is stored once.
  vars_["ProductVersion"] = "13.0.6300.2";
  auto gz = http::Gzip(Utf16Le(kBuffer));
  ASSERT_TRUE(gz.ok());
  StatusRule({Status(65536, "0x000000B2", 0, Hex(*gz))});
  Init();
  Run(6);
  auto reads = Sent("FROM sys.server_event_sessions d");
  ASSERT_EQ(reads.size(), 6u);
  // With nothing stored, the first read asks for address 0x0 and execution count 0. Every later
  // read asks for the last seen address B2 and execution count 3.
  EXPECT_NE(reads[0].find("CASE WHEN s.address = 0x0 AND t.execution_count = 0 THEN"), std::string::npos);
  EXPECT_NE(reads[5].find("CASE WHEN s.address = 0x000000B2 AND t.execution_count = 3 THEN"), std::string::npos);
  // The same report is handed over six times but sent once, so repeats are dropped by event
  // sequence, not by position.
  EXPECT_TRUE(deadlocks_.try_recv().has_value());
  EXPECT_FALSE(deadlocks_.try_recv().has_value());
  ASSERT_EQ(storage_.saves.size(), 1u);
  EXPECT_EQ(storage_.saves[0].EventSessionAddress, "0x000000B2");
  EXPECT_EQ(storage_.saves[0].BufferProcessedCount, 3) << "the target's execution count stands for the buffer count";
  EXPECT_EQ(storage_.saves[0].LastEventSequenceID, 41u);

  // After a restart the stored position is asked for, so an unchanged buffer is not read.
  storage_.stored = storage_.saves[0];
  Run(1);
  reads = Sent("FROM sys.server_event_sessions d");
  ASSERT_EQ(reads.size(), 7u);
  EXPECT_NE(reads[6].find("CASE WHEN s.address = 0x000000B2 AND t.execution_count = 3 THEN"), std::string::npos);
}

TEST_F(DeadlockSessionTest, BadBufferIsReportedAndTheCaptureGoesOn) {
  // Valid gzip around a document cut off mid-element, so decompression succeeds and parsing fails.
  auto broken = http::Gzip(Utf16Le("<RingBufferTarget totalEventsProcessed=\"1\"><event"));
  ASSERT_TRUE(broken.ok());
  // Three failures in turn: bytes that are not gzip, the cut-off document, and a server error on
  // the read itself.
  StatusRule({Status(65536, "0x000000A1", 7, "0x00112233"), Status(65536, "0x000000A1", 8, Hex(*broken)),
              Response::fail(4060, 16, "Cannot open database")});
  Init();
  Run(3);
  auto w = Warnings();
  ASSERT_EQ(w.size(), 3u);
  // Each failure becomes one warning starting with "getDeadlocks error" and turns that tick's
  // state to Error.
  for (const auto& line : w) EXPECT_EQ(line.rfind("getDeadlocks error", 0), 0u) << line;
  EXPECT_NE(w[2].find("(4060)"), std::string::npos) << w[2];
  EXPECT_EQ(state_.Words(), (std::vector<std::string>{"Error", "Error", "Error"}));
  // Two samples come from the two rows that were read. The failed third query yields no counters.
  EXPECT_EQ(Drain().size(), 2u) << "the counters go out even when the buffer cannot be read";
  EXPECT_FALSE(deadlocks_.try_recv().has_value());
  EXPECT_TRUE(storage_.saves.empty()) << "the position must not move";
}

TEST_F(DeadlockSessionTest, RecreatedSessionStartsItsPositionAfresh) {
  // The session is dropped by someone and made again: its new ring buffer counts from 1 and
  // its sequence numbers start over, so the old position must not hide its first report.
  std::string second = kBuffer;
  // 17 is the length of "<value>41</value>". The new sequence 2 is below the stored 41, so only a
  // reset position lets this report through.
  second.replace(second.find("<value>41</value>"), 17, "<value>2</value>");
  // Replaces the 8 characters "process1" so the second report names a different victim.
  second.replace(second.find("process1\"/>"), 8, "process5");
  // The second row has a new session id, a new address C3 and count 1. Version 11 below means
  // neither COMPRESS nor buffer counts are used.
  StatusRule({Status(65536, "0x000000A1", 7, kBuffer, "nvarchar(max)"),
              Status(65537, "0x000000C3", 1, second, "nvarchar(max)")});
  vars_["ProductVersion"] = "11.0.7001.0";
  Init();
  Run(2);
  EXPECT_TRUE(deadlocks_.try_recv().has_value());
  EXPECT_TRUE(deadlocks_.try_recv().has_value()) << "the new session's first report was skipped";
  // The changed address makes the collector log the session line again.
  EXPECT_EQ(logs_->Count("deadlocks: event session ("), 2u);
  ASSERT_FALSE(storage_.saves.empty());
  EXPECT_EQ(storage_.saves.back().EventSessionAddress, "0x000000C3");
  EXPECT_EQ(storage_.saves.back().LastEventSequenceID, 2u);
}

TEST_F(SimTest, DeadlockScenarioFile) {
  Start("mssql-busy.json");
  DeadlockChannel deadlocks(kDeadlockChannelCapacity);
  DeadlockCapture in;
  in.env = env_;
  in.deadlocks = &deadlocks;
  in.period_secs = 1;
  // Master is only gated on edition 5, so edition 3 reads normally here.
  in.credentials = {{"db", "master"}};
  in.vars = [] { return showall::CurVars({{"EngineEdition", "3"}, {"ProductVersion", "15.0.2000.5"}}); };
  FakeSubscriber sub;
  FillTicks(sub.ch, 5);
  getDeadlocks(in, sub, sub.ch, state_);
  auto d = deadlocks.try_recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(deadlocks.try_recv().has_value()) << "one report, read once";
  // The scenario's report carries no timestamp, so it is dated by the tick that read it.
  EXPECT_EQ(d->Ts, 1700000002u) << "an undated report takes the tick's second";
  ASSERT_EQ(d->Samples.size(), 2u);
  // The server's parameter declaration is cut off the retrieved texts.
  EXPECT_EQ(d->Samples[0].Text, "UPDATE [dbo].[accounts] SET [balance] = [balance]-@1 WHERE [id]=@2");
  EXPECT_EQ(d->Samples[1].Text, "UPDATE [dbo].[accounts] SET [balance] = [balance]+@1 WHERE [id]=@2");
  // The two statements differ only in a sign, yet they must produce distinct query keys.
  EXPECT_NE(d->Queries[0], d->Queries[1]);
  EXPECT_EQ(state_.Words(), (std::vector<std::string>{"OK", "OK", "OK"}));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(SimTest, DeadlocksOnEveryServerVersion) {
  // 2012 to 2016 lack the session view's buffer positions and raise 207 for them; Azure
  // reports major 12 but has them.
  struct Case {
    const char* file;
    const char* edition;
    const char* version;
    bool positions;
  } cases[] = {{"mssql-2012.json", "2", "11.0.7001.0", false},
               {"mssql-2016.json", "3", "13.0.6300.2", false},
               {"mssql-busy.json", "3", "15.0.2000.5", true},
               {"mssql-azure.json", "5", "12.0.2000.8", true},
               {"mssql-managed-instance.json", "8", "12.0.2000.8", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The previous case's pool is closed before the simulator restarts with another scenario file.
    if (pool_) pool_->Close();
    Start(c.file);
    DeadlockChannel deadlocks(kDeadlockChannelCapacity);
    DeadlockCapture in;
    in.env = env_;
    in.deadlocks = &deadlocks;
    in.period_secs = 1;
    in.credentials = {{"db", "sales"}};
    // Captures c by reference, which is valid because the capture is used only inside this loop
    // iteration.
    in.vars = [&c] { return showall::CurVars({{"EngineEdition", c.edition}, {"ProductVersion", c.version}}); };
    FakeSubscriber sub;
    FillTicks(sub.ch, 5);
    StateStub state;
    getDeadlocks(in, sub, sub.ch, state);
    auto d = deadlocks.try_recv();
    ASSERT_TRUE(d.has_value()) << logs_->Text();
    EXPECT_FALSE(deadlocks.try_recv().has_value()) << "one report, read once";
    EXPECT_EQ(d->Samples.size(), 2u);
    int reads = 0;
    for (const std::string& s : sim_->recorder().statements()) {
      if (s.find("_event_sessions d") == std::string::npos) continue;
      ++reads;
      // Views without the positions must not name the column at all; otherwise the server rejects
      // the read.
      EXPECT_EQ(s.find("buffer_processed_count") != std::string::npos, c.positions) << s;
      // What tells a changed buffer: the session's buffer count, else the target's executions.
      EXPECT_NE(s.find(c.positions ? "AND s.buffer_processed_count = " : "AND t.execution_count = "), std::string::npos)
          << s;
      // Managed Instance reads its server-scoped session, as the server editions do.
      EXPECT_EQ(s.find("sys.database_event_sessions") != std::string::npos, std::string(c.edition) == "5") << s;
    }
    // At least four of the five ticks must reach the status read; the first may be spent creating
    // the session.
    EXPECT_GE(reads, 4);
    EXPECT_TRUE(Warnings().empty()) << Warnings().front();
    EXPECT_EQ(state.Words().back(), "OK");
  }
}

TEST(DeadlockStatements, StatusQueryText) {
  // Arguments as used here: marker prefix, edition, session name, a no-compress flag, stored
  // address and stored count. An optional last flag selects buffer positions and defaults to on.
  // Edition 5 reads the database-scoped views, and true for no-compress leaves COMPRESS out.
  EXPECT_EQ(buildDeadlockQuery("/*m*/ ", 5, "nortavel_jqx_deadlocks_1", true, "0xABCDEF0123456789", 12),
            "/*m*/ SELECT d.event_session_id,\n\t\td.max_memory,\n\t\t"
            "COALESCE(CONVERT(VARCHAR(18), s.address, 1), ''),\n\t\tCOALESCE(s.total_buffer_size, 0),\n\t\t"
            "COALESCE(s.create_time, ''),\n\t\tCOALESCE(s.dropped_event_count, 0),\n\t\t"
            "COALESCE(s.dropped_buffer_count, 0),\n\t\tCOALESCE(s.buffer_processed_count, 0),\n\t\t"
            "COALESCE(s.total_bytes_generated, 0),\n\t\tCOALESCE(t.execution_count, 0),\n\t\t"
            "COALESCE(t.execution_duration_ms, 0),\n\t\tCOALESCE(LEN(t.target_data), 0),\n\t\t"
            "CASE WHEN s.address = 0xABCDEF0123456789 AND s.buffer_processed_count = 12 THEN N'' ELSE "
            "COALESCE(t.target_data, N'') END\n\t\t"
            "FROM sys.database_event_sessions d\n\t\t"
            "LEFT JOIN sys.dm_xe_database_sessions s ON d.name = s.name\n\t\t"
            "LEFT JOIN sys.dm_xe_database_session_targets t ON s.address = t.event_session_address AND "
            "t.target_name = N'ring_buffer'\n\t\tWHERE d.name = N'nortavel_jqx_deadlocks_1'");
  // Only "0x" followed by one to sixteen hex digits is kept, as in the first case. The empty
  // string, a bare prefix, a non-hex digit, an uppercase X, seventeen digits and trailing text all
  // fall back to 0x0.
  struct Case {
    const char* address;
    const char* written;
  } cases[] = {{"0x00000001", "0x00000001"}, {"", "0x0"},          {"0x", "0x0"},
               {"0xG1", "0x0"},              {"0X01", "0x0"},      {"0x11112222333344445", "0x0"},
               {"0x1;DROP TABLE t", "0x0"}};
  for (const Case& c : cases) {
    EXPECT_NE(buildDeadlockQuery("", 3, "s", false, c.address, 0)
                  .find(fmt::format("COMPRESS(CASE WHEN s.address = {} AND", c.written)),
              std::string::npos)
        << c.address;
  }
  // Without positions the buffer-count column is not named anywhere. The change test uses the
  // target's execution count, and the position columns are filled with bigint zeros so the column
  // count stays 13.
  EXPECT_EQ(buildDeadlockQuery("", 3, "s", true, "0x01", 7, false).find("buffer_processed_count"), std::string::npos);
  EXPECT_NE(buildDeadlockQuery("", 3, "s", true, "0x01", 7, false)
                .find("CASE WHEN s.address = 0x01 AND t.execution_count = 7 THEN N'' ELSE COALESCE(t.target_data, "
                      "N'') END\n\t\tFROM sys.server_event_sessions d"),
            std::string::npos);
  EXPECT_NE(buildDeadlockQuery("", 3, "s", true, "0x01", 7, false)
                .find("CAST(0 AS bigint),\n\t\tCAST(0 AS bigint),"),
            std::string::npos);
  // From the table: editions 5 and 8 have positions even at major 12. Editions 2 and 3 need major
  // 14 or above, edition 6 never has them, and an empty major counts as none.
  struct Positions {
    int edition;
    const char* major;
    bool has;
  } positions[] = {{3, "11", false}, {2, "13", false}, {3, "14", true}, {3, "16", true}, {5, "12", true}, {8, "12", true}, {6, "12", false}, {3, "", false}};
  for (const Positions& p : positions) {
    EXPECT_EQ(HasBufferPositions(p.edition, {p.major, "0", "0", "0"}), p.has) << p.edition << " " << p.major;
  }
  // Only majors 10 to 12 skip COMPRESS. Major 9 and majors 13 and above keep it.
  struct Version {
    const char* major;
    bool no_compress;
  } versions[] = {{"10", true}, {"11", true}, {"12", true}, {"13", false}, {"16", false}, {"9", false}};
  for (const Version& v : versions) {
    EXPECT_EQ(NoCompress({v.major, "0", "0", "0"}), v.no_compress) << v.major;
  }
  // Edition 5 scopes the session ON DATABASE with the database deadlock event. The last argument
  // becomes MAX_MEMORY in KB.
  EXPECT_EQ(CreateXEventSessionStatement("", 5, "s", 64),
            "CREATE EVENT SESSION s ON DATABASE\n\t\tADD EVENT sqlserver.database_xml_deadlock_report("
            "ACTION(package0.event_sequence))\n\t\tADD TARGET package0.ring_buffer\n\t\t"
            "WITH (MAX_MEMORY=64 KB, STARTUP_STATE=ON)");
}

// Compressed cells are gunzipped, and the result may be UTF-16 or UTF-8. Uncompressed bytes in
// UTF-16 are decoded, and text cells pass through unchanged. Null and empty give an empty string,
// and bytes that are not gzip fail.
TEST(DeadlockTargetData, Decoding) {
  auto gz16 = http::Gzip(Utf16Le("<a>x</a>"));
  auto gz8 = http::Gzip("<a>y</a>");
  auto gz0 = http::Gzip("");
  ASSERT_TRUE(gz16.ok() && gz8.ok() && gz0.ok());
  struct Case {
    const char* what;
    sql::Value cell;
    bool compressed;
    std::string want;
    bool ok;
  } cases[] = {
      {"utf-16 compressed", sql::Value::Bytes(*gz16), true, "<a>x</a>", true},
      {"utf-8 compressed", sql::Value::Bytes(*gz8), true, "<a>y</a>", true},
      {"compressed empty", sql::Value::Bytes(*gz0), true, "", true},
      {"plain text", sql::Value::Text("<a>\xC3\xA9</a>"), false, "<a>\xC3\xA9</a>", true},
      {"plain utf-16 bytes", sql::Value::Bytes(Utf16Le("<b/>")), false, "<b/>", true},
      {"empty", sql::Value::Bytes(""), true, "", true},
      {"null", sql::Value(), true, "", true},
      {"not gzip", sql::Value::Bytes("\x01\x02\x03"), true, "", false},
  };
  for (const Case& c : cases) {
    auto got = DecodeTargetData(c.cell, c.compressed, 1 << 20);
    ASSERT_EQ(got.ok(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
  // Bytes past the bound (the status query reads one more) are refused whole, not cut: a
  // document cut short does not parse.
  const std::string doc = "<a>" + std::string((1 << 20) - 7, 'z') + "</a>";
  ASSERT_EQ(doc.size(), size_t(1) << 20);
  EXPECT_TRUE(DecodeTargetData(sql::Value::Text(doc), false, 1 << 20).ok());
  for (bool compressed : {false, true}) {
    // One extra byte over the bound must fail in both modes, with the limit named in the message.
    auto over = DecodeTargetData(sql::Value::Bytes(doc + " "), compressed, 1 << 20);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "deadlocks: target data is longer than 1048576 bytes");
  }
  // A compressed buffer may not inflate past its bound.
  auto big = http::Gzip(std::string(1 << 16, 'a'));
  ASSERT_TRUE(big.ok());
  EXPECT_FALSE(DecodeTargetData(sql::Value::Bytes(*big), true, 1024).ok());
}

}  // namespace
}  // namespace qz::qz_mssql_metrics::testing
