#include "agents/qz-mssql-metrics/util/util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/sql/pool.h"
#include "tdssim/server.h"

namespace qz::util {
namespace {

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

TEST(ContainsSubstrings, AnyElement) {
  EXPECT_TRUE(ContainsSubstrings("Enterprise Edition", {"Web", "Enterprise"}));
  EXPECT_FALSE(ContainsSubstrings("SQL Azure", {"Web", "Enterprise"}));
  EXPECT_FALSE(ContainsSubstrings("x", {}));
}

TEST(TableOrViewExists, AsksOnlyForFixedNames) {
  tdssim::ServerOptions o;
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
  EXPECT_FALSE(TableOrViewExists(**pool, "/*m*/ ", "sys", "refused"));
  size_t asked = sim.recorder().statements().size();
  for (const char* bad : {"x]') IS NOT NULL; DROP TABLE t; --", "a b", "", "name'", "[x]"}) {
    EXPECT_FALSE(TableOrViewExists(**pool, "/*m*/ ", "sys", bad)) << bad;
    EXPECT_FALSE(TableOrViewExists(**pool, "/*m*/ ", bad, "objects")) << bad;
  }
  EXPECT_EQ(sim.recorder().statements().size(), asked);
  auto st = sim.recorder().statements();
  EXPECT_NE(std::find(st.begin(), st.end(),
                      "/*m*/ SELECT 1 WHERE OBJECT_ID(N'[sys].[database_scoped_configurations]') IS NOT NULL"),
            st.end());
  (*pool)->Close();
}

}  // namespace
}  // namespace qz::util
