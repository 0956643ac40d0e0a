// The real agent binary sampling the running statements of the busy scenario: the samples
// and, about a minute after the start, the query tags of the chosen statements at the fake
// API.
//
// The case of the tags is a long one (they go out 54 to 66 s after the start): it runs in
// the build as shipped only.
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
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "runs for more than a minute; the build that ships runs it";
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
  EXPECT_TRUE(WaitFor([&] { return Count("POST", "/queries/samples") > 0; }, kStateWait)) << agent.Output();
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

// A statement whose digest is the id the agent keeps for malformed queries is judged
// important by the query-error filter, and important samples count against the per-minute
// limit: a short statement seen on every poll of a few seconds gets one sample (two when a
// minute begins meanwhile), not one per poll.
TEST_F(InstanceE2E, ImportantErrorSamplesKeepToThePerMinuteLimit) {
  const std::string text = "MALFORMED QUERY";
  ASSERT_EQ(ident::IDFromString(mssql::Digest(text).digest), ident::IDFromString("malformed query"));
  UseScenario("mssql-busy.json");
  WriteCredsFile();
  // Each poll's sessions with one more: a statement that started 100 ms before the poll.
  const std::map<std::string, std::string> kBefore = {{"2024-05-06 10:00:00.000", "2024-05-06 09:59:59.900"},
                                                      {"2024-05-06 10:00:01.000", "2024-05-06 10:00:00.900"}};
  for (const auto& rule : tdssim::load_scenario_file(scenario_file_).rules) {
    if (rule.name != "processlist-sampling") continue;
    tdssim::Rule more = rule;
    for (auto& response : more.responses) {
      auto& rows = response.results.at(0).rows;
      std::vector<nlohmann::json> row = rows.at(0);
      const std::string now = row[0].get<std::string>();
      ASSERT_TRUE(kBefore.count(now)) << now;
      row[1] = 60;
      row[6] = kBefore.at(now);
      row[10] = row[6];
      row[11] = text;
      row[13] = nullptr;
      row[14] = 0;
      rows.push_back(row);
    }
    db_->put_rule(more);
  }
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--sample-interval=1"});
  ASSERT_TRUE(WaitFor([&] { return db_->rule_hits("processlist-sampling") >= 7; }, kStateWait)) << agent.Output();
  ExpectCleanShutdown(agent);

  const std::string id = std::to_string(ident::IDFromString("malformed query"));
  size_t samples = 0;
  for (const auto& r : api_->Requests()) {
    if (r.method != "POST" || r.route != "/queries/samples") continue;
    for (const auto& sample : json::parse(r.body)) {
      if (sample.value("query", "") != id) continue;
      ++samples;
      EXPECT_EQ(Base64Decode(sample.value("text", "")), text);
    }
  }
  EXPECT_GE(samples, 1u);
  EXPECT_LE(samples, 2u) << "polls: " << db_->rule_hits("processlist-sampling");
}

}  // namespace
}  // namespace qz::e2e
