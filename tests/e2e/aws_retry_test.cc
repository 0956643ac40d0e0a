// The collector's own retry, at the interval the product keeps (60 ticks): a case of more
// than a minute, run only in the build that ships (the sanitizer builds would only add time).
#include <nlohmann/json.hpp>

#include "aws_fixture.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

// IAM refuses CloudWatch for the first look and the collector's first try; the collector
// tries again 60 ticks later, and then the host variables and enhanced monitoring follow.
TEST_F(AwsE2E, RefusedForAMinuteThenEverythingArrivesWithTheRetry) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "runs for more than a minute; the build that ships runs it";
  cw_->FailAction("ListMetrics", 403, "AccessDenied",
                  "User: arn:aws:iam::123456789012:user/qz is not authorized to perform: cloudwatch:ListMetrics", 2);
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return cw_->Requests("ListMetrics").size() >= 2; }, 30s)) << agent.Output();
  const auto refused = std::chrono::steady_clock::now();
  // Refused twice, nothing described and no host variable yet.
  EXPECT_EQ(rds_->Requests("DescribeDBInstances").size(), 0u);
  ASSERT_TRUE(WaitFor([&] { return cw_->Requests("ListMetrics").size() >= 3; }, 90s)) << agent.Output();
  // The retry came after its 60 ticks (a tick is a second; a late tick only makes it later).
  EXPECT_GE(std::chrono::steady_clock::now() - refused, 55s);
  EXPECT_TRUE(WaitFor(
      [&] {
        return PointNames("aws.aws_rds_os.cpu.idle").size() == 1 && PointNames("aws.aws_rds.cpu_utilization.max").size() == 1 &&
               Count("PUT", "/hosts/42/variables", "\"awsRdsEnhancedMonitoring\":\"ON [1 secs]\"") > 0;
      },
      30s))
      << agent.Output();
  EXPECT_EQ(rds_->Requests("DescribeDBInstances").size(), 1u);
  ExpectAllSigned();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(8s), std::optional<int>(0)) << agent.Output();
}

}  // namespace
}  // namespace qz::e2e
