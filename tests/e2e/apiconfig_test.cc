// The real agent binary and the API it talks to: an API (or a security gateway) reached over
// plain HTTP is said aloud at start and keeps working.
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace qz::e2e {
namespace {

class APIConfigE2E : public AgentE2E {};

TEST_F(APIConfigE2E, PlainHTTPIsSaidAloudAndKeepsWorking) {
  WriteCredsFile();
  struct Case {
    const char* what;
    bool plain_api;
    std::string gateway;  // security-gateway, when set
    std::vector<std::string> warnings;
  } cases[] = {
      {"HTTPS", false, "", {}},
      {"an API over HTTP", true, "", {"api-uri \"%API%\" is plain HTTP: the API token goes out unencrypted with every "
                                      "request"}},
      {"a gateway over HTTP", false, "http://127.0.0.1:9/sg",
       {"security-gateway \"http://127.0.0.1:9/sg\" is plain HTTP: the sample texts go out unencrypted"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakeapi::Options o;
    o.token = kToken;
    o.plain_http = c.plain_api;
    if (!c.plain_api) {
      auto cert = ca_->Issue({});
      ASSERT_TRUE(cert.ok());
      o.cert_path = cert->cert_path;
      o.key_path = cert->key_path;
    }
    agent_.reset();
    auto api = fakeapi::Server::Start(o);
    ASSERT_TRUE(api.ok()) << api.error().message();
    api_ = std::move(*api);
    std::vector<std::string> extra = {"--credentials-file=" + dir_ + "/creds.json"};
    if (!c.gateway.empty()) extra.push_back("--security-gateway=" + c.gateway);
    auto& agent = Start(extra, {}, "http" + std::to_string(run++) + ".out");
    // It works as over HTTPS: the token reaches the API, which takes the requests.
    ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database") > 0; }, 20s))
        << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(8s), std::optional<int>(0)) << agent.Output();
    for (const auto& r : api_->Requests()) EXPECT_TRUE(r.authorized) << r.route;
    const std::string out = agent.Output();
    size_t lines = 0;
    for (size_t at = out.find("is plain HTTP"); at != std::string::npos; at = out.find("is plain HTTP", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.warnings.size()) << out;
    for (std::string w : c.warnings) {
      if (auto at = w.find("%API%"); at != std::string::npos) w.replace(at, 5, api_->base_url());
      EXPECT_NE(out.find("[WARN] pid[" + std::to_string(agent.pid()) + "] " + w + "\n"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace qz::e2e
