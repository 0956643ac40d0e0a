// The fixture of the instance suites: the agent on a scenario of tests/scenarios with the
// credentials file, and a shutdown that must be clean and leak no secret.
#pragma once

#include "fixture.h"

namespace qz::e2e {

class InstanceE2E : public AgentE2E {
 protected:
  AgentProcess& StartOn(const std::string& scenario, std::vector<std::string> extra = {},
                        std::map<std::string, std::string> env = {}) {
    UseScenario(scenario);
    WriteCredsFile();
    extra.push_back("--credentials-file=" + dir_ + "/creds.json");
    return Start(extra, env);
  }

  void ExpectCleanShutdown(AgentProcess& agent) {
    agent.Signal(SIGTERM);
    auto status = agent.Wait(kExitWait);
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_EQ(*status, 0) << agent.Output();
    EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
  }
};

}  // namespace qz::e2e
