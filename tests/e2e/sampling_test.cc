// The real agent binary sampling the running statements of the busy scenario: the samples
// and, about a minute after the start, the query tags of the chosen statements at the fake
// API.
//
// A long case (the tags go out 54 to 66 s after the start): it runs in the build as
// shipped only.
#include <nlohmann/json.hpp>

#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "instance_fixture.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

using nlohmann::json;

std::string Id(const std::string& text) { return std::to_string(ident::IDFromString(mssql::Digest(text).digest)); }

// The scenario's running statements, each with the tags the API must get for it: the
// comment's own, and (allowed here) the login, the client address and the database, each
// value cleaned into a name ("10.0.0.5" becomes "10_0_0_5").
TEST_F(InstanceE2E, RunningStatementsAreSampledAndTheirTagsSent) {
  if (testsupport::kSanitized) GTEST_SKIP() << testsupport::kSanitizedSkip;
  const std::string select = "/* app=orders */ SELECT o.id, o.total FROM dbo.orders AS o WHERE o.customer_id = 42";
  const std::map<std::string, json> want = {
      {Id(select), {{"app", {"orders"}}, {"db", {"shop"}}, {"origin", {"10_0_0_5"}}, {"user", {"webapp"}}}},
      {Id("UPDATE dbo.stock SET qty = qty - 1 WHERE item_id = @P1"),
       {{"db", {"shop"}}, {"origin", {"10_0_0_6"}}, {"user", {"webapp"}}}},
      {Id("SELECT COUNT(*) FROM dbo.orders WITH (NOLOCK) WHERE created > '2024-01-01'"),
       {{"db", {"shop"}}, {"origin", {"10_0_0_7"}}, {"user", {"reporting"}}}},
      {Id("INSERT INTO dbo.audit (msg) VALUES (N'login')"),
       {{"db", {"shop"}}, {"origin", {"10_0_0_5"}}, {"user", {"webapp"}}}},
  };
  auto& agent = StartOn("mssql-busy.json", {"--enable-query-tags=true", "--sample-interval=1",
                                            "--tag-allowlist=app,user,origin,db"});
  EXPECT_TRUE(WaitFor([&] { return Count("POST", "/queries/samples") > 0; }, 20s)) << agent.Output();
  ASSERT_TRUE(WaitFor([&] { return Count("PUT", "/queries", "\"tags\":{") > 0; }, 80s)) << agent.Output();
  ExpectCleanShutdown(agent);

  // The sample of the SELECT, as the API got it first.
  bool sampled = false;
  for (const auto& r : api_->Requests()) {
    if (r.method != "POST" || r.route != "/queries/samples" || sampled) continue;
    for (const auto& s : json::parse(r.body)) {
      if (s.value("query", "") != Id(select)) continue;
      EXPECT_EQ(s.value("db", ""), "shop");
      EXPECT_EQ(s.value("user", ""), "webapp");
      EXPECT_EQ(s.value("origin", ""), "10.0.0.5");
      EXPECT_EQ(s.value("applicationName", ""), "Orders Web");
      EXPECT_EQ(s.value("host", 0), kHost);
      EXPECT_EQ(Base64Decode(s.value("text", "")), select);
      sampled = true;
    }
  }
  EXPECT_TRUE(sampled);

  // Every query's tags in one send: no other query, no other tag, and the SELECT among them.
  size_t sends = 0;
  for (const auto& r : api_->Requests()) {
    if (r.method != "PUT" || r.route != "/queries" || r.body.find("\"tags\":{") == std::string::npos) continue;
    ++sends;
    std::set<std::string> ids;
    for (const auto& q : json::parse(r.body)) {
      const std::string id = q.value("id", "");
      ASSERT_TRUE(want.count(id)) << "tags of a query no statement has: " << q.dump();
      EXPECT_EQ(q["tags"], want.at(id)) << q.dump();
      EXPECT_EQ(q.value("digest", "x"), "");
      ids.insert(id);
    }
    EXPECT_TRUE(ids.count(Id(select))) << r.body;
  }
  EXPECT_EQ(sends, 1u);
}

}  // namespace
}  // namespace qz::e2e
