// The RDS instance's description, end to end: when RDS refuses, throttles or cannot find it
// while CloudWatch answers, the collector describes it again once a minute, telling each
// kind of failure once, until it is answered; enhanced monitoring and the host variables then
// follow as after an early answer. And the cases next to it: enhanced monitoring off,
// CloudWatch off.
#include <thread>

#include "aws_fixture.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

class AwsAttributes : public AwsE2E {
 protected:
  size_t Described() { return rds_->Requests("DescribeDBInstances").size(); }
  bool CloudWatchPoints() { return !PointNames("aws.aws_rds.cpu_utilization.max").empty(); }
  // How many CloudWatch points reached the aggregator.
  size_t CloudWatchPointCount() {
    size_t n = 0;
    for (const auto& p : sink_->Points()) n += p.name == "aws.aws_rds.cpu_utilization.max";
    return n;
  }
  bool EnhancedPoints() { return !PointNames("aws.aws_rds_os.cpu.idle").empty(); }
  size_t HostVars(const std::string& part) { return Count("PUT", "/hosts/42/variables", part); }
  // The agent's log lines that hold `part`.
  size_t Lines(const std::string& part) {
    const std::string out = agent_->Output();
    size_t n = 0;
    for (size_t at = out.find(part); at != std::string::npos; at = out.find(part, at + part.size())) ++n;
    return n;
  }
  static std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
};

// IAM lets the agent read CloudWatch but not yet describe the instance (a policy fixed a
// minute later), then RDS throttles the description (each of its three attempts, as the
// SDKs' standard retries make them): the third, a minute after the second, is answered, and the enhanced-monitoring figures reach the aggregator and the host
// variables the API. CloudWatch's own points come all along.
TEST_F(AwsAttributes, DescriptionRefusedThenThrottledThenAnswered) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "runs for two minutes; the build that ships runs it";
  rds_->FailAction("DescribeDBInstances", 403, "AccessDenied",
                   "User: arn:aws:iam::123456789012:user/qz is not authorized to perform: rds:DescribeDBInstances", 1);
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return Described() >= 1; }, kStateWait)) << agent.Output();
  const auto refused = Now();
  rds_->FailAction("DescribeDBInstances", 400, "Throttling", "Rate exceeded", 3);
  EXPECT_TRUE(WaitFor([&] { return CloudWatchPoints(); }, kStateWait)) << agent.Output();
  EXPECT_FALSE(EnhancedPoints());
  EXPECT_EQ(HostVars("awsRdsInstanceType"), 0u);

  ASSERT_TRUE(WaitFor([&] { return Described() >= 2; }, 90s)) << agent.Output();
  const auto throttled = Now();
  // A tick is a second; a late tick only makes the retry later.
  EXPECT_GE(throttled - refused, 55s);
  ASSERT_TRUE(WaitFor([&] { return Described() >= 4; }, kStateWait)) << agent.Output();
  EXPECT_FALSE(EnhancedPoints());
  EXPECT_EQ(logs_->Requests("GetLogEvents").size(), 0u);

  ASSERT_TRUE(WaitFor([&] { return Described() >= 5; }, 90s)) << agent.Output();
  EXPECT_GE(Now() - throttled, 55s);
  EXPECT_TRUE(WaitFor(
      [&] {
        return EnhancedPoints() && HostVars("\"awsRdsInstanceType\":\"db.m5.large\"") > 0 &&
               HostVars("\"awsRdsEnhancedMonitoring\":\"ON [1 secs]\"") > 0;
      },
      kStateWait))
      << agent.Output();
  auto read = logs_->Requests("GetLogEvents");
  ASSERT_FALSE(read.empty());
  EXPECT_NE(read[0].body.find("\"logStreamName\":\"db-ABCDEFGH\""), std::string::npos) << read[0].body;
  EXPECT_EQ(Described(), 5u);
  for (const auto& d : rds_->Requests("DescribeDBInstances")) {
    EXPECT_EQ(d.params.find("DBInstanceIdentifier")->second, "mydb");
  }
  ExpectAllSigned();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  // Each failure told once, and the answer.
  EXPECT_EQ(Lines("DescribeDBInstances[mydb] failed [res len 0]: AccessDenied: User:"), 1u) << agent.Output();
  EXPECT_EQ(Lines("DescribeDBInstances[mydb] failed [res len 0]: Throttling: Rate exceeded"), 1u) << agent.Output();
  EXPECT_EQ(Lines("AWS RDS sqlserver-se 15.00.4236.7.v1; instance type db.m5.large; enhanced monitoring ON [1 secs]"), 1u)
      << agent.Output();
}

// CloudWatch still lists metrics of an instance RDS does not know (deleted, or named by an
// identifier of the credentials that is no longer its own): the description is made once a
// minute and its failure told once; no host variable, no enhanced monitoring, and CloudWatch's
// points keep coming.
TEST_F(AwsAttributes, InstanceNotFoundIsDescribedOnceAMinuteAndToldOnce) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "runs for more than a minute; the build that ships runs it";
  rds_->SetDbInstances({{{"DBInstanceIdentifier", "otherdb"}, {"DBInstanceClass", "db.t3.small"}}});
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return Described() >= 1; }, kStateWait)) << agent.Output();
  const auto first = Now();
  EXPECT_TRUE(WaitFor([&] { return CloudWatchPoints(); }, kStateWait)) << agent.Output();
  ASSERT_TRUE(WaitFor([&] { return Described() >= 2; }, 90s)) << agent.Output();
  EXPECT_GE(Now() - first, 55s);
  // Ten seconds on, no third.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(Described(), 2u);
  const size_t points = CloudWatchPointCount();
  EXPECT_TRUE(WaitFor([&] { return CloudWatchPointCount() > points; }, kStateWait));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  EXPECT_EQ(Lines("DescribeDBInstances[mydb] failed [res len 0]: DBInstanceNotFound"), 1u) << agent.Output();
  EXPECT_EQ(Lines("DescribeDBInstances["), 1u) << agent.Output();
  EXPECT_EQ(HostVars("awsRdsInstanceType"), 0u);
  EXPECT_EQ(logs_->Requests("GetLogEvents").size(), 0u);
  EXPECT_FALSE(EnhancedPoints());
}

// Next to the retry, what an answered first description and CloudWatch switched off give:
// one description, host variables saying enhanced monitoring is off and nothing read of it;
// with CloudWatch off, no call to CloudWatch, RDS or CloudWatch Logs at all.
TEST_F(AwsAttributes, MonitoringOffOrCloudWatchOff) {
  struct Case {
    std::string name;
    bool cloudwatch;
  };
  const std::vector<Case> cases = {{"enhanced monitoring off", true}, {"CloudWatch off", false}};
  rds_->SetDbInstances({{{"DBInstanceIdentifier", "mydb"},
                         {"DBInstanceClass", "db.m5.large"},
                         {"MonitoringInterval", "0"},
                         {"EnhancedMonitoringResourceArn", kArn}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssm_->SetSsmPages(kPrefix, {{"", {{std::string(kPrefix) + "api-token", kToken},
                                      {std::string(kPrefix) + "enable-cloudwatch", c.cloudwatch ? "auto" : "false"}},
                                 ""}});
    const size_t described = Described();
    const size_t listed = cw_->Requests("ListMetrics").size();
    const size_t off = HostVars("\"awsRdsEnhancedMonitoring\":\"OFF\"");
    const size_t connected = Count("POST", "/asserts/asserts", "Connected to the database successfully.");
    auto& agent = StartAws();
    ASSERT_TRUE(WaitFor(
        [&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > connected; }, kStateWait))
        << agent.Output();
    if (c.cloudwatch) {
      EXPECT_TRUE(WaitFor([&] { return CloudWatchPoints() && HostVars("\"awsRdsEnhancedMonitoring\":\"OFF\"") > off; },
                          kStateWait))
          << agent.Output();
    }
    // Long enough for a reader's first reads, or for CloudWatch's first look.
    std::this_thread::sleep_for(5s);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
    EXPECT_EQ(Described() - described, c.cloudwatch ? 1u : 0u);
    EXPECT_EQ(cw_->Requests("ListMetrics").size() > listed, c.cloudwatch);
    EXPECT_EQ(logs_->Requests("GetLogEvents").size(), 0u);
    EXPECT_EQ(Lines("DescribeDBInstances["), 0u) << agent.Output();
    agent_.reset();
  }
  EXPECT_FALSE(EnhancedPoints());
  ExpectAllSigned();
}

}  // namespace
}  // namespace qz::e2e
