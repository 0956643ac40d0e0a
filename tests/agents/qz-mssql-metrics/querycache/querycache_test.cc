#include "agents/qz-mssql-metrics/querycache/querycache.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "fixture.h"

namespace qz::querycache {
namespace {

using nlohmann::json;
using qz_mssql_metrics::testing::FillTicks;
using qz_mssql_metrics::testing::SimTest;
using tdssim::column;
using tdssim::Response;
using tdssim::Rule;
using P = std::map<std::string, std::pair<double, char>>;

std::string QName(std::string_view text, std::string_view what) {
  return fmt::format("host.queries.q.{:016x}.{}", ident::IDFromString(mssql::Digest(std::string(text)).digest), what);
}

std::vector<tdssim::ColumnSpec> StatsColumns() {
  return {column("sql_handle", "varbinary(64)"),   column("statement_start_offset", "int"),
          column("statement_end_offset", "int"),   column("", "varchar(200)"),
          column("creation_time", "datetime"),     column("last_execution_time", "datetime"),
          column("execution_count", "bigint"),     column("total_worker_time", "bigint")};
}

using Rows = std::vector<std::vector<json>>;

// The handle of the statement with this hash text (0x0201 for a text that is no hash).
std::string Handle(const std::string& hash) {
  const bool hex = hash.size() == 16 && hash.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
  return hex ? "0x02" + hash : "0x0201";
}

// A statement row; its handle is made from its hash unless given.
std::vector<json> Stmt(std::string hash, std::string created, std::string last, int64_t count, int64_t work,
                       std::string handle = "") {
  if (handle.empty()) handle = Handle(hash);
  return {handle, 0, -1, hash, "2024-01-01 " + created, "2024-01-01 " + last, count, work};
}
std::vector<json> Proc(std::string key, int64_t count, int64_t work) {
  return {"0x", 0, 0, key, "2024-01-01 09:00:00.000", "2024-01-01 10:00:30.000", count, work};  // later than any statement
}

class QueryMetricsTest : public SimTest {
 protected:
  // The polls' rows, and the texts of statements by their hash text.
  void Serve(std::vector<Rows> polls, std::map<std::string, std::string> texts = {}) {
    Start();
    sim_->put_rule({.name = "w0", .match = "SELECT ISNULL(MAX(last_execution_time),GETDATE())",
                    .responses = {Response::rows({column("", "datetime")}, {{"2024-01-01 10:00:00.000"}})}});
    std::vector<Response> rs;
    for (auto& p : polls) rs.push_back(Response::rows(StatsColumns(), std::move(p)));
    sim_->put_rule({.name = "stats", .match = "FROM sys.dm_exec_query_stats WHERE", .responses = std::move(rs)});
    std::map<std::string, std::string> by_handle;
    for (auto& [hash, t] : texts) by_handle[Handle(hash)] = t;
    if (!texts.empty()) sim_->put_rule({.name = "text", .match = "sys.dm_exec_sql_text(", .sql_texts = by_handle});
  }
  // The handles the text statements asked for, in order.
  std::vector<std::string> AskedHandles() {
    std::vector<std::string> out;
    for (const auto& e : sim_->recorder().events()) {
      if (e.text.find("sys.dm_exec_sql_text(") == std::string::npos) continue;
      for (const auto& p : e.params) out.push_back(p.value.get<std::string>());
    }
    return out;
  }
  void Run(int ticks, const QueryMetricsOptions& opts = {}) {
    polytick::TickChannel ch(64);
    FillTicks(ch, ticks);
    GetQueryMetrics(env_, nullptr, ch, state_, opts);
  }
};

// Three polls over one set of plans: the first only seeds, later ones count the growth of
// the rows they knew, new plans made after the start, and nothing of plans made before it.
TEST_F(QueryMetricsTest, CountsGrowthPerQueryVerbAndTotal) {
  const std::string kA = "SELECT a FROM t WHERE x = 1";
  const std::string kB = "(@P1 int)UPDATE t SET a = @P1";
  const std::string kC = "SELECT a FROM t WHERE x = 2";  // the same query id as kA
  Rows poll1{Stmt("00000000000000AA", "09:00:00.000", "10:00:05.000", 10, 100),
             Proc(" 17|5|usp_report ", 5, 50)};
  Rows poll2{Stmt("00000000000000AA", "09:00:00.000", "10:00:06.000", 15, 160),
             Proc(" 17|5|usp_report ", 5, 50),                                    // stale
             Stmt("00000000000000BB", "10:00:10.000", "10:00:11.000", 3, 30),     // made after the start
             Stmt("00000000000000CC", "09:30:00.000", "10:00:11.000", 7, 70),     // old plan: seeds
             Stmt("00000000000000DD", "09:00:00.000", "10:00:11.000", 0, 70),     // preconditions
             Stmt("00000000000000EE", "10:00:12.000", "10:00:11.000", 1, 70),     // created after last run
             Stmt("ABC", "09:00:00.000", "10:00:11.000", 1, 1),                   // not 16 bytes
             Stmt("ZZZZZZZZZZZZZZZZ", "09:00:00.000", "10:00:11.000", 1, 1),      // not hexadecimal
             Stmt("0000000000000000", "09:00:00.000", "10:00:11.000", 1, 1, "0x")};  // zero hash, no handle
  Rows poll3{Stmt("00000000000000AA", "09:00:00.000", "10:00:07.000", 20, 200),
             Stmt("00000000000000BB", "10:00:10.000", "10:00:11.000", 3, 30),  // stale
             Stmt("00000000000000CC", "09:30:00.000", "10:00:12.000", 9, 90)};
  Serve({poll1, poll2, poll3}, {{"00000000000000AA", kA}, {"00000000000000BB", kB}, {"00000000000000CC", kC}});
  Run(3);

  auto samples = Drain();
  ASSERT_EQ(samples.size(), 3u);
  for (const auto& s : samples) EXPECT_EQ(s.Host, qz_mssql_metrics::testing::kHost);
  EXPECT_EQ(samples[0].Timestamp, 1700000000u);

  const std::string qc = "agents.qz_mssql_metrics.qc.";
  auto counters = [&](const telemetry::Sample& s) {
    std::vector<double> v;
    for (const char* n : {"row_count", "valid_row_count", "stale_row_count", "invalid_precond_row_count",
                          "invalid_queryhash_row_count", "invalid_stmttype_row_count", "invalid_queryid_row_count",
                          "invalid_psqueryid_row_count"}) {
      v.push_back(Points(s).at(qc + n).first);
    }
    return v;
  };
  // Every point but the timing, which is checked for presence only.
  auto fixed = [&](const telemetry::Sample& s) {
    P p = Points(s);
    EXPECT_EQ(p.at(qc + "time_us").second, 'g');
    p.erase(qc + "time_us");
    for (auto it = p.begin(); it != p.end();) it = it->first.rfind(qc, 0) == 0 ? p.erase(it) : std::next(it);
    return p;
  };

  EXPECT_EQ(fixed(samples[0]), (P{{"host.totals.queries.tput", {0, 'g'}}, {"host.totals.queries.time_us", {0, 'g'}}}));
  EXPECT_EQ(counters(samples[0]), (std::vector<double>{2, 2, 0, 0, 0, 0, 0, 0}));

  EXPECT_EQ(fixed(samples[1]), (P{{QName(kA, "tput"), {5, 'g'}},
                                  {QName(kA, "time_us"), {60, 'g'}},
                                  {QName("UPDATE t SET a = @P1", "tput"), {3, 'g'}},
                                  {QName("UPDATE t SET a = @P1", "time_us"), {30, 'g'}},
                                  {"host.totals.queries.tput", {8, 'g'}},
                                  {"host.totals.queries.time_us", {90, 'g'}},
                                  {"host.verbs.select.tput", {5, 'g'}},
                                  {"host.verbs.select.time_us", {60, 'g'}},
                                  {"host.verbs.update.tput", {3, 'g'}},
                                  {"host.verbs.update.time_us", {30, 'g'}}}));
  EXPECT_EQ(counters(samples[1]), (std::vector<double>{9, 4, 1, 2, 2, 1, 0, 0}));

  // Two hashes of one query id make one point with the sum of both.
  EXPECT_EQ(fixed(samples[2]), (P{{QName(kA, "tput"), {7, 'g'}},
                                  {QName(kA, "time_us"), {60, 'g'}},
                                  {"host.totals.queries.tput", {7, 'g'}},
                                  {"host.totals.queries.time_us", {60, 'g'}},
                                  {"host.verbs.select.tput", {7, 'g'}},
                                  {"host.verbs.select.time_us", {60, 'g'}}}));
  EXPECT_EQ(counters(samples[2]), (std::vector<double>{3, 3, 1, 0, 0, 0, 0, 0}));

  // Texts are fetched once per hash, those of one poll in one statement; the watermark
  // follows the latest statement row, less a minute of overlap, and never a procedure's time.
  EXPECT_EQ(sim_->rule_hits("text"), 2);
  EXPECT_EQ(AskedHandles(), (std::vector<std::string>{"0x0200000000000000AA", "0x0200000000000000BB",
                                                      "0x0200000000000000CC"}));
  std::vector<std::string> since;
  for (const auto& e : sim_->recorder().events()) {
    if (e.text.find("dm_exec_query_stats WHERE") != std::string::npos && !e.params.empty()) {
      since.push_back(e.params[0].value.dump());
    }
  }
  ASSERT_EQ(since.size(), 3u);
  EXPECT_NE(since[0].find("09:59:00"), std::string::npos) << since[0];
  EXPECT_NE(since[1].find("09:59:05"), std::string::npos) << since[1];
  EXPECT_NE(since[2].find("09:59:11"), std::string::npos) << since[2];
  EXPECT_EQ(logs_->Count("GetQueryMetrics MAX(last_execution_time) = 2024-01-01 10:00:00 +0000 UTC"), 1u);
  EXPECT_EQ(state_.Get(), "OK");
}

// A row that cannot be read fails its poll: the rows before it are taken as read, those after
// it are not, so the next poll counts the growth of each since its own last read.
TEST_F(QueryMetricsTest, AnUnreadableRowEndsThePollAfterTheRowsBeforeIt) {
  const std::string kA = "SELECT a FROM t WHERE x = 1";
  const std::string kB = "UPDATE t SET a = 1";
  auto a = [](int64_t n) { return Stmt("00000000000000AA", "09:00:00.000", "10:00:05.000", n, 10 * n); };
  auto b = [](int64_t n) { return Stmt("00000000000000BB", "09:00:00.000", "10:00:05.000", n, 10 * n); };
  const std::vector<json> unreadable{Handle("00000000000000EE"), 0, -1, "00000000000000EE", "2300-01-01 09:00:00.000",
                                     "2024-01-01 10:00:05.000", 1, 1};
  Serve({{a(10), b(10)}, {a(15), unreadable, b(20)}, {a(17), b(25)}},
        {{"00000000000000AA", kA}, {"00000000000000BB", kB}, {"00000000000000EE", "DELETE FROM t"}});
  Run(3);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 2u);
  P third = Points(samples[1]);
  EXPECT_EQ(third.at(QName(kA, "tput")).first, 2);
  EXPECT_EQ(third.at(QName(kB, "tput")).first, 15);
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_NE(Warnings()[0].find("unsupported time"), std::string::npos) << Warnings()[0];
}

// Two statements of one batch with the same shape share query hash and creation time, so
// one poll reads their key twice: each row compares with the one read before it, in this
// poll or the last, whether or not it ran again. A row that did not run again is passed
// over without a full read, and must still take its turn.
TEST_F(QueryMetricsTest, AKeyReadTwiceInOnePollComparesEachRowWithTheOneBefore) {
  const std::string kA = "SELECT a FROM t WHERE x = 1";
  auto a = [](int64_t n) { return Stmt("00000000000000AA", "09:00:00.000", "10:00:05.000", n, 10 * n); };
  auto ran = [](int64_t n) { return Stmt("00000000000000AA", "09:00:00.000", "10:00:06.000", n, 10 * n); };
  // Polls: seed 10; 12, then 10 as in the last poll (but after the 12); 12 (grown since the
  // last row read); 12 as in the last poll, then 14.
  Serve({{a(10)}, {ran(12), a(10)}, {ran(12)}, {ran(12), ran(14)}}, {{"00000000000000AA", kA}});
  Run(4);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 4u);
  const std::string qc = "agents.qz_mssql_metrics.qc.";
  struct Want {
    double tput, rows, valid, stale;
  };
  const Want want[] = {{0, 1, 1, 0}, {2, 2, 2, 1}, {2, 1, 1, 0}, {2, 2, 2, 1}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("poll " + std::to_string(i + 1));
    P p = Points(samples[i]);
    EXPECT_EQ(p.at("host.totals.queries.tput").first, want[i].tput);
    EXPECT_EQ(p.at(qc + "row_count").first, want[i].rows);
    EXPECT_EQ(p.at(qc + "valid_row_count").first, want[i].valid);
    EXPECT_EQ(p.at(qc + "stale_row_count").first, want[i].stale);
  }
}

// Rows come in another order from one poll to the next (the usual order is learnt on the
// second poll), and a row that ran again shows the very counters and time that another key
// kept: a statement those of another statement, a procedure those of the same procedure's
// other plan. Each row compares with what its own key showed last time, never with
// another key's.
TEST_F(QueryMetricsTest, RowsInAnotherOrderCompareEachWithItsOwnKey) {
  const std::string kA = "SELECT a FROM t WHERE x = 1";
  const std::string kB = "UPDATE t SET a = 1";
  auto a = [](int64_t n, std::string last) { return Stmt("00000000000000AA", "09:00:00.000", last, n, 10 * n); };
  auto b = [](int64_t n, std::string last) { return Stmt("00000000000000BB", "09:00:00.000", last, n, 10 * n); };
  auto p = [](std::string created, std::string last, int64_t n) {
    return std::vector<json>{"0x", 0, 0, "17|5|usp_a", "2024-01-01 " + created, "2024-01-01 " + last, n, 10 * n};
  };
  auto p1 = [&](int64_t n, std::string last) { return p("09:00:00.000", last, n); };
  auto p2 = [&](int64_t n, std::string last) { return p("09:30:00.000", last, n); };
  const Rows first{a(10, "10:00:05.000"), b(8, "10:00:04.000"), p1(10, "10:00:20.000"), p2(8, "10:00:10.000")};
  Rows shuffled{b(10, "10:00:05.000"), p2(10, "10:00:20.000"), a(10, "10:00:05.000"), p1(10, "10:00:20.000")};
  Rows back{a(10, "10:00:05.000"), b(11, "10:00:06.000"), p1(11, "10:00:30.000"), p2(10, "10:00:20.000")};
  Serve({first, first, shuffled, back}, {{"00000000000000AA", kA}, {"00000000000000BB", kB}});
  Run(4);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 4u);
  const std::string qc = "agents.qz_mssql_metrics.qc.";
  struct Want {
    double b, exec, total, stale;
  };
  const Want want[] = {{0, 0, 0, 0}, {0, 0, 0, 4}, {2, 2, 4, 2}, {1, 1, 2, 2}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("poll " + std::to_string(i + 1));
    P got = Points(samples[i]);
    auto point = [&](const std::string& name) { return got.count(name) ? got.at(name).first : 0.0; };
    EXPECT_EQ(point(QName(kA, "tput")), 0);
    EXPECT_EQ(point(QName(kB, "tput")), want[i].b);
    EXPECT_EQ(point(QName("exec usp_a", "tput")), want[i].exec);
    EXPECT_EQ(point("host.totals.queries.tput"), want[i].total);
    EXPECT_EQ(point(qc + "row_count"), 4);
    EXPECT_EQ(point(qc + "valid_row_count"), 4);
    EXPECT_EQ(point(qc + "stale_row_count"), want[i].stale);
  }
}

// A row whose count stayed but whose last execution time moved (by a fraction of a second,
// by an hour, by a day at the same time of day, back or forth) is read again in full: the
// watermark follows it, and the next poll asks from there less its minute.
TEST_F(QueryMetricsTest, ARowWhoseTimeAloneMovedMovesTheWatermark) {
  const std::string kA = "SELECT a FROM t WHERE x = 1";
  auto a = [](std::string last) {
    return std::vector<json>{Handle("00000000000000AA"), 0, -1, "00000000000000AA", "2024-01-01 09:00:00.000", last,
                             10, 100};
  };
  const std::vector<std::string> lasts{"2024-01-01 10:00:05.000", "2024-01-01 10:00:05.000", "2024-01-01 10:00:05.250",
                                       "2024-01-01 11:00:05.250", "2024-01-02 11:00:05.250",
                                       "2024-01-02 11:00:05.250", "2024-01-02 11:00:05.260"};
  std::vector<Rows> polls;
  for (const auto& l : lasts) polls.push_back({a(l)});
  polls.push_back({});
  Serve(polls, {{"00000000000000AA", kA}});
  Run(int(polls.size()));
  ASSERT_EQ(Drain().size(), polls.size());
  std::vector<std::string> since;
  for (const auto& e : sim_->recorder().events()) {
    if (e.text.find("dm_exec_query_stats WHERE") != std::string::npos && !e.params.empty()) {
      since.push_back(e.params[0].value.dump());
    }
  }
  EXPECT_EQ(since, (std::vector<std::string>{
                       "\"2024-01-01 09:59:00.0000000\"", "\"2024-01-01 09:59:05.0000000\"", "\"2024-01-01 09:59:05.0000000\"",
                       "\"2024-01-01 09:59:05.2500000\"", "\"2024-01-01 10:59:05.2500000\"",
                       "\"2024-01-02 10:59:05.2500000\"", "\"2024-01-02 10:59:05.2500000\"",
                       "\"2024-01-02 10:59:05.2600000\""}));
}

// The first poll of a cache reads every plan in full, later ones only the plans that ran
// again: the heap goes back to the system once, after the first quiet poll, and only when
// the digests of the burst are no longer kept for the queue. A cache whose plans all run
// again between polls keeps reading in full: no trim.
Rows ThreePlans(int64_t a, int64_t b, int64_t c) {
  return Rows{Stmt("00000000000000AA", "09:00:00.000", "10:00:05.000", a, 10 * a),
              Stmt("00000000000000BB", "09:00:00.000", "10:00:05.000", b, 10 * b),
              Stmt("00000000000000CC", "09:00:00.000", "10:00:05.000", c, 10 * c)};
}

struct TrimCase {
  const char* name;
  std::vector<Rows> polls;
  bool queue_full;
  std::vector<size_t> trims;  // the samples sent when the heap was trimmed
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class QueryMetricsTrimTest : public QueryMetricsTest, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(QueryMetricsTrimTest, TheHeapIsTrimmedOnceWhenTheBurstIsOver) {
  const TrimCase& c = GetParam();
  Serve(c.polls, {{"00000000000000AA", "SELECT a FROM t WHERE x = 1"},
                  {"00000000000000BB", "UPDATE t SET a = 1"},
                  {"00000000000000CC", "DELETE FROM t"}});
  std::vector<size_t> trims;
  QueryMetricsOptions opts;
  opts.heap_trim.burst_rows = 3;
  opts.heap_trim.trim = [&] {
    trims.push_back(metrics_.size());
    return std::chrono::microseconds(0);
  };
  opts.provider.notify = [&c](uint64_t, const std::string&, queries::DigestQueue::OfferInfo*) {
    return c.queue_full ? queries::QueueStatusFull : queries::QueueStatusKnown;
  };
  Run(int(c.polls.size()), opts);
  EXPECT_EQ(Drain().size(), c.polls.size());
  EXPECT_EQ(trims, c.trims);
}

INSTANTIATE_TEST_SUITE_P(
    Polls, QueryMetricsTrimTest,
    ::testing::Values(
        TrimCase{"BurstThenUnchanged",
                 {ThreePlans(1, 1, 1), ThreePlans(1, 1, 1), ThreePlans(2, 1, 1), ThreePlans(2, 1, 1)}, false, {2}},
        TrimCase{"EveryPlanRunsAgain",
                 {ThreePlans(1, 1, 1), ThreePlans(2, 2, 2), ThreePlans(3, 3, 3), ThreePlans(4, 4, 4)}, false, {}},
        TrimCase{"DigestsWaitForAFullQueue", {ThreePlans(1, 1, 1), ThreePlans(1, 1, 1), ThreePlans(1, 1, 1)}, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A procedure whose name the server cannot resolve still gets an id, that of "exec unknown".
TEST_F(QueryMetricsTest, UnresolvedProcedureCountsUnderExecUnknown) {
  Serve({{Proc("17|5|unknown", 1, 10)}, {Proc("17|5|unknown", 4, 25)}});
  Run(2);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 2u);
  P p = Points(samples[1]);
  EXPECT_EQ(p.at(QName("exec unknown", "tput")).first, 3);
  EXPECT_EQ(p.at(QName("exec unknown", "time_us")).first, 15);
  EXPECT_EQ(p.at("host.verbs.exec.tput").first, 3);
}

// A key unread for longer than the limit is forgotten; when its plan runs again that is a
// first sighting, which only sets the baseline, never a report of the plan's whole life.
// A key read on every poll keeps its baseline, and a plan made after the forgetting still
// counts in full when first read.
TEST_F(QueryMetricsTest, ForgottenKeyReadAgainOnlySetsItsBaseline) {
  const std::string kA = "SELECT a FROM t WHERE x = 1";
  const std::string kB = "UPDATE t SET a = 1";
  const std::string kC = "DELETE FROM t";
  auto a = [](int64_t n, int64_t w) { return Stmt("00000000000000AA", "10:00:10.000", "10:00:20.000", n, w); };
  auto b = [](int64_t n) { return Stmt("00000000000000BB", "09:00:00.000", "10:00:20.000", n, 2 * n); };
  const auto c = Stmt("00000000000000CC", "10:00:30.000", "10:00:31.000", 4, 40);
  // A is read on poll 1 only until poll 5; with a limit of 2 polls and a sweep after every
  // poll it is forgotten after poll 4.
  Serve({{a(1000000, 5000000), b(1)}, {b(2)}, {b(3)}, {b(4)}, {a(1000001, 5000010), b(5), c}, {a(1000002, 5000020), b(6)}},
        {{"00000000000000AA", kA}, {"00000000000000BB", kB}, {"00000000000000CC", kC}});
  QueryMetricsOptions opts;
  opts.forget_after_polls = 2;
  opts.forget_every_polls = 1;
  Run(6, opts);

  auto samples = Drain();
  ASSERT_EQ(samples.size(), 6u);
  P fifth = Points(samples[4]);
  EXPECT_EQ(fifth.count(QName(kA, "tput")), 0u) << "a forgotten key reported its lifetime";
  EXPECT_EQ(fifth.at(QName(kB, "tput")).first, 1);
  EXPECT_EQ(fifth.at(QName(kC, "tput")).first, 4);
  EXPECT_EQ(fifth.at(QName(kC, "time_us")).first, 40);
  EXPECT_EQ(fifth.at("host.totals.queries.tput").first, 5);
  P sixth = Points(samples[5]);
  EXPECT_EQ(sixth.at(QName(kA, "tput")).first, 1);
  EXPECT_EQ(sixth.at(QName(kA, "time_us")).first, 10);
  EXPECT_EQ(sixth.at(QName(kB, "tput")).first, 1);
  EXPECT_EQ(sixth.at(QName(kB, "time_us")).first, 2);
}

// Before the first complete poll every failure ends the task; afterwards it skips a poll.
struct FailureCase {
  const char* name;
  bool w0_fails;
  std::vector<bool> polls_fail;
  size_t samples;
  int stats_hits;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class QueryMetricsFailureTest : public QueryMetricsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(QueryMetricsFailureTest, EndsOnlyBeforeTheFirstCompletePoll) {
  const FailureCase& c = GetParam();
  const Response fail = Response::fail(208, 16, "Invalid object name 'sys.dm_exec_query_stats'.");
  Start();
  sim_->put_rule({.match = "SELECT ISNULL(MAX(",
                  .responses = {c.w0_fails ? fail
                                           : Response::rows({column("", "datetime")}, {{"2024-01-01 10:00:00.000"}})}});
  std::vector<Response> polls;
  for (bool f : c.polls_fail) polls.push_back(f ? fail : Response::rows(StatsColumns(), {}));
  sim_->put_rule({.name = "stats", .match = "FROM sys.dm_exec_query_stats WHERE", .responses = polls});
  Run(3);
  EXPECT_EQ(Drain().size(), c.samples);
  EXPECT_EQ(sim_->rule_hits("stats"), c.stats_hits);
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_EQ(Warnings()[0],
            "GetQueryMetrics error (208): mssql: Invalid object name 'sys.dm_exec_query_stats'. (error 208)");
  EXPECT_EQ(state_.Words().back(), c.samples == 0 ? "Error" : "OK");
}

INSTANTIATE_TEST_SUITE_P(Cases, QueryMetricsFailureTest,
                         ::testing::Values(FailureCase{"watermark", true, {false}, 0, 0},
                                           FailureCase{"first_poll", false, {true, false}, 0, 1},
                                           FailureCase{"later_poll", false, {false, true, false}, 2, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The demo's scenario: two statements and a procedure that grow on every poll.
TEST_F(QueryMetricsTest, DemoScenarioGrows) {
  Start("mssql-querystats.json");
  Run(2);
  auto samples = Drain();
  ASSERT_EQ(samples.size(), 2u);
  P p = Points(samples[1]);
  EXPECT_EQ(p.at("host.totals.queries.tput").first, 8);
  EXPECT_EQ(p.at("host.totals.queries.time_us").first, 1350);
  EXPECT_EQ(p.at("host.verbs.select.tput").first, 5);
  EXPECT_EQ(p.at("host.verbs.update.tput").first, 2);
  EXPECT_EQ(p.at("host.verbs.exec.tput").first, 1);
}

TEST(FormatServerTime, WritesGoTimeText) {
  using namespace std::chrono;
  const ServerTime base = ServerTime(sys_days(year(2024) / May / 6)) + hours(7) + minutes(8) + seconds(9);
  struct Case {
    nanoseconds frac;
    const char* want;
  };
  const Case cases[] = {{nanoseconds(0), "2024-05-06 07:08:09 +0000 UTC"},
                        {milliseconds(123), "2024-05-06 07:08:09.123 +0000 UTC"},
                        {nanoseconds(1), "2024-05-06 07:08:09.000000001 +0000 UTC"},
                        {microseconds(500000), "2024-05-06 07:08:09.5 +0000 UTC"}};
  for (const auto& c : cases) EXPECT_EQ(FormatServerTime(base + c.frac), c.want);
}

}  // namespace
}  // namespace qz::querycache
