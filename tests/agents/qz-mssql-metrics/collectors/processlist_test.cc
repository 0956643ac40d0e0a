/*
 * Tests getProcesslist, which polls the server's active requests on each tick and turns them into
 * gauges per state, user, caller and query, multiplied by the period. It adds per-query wait
 * gauges, filtered by the global wait-type exclusion list, and offers query digests to a digest
 * queue. When a sample step is given, it passes eligible requests to it and sends tags for the
 * chosen ones. Rows come from a named sessions rule on the simulated server, and Run fills a tick
 * channel and calls the task with it. Parameter-list and server-time helpers are tested directly
 * at the end.
 */
#include "agents/qz-mssql-metrics/collectors/processlist.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "agents/qz-mssql-metrics/collectors/waitexclusions.h"
#include "agents/queries/digestqueue.h"
#include "agents/qz-mssql-metrics/util/util.h"
#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "kit/scope.h"
#include "fixture.h"

namespace qz::qz_mssql_metrics {
namespace {

using nlohmann::json;
using tdssim::column;
using tdssim::Response;
using tdssim::Rule;
using testing::FakeSubscriber;
using testing::FillTicks;
using P = std::map<std::string, std::pair<double, char>>;

// Metric names carry ids as 16 lower-case hex digits of the ident id of a text.
std::string Hex(std::string_view text) { return fmt::format("{:016x}", ident::IDFromString(text)); }

// The GETDATE() value in every row; times in state are measured from it.
const std::string kNow = "2024-05-06 10:00:00.000";
// 70 bytes; scrubbed it keeps its length, so the cut to 64 shows.
const std::string kLongLogin = "Very-Long-Login-Name-For-The-Reporting-Service-Account-Of-Finance-Team";
// The user key expected for kLongLogin: lowered, dashes turned to underscores, and cut to 64
// bytes.
const std::string kLongKey =
    std::string("very_long_login_name_for_the_reporting_service_account_of_finance_team").substr(0, 64);

// Columns in the order of the poll's select list, the first holding GETDATE(); sampling adds the
// database name as a 16th.
std::vector<tdssim::ColumnSpec> Columns(bool sampling) {
  std::vector<tdssim::ColumnSpec> c{
      column("", "datetime"),          column("session_id", "smallint"),
      column("client_net_address", "varchar(48)"), column("login_name", "nvarchar(128)"),
      column("program_name", "nvarchar(128)"),     column("status", "nvarchar(30)"),
      column("start_time", "datetime"),            column("plan_handle", "varbinary(64)"),
      column("statement_start_offset", "int"),     column("statement_end_offset", "int"),
      column("status_start_time", "datetime"),     column("query_text", "nvarchar(max)"),
      column("request_status", "nvarchar(30)"),    column("wait_type", "nvarchar(60)"),
      column("wait_time", "int")};
  if (sampling) c.push_back(column("name", "nvarchar(128)"));
  return c;
}

// One row: session, address, login, session status, status start, text, wait type, wait ms.
std::vector<json> Row(int sid, json addr, std::string login, std::string status, std::string since, json text,
                      json wait_type, int wait_ms) {
  // Fixed values: program app.exe, request start two seconds before kNow, a plan handle, offsets 0
  // and -1, and request status running.
  return {kNow, sid,  addr,   login, "app.exe", status, "2024-05-06 09:59:58.000", "0x0601", 0, -1,
          since, text, "running", wait_type, wait_ms};
}

// The sessions every sampler test sees. "(@P1 int)SELECT 1" is SELECT 1 once its parameter
// list is cut, so rows 51 and 52 share a query id.
std::vector<std::vector<json>> Sessions(bool sampling) {
  std::vector<std::vector<json>> rows{
      // 250 ms in state.
      Row(51, "10.0.0.5", "app", "running", "2024-05-06 09:59:59.750", "SELECT 1", "PAGEIOLATCH_SH", 20),
      // 3 s in state count as 1 s.
      Row(52, "10.0.0.5", "app", "running", "2024-05-06 09:59:57.000", "(@P1 int)SELECT 1", "LCK_M_X", 5),
      // A status start after GETDATE() counts as 1 us; no address; a wait of 0 ms.
      Row(53, nullptr, kLongLogin, "running", "2024-05-06 10:00:00.500", "/* app=Billing */ UPDATE t SET a = 1",
          "CXPACKET", 0),
      // A sleeping session with an active request: counted, no time, no digest.
      Row(54, "10.0.0.9", "", "sleeping", "2024-05-06 09:59:59.900", "SELECT 2", "LCK_M_X", 7),
      // Running without a text: counted with time, no digest.
      Row(55, "10.0.0.9", "batch", "running", "2024-05-06 09:59:59.500", nullptr, "LCK_M_X", 9),
  };
  if (sampling) {
    // Each row gains the database name Sales for the sampling column.
    for (auto& r : rows) r.push_back("Sales");
  }
  return rows;
}

// Ids of the digest shared by rows 51 and 52, and of row 53's digest.
const std::string kSelect = Hex("select ?");
const std::string kUpdate = Hex("update t set a=?");

// The gauges of one poll of Sessions() for a period p, with LCK_M_X excluded.
P Expected(double p) {
  // Worked numbers: users.app time is 250000 + 1000000 us from rows 51 and 52. The total 1750001
  // adds row 53's 1 us and row 55's 500000, while row 54 adds none. Query totals count rows 51 to
  // 53, the only ones with a digest. Only row 51's 20 ms PAGEIOLATCH_SH gives a wait gauge: row
  // 52's wait is excluded, row 53's is 0 ms, and rows 54 and 55 have no digest. The empty login
  // counts as unknown_user and the missing address as unknown.
  return P{
      {"mssql.processlist.rows.total.count", {5 * p, 'g'}},
      {"mssql.processlist.state.running.count", {4 * p, 'g'}},
      {"mssql.processlist.state.sleeping.count", {1 * p, 'g'}},
      {"mssql.totals.processlist.state.count", {5 * p, 'g'}},
      {"mssql.processlist.users.app.count", {2 * p, 'g'}},
      {"mssql.processlist.users.app.time_us", {1250000 * p, 'g'}},
      {"mssql.processlist.users." + kLongKey + ".count", {1 * p, 'g'}},
      {"mssql.processlist.users." + kLongKey + ".time_us", {1 * p, 'g'}},
      {"mssql.processlist.users.unknown_user.count", {1 * p, 'g'}},
      {"mssql.processlist.users.batch.count", {1 * p, 'g'}},
      {"mssql.processlist.users.batch.time_us", {500000 * p, 'g'}},
      {"mssql.totals.processlist.users.count", {5 * p, 'g'}},
      {"mssql.totals.processlist.users.time_us", {1750001 * p, 'g'}},
      {"mssql.processlist.callers.10_0_0_5.count", {2 * p, 'g'}},
      {"mssql.processlist.callers.10_0_0_5.time_us", {1250000 * p, 'g'}},
      {"mssql.processlist.callers.unknown.count", {1 * p, 'g'}},
      {"mssql.processlist.callers.unknown.time_us", {1 * p, 'g'}},
      {"mssql.processlist.callers.10_0_0_9.count", {2 * p, 'g'}},
      {"mssql.processlist.callers.10_0_0_9.time_us", {500000 * p, 'g'}},
      {"mssql.totals.processlist.callers.count", {5 * p, 'g'}},
      {"mssql.totals.processlist.callers.time_us", {1750001 * p, 'g'}},
      {"mssql.processlist.query." + kSelect + ".count", {2 * p, 'g'}},
      {"mssql.processlist.query." + kSelect + ".time_us", {1250000 * p, 'g'}},
      {"host.queries.q." + kSelect + ".waits." + Hex("PAGEIOLATCH_SH") + ".time_us", {20000 * p, 'g'}},
      {"host.queries.q." + kSelect + ".waits.time_us", {20000 * p, 'g'}},
      {"mssql.processlist.query." + kUpdate + ".count", {1 * p, 'g'}},
      {"mssql.processlist.query." + kUpdate + ".time_us", {1 * p, 'g'}},
      {"mssql.totals.processlist.query.count", {3 * p, 'g'}},
      {"mssql.totals.processlist.query.time_us", {1250001 * p, 'g'}},
  };
}

// Keeps only the per-query wait gauges.
P Waits(const P& points) {
  P out;
  for (const auto& [k, v] : points) {
    if (k.rfind("host.queries.", 0) == 0) out[k] = v;
  }
  return out;
}

class FakeQueries final : public queries::ApiClient {
 public:
  // Records each id and digest sent; the lock guards sent against the test reading it.
  kit::Error BulkCreate(const std::vector<queries::Query>& q) override {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& x : q) sent.emplace_back(x.Id, x.Digest);
    return {};
  }
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::string>> sent;
};

class Processlist : public testing::SimTest {
 protected:
  // The statements of the sampler the server received (not the client's own set-up).
  std::vector<std::string> Polls() {
    std::vector<std::string> out;
    for (auto& s : sim_->recorder().statements()) {
      if (s.find("dm_exec_connections") != std::string::npos) out.push_back(s);
    }
    return out;
  }
  void SetUp() override {
    SimTest::SetUp();
    // The exclusion list is global, so it is reset around every test to keep one test's list out
    // of the next.
    WaitTypeExclusions().ResetForTest();
  }
  void TearDown() override {
    WaitTypeExclusions().ResetForTest();
    SimTest::TearDown();
  }
  void Serve(Response r) {
    sim_->put_rule(Rule{.name = "sessions", .match = "FROM sys.dm_exec_connections AS dmec", .responses = {r}});
  }
  void ServeSessions(bool sampling) { Serve(Response::rows(Columns(sampling), Sessions(sampling))); }
  // Runs the task over n ticks.
  void Run(int n, int period = 1, const SampleStep& step = {}, QueryTagChannel* tags = nullptr,
           queries::DigestQueue* digests = nullptr) {
    // Each call builds a fresh channel with n ticks and hands the fixture's subscriber and state
    // to the task.
    polytick::TickChannel ticks(64);
    FillTicks(ticks, n);
    getProcesslist(env_, digests, sub_, ticks, period, step, tags, state_);
  }
  FakeSubscriber sub_;
};

TEST_F(Processlist, GaugesAreMultipliedByThePeriod) {
  Start();
  ServeSessions(false);
  WaitTypeExclusions().Replace({"LCK_M_X"});
  for (int period : {1, 3}) {
    SCOPED_TRACE(period);
    Run(1, period);
    // The task registers with the subscriber using the given period and phase 0.
    EXPECT_EQ(sub_.period, period);
    EXPECT_EQ(sub_.phase, 0);
    auto samples = Drain();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].Host, testing::kHost);
    EXPECT_EQ(samples[0].Timestamp, 1700000000u);
    EXPECT_EQ(Points(samples[0]), Expected(period));
  }
  // One OK state word per run.
  EXPECT_EQ(state_.Words(), (std::vector<std::string>{"OK", "OK"}));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(Processlist, StatementIsBuiltOnceInItsExactForm) {
  Start();
  ServeSessions(false);
  Run(2);
  const std::string off =
      std::string(testing::kMarker) +
      "SELECT GETDATE(), dmec.session_id, dmec.client_net_address, dmes.login_name, dmes.program_name, "
      "dmes.status, dmer.start_time, dmer.plan_handle, dmer.statement_start_offset, dmer.statement_end_offset, "
      "IIF(COALESCE(last_request_end_time,0) > last_request_start_time, last_request_end_time, "
      "last_request_start_time) AS status_start_time, SUBSTRING(dmest.text, (dmer.statement_start_offset/2)+1, "
      "((CASE dmer.statement_end_offset WHEN -1 THEN DATALENGTH(dmest.text) ELSE dmer.statement_end_offset END - "
      "dmer.statement_start_offset)/2) + 1) AS query_text, dmer.status as request_status, dmer.wait_type, "
      "dmer.wait_time FROM sys.dm_exec_connections AS dmec JOIN sys.dm_exec_requests AS dmer ON dmer.session_id = "
      "dmec.session_id AND dmer.status NOT IN ('Background','Sleeping') JOIN sys.dm_exec_sessions AS dmes ON "
      "dmes.session_id = dmec.session_id OUTER APPLY sys.dm_exec_sql_text(dmer.sql_handle) AS dmest WHERE "
      "dmec.session_id IS NOT NULL";
  // Both polls send the same text, and it equals what ProcesslistStatement builds without
  // sampling.
  EXPECT_EQ(Polls(), (std::vector<std::string>{off, off}));
  EXPECT_EQ(ProcesslistStatement(testing::kMarker, false), off);
  std::string on = off;
  // With sampling, the database name is selected and sys.databases is joined on the session's
  // database id.
  on.insert(on.find(" FROM sys.dm_exec_connections"), ", d.name");
  on.insert(on.find(" WHERE dmec"), " JOIN sys.databases AS d ON d.database_id = dmes.database_id");
  EXPECT_EQ(ProcesslistStatement(testing::kMarker, true), on);
}

TEST_F(Processlist, WaitGaugesFollowTheExclusionList) {
  const std::string pageio = "host.queries.q." + kSelect + ".waits." + Hex("PAGEIOLATCH_SH") + ".time_us";
  const std::string lck = "host.queries.q." + kSelect + ".waits." + Hex("LCK_M_X") + ".time_us";
  const std::string sum = "host.queries.q." + kSelect + ".waits.time_us";
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> list;  // none: never loaded
    P waits;
  };
  // A list never loaded gives no wait gauges at all, while an empty list excludes nothing. In that
  // case row 52's 5 ms LCK_M_X joins the 20 ms of PAGEIOLATCH_SH under the same query, 25000 us in
  // sum.
  const Case cases[] = {
      {"never loaded", std::nullopt, {}},
      {"empty list", std::vector<std::string>{}, {{pageio, {20000, 'g'}}, {lck, {5000, 'g'}}, {sum, {25000, 'g'}}}},
      {"LCK_M_X listed", std::vector<std::string>{"LCK_M_X"}, {{pageio, {20000, 'g'}}, {sum, {20000, 'g'}}}},
      // Letter case counts; the 0 ms wait of CXPACKET never gives a gauge.
      {"lower-case entry", std::vector<std::string>{"lck_m_x", "PAGEIOLATCH_SH"}, {{lck, {5000, 'g'}}, {sum, {5000, 'g'}}}},
  };
  Start();
  ServeSessions(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a list that was never loaded.
    WaitTypeExclusions().ResetForTest();
    if (c.list) WaitTypeExclusions().Replace(*c.list);
    Run(1);
    auto samples = Drain();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(Waits(Points(samples[0])), c.waits);
  }
}

TEST_F(Processlist, EachDigestIsOfferedWithItsId) {
  Start();
  ServeSessions(false);
  auto api = std::make_shared<FakeQueries>();
  queries::TickChannel qticks(4);
  auto queue = queries::DigestQueue::New(500, 100, 0, api, qticks, {});
  Run(2, 1, {}, nullptr, queue.get());
  // Two polls of the same rows leave two distinct digests in the queue, not four.
  EXPECT_EQ(queue->String().rfind("queue[500]:2 ", 0), 0u) << queue->String();
  // After closing the queue and sending it one tick, Done is read until it yields nothing, and
  // only then is the fake read.
  queue->Close();
  qticks.send(std::chrono::system_clock::now());
  while (queue->Done().recv()) {
  }
  std::lock_guard<std::mutex> l(api->mu);
  // Each digest is sent once, paired with the ident id of its own text.
  EXPECT_EQ(api->sent, (std::vector<std::pair<uint64_t, std::string>>{
                           {ident::IDFromString("select ?"), "select ?"},
                           {ident::IDFromString("update t set a=?"), "update t set a=?"}}));
}

TEST_F(Processlist, SamplingSeesRunningStatementsAndChosenOnesGiveTags) {
  Start();
  ServeSessions(true);
  WaitTypeExclusions().Replace({"LCK_M_X"});
  struct Seen {
    int64_t session;
    uint64_t id;
    std::string text, db;
    polytick::Time tick;
  };
  std::vector<Seen> seen;
  // Records what each offered request shows, and chooses all but session 52.
  SampleStep step = [&](polytick::Time tick, const samplingEvent& ev) {
    seen.push_back({ev.session_id, ev.QueryID(), std::string(ev.Text()), std::string(ev.Database()), tick});
    return ev.session_id != 52;
  };
  QueryTagChannel tags(kQueryTagChannelCapacity);
  Run(1, 1, step, &tags);

  auto st = Polls();
  ASSERT_EQ(st.size(), 1u);
  // Sampling switches the poll to the statement with the database column.
  EXPECT_EQ(st[0], ProcesslistStatement(testing::kMarker, true));
  const uint64_t sel = ident::IDFromString("select ?"), upd = ident::IDFromString("update t set a=?");
  // Only rows 51 to 53 reach the step: 54 is sleeping and 55 has no text.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].session, 51);
  EXPECT_EQ(seen[0].id, sel);
  EXPECT_EQ(seen[0].db, "Sales");
  EXPECT_EQ(seen[0].tick, testing::TickAt(1700000000));
  EXPECT_EQ(seen[1].session, 52);
  EXPECT_EQ(seen[1].text, "SELECT 1");  // the parameter list is cut before anyone sees it
  EXPECT_EQ(seen[2].session, 53);
  EXPECT_EQ(seen[2].id, upd);

  std::vector<QueryTag> got;
  while (auto t = tags.try_recv()) got.push_back(*t);
  // Session 52 was not chosen, so only 51 and 53 give tags. Having no address, 53 gets no origin
  // tag, and its app tag matches its leading comment. The database name is lowered.
  EXPECT_EQ(got, (std::vector<QueryTag>{{sel, "user", "app"},
                                        {sel, "origin", "10_0_0_5"},
                                        {sel, "db", "sales"},
                                        {upd, "user", kLongKey},
                                        {upd, "db", "sales"},
                                        {upd, "app", "billing"}}));
  // The gauges do not depend on sampling.
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(Points(samples[0]), Expected(1));
}

// Texts are read no further than the bound of their users: the digests and query ids of
// long texts are those of the whole texts, a text cut when read is marked so, and the
// server was told to send no more than the bound.
TEST_F(Processlist, LongTextsAreReadOnlyAsFarAsTheirUsersRead) {
  // The digest length is set to 2048 here and restored at scope exit.
  const int64_t max_digest = digest::MaxDigestLength();
  digest::SetMaxDigestLength(2048);
  QZ_DEFER(digest::SetMaxDigestLength(max_digest));
  Start();
  env_.max_text_bytes = util::StatementTextBound(2048, 4096, 16384);
  const size_t bound = env_.max_text_bytes;
  // The bound is the text limit, plus one, plus the room kept for a parameter list.
  ASSERT_EQ(bound, 16384u + 1 + util::kParameterListRoom);
  auto repeat = [](const std::string& unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
  };
  struct Case {
    json cell;          // as the server holds it
    std::string whole;  // the same text
    bool cut;           // the text arrives cut
  };
  const std::string unions = "SELECT 1 UNION ALL ", others = "SELECT b FROM u UNION ALL ";
  const std::string params = "(@P0 int,";  // a declaration longer than the room for it
  const std::string at_bound(bound - 1, 'x');
  // Sizes: the first is 19 bytes a million times. The second is 28 bytes of query around bound -
  // 29 x's, so bound - 1 bytes. The third is a parameter list plus 10000 copies of a 26-byte
  // select, and the fourth is an unclosed 9-byte declaration repeated 100000 times.
  std::vector<Case> cases = {
      {json{{"repeat", unions}, {"count", 1000000}}, repeat(unions, 1000000), true},  // 19 MB
      {"SELECT y FROM t WHERE x = '" + at_bound.substr(0, bound - 29) + "'",
       "SELECT y FROM t WHERE x = '" + at_bound.substr(0, bound - 29) + "'", false},  // one byte short of it
      {"(@P1 int)" + repeat(others, 10000), "(@P1 int)" + repeat(others, 10000), true},
      {json{{"repeat", params}, {"count", 100000}}, repeat(params, 100000), true},
  };
  std::vector<std::vector<json>> rows;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Rows 60 to 63, one per case, none waiting.
    rows.push_back(Row(int(60 + i), "10.0.0.5", "app", "running", "2024-05-06 09:59:59.750", cases[i].cell, nullptr, 0));
    rows.back().push_back("Sales");
  }
  Serve(Response::rows(Columns(true), rows));
  struct Seen {
    bool cut;
    size_t size;
    uint64_t id;
  };
  std::vector<Seen> seen;
  // Records whether each text arrived cut, its size and its query id, and chooses none.
  SampleStep step = [&](polytick::Time, const samplingEvent& ev) {
    seen.push_back({ev.query_text_cut, ev.query_text.size(), ev.QueryID()});
    return false;
  };
  auto api = std::make_shared<FakeQueries>();
  queries::TickChannel qticks(4);
  auto queue = queries::DigestQueue::New(500, 100, 0, api, qticks, {});
  Run(1, 1, step, nullptr, queue.get());
  queue->Close();
  qticks.send(std::chrono::system_clock::now());
  while (queue->Done().recv()) {
  }

  ASSERT_EQ(seen.size(), cases.size());
  std::vector<std::pair<uint64_t, std::string>> want_digests;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].cut, cases[i].cut);
    // No text read is longer than the bound.
    EXPECT_LE(seen[i].size, bound);
    if (i == 3) continue;  // the declaration took up the room: only its beginning was read
    // A text read only up to the bound still gets the id of the digest of the whole text,
    // parameter list stripped.
    const std::string today = mssql::Digest(std::string(StripParameterList(cases[i].whole))).digest;
    EXPECT_EQ(seen[i].id, ident::IDFromString(today));
    want_digests.emplace_back(ident::IDFromString(today), today);
  }
  std::lock_guard<std::mutex> l(api->mu);
  // Case 3's expected digest is whatever the queue sent fourth, paired with the id the step saw,
  // so only that pairing is checked.
  want_digests.emplace_back(seen[3].id, api->sent.size() == 4 ? api->sent[3].second : "");
  EXPECT_EQ(api->sent, want_digests);
  // What the server was told before the poll.
  auto sent = sim_->recorder().statements();
  ASSERT_GE(sent.size(), 2u);
  // The statement just before the poll sets TEXTSIZE to 2 * bound + 8.
  EXPECT_EQ(sent[sent.size() - 2], std::string(testing::kMarker) + "SET TEXTSIZE " + std::to_string(2 * bound + 8));
  EXPECT_EQ(sent.back(), ProcesslistStatement(testing::kMarker, true));
}

TEST_F(Processlist, FailedPollsSendNothing) {
  struct Case {
    const char* name;
    Response response;
    const char* warning;  // empty: none
  };
  // Row 52's wait_time becomes text the integer scan rejects, and row 53's status_start_time
  // becomes text no time format accepts.
  auto bad = Sessions(false);
  bad[1][14] = "abc";
  auto cols = Columns(false);
  cols[14] = column("wait_time", "nvarchar(10)");
  auto bad_time = Sessions(false);
  bad_time[2][10] = "yesterday";
  auto time_cols = Columns(false);
  time_cols[10] = column("status_start_time", "nvarchar(30)");
  // An empty answer gives no warning, but every case leaves no sample and the state Error. A poll
  // without sampling that receives the 16 sampling columns fails on the column count.
  const Case cases[] = {
      {"server error", Response::fail(1222, 16, "Lock request time out period exceeded."),
       "getProcesslist error (1222): "},
      {"no rows", Response::rows(Columns(false), {}), ""},
      {"bad integer", Response::rows(cols, bad), "getProcesslist error (): sql: Scan error on column index 14"},
      {"bad time", Response::rows(time_cols, bad_time),
       "getProcesslist error (): sql: Scan error on column index 10, name \"status_start_time\": unsupported time "
       "text \"yesterday\""},
      {"missing column", Response::rows(Columns(true), Sessions(true)), "getProcesslist error (): sql: expected 16"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.response);
    uptime_ += 1000;  // past the reporter's once-a-minute limit
    // Only this case's warnings are checked.
    warnings_.clear();
    Run(1);
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(state_.Get(), "Error");
    auto w = Warnings();
    if (*c.warning == '\0') {
      EXPECT_TRUE(w.empty()) << ::testing::PrintToString(w);
    } else {
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0].rfind(c.warning, 0), 0u) << w[0];
    }
  }
}

TEST_F(Processlist, PeriodBelowOneDisablesTheTask) {
  polytick::TickChannel ticks(64);
  FillTicks(ticks, 2);
  // Start is not called and the period is 0, so the task logs that it is disabled and returns.
  getProcesslist(env_, nullptr, sub_, ticks, 0, {}, nullptr, state_);
  EXPECT_EQ(logs_->Count("getProcesslist is disabled"), 1u);
  EXPECT_EQ(sub_.period, -100);  // untouched
  EXPECT_EQ(ticks.size(), 2u);    // no tick taken
  EXPECT_TRUE(state_.Words().empty());
}

TEST_F(Processlist, ScenarioServesDistinctStatementsWithAndWithoutSampling) {
  Start("mssql-processlist.json");
  // An empty list is loaded, so every wait type can give a gauge.
  WaitTypeExclusions().Replace({});
  for (bool sampling : {false, true}) {
    SCOPED_TRACE(sampling);
    SampleStep step;
    // A step that chooses nothing still switches the poll to its sampling form.
    if (sampling) step = [](polytick::Time, const samplingEvent&) { return false; };
    Run(2, 1, step);
    auto samples = Drain();
    ASSERT_EQ(samples.size(), 2u);
    for (const auto& s : samples) {
      int ids = 0, waits = 0;
      for (const auto& [k, v] : s.Points) {
        ids += k.rfind("mssql.processlist.query.", 0) == 0 && k.ends_with(".count");
        waits += k.rfind("host.queries.q.", 0) == 0;
      }
      EXPECT_GE(ids, 3);
      EXPECT_GE(waits, 1);
    }
  }
  // Two OK words for each of the two runs.
  EXPECT_EQ(state_.Words(), (std::vector<std::string>{"OK", "OK", "OK", "OK"}));
}

TEST(ProcesslistText, ParameterListIsCutOnlyWhenWellFormed) {
  // A list is cut only when the text opens with "(@" and the list closes. Of the two short cases,
  // (@a)x keeps its list while (@a)xy loses it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"(@P1 int)SELECT 1", "SELECT 1"},
      {"(@p1 int,@p2 varchar(10)) SELECT 1", " SELECT 1"},  // untrimmed
      {"(@P1 int SELECT 1", "(@P1 int SELECT 1"},             // never closed
      {"(@a)x", "(@a)x"},                                     // 5 bytes
      {"(@a)xy", "xy"},
      {"(a int)SELECT 1", "(a int)SELECT 1"},  // not a parameter list
      {"SELECT (@a)", "SELECT (@a)"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StripParameterList(in), out) << in;
}

TEST(ProcesslistText, ServerTimes) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // Accepted forms have a space or T between date and time and up to seven fractional digits.
  // Impossible dates, hour 24, a bare dot, ten digits, a zone suffix and free text are all
  // rejected.
  const ServerTime base = sys_days(year(2024) / 5 / 6) + hours(10);
  EXPECT_EQ(ParseServerTime("2024-05-06 10:00:00"), base);
  EXPECT_EQ(ParseServerTime("2024-05-06 10:00:01.5"), base + milliseconds(1500));
  EXPECT_EQ(ParseServerTime("2024-05-06T10:00:00.1234567"), base + nanoseconds(123456700));
  for (std::string_view bad : {"", "2024-05-06", "2024-02-30 10:00:00", "2024-05-06 24:00:00", "2024-05-06 10:00:00.",
                               "2024-05-06 10:00:00.1234567890", "2024-05-06 10:00:00Z", "yesterday"}) {
    EXPECT_EQ(ParseServerTime(bad), std::nullopt) << bad;
  }
  samplingEvent ev;
  ev.current_time = base;
  ev.start_time = base + seconds(2);  // a request that starts after GETDATE()
  // A start after the current time gives the 1 us floor rather than a negative duration.
  EXPECT_EQ(ev.Duration(), microseconds(1));
  ev.start_time = base - milliseconds(1500);
  EXPECT_EQ(ev.Duration(), milliseconds(1500));
}

}  // namespace
}  // namespace qz::qz_mssql_metrics
