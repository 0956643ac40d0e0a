// The real agent binary and the API it talks to: an API (or a security gateway) reached over
// plain HTTP is said aloud at start and keeps working, and the configuration the agent
// reports to the API is the one in force, also where the API set options that take effect
// only at start-up.
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace qz::e2e {
namespace {

class APIConfigE2E : public AgentE2E {
 protected:
  // The configuration the API received last.
  nlohmann::json Reported() const {
    nlohmann::json reported;
    for (const auto& r : api_->Requests()) {
      if (r.method == "PUT" && r.route.find("/config/current") != std::string::npos) {
        reported = nlohmann::json::parse(r.body, nullptr, false);
      }
    }
    return reported;
  }
};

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
    ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database") > 0; }, kStateWait))
        << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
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

// The warning comes before the first request has sent the token in clear, on standard error
// whatever the log is set to, and also when that request fails and ends the start-up: the
// plain-HTTP API answers the configuration fetch with 500.
TEST_F(APIConfigE2E, PlainHTTPIsSaidBeforeTheFirstRequestEvenWhenItFails) {
  WriteCredsFile();
  fakeapi::Options o;
  o.token = kToken;
  o.plain_http = true;
  auto api = fakeapi::Server::Start(o);
  ASSERT_TRUE(api.ok()) << api.error().message();
  api_ = std::move(*api);
  api_->Script("GET", "/hosts/42/agents/qz-mssql-metrics/config", fakeapi::Answer(500, "{}"), -1);
  const std::string warning =
      "api-uri \"" + api_->base_url() + "\" is plain HTTP: the API token goes out unencrypted with every request";
  int run = 0;
  for (const std::string log_type : {"stderr", "file"}) {
    SCOPED_TRACE(log_type);
    api_->ClearRequests();
    auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--log-type=" + log_type,
                         "--log-dir=" + dir_ + "/log"},
                        {}, "fails" + std::to_string(run++) + ".out");
    EXPECT_EQ(agent.Wait(60s), std::optional<int>(7)) << agent.Output();
    EXPECT_EQ(api_->Requests().size(), 1u);
    const std::string out = agent.Output();
    const size_t warned = out.find("[WARN] pid[" + std::to_string(agent.pid()) + "] " + warning + "\n");
    ASSERT_NE(warned, std::string::npos) << out;
    EXPECT_LT(warned, out.find("[FATAL] ")) << out;
    EXPECT_EQ(out.find(warning), out.rfind(warning)) << "said once";
  }
}

// Options the API sets that the start-up has already used before the configuration arrives
// are reported with the value in force and the source that set it, each with one INFO line;
// the others take the API's value as before.
TEST_F(APIConfigE2E, TheReportedConfigurationIsTheOneInForce) {
  WriteCredsFile();
  api_->SetConfig({{"skip-certs", "true"},
                   {"override-os-certs", "true"},
                   {"proxy-uri", "socks5://127.0.0.1:9"},
                   {"dyn-sample-text", "true"},
                   {"config-file", dir_ + "/none.conf"},
                   {"top-table-limit", "7"},
                   {"get-vars-secs", "77"}});
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--get-vars-secs=5"});
  ASSERT_TRUE(WaitFor([&] { return Reported().contains("Elems"); }, kStateWait)) << agent.Output();
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0; },
                      kStateWait))
      << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  const nlohmann::json elems = Reported()["Elems"];
  struct Want {
    const char* option;
    std::string value, source;
    std::string why;  // of the INFO line, for an API value not applied
  } wants[] = {
      {"skip-certs", "false", "", "the network is set up before the configuration is fetched"},
      {"override-os-certs", "false", "", "the network is set up before the configuration is fetched"},
      {"proxy-uri", "", "", "the network is set up before the configuration is fetched"},
      {"dyn-sample-text", "false", "", "it is taken from local sources only"},
      {"config-file", "/etc/quenzar/qz-mssql-metrics.conf,/etc/quenzar/global.conf", "", "it is read at start-up only"},
      {"top-table-limit", "7", "api", ""},
      {"get-vars-secs", "5", "cmdline", ""},  // a local source wins, as always
  };
  const std::string out = agent.Output();
  for (const Want& w : wants) {
    SCOPED_TRACE(w.option);
    ASSERT_TRUE(elems.contains(w.option)) << elems.dump();
    EXPECT_EQ(elems[w.option].value("value", ""), w.value);
    EXPECT_EQ(elems[w.option].value("source", ""), w.source);  // left out when empty
    const std::string head = "the API's value ";
    const std::string tail = " of " + std::string(w.option) + " is not applied, as ";
    if (w.why.empty()) {
      EXPECT_EQ(out.find(tail), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(tail + w.why + "; in force: \"" + w.value + "\"\n"), std::string::npos) << out;
    }
  }
  EXPECT_EQ(out.find("[FATAL]"), std::string::npos) << out;
}

}  // namespace
}  // namespace qz::e2e
