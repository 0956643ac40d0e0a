// The real agent binary against simulated servers that change, restart, lack permissions or
// answer slowly: what reaches the API and the aggregator, and how the agent ends.
#include "fixture.h"

namespace qz::e2e {
namespace {

class InstanceE2E : public AgentE2E {
 protected:
  AgentProcess& StartOn(const std::string& scenario, std::vector<std::string> extra = {}) {
    UseScenario(scenario);
    WriteCredsFile();
    extra.push_back("--credentials-file=" + dir_ + "/creds.json");
    return Start(extra);
  }

  void ExpectCleanShutdown(AgentProcess& agent) {
    agent.Signal(SIGTERM);
    auto status = agent.Wait(8s);
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_EQ(*status, 0) << agent.Output();
    EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
  }
};

// Poll 1 publishes, poll 2 changes max degree of parallelism, poll 3 brings a new start time
// together with another change of it.
TEST_F(InstanceE2E, ConfigurationChangeThenRestartEndsTheAgent) {
  auto& agent = StartOn("mssql-restart.json");
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/events", "Database Configuration Change") > 0; }, 25s))
      << agent.Output();
  // The API's JSON escapes '>' as the Go encoder does.
  EXPECT_EQ(Count("POST", "/events", "max degree of parallelism: '0' -\\u003e '4'"), 1u);

  // The restart makes the agent interrupt itself; the event is out before it ends.
  auto status = agent.Wait(20s);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
  EXPECT_EQ(Count("POST", "/events", "Database Server Restart"), 1u) << agent.Output();
  EXPECT_EQ(Count("POST", "/events", "uptime changed from 4204 to 99120"), 1u);
  // The restart poll's own change of the same setting is not reported, nor published.
  EXPECT_EQ(Count("POST", "/events", "Database Configuration Change"), 1u);
  EXPECT_EQ(Count("PUT", "/hosts/42/variables", "99120"), 0u);
  EXPECT_NE(agent.Output().find("exiting on interrupt"), std::string::npos) << agent.Output();
  EXPECT_EQ(Count("POST", "/events", "Agent Shutdown"), 1u);
  EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
}

TEST_F(InstanceE2E, MissingPermissionsGiveTheFallbackAndThePrivilegeEvent) {
  auto& agent = StartOn("mssql-no-permissions.json");
  ASSERT_TRUE(agent.WaitForOutput("Cannot access sys.{dm_os_sys_info, configurations, database_scoped_configurations}, "
                                  "disabling: Uptime Checker and Database Configuration Change events",
                                  25s))
      << agent.Output();
  EXPECT_TRUE(WaitFor([&] { return Count("POST", "/events", "MsSQL User Lacks Privileges") > 0; }, 10s))
      << agent.Output();
  // The static properties still go out as host variables.
  EXPECT_TRUE(WaitFor([&] { return Count("PUT", "/hosts/42/variables", "SQL_Latin1_General_CP1_CI_AS") > 0; }, 12s))
      << agent.Output();
  // Each collector reports its denied statement under its own name and keeps running.
  EXPECT_TRUE(agent.WaitForOutput("getIoPending error", 10s)) << agent.Output();
  EXPECT_TRUE(agent.WaitForOutput("getOsSysInfo error", 5s)) << agent.Output();
  EXPECT_TRUE(PointNames("mssql.io_pending").empty());
  ExpectCleanShutdown(agent);
  auto unknown = UnknownStatements();
  EXPECT_TRUE(unknown.empty()) << unknown.size() << " unknown, the first: " << unknown.front();
}

TEST_F(InstanceE2E, SlowBufferDescriptorsSwitchThemselvesOff) {
  auto& agent = StartOn("mssql-slow-buffers.json", {"--monitor-os-buffer-descriptors=auto"});
  ASSERT_TRUE(agent.WaitForOutput("OS Buffer Descriptor metrics is taking too long", 40s)) << agent.Output();
  EXPECT_TRUE(agent.Output().find("; disabled") != std::string::npos) << agent.Output();
  // The other collectors go on.
  size_t before = sink_->PointCount();
  EXPECT_TRUE(WaitFor([&] { return sink_->PointCount() > before; }, 5s));
  EXPECT_GT(PointNames("mssql.io_pending").size(), 0u);
  ExpectCleanShutdown(agent);
}

TEST_F(InstanceE2E, QueryStatisticsComeFromTheirOwnPool) {
  auto& agent = StartOn("mssql-busy.json", {"--enable-offhost=query-cache"});
  EXPECT_TRUE(WaitFor([&] { return PointNames("host.totals.queries.").size() > 0; }, 20s)) << agent.Output();
  EXPECT_TRUE(WaitFor([&] { return PointNames("host.verbs.").size() > 0; }, 5s)) << agent.Output();
  // The statistics' statement texts are digested and queued like the sessions' ones.
  EXPECT_GE(Count("PUT", "/queries"), 1u);
  EXPECT_GE(db_->rule_hits("querystats-rows"), 2);
  ExpectCleanShutdown(agent);
}

TEST_F(InstanceE2E, RunningStatementsAreSampledAndTheirTagsSent) {
  auto& agent = StartOn("mssql-busy.json", {"--enable-query-tags=true", "--sample-interval=1"});
  EXPECT_TRUE(WaitFor([&] { return Count("POST", "/queries/samples") > 0; }, 20s)) << agent.Output();
  // The chosen statements' login, client and comment tags reach the API about once a minute,
  // so only the sender's start is seen here.
  EXPECT_TRUE(agent.WaitForOutput("Query Tags enabled", 5s)) << agent.Output();
  ExpectCleanShutdown(agent);
}

TEST_F(InstanceE2E, DeadlocksAreCapturedAndSent) {
  auto& agent = StartOn("mssql-busy.json", {"--get-deadlocks-secs=1"});
  EXPECT_TRUE(WaitFor([&] { return Count("PUT", "/queries/deadlocks") > 0; }, 25s)) << agent.Output();
  ExpectCleanShutdown(agent);
}

}  // namespace
}  // namespace qz::e2e
