#include <nlohmann/json.hpp>

#include "aws_fixture.h"

namespace qz::e2e {
namespace {

using json = nlohmann::json;

// The points of one prefix and whether the API got the RDS host variables.
struct AwsSeen {
  bool cloudwatch = false, enhanced = false, host_vars = false;
};

class AwsPath : public AwsE2E {
 protected:
  AwsSeen Seen() {
    AwsSeen s;
    s.cloudwatch = PointNames("aws.aws_rds.cpu_utilization.max").size() == 1;
    s.enhanced = PointNames("aws.aws_rds_os.cpu.idle").size() == 1;
    s.host_vars = Count("PUT", "/hosts/42/variables", "\"awsRdsInstanceType\":\"db.m5.large\"") > 0 &&
                  Count("PUT", "/hosts/42/variables", "\"awsRdsEnhancedMonitoring\":\"ON [1 secs]\"") > 0;
    return s;
  }
  bool AllSeen() {
    auto s = Seen();
    return s.cloudwatch && s.enhanced && s.host_vars;
  }
  std::string Why() {
    auto s = Seen();
    return "cloudwatch " + std::to_string(s.cloudwatch) + ", enhanced monitoring " + std::to_string(s.enhanced) +
           ", host variables " + std::to_string(s.host_vars) + "\n" + agent_->Output();
  }
};

TEST_F(AwsPath, TokenFromTheParameterStoreAndRdsMetricsThroughAnAliasChain) {
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0; },
                      kStateWait))
      << agent.Output();

  // The parameter store was read under the prefix, page after page, and the second page's
  // repeated token ended the listing.
  auto pages = ssm_->Requests("GetParametersByPath");
  ASSERT_EQ(pages.size(), 2u) << agent.Output();
  EXPECT_EQ(json::parse(pages[0].body), json::parse(R"({"Path":"/qz/agent/","Recursive":false,"WithDecryption":true})"));
  EXPECT_EQ(json::parse(pages[1].body)["NextToken"], "pg-2");
  // With root's credentials file, as CloudWatch is read.
  for (const auto& p : pages) EXPECT_EQ(p.access_key, kSharedKey);
  // The API saw the token taken from it, on every call.
  ASSERT_GT(Count("POST", "/checkin"), 0u) << agent.Output();
  for (const auto& r : api_->Requests()) EXPECT_TRUE(r.authorized) << r.method << " " << r.route;

  // CloudWatch and enhanced-monitoring points reach the aggregator, the host variables the API.
  EXPECT_TRUE(WaitFor([&] { return AllSeen(); }, kStateWait)) << Why();
  EXPECT_TRUE(agent.Output().find("RDS instance mydb at region us-east-1") != std::string::npos) << agent.Output();
  // root's credentials file was used for CloudWatch too, and said so.
  EXPECT_TRUE(agent.Output().find("forced AWS_SHARED_CREDENTIALS_FILE to /root/.aws/credentials") != std::string::npos)
      << agent.Output();
  auto listed = cw_->Requests("ListMetrics");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0].access_key, kSharedKey);
  EXPECT_EQ(listed[0].params.find("Dimensions.member.1.Value")->second, "mydb");
  auto described = rds_->Requests("DescribeDBInstances");
  ASSERT_EQ(described.size(), 1u);
  EXPECT_EQ(described[0].params.find("DBInstanceIdentifier")->second, "mydb");
  auto read = json::parse(logs_->Requests("GetLogEvents").at(0).body);
  EXPECT_EQ(read["logGroupName"], "RDSOSMetrics");
  EXPECT_EQ(read["logStreamName"], "db-ABCDEFGH");
  ExpectAllSigned();

  // The alias chain was walked one alias at a time, up to the RDS name and not past it.
  std::set<std::string> asked;
  for (const auto& q : dns_->Queries()) {
    if (q.type == 5) asked.insert(q.name);
  }
  EXPECT_EQ(asked, (std::set<std::string>{"SQLServer.Corp.Test", "prod-db.corp.test"}));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
}

// IAM refuses the first look at CloudWatch (a policy fixed a moment later): the collector's
// first listing that succeeds brings what the first look would have brought.
TEST_F(AwsPath, FirstLookRefusedThenEnhancedMonitoringAndHostVariablesArrive) {
  cw_->FailAction("ListMetrics", 403, "AccessDenied",
                  "User: arn:aws:iam::123456789012:user/qz is not authorized to perform: cloudwatch:ListMetrics", 1);
  auto& agent = StartAws();
  EXPECT_TRUE(WaitFor([&] { return AllSeen(); }, kStateWait)) << Why();
  EXPECT_TRUE(agent.Output().find("CloudWatch non-fatal error, will keep retrying: transient error trying to list "
                                  "metrics: unable to read cloudwatch metrics: AccessDenied: User:") != std::string::npos)
      << agent.Output();
  EXPECT_EQ(cw_->Requests("ListMetrics").size(), 2u);
  EXPECT_EQ(rds_->Requests("DescribeDBInstances").size(), 1u);
  ExpectAllSigned();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

// A store that hands out an older token again would page for ever: the agent does not start.
TEST_F(AwsPath, ParameterStoreCyclingOverOlderTokensEndsTheStart) {
  ssm_->SetSsmPages(kPrefix, {{"", {{std::string(kPrefix) + "api-token", kToken}}, "A"},
                              {"A", {}, "B"},
                              {"B", {}, "A"}});
  auto& agent = StartAws();
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 1) << agent.Output();
  EXPECT_TRUE(agent.Output().find("parameter store /qz/agent/: the store gave a next-page token seen before, after 3 "
                                  "pages") != std::string::npos)
      << agent.Output();
  EXPECT_EQ(ssm_->Requests("GetParametersByPath").size(), 3u);
  EXPECT_EQ(api_->Requests().size(), 0u);
}

}  // namespace
}  // namespace qz::e2e
