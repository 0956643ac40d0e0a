// The real agent binary with a security gateway (an HTTPS peer on loopback) that takes
// the sample texts and answers with hashes, until it stops answering altogether: what the
// API receives once the agent is told to stop while a save hangs.
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "httpsorigin/httpsorigin.h"
#include "tcppeer/tcppeer.h"
#include "platform/http/gzip.h"

namespace qz::e2e {
namespace {

class GatewayE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    auto cert = ca_->Issue({}, "gateway");
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    gateway_ = std::make_unique<peers::Origin>(
        [this](const peers::OriginRequest& r) {
          peers::OriginReply reply;
          reply.content_type = "application/json";
          std::string body = r.body;
          if (body.size() >= 2 && body[0] == '\x1f' && body[1] == '\x8b') {
            auto plain = http::Gunzip(body);
            body = plain.ok() ? *plain : "";
          }
          auto samples = nlohmann::json::parse(body, nullptr, false);
          nlohmann::json hashes = nlohmann::json::array();
          for (size_t i = 0; samples.is_array() && i < samples.size(); ++i) hashes.push_back("h" + std::to_string(i));
          reply.body = nlohmann::json{{"hashes", hashes}, {"known", 0}, {"queued", 0}, {"overload", 0}}.dump();
          if (hang_) reply.delay = std::chrono::seconds(120);  // no answer, for longer than the agent waits
          if (slow_) reply.delay = std::chrono::seconds(4);
          return reply;
        },
        cert->cert_path, cert->key_path);
    ASSERT_TRUE(gateway_->Start());
  }
  void TearDown() override {
    if (gateway_) gateway_->Stop();
    AgentE2E::TearDown();
  }

  // The samples the API received in the requests from `from` on.
  std::vector<nlohmann::json> SamplesFrom(size_t from) const {
    std::vector<nlohmann::json> out;
    auto requests = api_->Requests();
    for (size_t i = from; i < requests.size(); ++i) {
      if (requests[i].method != "POST" || requests[i].route != "/queries/samples") continue;
      for (const auto& s : nlohmann::json::parse(requests[i].body)) out.push_back(s);
    }
    return out;
  }

  std::unique_ptr<peers::Origin> gateway_;
  std::atomic<bool> hang_{false};
  std::atomic<bool> slow_{false};
};

// While the gateway answers, the API gets its hashes in place of the texts. Once it hangs,
// SIGTERM ends the agent cleanly within its limit, and the samples of the hung save and of
// the last pass reach the API without their texts, as after any failed save.
TEST_F(GatewayE2E, HangingGatewayAtShutdownCostsTheSamplesOnlyTheirTexts) {
  UseScenario("mssql-busy.json");
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--sample-interval=1",
                       "--security-gateway=" + gateway_->url("/sg")});
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& s : SamplesFrom(0))
          if (Base64Decode(s.value("text", "")).rfind("QZSG:h", 0) == 0) return true;
        return false;
      },
      kStateWait))
      << agent.Output();

  hang_ = true;
  const size_t saves = gateway_->Requests().size();
  ASSERT_TRUE(WaitFor([&] { return gateway_->Requests().size() > saves; }, kStateWait)) << agent.Output();
  const size_t from = api_->Requests().size();
  std::this_thread::sleep_for(1500ms);  // more samples wait behind the hung save
  const auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);
  const std::string out = agent.Output();
  EXPECT_NE(out.find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos) << out;

  const auto samples = SamplesFrom(from);
  ASSERT_FALSE(samples.empty()) << out;
  for (const auto& s : samples) {
    EXPECT_TRUE(s["text"].is_null()) << s.dump();
    EXPECT_FALSE(s.contains("plan")) << s.dump();
    EXPECT_FALSE(s.value("query", "").empty()) << s.dump();
  }
  EXPECT_NE(out.find("SG SaveSamples failed"), std::string::npos) << out;
  // Nothing else asked the hung gateway: the last pass went without it.
  EXPECT_EQ(gateway_->Requests().size(), saves + 1);
  EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
}

// A gateway that never gives an answer from the start: one that takes the connection and
// says nothing (not even its TLS greeting), one that refuses it, one that answers each save
// only after 4 s. The samples reach the API without their texts, and SIGTERM still ends the
// agent cleanly within its limit.
TEST_F(GatewayE2E, GatewayThatNeverAnswersWellCostsOnlyTheTexts) {
  enum Kind { kSilent, kRefused, kSlow };
  for (Kind kind : {kSilent, kRefused, kSlow}) {
    SCOPED_TRACE(kind == kSilent ? "silent" : kind == kRefused ? "refused" : "slow");
    api_->ClearRequests();
    std::atomic<bool> ending{false};
    std::atomic<int> taken{0};
    tcppeer::Server silent([&](int) {
      ++taken;
      while (!ending) std::this_thread::sleep_for(20ms);
    });
    ASSERT_TRUE(silent.Start());
    std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/sg";
    if (kind == kRefused) silent.Stop();  // nothing listens there any more
    if (kind == kSlow) {
      slow_ = true;
      url = gateway_->url("/sg");
    }
    UseScenario("mssql-busy.json");
    WriteCredsFile();
    auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--sample-interval=1",
                         "--security-gateway=" + url},
                        {}, "agent-" + std::to_string(kind) + ".out");  // each run's output of its own
    // Samples are taken from the first second on; a save that hangs holds them back. The
    // stop comes once a save has been tried, however long a busy machine takes to start.
    const size_t saves = gateway_->Requests().size();
    const bool tried = kind == kSilent    ? WaitFor([&] { return taken > 0; }, 90s)
                       : kind == kRefused ? agent.WaitForOutput("SG SaveSamples failed", 90s)
                                          : WaitFor([&] { return gateway_->Requests().size() > saves; }, 90s);
    ASSERT_TRUE(tried) << agent.Output();
    const auto t0 = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    auto status = agent.Wait(kExitWait);
    ending = true;
    slow_ = false;
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_EQ(*status, 0) << agent.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);
    const std::string out = agent.Output();
    EXPECT_NE(out.find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos) << out;
    const auto samples = SamplesFrom(0);
    ASSERT_FALSE(samples.empty()) << out;
    for (const auto& s : samples) {
      // A slow save that ended before the shutdown gave its hashes.
      if (kind == kSlow && s["text"].is_string() && Base64Decode(s["text"].get<std::string>()).rfind("QZSG:h", 0) == 0)
        continue;
      EXPECT_TRUE(s["text"].is_null()) << s.dump();
      EXPECT_FALSE(s.value("query", "").empty()) << s.dump();
    }
    EXPECT_NE(out.find("SG SaveSamples failed"), std::string::npos) << out;
    EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
    silent.Stop();
  }
}

}  // namespace
}  // namespace qz::e2e
