// The AWS stand-ins in a network namespace of the test's own, so that a case may take ports
// 80 and 443 and the instance metadata's address. Skipped where the namespace cannot be made.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "aws_fixture.h"
#include "netfault.h"

namespace qz::e2e {

class AwsOwnNetwork : public AwsE2E {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterOwnNetNamespace(&why)) GTEST_SKIP() << why;
    AwsE2E::SetUp();
  }

  static int RunIp(std::vector<std::string> args) {
    args.insert(args.begin(), "/bin/ip");
    return Run(args);
  }

  // The instance metadata service (IMDSv2 only) on its address, port 80; with no credentials
  // file and no container credentials, the last link of the agent's chain. Null on failure.
  std::unique_ptr<peers::FakeAws> InstanceMetadata() {
    auto md = Make({});
    md->RequireImdsToken(true);
    EXPECT_EQ(RunIp({"addr", "add", "169.254.169.254/32", "dev", "lo"}), 0);
    const std::string md_port = md->url().substr(md->url().rfind(':') + 1);
    std::string err = RunNft(dir_ + "/imds.nft", "table ip qz_imds {\n"
                                                 "  chain out {\n"
                                                 "    type nat hook output priority -100; policy accept;\n"
                                                 "    ip daddr 169.254.169.254 tcp dport 80 dnat to 127.0.0.1:" +
                                                     md_port + "\n  }\n}\n");
    EXPECT_EQ(err, "");
    std::ofstream(dir_ + "/root-credentials", std::ios::trunc) << "";
    env_edits_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = std::nullopt;
    return HasFailure() ? nullptr : std::move(md);
  }

  // The instance's role credentials, served by `md` and taken by every service.
  void GiveTheRole(peers::FakeAws& md) {
    md.SetMetadataCredentials("agent-role", "ASIAROLE", "role/secret", "role-token");
    for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) f->AddKey("ASIAROLE", "role/secret", "role-token");
  }

  // How many times the container endpoint of ssm_ was asked for credentials.
  size_t ContainerFetches() const {
    size_t n = 0;
    for (const auto& r : ssm_->AllRequests()) n += r.path == "/container/creds";
    return n;
  }

  // The lines of `text` (the agent's output) that hold `part`.
  static std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

}  // namespace qz::e2e
