// The query tags of the real agent binary through an outage of the API: a tag counts as sent
// only once the API took a PUT carrying it, so the tags of the PUTs that failed reach the API
// with a later one.
//
// The sends are about a minute apart, so the case takes over two minutes: it runs in the
// build as shipped only.
#include <nlohmann/json.hpp>

#include "instance_fixture.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

using nlohmann::json;
using Triple = std::tuple<std::string, std::string, std::string>;  // query id, tag name, value

class QueryTagsE2E : public InstanceE2E {
 protected:
  // The (query id, name, value) of the tag PUTs the API answered with `taken` (2xx) or not.
  std::set<Triple> Tags(bool taken) const {
    std::set<Triple> out;
    for (const auto& r : api_->Requests()) {
      if (r.method != "PUT" || r.route != "/queries" || r.body.find("\"tags\":{") == std::string::npos) continue;
      if ((r.status >= 200 && r.status <= 299) != taken) continue;
      for (const auto& q : json::parse(r.body)) {
        if (!q.contains("tags") || !q["tags"].is_object()) continue;
        for (const auto& [name, values] : q["tags"].items()) {
          for (const auto& v : values) out.insert({q.value("id", ""), name, v.get<std::string>()});
        }
      }
    }
    return out;
  }
};

// The API answers 500 to everything for 60 s from the first sample on, so the first send of
// tags, due a minute after the start, fails: every tag of it arrives with the next send after
// the outage.
TEST_F(QueryTagsE2E, TheTagsOfA60SecondOutageAllReachTheApiAfterIt) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "runs for more than two minutes; the build that ships runs it";
  auto& agent = StartOn("mssql-busy.json", {"--enable-query-tags=true", "--sample-interval=1",
                                            "--tag-allowlist=app,user,origin,db"});
  // Connected and sampling: the statements' tags are on their way.
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/queries/samples") > 0; }, kStateWait)) << agent.Output();
  const auto began = std::chrono::steady_clock::now();
  api_->Outage(fakeapi::Answer(500, R"({"error":"unavailable"})"));
  ASSERT_TRUE(WaitFor([&] { return !Tags(false).empty(); }, 90s)) << agent.Output();
  std::this_thread::sleep_until(began + 60s);
  api_->Outage(std::nullopt);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::set<Triple> refused = Tags(false), taken = Tags(true);
        return std::includes(taken.begin(), taken.end(), refused.begin(), refused.end());
      },
      100s))
      << agent.Output();
  ExpectCleanShutdown(agent);
  const std::set<Triple> refused = Tags(false);
  // The four statements' tags: the login, the client address and the database of each, and the
  // comment's own of the SELECT.
  EXPECT_GE(refused.size(), 13u);
}

}  // namespace
}  // namespace qz::e2e
