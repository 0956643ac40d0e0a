// Statements through FreeTDS ODBC: bound parameters as sp_executesql and their
// recording, every simulated column type read back, (max) values over many
// packets, server errors, and rules whose answers change from call to call.
#include <gtest/gtest.h>

#include "fixture.h"

namespace qz::tdssim::testing {
namespace {

using nlohmann::json;
using QueryTest = SimTest;

// The rule's kind is StatementKind::Rpc, so it answers only a statement the driver sends as an
// RPC. A hit count of 1 for "q" therefore shows that the bound statement went that way and not as
// a plain batch.
TEST_F(QueryTest, BoundParametersAreRecordedAsSpExecutesql) {
  start();
  server_->put_rule({.name = "q", .match = "from dbo.t where", .kind = StatementKind::Rpc,
                     .responses = {Response::rows({column("n", "int")}, {{7}})}});
  Conn c;
  ASSERT_TRUE(c.connect(cs())) << c.diag().text;
  // The length is passed explicitly because the blob begins with a NUL byte; built from the C
  // string alone it would be empty. The bytes 00 01 FE 7A ('z') come back in the record as
  // "0x0001FE7A".
  std::string blob("\x00\x01\xFEz", 4);
  // 9007199254740993 is 2^53 + 1, the smallest positive integer a double cannot hold exactly, so a
  // bigint carried through floating point anywhere would change it. The timestamp is a leap day
  // with seven fractional digits, the full precision of datetime2(7).
  ASSERT_TRUE(c.exec("SELECT n FROM dbo.t WHERE a = ? AND b = ? AND c = ? AND d = ? AND e = ?",
                     {Param::of_int(-42), Param::of_bigint(9007199254740993LL), Param::of_text("Grüße ✓"),
                      Param::of_binary(blob), Param::of_timestamp("2024-02-29 13:14:15.1234567")}))
      << c.diag().text;
  EXPECT_EQ(c.rows(), (Rows{{"7"}}));
  EXPECT_EQ(server_->rule_hits("q"), 1);

  auto events = server_->recorder().events();
  // The loop keeps the last Rpc event rather than the first, so the checks look at the most recent
  // RPC the recorder holds.
  const Event* rpc = nullptr;
  for (const auto& e : events)
    if (e.kind == EventKind::Rpc) rpc = &e;
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->proc, "sp_executesql");
  // The driver rewrites each ? marker, in order, to a numbered @Pn name, and the recorder stores
  // the rewritten text.
  EXPECT_EQ(rpc->text, "SELECT n FROM dbo.t WHERE a = @P1 AND b = @P2 AND c = @P3 AND d = @P4 AND e = @P5");
  ASSERT_EQ(rpc->params.size(), 5u);
  EXPECT_EQ(rpc->params[0].name, "@P1");
  EXPECT_EQ(rpc->params[0].type, "int");
  EXPECT_EQ(rpc->params[0].value, -42);
  EXPECT_EQ(rpc->params[1].type, "bigint");
  EXPECT_EQ(rpc->params[1].value, 9007199254740993LL);
  // rfind(prefix, 0) == 0 is a starts-with test. The length inside the parentheses is left to the
  // driver, so only the type family is checked.
  EXPECT_EQ(rpc->params[2].type.rfind("nvarchar(", 0), 0u) << rpc->params[2].type;
  EXPECT_EQ(rpc->params[2].value, "Grüße ✓");
  EXPECT_EQ(rpc->params[3].type.rfind("varbinary(", 0), 0u) << rpc->params[3].type;
  EXPECT_EQ(rpc->params[3].value, "0x0001FE7A");
  EXPECT_EQ(rpc->params[4].type, "datetime2(7)");
  EXPECT_EQ(rpc->params[4].value, "2024-02-29 13:14:15.1234567");
  // The declared parameter list is checked only by substring, for the int parameter.
  EXPECT_NE(rpc->declared.find("@P1 INT"), std::string::npos) << rpc->declared;
  // The same record as a JSON line.
  std::string dump = server_->recorder().dump_jsonl(), last_rpc;
  // Walks the JSONL dump one line at a time: at is the start of the current line and nl its
  // newline, so only lines ending in '\n' are parsed.
  for (size_t at = 0, nl; (nl = dump.find('\n', at)) != std::string::npos; at = nl + 1) {
    json line = json::parse(dump.substr(at, nl - at));
    // This is overwritten on every rpc line, so it ends as the last RPC record, the same one
    // chosen from events() above.
    if (line["kind"] == "rpc") last_rpc = line.dump();
  }
  json j = json::parse(last_rpc);
  // In its JSON form a parameter also carries an output flag, false for these inputs. Its type
  // string must equal the one the Event record held.
  EXPECT_EQ(j["params"][3], (json{{"name", "@P4"}, {"type", rpc->params[3].type}, {"value", "0x0001FE7A"}, {"output", false}}));
}

// Every column type the simulator serves, read back as text by FreeTDS, for both
// row encodings.
TEST_F(QueryTest, TypeRoundTrip) {
  // One case per column: the declared type, the JSON value the server sends, and the text FreeTDS
  // should return.
  struct Case {
    const char* type;
    json value;
    const char* want;
  };
  // Some expectations are not the input text. The float 0.1 reads back with 17 significant digits.
  // 1.005 into decimal(5,2) comes back rounded to 1.01. nchar(4) pads "ab" with spaces to four
  // characters. Binary values read back as hex without the 0x prefix. The empty nvarchar(max) must
  // stay an empty string and not turn into NULL.
  const std::vector<Case> cases = {
      {"tinyint", 255, "255"},
      {"smallint", -32768, "-32768"},
      {"int", 2147483647, "2147483647"},
      {"bigint", -9223372036854775807LL, "-9223372036854775807"},
      {"bit", true, "1"},
      {"float", 0.1, "0.10000000000000001"},
      {"real", 1.5, "1.5"},
      {"decimal(18,4)", "-12345.6789", "-12345.6789"},
      {"numeric(38,0)", "99999999999999999999999999999999999999", "99999999999999999999999999999999999999"},
      {"decimal(5,2)", 1.005, "1.01"},
      {"datetime", "2023-12-31 23:59:59.997", "2023-12-31 23:59:59.997"},
      {"datetime2(7)", "1601-01-01 00:00:00.0000001", "1601-01-01 00:00:00.0000001"},
      {"datetime2(3)", "2024-06-01 10:20:30.456", "2024-06-01 10:20:30.456"},
      {"date", "2024-02-29", "2024-02-29"},
      {"varchar(20)", "café", "café"},
      {"nvarchar(20)", "日本語 ✓", "日本語 ✓"},
      {"nchar(4)", "ab", "ab  "},
      {"varchar(max)", "plain text", "plain text"},
      {"varbinary(10)", "0xDEADBEEF", "DEADBEEF"},
      {"varbinary(max)", "0x00FF", "00FF"},
      {"nvarchar(max)", "", ""},
  };
  // Each pass starts its own server with the whole table in one encoding, and stops it at the end
  // so that the next pass can start again.
  for (RowFormat format : {RowFormat::Row, RowFormat::Nbc}) {
    ResultSet rs;
    rs.format = format;
    std::vector<json> row, nulls;
    for (const auto& c : cases) {
      rs.columns.push_back(column(std::string("c_") + c.type, c.type));
      row.push_back(c.value);
      nulls.push_back(nullptr);
    }
    // Two rows: the values, then every column NULL, so each type's NULL path is checked in the
    // same result set.
    rs.rows = {row, nulls};
    Response r;
    r.results.push_back(rs);
    ServerOptions o;
    // The rule goes into the scenario passed to start rather than being added with put_rule
    // afterwards.
    o.scenario.rules.push_back({.match = "select types", .responses = {r}});
    start(std::move(o));
    Conn c;
    ASSERT_TRUE(c.connect(cs())) << c.diag().text;
    ASSERT_TRUE(c.exec("select types")) << c.diag().text;
    ASSERT_EQ(c.rows().size(), 2u);
    for (size_t i = 0; i < cases.size(); ++i) {
      // Cells are optional strings: a value must equal the wanted text, and a NULL must equal
      // nullopt.
      EXPECT_EQ(c.rows()[0][i], std::optional<std::string>(cases[i].want)) << cases[i].type;
      EXPECT_EQ(c.rows()[1][i], std::nullopt) << cases[i].type;
    }
    EXPECT_EQ(c.column_names[0], "c_tinyint");
    server_->stop();
  }
}

TEST_F(QueryTest, SqlVariantCarriesItsBaseType) {
  start();
  // A plain JSON number or string stands alone. An object with type and value names the base type
  // explicitly, as decimal(10,3), datetime and varchar(10) do here. 5000000000 lies beyond the
  // 32-bit int range. Every value reads back as its plain text, and the null row as nullopt.
  server_->put_rule({.match = "variant", .responses = {Response::rows(
      {column("v", "sql_variant")},
      {{42}, {5000000000LL}, {2.5}, {"text ✓"}, {json{{"type", "decimal(10,3)"}, {"value", "3.142"}}},
       {json{{"type", "datetime"}, {"value", "2020-01-02 03:04:05.000"}}}, {json{{"type", "varchar(10)"}, {"value", "abc"}}},
       {nullptr}})}});
  Conn c;
  ASSERT_TRUE(c.connect(cs())) << c.diag().text;
  ASSERT_TRUE(c.exec("select variant")) << c.diag().text;
  EXPECT_EQ(c.rows(), (Rows{{"42"}, {"5000000000"}, {"2.5"}, {"text ✓"}, {"3.142"}, {"2020-01-02 03:04:05.000"},
                            {"abc"}, {std::nullopt}}));
}

TEST_F(QueryTest, FiveMegabyteNvarcharMax) {
  start();
  // 5 MiB of UTF-16 in many packets and PLP chunks.
  server_->put_rule({.match = "big", .responses = {Response::rows(
      {column("id", "int"), column("doc", "nvarchar(max)"), column("bin", "varbinary(max)")},
      {{1, json{{"repeat", "0123456789abcdeé"}, {"count", 5 * 1024 * 1024 / 32}}, json{{"repeat", "0xA5"}, {"count", 3000000}}},
       {2, "short", nullptr}})}});
  Conn c;
  // TextSize=2147483647 asks for the largest text size, so that neither (max) value is cut. The
  // next test shows the server cuts such values to the session's text size.
  ASSERT_TRUE(c.connect(cs("u", "p", "Encryption=off;TextSize=2147483647;"))) << c.diag().text;
  ASSERT_TRUE(c.exec("select big")) << c.diag().text;
  ASSERT_EQ(c.rows().size(), 2u);
  std::string want;
  for (int i = 0; i < 5 * 1024 * 1024 / 32; ++i) want += "0123456789abcdeé";
  ASSERT_TRUE(c.rows()[0][1].has_value());
  EXPECT_EQ(c.rows()[0][1]->size(), want.size());
  // EXPECT_TRUE on == is used instead of EXPECT_EQ, so a failure does not print two multi-megabyte
  // strings.
  EXPECT_TRUE(*c.rows()[0][1] == want);
  // 3,000,000 bytes read back as 6,000,000 hex characters.
  EXPECT_EQ(c.rows()[0][2]->size(), 6000000u);
  EXPECT_EQ(c.rows()[1][1], "short");
  EXPECT_EQ(c.rows()[1][2], std::nullopt);
}

// SET TEXTSIZE, as a batch of its own, cuts the (max) values of the session's later replies
// (nvarchar(max) to whole UTF-16 units) and of no other session; bounded types stay whole.
TEST_F(QueryTest, SetTextsizeCutsTheSessionsLongValues) {
  start();
  server_->put_rule({.match = "long_values", .responses = {Response::rows(
      {column("w", "nvarchar(max)"), column("a", "varchar(max)"), column("b", "varbinary(max)"),
       column("plain", "nvarchar(max)"), column("short", "nvarchar(40)")},
      {{json{{"repeat", "ab€"}, {"count", 100000}}, json{{"repeat", "xyz"}, {"count", 100000}},
        json{{"repeat", "0xA5"}, {"count", 100000}}, "0123456789abcdef", "0123456789abcdef"}})}});
  // Two sessions on one server, to show that the text size belongs to a session.
  Conn c, other;
  ASSERT_TRUE(c.connect(cs("u", "p", "Encryption=off;TextSize=2147483647;"))) << c.diag().text;
  ASSERT_TRUE(other.connect(cs("u", "p", "Encryption=off;TextSize=2147483647;"))) << other.diag().text;
  auto first_row = [](Conn& conn) {
    EXPECT_TRUE(conn.exec("select long_values")) << conn.diag().text;
    return conn.rows().empty() ? std::vector<Cell>{} : conn.rows()[0];
  };
  std::string w, a, b;
  // "€" is three bytes in UTF-8 but one UTF-16 unit, so w differs in size between the wire and the
  // client.
  for (int i = 0; i < 100000; ++i) w += "ab€", a += "xyz", b += "A5";
  EXPECT_EQ(first_row(c), (std::vector<Cell>{w, a, b, "0123456789abcdef", "0123456789abcdef"}));

  ASSERT_TRUE(c.exec("/*m*/ SET TEXTSIZE 11")) << c.diag().text;
  EXPECT_EQ(first_row(c), (std::vector<Cell>{"ab€ab", "xyzxyzxyzxy", "A5A5A5A5A5A5A5A5A5A5A5", "01234",
                                             "0123456789abcdef"}));
  // The other session still gets the full value.
  EXPECT_EQ(first_row(other)[0], w);
  ASSERT_TRUE(c.exec("set textsize 0")) << c.diag().text;  // the server's default, 4096 bytes
  // a is plain ASCII, so 4096 bytes are its first 4096 characters.
  EXPECT_EQ(first_row(c)[1], a.substr(0, 4096));
  ASSERT_TRUE(c.exec("set textsize 2147483647")) << c.diag().text;
  EXPECT_EQ(first_row(c)[0], w);
}

TEST_F(QueryTest, ServerErrorsReachTheDiagnosticRecord) {
  start();
  // Response::fail sends an error and no rows, so exec fails and the first diagnostic carries 208.
  server_->put_rule({.match = "missing_table", .responses = {Response::fail(208, 16, "Invalid object name 'missing_table'.")}});
  Response partial = Response::rows({column("a", "int")}, {{1}});
  // A response can carry rows and errors together. The error alone is enough to make exec fail,
  // even though a row was sent.
  partial.errors = {ServerMessage{1205, 13, 51, "Transaction was deadlocked", "", 1}};
  server_->put_rule({.match = "deadlock", .responses = {partial}});
  Conn c;
  ASSERT_TRUE(c.connect(cs())) << c.diag().text;
  EXPECT_FALSE(c.exec("select * from missing_table"));
  EXPECT_EQ(c.diag().native, 208);
  EXPECT_NE(c.diag().text.find("Invalid object name"), std::string::npos);
  EXPECT_FALSE(c.exec("select deadlock"));
  EXPECT_EQ(c.diag().native, 1205);
  // The connection stays usable after errors.
  ASSERT_TRUE(c.exec("select @@trancount")) << c.diag().text;
  EXPECT_EQ(c.rows(), (Rows{{"0"}}));
}

TEST_F(QueryTest, UnknownStatementsFailAsOnARealServer) {
  start();
  Conn c;
  ASSERT_TRUE(c.connect(cs())) << c.diag().text;
  struct Case {
    const char* sql;
    std::vector<Param> params;
    int number;
    const char* text;
  };
  // The error names the first unknown object as written, with square brackets removed. The derived
  // table from VALUES is not an object. In the APPLY case x.y is named, not the function. A bound
  // statement fails the same way. EXEC, or a bare name alone, gives 2812 for a missing procedure.
  const Case cases[] = {
      {"/*m*/ SELECT a, b FROM sys.dm_nothing WHERE a > 0", {}, 208, "Invalid object name 'sys.dm_nothing'."},
      {"SELECT x FROM (VALUES (1)) AS v(x)\n\tJOIN [dbo].[gone] g ON 1 = 1", {}, 208, "Invalid object name 'dbo.gone'."},
      {"SELECT n FROM dbo.missing WHERE a = ?", {Param::of_int(1)}, 208, "Invalid object name 'dbo.missing'."},
      {"SELECT t.text FROM x.y h OUTER APPLY sys.dm_fn(h.a) AS t", {}, 208, "Invalid object name 'x.y'."},
      {"EXEC dbo.nothing 1, 2", {}, 2812, "Could not find stored procedure 'dbo.nothing'."},
      {"sp_nothing", {}, 2812, "Could not find stored procedure 'sp_nothing'."},
  };
  for (const auto& k : cases) {
    EXPECT_FALSE(c.exec(k.sql, k.params)) << k.sql;
    EXPECT_EQ(c.diag().native, k.number) << k.sql;
    EXPECT_NE(c.diag().text.find(k.text), std::string::npos) << c.diag().text;
  }
  // What every client sends on its own gets a real server's answers.
  ASSERT_TRUE(c.exec("set textsize 2147483647")) << c.diag().text;
  // SET TEXTSIZE succeeds without a rule and returns no result set.
  EXPECT_TRUE(c.results().empty());
  ASSERT_TRUE(c.exec("/*m*/ SELECT 1")) << c.diag().text;
  EXPECT_EQ(c.rows(), (Rows{{"1"}}));
  // An unaliased expression column comes back with an empty name.
  EXPECT_EQ(c.column_names, (std::vector<std::string>{""}));
  // A test that needs the forgiving server says so.
  server_->set_unmatched(Response::empty());
  EXPECT_TRUE(c.exec("SELECT a FROM sys.dm_nothing")) << c.diag().text;
  server_->set_unmatched(std::nullopt);
  EXPECT_FALSE(c.exec("SELECT a FROM sys.dm_nothing"));
  EXPECT_EQ(c.diag().native, 208);
}

TEST_F(QueryTest, SeveralErrorsArriveInOneReplyInOrder) {
  start();
  // parse_rule builds a rule from the same JSON form that scenario files use. An "error" array
  // puts several errors in one reply.
  server_->put_rule(parse_rule(json::parse(R"({"match": "from sys.dm_exec_connections", "error": [
      {"number": 300, "class": 14, "message": "VIEW SERVER STATE permission was denied on object 'server', database 'master'."},
      {"number": 297, "class": 16, "message": "The user does not have permission to perform this action."}]})")));
  Conn c;
  ASSERT_TRUE(c.connect(cs())) << c.diag().text;
  EXPECT_FALSE(c.exec("SELECT session_id FROM sys.dm_exec_connections"));
  // FreeTDS ranks the records by class, so the driver lists 297 (class 16) before 300.
  ASSERT_EQ(c.diags().size(), 2u);
  EXPECT_EQ(c.diags()[0].native, 297);
  EXPECT_EQ(c.diags()[1].native, 300);
  // The connection still answers after a reply with several errors.
  ASSERT_TRUE(c.exec("SELECT 1")) << c.diag().text;
}

TEST_F(QueryTest, RulesAdvanceCycleAndExpire) {
  start();
  auto n = [](int v) { return Response::rows({column("n", "int")}, {{v}}); };
  server_->put_rule({.match = "poll", .responses = {n(1), n(2)}});                      // then stays on 2
  server_->put_rule({.match = "spin", .responses = {n(1), n(2)}, .cycle = true});       // 1 2 1 2
  server_->put_rule({.match = "once", .responses = {n(9)}, .times = 1});                // then falls through
  // A second rule for the same text, added with append_rule, is what the times-limited rule falls
  // through to once it is spent.
  server_->append_rule({.match = "once", .responses = {n(0)}});
  server_->set_unmatched(Response::fail(2812, 16, "Could not find stored procedure"));
  Conn c;
  ASSERT_TRUE(c.connect(cs())) << c.diag().text;
  auto one = [&](const std::string& q) {
    EXPECT_TRUE(c.exec(q)) << c.diag().text;
    return c.rows().empty() ? std::string("-") : c.rows()[0][0].value_or("null");
  };
  EXPECT_EQ(one("select poll"), "1");
  EXPECT_EQ(one("select poll"), "2");
  // Upper case still matches the rule written as "poll", and that rule stays on its last response.
  EXPECT_EQ(one("SELECT\n  POLL"), "2");
  EXPECT_EQ(one("select spin"), "1");
  EXPECT_EQ(one("select spin"), "2");
  EXPECT_EQ(one("select spin"), "1");
  EXPECT_EQ(one("select once"), "9");
  EXPECT_EQ(one("select once"), "0");
  // Nothing matches, so the unmatched response set above fails with 2812.
  EXPECT_FALSE(c.exec("exec nothing_matches"));
  EXPECT_EQ(c.diag().native, 2812);
  // Replacing a named rule at run time.
  server_->put_rule({.name = "v", .match = "ver", .responses = {n(1)}});
  EXPECT_EQ(one("select ver"), "1");
  // put_rule with an existing name replaces that rule, so the next answer comes from the new
  // responses.
  server_->put_rule({.name = "v", .match = "ver", .responses = {n(2)}});
  EXPECT_EQ(one("select ver"), "2");
}

// A rule with a table of texts answers what reads them by handle: one handle, or a VALUES
// list of them bound as parameters or written as literals, in the list's order, with NULL
// (or the COALESCE's empty text) for a handle without one.
TEST_F(QueryTest, SqlTextsAreAnsweredByHandle) {
  start();
  // The rule has no responses, only a map from handle hex to text. The keys are in mixed hex case,
  // and the queries write handles in other cases (0x02AA, 0x02bb), so handle lookup ignores hex
  // case.
  server_->put_rule({.name = "texts", .match = "sys.dm_exec_sql_text(",
                     .sql_texts = std::map<std::string, std::string>{{"0x02aa", "SELECT 1"}, {"0x02BB", "SELECT 2"}}});
  Conn c;
  ASSERT_TRUE(c.connect(cs())) << c.diag().text;
  // Two-byte handles. The lengths are explicit so that the bytes stay whole as binary parameters.
  const std::string aa("\x02\xAA", 2), bb("\x02\xBB", 2), cc("\x02\xCC", 2);
  struct Case {
    std::string sql;
    std::vector<Param> params;
    Rows want;
  } cases[] = {
      {"/*m*/ SELECT text FROM sys.dm_exec_sql_text(?) WHERE text IS NOT NULL", {Param::of_binary(bb)}, {{"SELECT 2"}}},
      {"SELECT text FROM sys.dm_exec_sql_text(?) WHERE text IS NOT NULL", {Param::of_binary(cc)}, {}},
      {"SELECT text FROM sys.dm_exec_sql_text(0x02AA)", {}, {{"SELECT 1"}}},
      {"/*m*/ SELECT COALESCE(s.text, N'') FROM (VALUES (0,?),(1,?),(2,?)) AS h(seq, sqlhandle) "
       "OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle) AS s ORDER BY h.seq",
       {Param::of_binary(bb), Param::of_binary(cc), Param::of_binary(aa)},
       {{"SELECT 2"}, {""}, {"SELECT 1"}}},
      {"SELECT COALESCE(s.text, N'') FROM (VALUES (0,0x02CC),(1,0x02bb)) AS h(seq, sqlhandle) "
       "OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle) AS s ORDER BY h.seq",
       {},
       {{""}, {"SELECT 2"}}},
      {"SELECT v.i, t.text FROM (VALUES (1, ?), (0, ?)) AS v(i, h) CROSS APPLY sys.dm_exec_sql_text(v.h) AS t "
       "ORDER BY v.i",
       {Param::of_binary(aa), Param::of_binary(cc)},
       {{"1", "SELECT 1"}}},
      {"SELECT v.i, t.text FROM (VALUES (1, ?), (0, NULL)) AS v(i, h) OUTER APPLY sys.dm_exec_sql_text(v.h) AS t",
       {Param::of_binary(aa)},
       {{"1", "SELECT 1"}, {"0", std::nullopt}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    ASSERT_TRUE(c.exec(k.sql, k.params)) << c.diag().text;
    EXPECT_EQ(c.rows(), k.want);
  }
  // Every case counts one hit on the rule, including the ones that return no rows.
  EXPECT_EQ(server_->rule_hits("texts"), int(std::size(cases)));
  // A column the table does not have.
  EXPECT_FALSE(c.exec("SELECT s.plan FROM (VALUES (0,0x02AA)) AS h(seq, sqlhandle) "
                      "OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle) AS s"));
  // 207 is the invalid-column error: the table has text but no plan.
  EXPECT_EQ(c.diag().native, 207);
}

// What SQL Server refuses of a request's size: more than 2,100 parameters (error 8003,
// sp_executesql's own two counted), more than 1,000 rows in a VALUES list (error 10738).
TEST_F(QueryTest, RefusesTooManyParametersAndTooManyRowValues) {
  start();
  server_->put_rule({.match = "from (values", .responses = {Response::rows({column("n", "int")}, {{1}})}});
  Conn c;
  ASSERT_TRUE(c.connect(cs())) << c.diag().text;
  // Builds a VALUES list of n rows, each (i, ?) or (i, 0x01), so that literal and bound forms have
  // the same row count.
  auto values = [](size_t n, bool bound) {
    std::string q = "SELECT 1 AS n FROM (VALUES ";
    for (size_t i = 0; i < n; ++i) q += (i ? ",(" : "(") + std::to_string(i) + (bound ? ",?)" : ",0x01)");
    return q + ") AS h(seq, x)";
  };
  auto params = [](size_t n) { return std::vector<Param>(n, Param::of_int(1)); };
  struct Case {
    size_t rows;
    bool bound;
    int error;  // 0: answered
  } cases[] = {{1000, false, 0}, {1001, false, 10738}, {1000, true, 0}, {1001, true, 10738}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.rows) + (k.bound ? " bound" : " literal"));
    const bool ok = c.exec(values(k.rows, k.bound), k.bound ? params(k.rows) : std::vector<Param>{});
    EXPECT_EQ(ok, k.error == 0) << c.diag().text;
    if (!ok) {
      EXPECT_EQ(c.diag().native, k.error);
    }
  }
  // Parameters, whatever the statement: 2,098 bound ones make 2,100 with sp_executesql's.
  std::string wide = "SELECT 1 AS n WHERE 1 IN (?";
  // One marker plus 2097 more gives 2098 markers.
  for (int i = 1; i < 2098; ++i) wide += ",?";
  server_->put_rule({.match = "where 1 in (", .responses = {Response::rows({column("n", "int")}, {{1}})}});
  EXPECT_TRUE(c.exec(wide + ")", params(2098))) << c.diag().text;
  // 2099 bound plus sp_executesql's two make 2101, one past the limit, so 8003 comes back.
  EXPECT_FALSE(c.exec(wide + ",?)", params(2099)));
  EXPECT_EQ(c.diag().native, 8003);
  EXPECT_NE(c.diag().text.find("The incoming request has too many parameters. The server supports a maximum of 2100"),
            std::string::npos)
      << c.diag().text;
}

}  // namespace
}  // namespace qz::tdssim::testing
