#include "platform/sql/pool.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "simfixture.h"
#include "support/waits.h"
#include "tcppeer/tcppeer.h"

namespace qz::sql {
namespace {

using testing::StartSim;
using testing::Url;
using tdssim::column;
using tdssim::Response;
using tdssim::Rule;
using json = nlohmann::json;

TEST(Pool, LogsInAndRunsParameterisedStatements) {
  auto sim = StartSim();
  sim->put_rule(Rule{
                     .name = "", .match = "from sys.objects where name = @P1", .responses = {Response::rows({column("name", "nvarchar(128)"), column("id", "int")}, {{"t1", 7}})}});
  auto pool = Pool::Open(Url(*sim, "u", "p", "database=mydb&ApplicationIntent=ReadOnly"));
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  ASSERT_FALSE((*pool)->Ping()) << (*pool)->Ping().message();

  DateTime2 when{2024, 5, 6, 7, 8, 9, 123456700};
  auto rows = (*pool)->Query("SELECT name, id FROM sys.objects WHERE name = ? AND id > ? AND big = ? AND b = ? AND t = ?",
                             {std::string("t1 ünï"), int32_t(3), int64_t(1) << 40, Binary{std::string("\x01\x00\xff", 3)}, when});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"name", "id"}));
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*rows->rows[0][0].AsText(), "t1");
  EXPECT_EQ(**rows->rows[0][1].AsInt(), 7);

  auto logins = sim->recorder().logins();
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins[0].user, "u");
  EXPECT_EQ(logins[0].password, "p");
  EXPECT_EQ(logins[0].database, "mydb");
  EXPECT_EQ(logins[0].app, "QZTEST");
  EXPECT_TRUE(logins[0].read_only_intent);
  EXPECT_EQ(logins[0].tls, "login");  // the server has a certificate, as every real one

  bool found = false;
  for (const auto& e : sim->recorder().events()) {
    if (e.kind != tdssim::EventKind::Rpc) continue;
    found = true;
    ASSERT_EQ(e.params.size(), 5u);
    EXPECT_NE(e.text.find("@P1"), std::string::npos);
    json p0 = e.params[0].value;
    EXPECT_EQ(p0, "t1 ünï") << e.declared;
    EXPECT_EQ(e.params[1].value, 3);
    EXPECT_EQ(e.params[2].value, int64_t(1) << 40);
  }
  EXPECT_TRUE(found) << "parameters must travel as an RPC, never spliced into the text";
}

}  // namespace
}  // namespace qz::sql

namespace qz::sql {
namespace {

using testing::StartSim;
using testing::Url;
using tdssim::column;
using tdssim::Response;
using tdssim::Rule;
using json = nlohmann::json;

Rule R(std::string match, Response r) {
  Rule rule;
  rule.match = std::move(match);
  rule.responses = {std::move(r)};
  return rule;
}

std::shared_ptr<Pool> MustOpen(const std::string& url) {
  auto p = Pool::Open(url);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? *p : nullptr;
}

TEST(Pool, ReadsEveryType) {
  auto sim = StartSim();
  // Several megabytes of text with multi-byte characters, so that chunk edges fall inside them.
  json big = {{"repeat", "ab\xC3\xA9\xE2\x82\xAC"}, {"count", 1000000}};
  sim->put_rule(R("select_types", Response::rows(
      {column("i", "int"), column("bi", "bigint"), column("si", "smallint"), column("ti", "tinyint"), column("b", "bit"),
       column("f", "float"), column("d", "decimal(18,4)"), column("dt", "datetime"), column("dt2", "datetime2"),
       column("vc", "varchar(50)"), column("nv", "nvarchar(50)"), column("nc", "nchar(4)"), column("vb", "varbinary(16)"),
       column("v1", "sql_variant"), column("v2", "sql_variant"), column("n", "int"), column("max", "nvarchar(max)")},
      {{-7, int64_t(1) << 50, 300, 255, true, 1.5, "12345.6789", "2024-05-06 07:08:09.123", "2024-05-06 07:08:09.1234567",
        "plain", "ünïcødé €", "ab", "0x01ff", 42, "text in variant", nullptr, big}})));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  auto rows = pool->Query("SELECT select_types");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = rows->rows[0];
  EXPECT_EQ(**r[0].AsInt(), -7);
  EXPECT_EQ(*r[1].AsText(), std::to_string(int64_t(1) << 50));
  EXPECT_EQ(**r[2].AsInt(), 300);
  EXPECT_EQ(**r[3].AsInt(), 255);
  EXPECT_EQ(**r[4].AsInt(), 1);
  EXPECT_EQ(r[5].kind(), Value::Kind::Float);
  EXPECT_EQ(**r[5].AsDouble(), 1.5);
  EXPECT_EQ(*r[6].AsText(), "12345.6789");
  EXPECT_DOUBLE_EQ(**r[6].AsDouble(), 12345.6789);
  EXPECT_EQ(r[7].AsText()->substr(0, 19), "2024-05-06 07:08:09");
  EXPECT_EQ(r[8].AsText()->substr(0, 27), "2024-05-06 07:08:09.1234567");
  EXPECT_EQ(*r[9].AsText(), "plain");
  EXPECT_EQ(*r[10].AsText(), "ünïcødé €");
  EXPECT_EQ(r[11].AsText()->substr(0, 2), "ab");
  EXPECT_EQ(*r[12].AsText(), std::string("\x01\xff", 2));
  EXPECT_EQ(*r[13].AsText(), "42");
  EXPECT_EQ(*r[14].AsText(), "text in variant");
  EXPECT_TRUE(r[15].is_null());
  EXPECT_FALSE(r[15].AsText());
  std::string want;
  for (int i = 0; i < 1000000; ++i) want += "ab\xC3\xA9\xE2\x82\xAC";
  ASSERT_EQ(r[16].AsText()->size(), want.size());
  EXPECT_TRUE(*r[16].AsText() == want);
}

// Results are fetched in blocks of rows, or a row at a time when a long column needs
// SQLGetData; both must give the same values, NULLs included, across block edges.
TEST(Pool, ReadsManyRowsInBlocksAndOneByOne) {
  auto sim = StartSim();
  constexpr int kRows = 1000;  // several blocks
  std::vector<tdssim::ColumnSpec> cols = {
      column("id", "int"),           column("name", "nvarchar(20)"), column("cy", "varchar(10)", "cyrillic_general_ci_as"),
      column("d", "decimal(18,4)"),  column("at", "datetime2(3)"),   column("day", "date"),
      column("f", "float"),          column("vb", "varbinary(4)")};
  auto expected_name = [](int i) -> std::optional<std::string> {
    if (i % 7 == 3) return std::nullopt;
    return i % 2 ? "n\xC3\xBC" "\xF0\x9F\x98\x80" + std::to_string(i) : "plain" + std::to_string(i);
  };
  Response block = Response::rows(cols, {});
  for (int i = 0; i < kRows; ++i) {
    auto name = expected_name(i);
    block.results[0].rows.push_back({i, name ? json(*name) : json(nullptr), i % 5 == 0 ? json(nullptr) : json("\xD0\x96x"),
                                     std::to_string(i) + ".2500", "2024-05-06 07:08:09.120", i == 0 ? "0001-01-01" : "2024-02-29",
                                     i * 0.5, "0x01ff"});
  }
  Response single = block;
  single.results[0].columns.push_back(column("long", "nvarchar(max)"));
  for (int i = 0; i < kRows; ++i) single.results[0].rows[i].push_back(i % 3 ? json("long" + std::to_string(i)) : json(nullptr));
  sim->put_rule(R("select_block", block));
  sim->put_rule(R("select_single", single));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  pool->SetMaxOpen(1);  // one connection, so that each statement follows another on it

  for (const char* statement : {"SELECT select_block", "SELECT select_single", "SELECT select_block"}) {
    SCOPED_TRACE(statement);
    auto rows = pool->Query(statement);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), size_t(kRows));
    const bool with_long = rows->columns.size() == 9;
    for (int i = 0; i < kRows; ++i) {
      const auto& r = rows->rows[i];
      ASSERT_EQ(r.size(), with_long ? 9u : 8u);
      EXPECT_EQ(**r[0].AsInt(), i);
      EXPECT_EQ(r[1].AsText(), expected_name(i)) << i;
      EXPECT_EQ(r[2].AsText(), i % 5 == 0 ? std::nullopt : std::optional<std::string>("\xD0\x96x")) << i;
      EXPECT_EQ(*r[3].AsText(), std::to_string(i) + ".2500");
      EXPECT_EQ(*r[4].AsText(), "2024-05-06 07:08:09.120");
      EXPECT_EQ(*r[5].AsText(), i == 0 ? "0001-01-01" : "2024-02-29");
      EXPECT_EQ(**r[6].AsDouble(), i * 0.5);
      EXPECT_EQ(*r[7].AsText(), std::string("\x01\xff", 2));
      if (with_long) {
        EXPECT_EQ(r[8].AsText(), i % 3 ? std::optional<std::string>("long" + std::to_string(i)) : std::nullopt);
      }
    }
    // The statement handle is left clean for whatever runs next on the connection.
    ASSERT_FALSE(pool->Ping());
  }
  EXPECT_EQ(pool->GetStats().opened_total, 1);
}

// Rows streamed to a sink are the rows Query returns, in order, whether they come in blocks or
// one at a time (a long column), though each row's cells are reused for the next: a NULL
// holds nothing of the value before it. An error of the sink stops the rows and is the
// statement's; the connection then serves the next statement.
TEST(Pool, StreamedRowsAreTheRowsOfTheResultAndASinkMayStopThem) {
  auto sim = StartSim();
  constexpr int kRows = 700;  // several blocks
  std::vector<tdssim::ColumnSpec> cols = {column("id", "int"), column("name", "nvarchar(20)"),
                                          column("vb", "varbinary(64)"), column("at", "datetime")};
  Response block = Response::rows(cols, {});
  for (int i = 0; i < kRows; ++i) {
    block.results[0].rows.push_back({i, i % 3 == 1 ? json(nullptr) : json("name of row " + std::to_string(i)),
                                     i % 4 == 2 ? json(nullptr) : json("0x02000000000000000000000000000000000000000000" + std::to_string(1000 + i)),
                                     "2024-05-06 07:08:09.120"});
  }
  Response single = block;
  single.results[0].columns.push_back(column("long", "nvarchar(max)"));
  for (int i = 0; i < kRows; ++i) single.results[0].rows[i].push_back(i % 2 ? json("long" + std::to_string(i)) : json(nullptr));
  sim->put_rule(R("stream_block", block));
  sim->put_rule(R("stream_single", single));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  pool->SetMaxOpen(1);
  for (const char* statement : {"SELECT stream_block", "SELECT stream_single"}) {
    SCOPED_TRACE(statement);
    auto whole = pool->Query(statement);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    size_t n = 0;
    kit::Error err = pool->QueryEach(statement, {}, [&](const Rows& shape, const Row& row) -> kit::Error {
      EXPECT_EQ(shape.columns, whole->columns);
      if (n < whole->rows.size()) EXPECT_EQ(row, whole->rows[n]) << "row " << n;
      ++n;
      return {};
    });
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(n, size_t(kRows));

    n = 0;
    err = pool->QueryEach(statement, {}, [&](const Rows&, const Row& row) -> kit::Error {
      return ++n == 300 ? kit::Error("enough") : kit::Error();
    });
    EXPECT_EQ(err.message(), "enough");
    EXPECT_EQ(n, 300u);
    ASSERT_FALSE(pool->Ping());
  }
  EXPECT_EQ(pool->GetStats().opened_total, 1);
}

// A statement that bounds its values gets no value longer than the bound, whatever the
// server holds; the server is told the text size the cut needs (the statement's marker in
// front) and sends no more; a statement that asks for whole values then gets them again.
TEST(Pool, ValuesArriveCutToTheStatementsBound) {
  auto sim = StartSim();
  constexpr size_t kBound = 1001;
  // Each unit is two UTF-16 units on the wire, the last one a surrogate pair; the server's
  // cut falls inside a pair.
  const std::string unit = "a\xC3\xA9\xF0\x9F\x98\x80";
  constexpr int kCount = 10000000;  // 70 MB of text
  std::string head;  // the text's first bytes
  while (head.size() < 4 * kBound) head += unit;
  std::string short_text(2000, 'x');
  sim->put_rule(R("select_long", Response::rows(
      {column("t", "nvarchar(max)"), column("b", "varbinary(max)"), column("v", "varchar(max)"),
       column("s", "nvarchar(4000)"), column("small", "nvarchar(max)"), column("n", "nvarchar(max)")},
      {{json{{"repeat", unit}, {"count", kCount}}, json{{"repeat", "0x00A5"}, {"count", kCount}},
        json{{"repeat", "xyz"}, {"count", kCount}}, short_text, "short", nullptr}})));
  sim->put_rule(R("select_short", Response::rows({column("s", "nvarchar(40)")}, {{"short"}})));
  sim->put_rule(R("select_whole", Response::rows({column("t", "nvarchar(max)")}, {{json{{"repeat", "z"}, {"count", 5000}}}})));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  pool->SetMaxOpen(1);  // one connection: each statement follows the last on it

  QueryOptions bounded;
  bounded.max_value_bytes = kBound;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto rows = pool->Query("/*mark*/ SELECT select_long", {}, bounded);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    const Row& r = rows->rows[0];
    EXPECT_EQ(*r[0].AsText(), head.substr(0, kBound));
    std::string bytes;
    while (bytes.size() < kBound) bytes += std::string("\x00\xA5", 2);
    EXPECT_EQ(r[1].kind(), Value::Kind::Binary);
    EXPECT_EQ(*r[1].AsText(), bytes.substr(0, kBound));
    EXPECT_EQ(r[2].AsText()->size(), kBound);
    EXPECT_EQ(*r[3].AsText(), short_text.substr(0, kBound));
    EXPECT_EQ(*r[4].AsText(), "short");
    EXPECT_TRUE(r[5].is_null());
  }
  // Parameters travel as before, after the text size is set.
  auto with_param = pool->QueryRow("SELECT select_long WHERE a = ?", {int32_t(1)}, bounded);
  ASSERT_TRUE(with_param.ok()) << with_param.error().message();
  EXPECT_EQ(*(*with_param)[0].AsText(), head.substr(0, kBound));
  // A statement without a bound that reads no long column leaves the text size alone; one
  // that meets a long column on the cut connection fails rather than read it cut.
  auto plain = pool->QueryRow("/*mark*/ SELECT select_short");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*(*plain)[0].AsText(), "short");
  auto unbounded = pool->QueryRow("/*mark*/ SELECT select_whole");
  ASSERT_FALSE(unbounded.ok());
  EXPECT_EQ(unbounded.error().message(), "sql: column t holds long values, but the statement sets no bound for them");
  QueryOptions entire;
  entire.max_value_bytes = SIZE_MAX;
  auto whole = pool->QueryRow("/*mark*/ SELECT select_whole", {}, entire);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(*(*whole)[0].AsText(), std::string(5000, 'z'));

  // What the server was sent: the text size once before the bounded statements, and back
  // to the largest only before the one that asks for whole values.
  std::vector<std::string> sent;
  for (const auto& e : sim->recorder().events()) {
    if (e.kind == tdssim::EventKind::Batch || e.kind == tdssim::EventKind::Rpc) sent.push_back(e.text);
  }
  const std::vector<std::string> want = {
      "set textsize 2147483647 ",  // the driver's own, at the login
      "/*mark*/ SET TEXTSIZE 2010", "/*mark*/ SELECT select_long", "/*mark*/ SELECT select_long",
      "SELECT select_long WHERE a = @P1", "/*mark*/ SELECT select_short", "/*mark*/ SELECT select_whole",
      "/*mark*/ SET TEXTSIZE 2147483647", "/*mark*/ SELECT select_whole"};
  EXPECT_EQ(sent, want);
}

// The text-size statements the server received, as (connection, size), the driver's own at
// each login left out.
std::vector<std::pair<uint64_t, uint64_t>> TextSizesSet(tdssim::Server& sim) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& e : sim.recorder().events()) {
    if (e.kind != tdssim::EventKind::Batch || e.text.rfind("/*mark*/", 0) != 0) continue;
    if (auto n = tdssim::Engine::text_size_of(e.text)) out.emplace_back(e.connection, *n);
  }
  return out;
}

// Statement options of two text bounds, and a pool of two connections with one connection
// set to each: the small one idle last.
struct TwoSizes {
  QueryOptions small, large;
};
void OpenOneConnectionOfEachSize(Pool& pool, tdssim::Server& sim, TwoSizes& sizes) {
  sizes.small.max_value_bytes = 100;
  sizes.large.max_value_bytes = 3000;
  ASSERT_TRUE(pool.QueryRow("/*mark*/ SELECT select_texts", {}, sizes.large).ok());
  ASSERT_TRUE(pool.QueryRow("/*mark*/ SELECT select_texts", {}, sizes.small).ok());
  ASSERT_EQ(TextSizesSet(sim).size(), 2u);
}

// Statements of two bounds and statements that read no long value, taking turns on a pool
// of two connections: each bound keeps a connection of its own, so each connection has its
// text size set once, however often the bounds alternate. Also with no limit on open
// connections: the pool opens no more than it keeps.
TEST(Pool, StatementsOfDifferentBoundsKeepConnectionsOfTheirOwnSize) {
  for (int max_open : {2, 0}) {
    SCOPED_TRACE(max_open);
    auto sim = StartSim();
    const auto text = Response::rows({column("t", "nvarchar(max)")}, {{json{{"repeat", "ab"}, {"count", 5000}}}});
    sim->put_rule(R("select_texts", text));
    sim->put_rule(R("select_plain", Response::rows({column("n", "int")}, {{1}})));
    auto pool = MustOpen(Url(*sim, "u", "p"));
    pool->SetMaxOpen(max_open);
    pool->SetMaxIdle(2);
    QueryOptions small, large;
    small.max_value_bytes = 100;
    large.max_value_bytes = 3000;
    for (int round = 0; round < 20; ++round) {
      auto a = pool->QueryRow("/*mark*/ SELECT select_texts", {}, small);
      ASSERT_TRUE(a.ok()) << a.error().message();
      EXPECT_EQ((*a)[0].AsText()->size(), 100u);
      ASSERT_TRUE(pool->QueryRow("/*mark*/ SELECT select_plain").ok());
      auto b = pool->QueryRow("/*mark*/ SELECT select_texts", {}, large);
      ASSERT_TRUE(b.ok()) << b.error().message();
      EXPECT_EQ((*b)[0].AsText()->size(), 3000u);
    }
    const auto sizes = TextSizesSet(*sim);
    ASSERT_EQ(sizes.size(), 2u) << ::testing::PrintToString(sizes);
    EXPECT_NE(sizes[0].first, sizes[1].first);
    EXPECT_EQ(pool->GetStats().opened_total, 2);
  }
}

// A pool grown by a burst of statements that read no long value holds connections of the
// login's text size, which no bounded statement wants: those are the ones whose size is set,
// so three bounds taking turns on three connections settle on one each.
TEST(Pool, TheSizeNoStatementWantsIsTheOneGivenUp) {
  auto sim = StartSim();
  sim->put_rule(R("select_texts", Response::rows({column("t", "nvarchar(max)")}, {{"short text"}})));
  // Long enough that the burst's three statements, let go at once, are all in flight
  // together on a loaded machine too.
  Response slow = Response::rows({column("n", "int")}, {{1}});
  slow.delay_ms = 2000;
  sim->put_rule(R("select_slow", slow));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  pool->SetMaxOpen(3);
  pool->SetMaxIdle(3);
  QueryOptions bounds[3];
  bounds[0].max_value_bytes = 100;
  bounds[1].max_value_bytes = 3000;
  bounds[2].max_value_bytes = 20000;
  ASSERT_TRUE(pool->QueryRow("/*mark*/ SELECT select_texts", {}, bounds[0]).ok());
  std::vector<std::thread> burst;
  std::latch ready(3);
  for (int i = 0; i < 3; ++i) {
    burst.emplace_back([&] {
      ready.arrive_and_wait();
      EXPECT_TRUE(pool->QueryRow("/*mark*/ SELECT select_slow").ok());
    });
  }
  for (auto& t : burst) t.join();
  ASSERT_EQ(pool->GetStats().opened_total, 3);
  for (int round = 0; round < 10; ++round) {
    for (int b : {1, 2, 0}) ASSERT_TRUE(pool->QueryRow("/*mark*/ SELECT select_texts", {}, bounds[b]).ok());
  }
  const auto sizes = TextSizesSet(*sim);
  ASSERT_EQ(sizes.size(), 3u) << ::testing::PrintToString(sizes);
  EXPECT_EQ((std::set<uint64_t>{sizes[0].first, sizes[1].first, sizes[2].first}).size(), 3u)
      << ::testing::PrintToString(sizes);
}

// A statement whose size's connection is in use waits a moment for it rather than set the
// size of the idle one; when that connection stays busy, it takes the idle one after all.
TEST(Pool, AStatementWaitsBrieflyForTheConnectionOfItsSize) {
  for (int delay_ms : {50, 1500}) {
    SCOPED_TRACE(delay_ms);
    auto sim = StartSim();
    const auto text = Response::rows({column("t", "nvarchar(max)")}, {{"short text"}});
    Response slow = text;
    slow.delay_ms = delay_ms;
    sim->put_rule(R("select_slow", slow));
    sim->put_rule(R("select_texts", text));
    auto pool = MustOpen(Url(*sim, "u", "p"));
    pool->SetMaxOpen(2);
    pool->SetMaxIdle(2);
    TwoSizes bounds;
    OpenOneConnectionOfEachSize(*pool, *sim, bounds);
    ASSERT_FALSE(HasFatalFailure());
    const QueryOptions &small = bounds.small, &large = bounds.large;
    // Now the large one is busy and the small one idle.
    std::thread busy([&] { ASSERT_TRUE(pool->QueryRow("/*mark*/ SELECT select_slow", {}, large).ok()); });
    ASSERT_TRUE(sim->recorder().wait_for(
        [](const auto& ev) {
          return std::any_of(ev.begin(), ev.end(),
                             [](const auto& e) { return e.text.find("select_slow") != std::string::npos; });
        },
        testsupport::kStateWait));
    ASSERT_TRUE(pool->QueryRow("/*mark*/ SELECT select_texts", {}, large).ok());
    busy.join();
    const auto sizes = TextSizesSet(*sim);
    if (delay_ms < 250) {
      EXPECT_EQ(sizes.size(), 2u) << "the idle connection's size was set: " << ::testing::PrintToString(sizes);
    } else {
      ASSERT_EQ(sizes.size(), 3u) << ::testing::PrintToString(sizes);
      EXPECT_EQ(sizes[2].second, sizes[0].second);  // the idle one, set to the large size
    }
  }
}

// Integers, floats and decimals arrive raw and are decoded by the client: every width and
// sign, the extremes, and NULL in each column.
TEST(Pool, DecodesRawNumbersExactly) {
  struct Case {
    const char* type;
    json value;
    Value want;
  } cases[] = {
      {"tinyint", 255, Value::Int(255)},
      {"tinyint", 0, Value::Int(0)},
      {"bit", true, Value::Int(1)},
      {"bit", false, Value::Int(0)},
      {"smallint", -32768, Value::Int(-32768)},
      {"smallint", 32767, Value::Int(32767)},
      {"int", int64_t(INT32_MIN), Value::Int(INT32_MIN)},
      {"int", -1, Value::Int(-1)},
      {"bigint", INT64_MIN, Value::Int(INT64_MIN)},
      {"bigint", INT64_MAX, Value::Int(INT64_MAX)},
      {"real", 2.5, Value::Float(2.5)},
      {"real", -0.1, Value::Float(double(-0.1f))},
      {"float", 1e300, Value::Float(1e300)},
      {"float", -5e-324, Value::Float(-5e-324)},
      {"decimal(18,4)", "-0.5000", Value::Text("-0.5000")},
      {"decimal(18,4)", "0", Value::Text("0.0000")},
      {"decimal(19,0)", "-9223372036854775808", Value::Text("-9223372036854775808")},
      {"numeric(5,5)", "0.00001", Value::Text("0.00001")},
      {"decimal(38,0)", "99999999999999999999999999999999999999", Value::Text("99999999999999999999999999999999999999")},
      {"decimal(38,10)", "-1234567890123456789012345678.0123456789", Value::Text("-1234567890123456789012345678.0123456789")},
  };
  std::vector<tdssim::ColumnSpec> cols;
  std::vector<json> values, nulls;
  for (const auto& c : cases) {
    cols.push_back(column("c" + std::to_string(cols.size()), c.type));
    values.push_back(c.value);
    nulls.push_back(nullptr);
  }
  auto sim = StartSim();
  sim->put_rule(R("select_numbers", Response::rows(cols, {values, nulls, values})));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  auto rows = pool->Query("SELECT select_numbers");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].type) + " " + cases[i].value.dump());
    EXPECT_EQ(rows->rows[0][i], cases[i].want) << rows->rows[0][i].AsText().value_or("NULL");
    EXPECT_TRUE(rows->rows[1][i].is_null());
    EXPECT_EQ(rows->rows[2][i], cases[i].want);
  }
  // Integers read as text in full, decimals as numbers.
  EXPECT_EQ(*rows->rows[0][8].AsText(), "-9223372036854775808");
  EXPECT_EQ(**rows->rows[0][15].AsInt(), 0);
  EXPECT_EQ(**rows->rows[0][14].AsDouble(), -0.5);
}

TEST(Pool, ServerErrorsKeepTheirNumber) {
  auto sim = StartSim();
  sim->put_rule(R("missing_table", Response::fail(208, 16, "Invalid object name 'missing_table'.")));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  auto rows = pool->Query("SELECT * FROM missing_table");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().code(), 208);
  EXPECT_NE(rows.error().message().find("Invalid object name"), std::string::npos);
  // The connection stays usable.
  EXPECT_FALSE(pool->Ping());
  EXPECT_EQ(pool->GetStats().opened_total, 1);
}

TEST(Pool, WrongPasswordIs18456AndNeverEchoed) {
  const std::string sentinel = "Sentinel{Pw;@:/?#%+ Encryption=off";
  tdssim::ServerOptions o;
  o.scenario.logins.accounts = {{"mon", sentinel}};
  auto sim = StartSim(std::move(o));
  // The right password, with every character that could break out of its place, logs in.
  auto good = MustOpen(Url(*sim, "mon", sentinel));
  auto good_err = good->Ping();
  ASSERT_FALSE(sim->recorder().logins().empty());
  EXPECT_EQ(sim->recorder().logins().back().password, sentinel);
  ASSERT_FALSE(good_err) << good_err.message();

  auto bad = MustOpen(Url(*sim, "mon", sentinel + "x"));
  auto err = bad->Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), kLoginFailed);
  EXPECT_NE(err.message().find("18456"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("Sentinel"), std::string::npos) << err.message();
}

// Credentials with braces, semicolons and '=' reach the server byte for byte, with the
// application name and the other settings intact. FreeTDS cannot take a "};" in a braced
// connection-string value; such credentials go through SQLConnect and a data source, which
// carries no application name. Either way the login names the host dialled.
TEST(Pool, CredentialsWithABraceLogIn) {
  const std::vector<std::pair<std::string, std::string>> accounts = {
      {"mon1", "Sentinel}Pw{;=@x"},
      {"mon2", "Sentinel};APP={x};Encryption=off}"},
      {"mon3", "}Sentinel}}"},
      {"mo}n;x={y}=@", "Sentinel-Pw"},
  };
  tdssim::ServerOptions o;
  o.scenario.logins.accounts = {accounts.begin(), accounts.end()};
  auto sim = StartSim(std::move(o));
  for (const auto& [user, pass] : accounts) {
    SCOPED_TRACE(user + " " + pass);
    auto pool = MustOpen(Url(*sim, user, pass, "database=my+db%7D&ApplicationIntent=ReadOnly"));
    auto err = pool->Ping();
    ASSERT_FALSE(sim->recorder().logins().empty());
    auto login = sim->recorder().logins().back();
    EXPECT_EQ(login.user, user);
    EXPECT_EQ(login.password, pass);
    EXPECT_EQ(login.database, "my db}");
    EXPECT_TRUE(login.read_only_intent);
    EXPECT_EQ(login.server_name, sim->host());
    const bool data_source = user.find("};") != std::string::npos || pass.find("};") != std::string::npos;
    EXPECT_EQ(login.app, data_source ? "" : "QZTEST");
    ASSERT_FALSE(err) << err.message();

    auto bad = MustOpen(Url(*sim, user, pass + "x"));
    auto bad_err = bad->Ping();
    ASSERT_TRUE(bad_err);
    EXPECT_EQ(bad_err.code(), kLoginFailed);
    EXPECT_EQ(bad_err.message().find("Sentinel"), std::string::npos) << bad_err.message();
  }
}

TEST(Pool, UnknownHostAndRefusedPortAreToldApart) {
  auto dns = MustOpen("sqlserver://u:p@no-such-host.invalid:1433?dial+timeout=5");
  auto e1 = dns->Ping();
  EXPECT_TRUE(IsDNSError(e1)) << e1.code() << " " << e1.message();
  EXPECT_EQ(ErrorTypeName(e1), "net.OpError");

  auto sim = StartSim();
  int port = sim->port();
  sim->stop();
  auto refused = MustOpen("sqlserver://u:p@127.0.0.1:" + std::to_string(port) + "?dial+timeout=5");
  auto e2 = refused->Ping();
  EXPECT_TRUE(IsConnRefused(e2)) << e2.code() << " " << e2.message();
  EXPECT_FALSE(IsDNSError(e2));
}

TEST(Pool, IPv6Loopback) {
  tdssim::ServerOptions o;
  o.host = "::1";
  auto sim = StartSim(std::move(o));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  EXPECT_FALSE(pool->Ping()) << pool->Ping().message();
}

TEST(Pool, DroppedConnectionGivesAnErrorAndThePoolRecovers) {
  auto sim = StartSim();
  Response drop = Response::rows({column("n", "int")}, {{1}, {2}, {3}, {4}});
  drop.drop_after_rows = 2;
  sim->put_rule(R("select_drop", drop));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  ASSERT_FALSE(pool->Ping());
  auto rows = pool->Query("SELECT select_drop");
  ASSERT_FALSE(rows.ok());
  EXPECT_LT(rows.error().code(), 0) << rows.error().message();
  EXPECT_EQ(pool->GetStats().open, 0);  // the dead connection was evicted
  EXPECT_FALSE(pool->Ping());
  EXPECT_EQ(pool->GetStats().opened_total, 2);
}

// A server that goes away under a connection: the error says the connection was lost (or
// could not be made again), where to, with a code, never a bare "Unknown error".
TEST(Pool, ServerGoneAwayIsNamedWithItsAddress) {
  auto sim = StartSim();
  Response hold = Response::empty();
  hold.delay_ms = 60000;
  sim->put_rule(R("waitfor_gone", hold));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  ASSERT_FALSE(pool->Ping());
  const std::string addr = "127.0.0.1:" + std::to_string(sim->port());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sim->stop();
  });
  auto first = pool->Query("SELECT waitfor_gone");
  stopper.join();
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().code(), 0) << first.error().message();
  EXPECT_NE(first.error().message().find(addr), std::string::npos) << first.error().message() << " " << first.error().code();
  EXPECT_EQ(first.error().message().find("Unknown error"), std::string::npos) << first.error().message();
  auto next = pool->Query("SELECT 1");
  ASSERT_FALSE(next.ok());
  EXPECT_NE(next.error().code(), 0) << next.error().message();
  EXPECT_NE(next.error().message().find(addr), std::string::npos) << next.error().message();
}

TEST(Pool, RestartedServerIsReachedAgain) {
  auto sim = StartSim();
  auto pool = MustOpen(Url(*sim, "u", "p"));
  ASSERT_FALSE(pool->Ping());
  sim->restart(std::chrono::milliseconds(0));
  EXPECT_FALSE(pool->Ping()) << "an idle connection the server closed is replaced";
}

// The error of a statement a close or a cancel stopped.
void ExpectStoppedBy(bool close, const kit::Error& err) {
  if (close) {
    EXPECT_EQ(err.message(), "sql: database is closed");
    EXPECT_EQ(err.code(), kClosed);
  } else {
    EXPECT_EQ(err.code(), kCancelled) << err.message();
  }
}

// Waits until the simulator has received a statement holding `text`.
bool Arrived(tdssim::Server& sim, const std::string& text) {
  return sim.recorder().wait_for(
      [&](const std::vector<tdssim::Event>& events) {
        return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.text.find(text) != std::string::npos; });
      },
      testsupport::kStateWait);
}

// A cancel, of the statement's own or of the whole pool, stops a long result at its next
// block of rows; the statement's own thread then cancels the rest with the server.
TEST(Pool, CancelStopsALongResult) {
  auto sim = StartSim();
  Response slow = Response::rows({column("n", "int")}, {});
  for (int i = 0; i < 100000; ++i) slow.results[0].rows.push_back({i});
  slow.row_delay_ms = 5;
  sim->put_rule(R("select_slow", slow));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  ASSERT_FALSE(pool->Ping());

  for (bool pool_wide : {false, true}) {
    SCOPED_TRACE(pool_wide ? "CancelAll" : "Trigger");
    const size_t attentions = sim->recorder().attentions();
    const std::string statement = pool_wide ? "SELECT select_slow /* all */" : "SELECT select_slow /* one */";
    Cancel cancel;
    std::thread t([&] {
      EXPECT_TRUE(Arrived(*sim, statement));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // rows are on their way
      pool_wide ? pool->CancelAll() : cancel.Trigger();
    });
    auto start = Clock::now();
    auto rows = pool->Query(statement, {}, {.cancel = &cancel, .deadline = std::nullopt});
    t.join();
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().code(), kCancelled) << rows.error().message();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(sim->recorder().attentions(), attentions + 1);
    EXPECT_FALSE(pool->Ping());
  }
}

// A cancel or a close never reaches into a statement that waits for its reply, not even to
// send the driver's cancel: the statement waits on, and fails once the reply has come. The
// server, which stops answering once it has the request, receives no attention.
TEST(Pool, InterruptsLeaveAStatementWaitingForItsReplyAlone) {
  auto sim = StartSim();
  Response frozen = Response::empty();
  frozen.freeze_ms = 60000;
  sim->put_rule(R("exec_waiting", frozen));
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "Close" : "CancelAll");
    auto pool = MustOpen(Url(*sim, "u", "p"));
    ASSERT_FALSE(pool->Ping());
    const std::string tag = by_close ? "/* close */" : "/* cancel */";
    const std::string statement = "EXEC exec_waiting @n = ? " + tag;
    std::atomic<bool> returned{false};
    std::optional<kit::Result<int64_t>> got;
    std::thread caller([&] {
      got = pool->Exec(statement, {int32_t(by_close)});
      returned = true;
    });
    if (!Arrived(*sim, tag)) {
      sim->thaw();
      caller.join();
      FAIL() << "the statement never arrived";
    }
    by_close ? pool->Close() : pool->CancelAll();
    // Long enough for a cancel sent from here to have been answered, were the server awake.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned.load()) << "an interrupt cut a wait for the reply short";
    sim->thaw();
    caller.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    ExpectStoppedBy(by_close, got->error());
    EXPECT_EQ(sim->recorder().attentions(), 0u);
    auto events = sim->recorder().events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, tdssim::EventKind::Rpc);
    ASSERT_EQ(events.back().params.size(), 1u);
    EXPECT_EQ(events.back().params[0].value, int(by_close));
  }
}

// Each statement sets its own time-out, none included: a statement without a deadline does
// not keep the time-out of the one before it on the same connection, and waits for a server
// that stops answering for longer than that.
TEST(Pool, AStatementWithoutADeadlineKeepsNoTimeOutOfTheOneBefore) {
  auto sim = StartSim();
  sim->put_rule(R("select_after", Response::rows({column("n", "int")}, {{7}})));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  pool->SetMaxOpen(1);
  ASSERT_FALSE(pool->Ping(Clock::now() + std::chrono::seconds(1)));
  sim->freeze(std::chrono::milliseconds(2500));
  auto rows = pool->Query("SELECT select_after");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(**rows->rows[0][0].AsInt(), 7);
  EXPECT_EQ(sim->recorder().attentions(), 0u) << "the driver timed the statement out";
  EXPECT_EQ(pool->GetStats().opened_total, 1);
}

// A deadline holds against a server that answers late and against one that has stopped
// answering altogether, which acknowledges not even the cancel. The late one was running
// the statement, which took that long: it acknowledges the cancel at once, or, loaded, only
// later while it answers the pool's other statements. One that acknowledges it late having
// answered nothing else is taken for a server that had stopped answering. (The driver waits
// for the acknowledgement as long as the deadline gave the statement: a late one needs a
// deadline longer than its delay.)
TEST(Pool, DeadlineBoundsASilentServer) {
  struct Case {
    const char* name;
    bool frozen;
    int ack_ms;   // the server's delay in acknowledging the cancel
    bool others;  // another statement of the pool is answered every 100 ms meanwhile
    std::chrono::seconds deadline;
    int64_t code;
    size_t attentions;
  } cases[] = {
      {"late", false, 0, false, std::chrono::seconds(1), kTimedOutRunning, 1},
      {"late, the cancel acknowledged 1.8 s late while others are answered", false, 1800, true, std::chrono::seconds(3),
       kTimedOutRunning, 1},
      {"late, the cancel acknowledged 1.8 s late and nothing else answered", false, 1800, false, std::chrono::seconds(3),
       kTimedOut, 1},
      {"frozen", true, 0, false, std::chrono::seconds(1), kTimedOut, 0},
      {"frozen while others wait too", true, 0, true, std::chrono::seconds(1), kTimedOut, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = StartSim();
    auto pool = MustOpen(Url(*sim, "u", "p"));
    // The statement then runs on an idle connection, which a time-out does not make the pool
    // try again on a new one.
    ASSERT_FALSE(pool->Ping());
    if (c.frozen) {
      sim->freeze(std::chrono::seconds(60));
    } else {
      Response sleepy = Response::empty();
      sleepy.delay_ms = 60000;
      sleepy.attention_ack_ms = c.ack_ms;
      sim->put_rule(R("SELECT 1", sleepy));
    }
    std::atomic<bool> done{false};
    std::thread others;
    if (c.others) {
      others = std::thread([&] {
        // The statement under test takes the idle connection first; the others then open
        // their own, so the statement never waits on a login to the frozen server.
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!done && pool->GetStats().in_use == 0 && Clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        while (!done) {
          (void)pool->Query("SELECT 2", {}, {.deadline = Clock::now() + std::chrono::seconds(1)});
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
    auto start = Clock::now();
    auto err = pool->Ping(Clock::now() + c.deadline);
    done = true;
    if (others.joinable()) others.join();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), c.code) << err.message();
    EXPECT_TRUE(IsTimedOut(err));
    EXPECT_LT(Clock::now() - start, 2 * c.deadline + std::chrono::seconds(6));
    // The frozen server reads nothing, the driver's cancel included.
    EXPECT_EQ(sim->recorder().attentions(), c.attentions);
    sim->thaw();
  }
}

// A close that meets a statement at any moment, from before its request is built to after
// it has been sent, must leave the connection to the statement's thread: a cancel sent from
// another thread while the driver writes the request corrupts it and aborts the process.
// Every request the server received arrived whole.
TEST(Pool, CloseWhileTheRequestIsWrittenLeavesItWhole) {
  auto sim = StartSim();
  // Long enough for a close to meet the statement while it waits; nothing cuts it short.
  Response sleepy = Response::empty();
  sleepy.delay_ms = 20;
  sim->put_rule(R("big_param", sleepy));
  const std::string small(64, 'x'), big(1 << 20, 'y');
  int closed = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string& param = i % 4 == 0 ? big : small;
    auto pool = MustOpen(Url(*sim, "u", "p"));
    ASSERT_FALSE(pool->Ping());
    std::optional<kit::Result<int64_t>> got;
    std::thread caller([&] { got = pool->Exec("SELECT big_param WHERE x = ? AND y = ?", {param, int32_t(i)}); });
    // From before the request is built to after it has been sent.
    std::this_thread::sleep_for(std::chrono::microseconds(i % 4 == 0 ? 100 * (i % 40) : 5 * (i % 50)));
    auto start = Clock::now();
    pool->Close();
    caller.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    ASSERT_TRUE(got.has_value());
    // Closed before the reply came, or answered first; never a request the server refused.
    if (!got->ok()) {
      ASSERT_EQ(got->error().message(), "sql: database is closed");
      ++closed;
    }
  }
  EXPECT_GT(closed, 0);
  for (const auto& e : sim->recorder().events()) {
    if (e.kind != tdssim::EventKind::Rpc) continue;
    ASSERT_EQ(e.params.size(), 2u) << e.text;
    const int i = e.params[1].value.get<int>();
    EXPECT_EQ(e.params[0].value.get<std::string>().size(), i % 4 == 0 ? big.size() : small.size());
  }
}

// A login that a server never answers holds its caller for the whole login time-out; the
// pool lets the caller go at once when it closes or the statement is cancelled.
TEST(Pool, CloseAndCancelFreeACallerWhoseLoginHangs) {
  tcppeer::Server hole([](int fd) {
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  ASSERT_TRUE(hole.Start());
  const std::string url =
      "sqlserver://u:p@127.0.0.1:" + std::to_string(hole.port()) + "?app+name=QZTEST&dial+timeout=60";
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close" : "cancel");
    auto pool = MustOpen(url);
    Cancel cancel;
    std::optional<kit::Result<Rows>> got;
    std::thread caller([&] { got = pool->Query("SELECT 1", {}, {.cancel = &cancel, .deadline = std::nullopt}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    if (by_close) {
      pool->Close();
    } else {
      cancel.Trigger();
    }
    caller.join();
    // Well inside the minute the login would have taken.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    ExpectStoppedBy(by_close, got->error());
  }
  hole.Stop();
}

// A connection handed back wakes every statement that waits for one, not only one of them:
// here the first to wait wants the text size of the other connection, which stays busy, and
// declines the one handed back; the statement that can use it must be woken as well. The
// pool's own looks between wakes are set long, so a waiter that no hand-back woke would
// sleep past the test's bound.
TEST(Pool, AConnectionHandedBackWakesEveryWaiter) {
  auto sim = StartSim();
  Response held = Response::rows({column("n", "int")}, {});
  for (int i = 0; i < 100000; ++i) held.results[0].rows.push_back({i});
  held.row_delay_ms = 5;
  sim->put_rule(R("select_held", held));
  Response brief = Response::rows({column("n", "int")}, {{1}});
  brief.delay_ms = 3000;
  sim->put_rule(R("select_brief", brief));
  sim->put_rule(R("select_texts", Response::rows({column("t", "nvarchar(max)")}, {{"short text"}})));
  sim->put_rule(R("select_plain", Response::rows({column("n", "int")}, {{1}})));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  pool->SetMaxOpen(2);
  pool->SetMaxIdle(2);
  pool->SetWaitsForTesting(std::chrono::hours(1), std::chrono::hours(1));
  TwoSizes bounds;
  OpenOneConnectionOfEachSize(*pool, *sim, bounds);
  ASSERT_FALSE(HasFatalFailure());
  const QueryOptions &small = bounds.small, &large = bounds.large;

  Cancel release;
  QueryOptions held_opts = large;
  held_opts.cancel = &release;
  std::thread holder([&] { (void)pool->Query("/*mark*/ SELECT select_held", {}, held_opts); });
  ASSERT_TRUE(Arrived(*sim, "select_held"));
  std::thread briefly([&] { EXPECT_TRUE(pool->QueryRow("/*mark*/ SELECT select_brief", {}, small).ok()); });
  ASSERT_TRUE(Arrived(*sim, "select_brief"));
  std::thread declining([&] { (void)pool->QueryRow("/*mark*/ SELECT select_texts /* declining */", {}, large); });
  // The declining one waits first: the one a single wake would reach.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread plain([&] { (void)pool->QueryRow("/*mark*/ SELECT select_plain"); });

  const bool woken = Arrived(*sim, "select_plain");
  EXPECT_TRUE(woken) << "the statement that could use the connection handed back was never woken";
  if (!woken) pool->Close();  // wakes every waiter, so the threads end
  release.Trigger();
  for (auto* t : {&holder, &briefly, &declining, &plain}) t->join();
  if (woken) {
    EXPECT_TRUE(Arrived(*sim, "declining"));
  }
}

TEST(Pool, MaxOpenBoundsConnections) {
  auto sim = StartSim();
  Response slow = Response::rows({column("n", "int")}, {{1}});
  slow.delay_ms = 100;
  sim->put_rule(R("select_slowish", slow));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  pool->SetMaxOpen(2);
  pool->SetMaxIdle(2);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] {
      if (pool->Query("SELECT select_slowish").ok()) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_LE(pool->GetStats().opened_total, 2);
  EXPECT_LE(pool->GetStats().idle, 2);
}

// Statements of two bounds taking turns on a pool that keeps one connection, with room to
// open more: the one connection has its text size set for each, rather than a connection
// opened for the statement and closed after it (a login and a logout per statement).
TEST(Pool, OpensNoConnectionItWouldNotKeep) {
  auto sim = StartSim();
  sim->put_rule(R("select_texts", Response::rows({column("t", "nvarchar(max)")}, {{"short text"}})));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  pool->SetMaxOpen(3);
  pool->SetMaxIdle(1);
  QueryOptions small, large;
  small.max_value_bytes = 100;
  large.max_value_bytes = 3000;
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(pool->QueryRow("/*mark*/ SELECT select_texts", {}, small).ok());
    ASSERT_TRUE(pool->QueryRow("/*mark*/ SELECT select_texts", {}, large).ok());
  }
  EXPECT_EQ(sim->recorder().logins().size(), 1u);
  EXPECT_EQ(pool->GetStats().opened_total, 1);
}

// A server that refuses every new connection: after the first refusal the pool opens none
// for a pause that doubles (1 s, 2 s, ...), and statements that need one fail at once with
// the refusal, so the server sees a few logins however many statements ask. Said once as the
// pauses begin; the first opening that works after the mend ends them, and is said too.
TEST(Pool, RefusedOpeningsArePausedUntilOneWorks) {
  auto sim = StartSim();
  tdssim::LoginPolicy policy;
  policy.accounts = {{"u", "p"}};
  sim->set_login_policy(policy);
  auto pool = MustOpen(Url(*sim, "u", "p"));
  pool->SetMaxOpen(3);
  pool->SetMaxIdle(0);  // every statement opens a connection of its own
  std::mutex mu;
  std::vector<Pool::DialNotice> notices;
  pool->SetDialNotices([&](const Pool::DialNotice& n) {
    std::lock_guard l(mu);
    notices.push_back(n);
  });
  ASSERT_FALSE(pool->Ping());

  policy.accounts = {{"u", "changed"}};
  sim->set_login_policy(policy);
  const size_t before = sim->recorder().logins().size();
  std::atomic<int> failed{0}, refused{0};
  {
    std::vector<std::thread> collectors;
    const auto until = Clock::now() + std::chrono::milliseconds(3500);
    for (int i = 0; i < 3; ++i) {
      collectors.emplace_back([&] {
        while (Clock::now() < until) {
          auto r = pool->Query("SELECT 1");
          if (!r.ok()) {
            ++failed;
            refused += r.error().code() == kLoginFailed;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    for (auto& t : collectors) t.join();
  }
  const size_t attempts = sim->recorder().logins().size() - before;
  EXPECT_GE(attempts, 1u);
  EXPECT_LE(attempts, 6u) << "the three at once at 0 s, then one at 1 s and one at 3 s";
  EXPECT_GT(failed.load(), 30);
  EXPECT_EQ(refused.load(), failed.load()) << "every statement fails with the refusal itself";
  {
    std::lock_guard l(mu);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, Pool::DialNotice::Kind::Pausing);
    EXPECT_EQ(notices[0].pause, std::chrono::seconds(1));
    EXPECT_EQ(notices[0].error.code(), kLoginFailed);
  }

  policy.accounts = {{"u", "p"}};
  sim->set_login_policy(policy);
  const size_t healed = sim->recorder().logins().size();
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (pool->Query("SELECT 1").ok() == false && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(sim->recorder().logins().size(), healed);
  EXPECT_TRUE(sim->recorder().logins()[healed].accepted) << "the first attempt after the mend logs in";
  // And the pauses are over: the next statements open their connections at once.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool->Query("SELECT 1").ok());
  std::lock_guard l(mu);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].kind, Pool::DialNotice::Kind::Back);
  EXPECT_GE(notices[1].failures, 2);
  EXPECT_GE(notices[1].outage, std::chrono::seconds(3));
}

// Every connection the pool opens, from whichever thread, is opened inside the wrapper.
TEST(Pool, EveryNewConnectionOpensInsideTheWrapper) {
  auto sim = StartSim();
  Response slow = Response::rows({column("n", "int")}, {{1}});
  slow.delay_ms = 100;
  sim->put_rule(R("select_wrapped", slow));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  std::mutex mu;
  std::vector<std::thread::id> entered, left;
  pool->SetConnectWrapper([&] {
    std::lock_guard l(mu);
    entered.push_back(std::this_thread::get_id());
    return kit::Result<std::function<void()>>(std::function<void()>([&] {
      std::lock_guard l2(mu);
      left.push_back(std::this_thread::get_id());
    }));
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { EXPECT_TRUE(pool->Query("SELECT select_wrapped").ok()); });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(pool->Query("SELECT select_wrapped").ok());  // an idle one: no new opening
  EXPECT_EQ(int64_t(entered.size()), pool->GetStats().opened_total);
  EXPECT_EQ(entered.size(), 3u);
  // Each opening left the wrapper on the thread that entered it.
  std::sort(entered.begin(), entered.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(entered, left);
}

// A wrapper that cannot enter (the server's namespace has gone) stops the connection
// before any dial: the login never leaves the process.
TEST(Pool, NoConnectionWhenTheWrapperFails) {
  auto sim = StartSim();
  sim->put_rule(R("select_wrapped", Response::rows({column("n", "int")}, {{1}})));
  auto pool = MustOpen(Url(*sim, "u", "p"));
  pool->SetMaxIdle(0);
  const size_t before = sim->recorder().logins().size();
  pool->SetConnectWrapper([] { return kit::Result<std::function<void()>>(kit::Error("cannot enter net namespace of PID 7")); });
  auto r = pool->Query("SELECT select_wrapped");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cannot enter net namespace of PID 7");
  EXPECT_EQ(sim->recorder().logins().size(), before);
}

}  // namespace
}  // namespace qz::sql
