/*
 * Tests helpers for statement text and catalog lookups. SkipOutermostParens finds where a leading
 * parameter list ends. StatementTextBound sizes how much statement text is read, and
 * ContainsSubstrings matches any of several fragments. TableOrViewExists asks a simulated server
 * whether an object exists and refuses names it will not bracket.
 */
#include "agents/qz-mssql-metrics/util/util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/sql/pool.h"
#include "tdssim/server.h"

namespace qz::util {
namespace {

// The result is the index just past the parenthesis that balances the first character. Text that
// does not start with "(", or is unbalanced, gives 0. For example, in "((a)(b))c" the depth
// returns to zero at index 7, so the result is 8; "(a))" stops at its first balance, giving 3.
TEST(SkipOutermostParens, Table) {
  struct Case {
    std::string_view in;
    size_t want;
  } cases[] = {
      {"(@p1 int,@p2 varchar(10))SELECT 1", 25},
      {"(abc", 0},
      {"(", 0},
      {"", 0},
      {"SELECT (1)", 0},
      {"()x", 2},
      {"((a)(b))c", 8},
      {"(a))", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(SkipOutermostParens(c.in), c.want) << c.in;
  std::string_view q = "(@p1 int,@p2 varchar(10))SELECT 1";
  EXPECT_EQ(q.substr(SkipOutermostParens(q)), "SELECT 1");
}

// The most that the digest (its window, 63 bytes past its length) or a sample reads, one
// byte more, and room for a parameter list.
TEST(StatementTextBound, LargestUserPlusOneAndTheRoom) {
  const size_t room = kParameterListRoom;
  struct Case {
    int64_t digest, sample, important;
    size_t want;
  } cases[] = {
      {2048, 4096, 16384, 16385 + room},   // the defaults: the important sample reads most
      {65000, 4096, 16384, 65064 + room},  // the longest digest
      {2048, 63488, 63488, 63489 + room},  // the longest samples
      {100, 1, 1, 164 + room},
      {2147483583, 4096, 16384, 0},  // a digest length nothing bounds: texts are read whole
      {-1, -1, -1, 63 + room},
  };
  // The result is the largest of digest+63, sample and important, plus one, plus the room. First
  // row: max(2111, 4096, 16384) + 1 = 16385. Fourth row: 100 + 63 = 163 beats 1, giving 164. The
  // last row: -1 + 63 = 62, plus one gives 63.
  for (const Case& c : cases) {
    EXPECT_EQ(StatementTextBound(c.digest, c.sample, c.important), c.want) << c.digest << " " << c.sample;
  }
}

TEST(ContainsSubstrings, AnyElement) {
  // True when any one needle occurs in the text; an empty needle list gives false.
  EXPECT_TRUE(ContainsSubstrings("Enterprise Edition", {"Web", "Enterprise"}));
  EXPECT_FALSE(ContainsSubstrings("SQL Azure", {"Web", "Enterprise"}));
  EXPECT_FALSE(ContainsSubstrings("x", {}));
}

TEST(TableOrViewExists, AsksOnlyForFixedNames) {
  tdssim::ServerOptions o;
  // Each rule answers the statement whose text contains its match: one row, no rows, or a server
  // error.
  o.scenario.rules.push_back({.match = "OBJECT_ID(N'[sys].[database_scoped_configurations]')",
                              .responses = {tdssim::Response::rows({tdssim::column("x", "int")}, {{1}})}});
  o.scenario.rules.push_back({.match = "OBJECT_ID(N'[sys].[gone]')",
                              .responses = {tdssim::Response::rows({tdssim::column("x", "int")}, {})}});
  o.scenario.rules.push_back({.match = "OBJECT_ID(N'[sys].[refused]')",
                              .responses = {tdssim::Response::fail(229, 14, "denied")}});
  tdssim::Server sim(std::move(o));
  sim.start();
  auto pool = sql::Pool::Open("sqlserver://u:p@127.0.0.1:" + std::to_string(sim.port()) + "?dial+timeout=5");
  ASSERT_TRUE(pool.ok());
  EXPECT_TRUE(TableOrViewExists(**pool, "/*m*/ ", "sys", "database_scoped_configurations"));
  EXPECT_FALSE(TableOrViewExists(**pool, "/*m*/ ", "sys", "gone"));
  // A server error (229 here) yields false, just as an empty result does.
  EXPECT_FALSE(TableOrViewExists(**pool, "/*m*/ ", "sys", "refused"));
  size_t asked = sim.recorder().statements().size();
  // Names with a bracket, quote, space or semicolon, and empty names, are rejected for both schema
  // and name before any statement goes out; the unchanged count below shows this.
  for (const char* bad : {"x]') IS NOT NULL; DROP TABLE t; --", "a b", "", "name'", "[x]"}) {
    EXPECT_FALSE(TableOrViewExists(**pool, "/*m*/ ", "sys", bad)) << bad;
    EXPECT_FALSE(TableOrViewExists(**pool, "/*m*/ ", bad, "objects")) << bad;
  }
  EXPECT_EQ(sim.recorder().statements().size(), asked);
  auto st = sim.recorder().statements();
  // The caller's prefix comes first, and the bracketed names sit inside an N'' literal passed to
  // OBJECT_ID.
  EXPECT_NE(std::find(st.begin(), st.end(),
                      "/*m*/ SELECT 1 WHERE OBJECT_ID(N'[sys].[database_scoped_configurations]') IS NOT NULL"),
            st.end());
  (*pool)->Close();
}

}  // namespace
}  // namespace qz::util
