// Retries on the AWS path end to end: every call's own retries as the SDKs' standard mode
// has them (throttling and server errors tried again within the pass, a reply that never
// comes asked for again), the enhanced-monitoring reader's pause while it stays throttled,
// settings no retry mends told once as errors, and the collector's own retry at the
// interval the product keeps (60 ticks). Cases of more than half a minute run only in the
// build that ships (the sanitizer builds would only add time).
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "aws_fixture.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

class AwsRetry : public AwsE2E {
 protected:
  // The agent's log lines that hold `part`.
  std::vector<std::string> LinesWith(const std::string& part) const {
    std::vector<std::string> out;
    std::istringstream in(agent_->Output());
    for (std::string line; std::getline(in, line);) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The "CloudWatch Metrics" entries of the features the API received: state/severity.
  std::vector<std::string> CloudWatchFeature() const {
    std::vector<std::string> out;
    for (const auto& r : api_->Requests()) {
      if (r.method != "POST" || !r.route.ends_with("/features")) continue;
      auto list = nlohmann::json::parse(r.body, nullptr, false);
      if (!list.is_array()) continue;
      for (const auto& f : list) {
        if (f.value("name", "") == "CloudWatch Metrics") out.push_back(f.value("state", "") + "/" + f.value("severity", ""));
      }
    }
    return out;
  }
};

// Throttling and server errors on every service at start: each call is tried again at once,
// so the first look succeeds, and the first pass brings every metric, the host variables
// and the enhanced-monitoring figures.
TEST_F(AwsRetry, ThrottledAndFailingCallsTriedAgainWithinThePass) {
  cw_->FailAction("ListMetrics", 400, "Throttling", "Rate exceeded", 2);
  cw_->FailAction("GetMetricStatistics", 400, "Throttling", "Rate exceeded", 2);
  rds_->FailAction("DescribeDBInstances", 503, "ServiceUnavailable", "Service unavailable", 1);
  logs_->FailAction("GetLogEvents", 500, "ServiceUnavailableException", "Internal error", 1);
  auto& agent = StartAws();
  EXPECT_TRUE(WaitFor(
      [&] {
        return PointNames("aws.aws_rds.cpu_utilization.max").size() == 1 &&
               PointNames("aws.aws_rds.free_storage_space.max").size() == 1 &&
               PointNames("aws.aws_rds_os.cpu.idle").size() == 1 &&
               Count("PUT", "/hosts/42/variables", "\"awsRdsEnhancedMonitoring\":\"ON [1 secs]\"") > 0;
      },
      90s))
      << agent.Output();
  // Two throttled listings and the one answered; two metrics, two of their calls throttled.
  EXPECT_EQ(cw_->Requests("ListMetrics").size(), 3u);
  EXPECT_EQ(cw_->Requests("GetMetricStatistics").size(), 4u);
  EXPECT_EQ(rds_->Requests("DescribeDBInstances").size(), 2u);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  EXPECT_EQ(agent.Output().find("will keep retrying"), std::string::npos) << agent.Output();
  EXPECT_EQ(agent.Output().find("error fetching cloudwatch stats"), std::string::npos) << agent.Output();
  ExpectAllSigned();
}

// CloudWatch Logs keeps throttling: the reader, which asks every tick at an interval of one
// second, waits twice as long after each call that stayed throttled.
TEST_F(AwsRetry, EnhancedMonitoringReaderBacksOffWhileThrottled) {
  logs_->FailAction("GetLogEvents", 400, "ThrottlingException", "Rate exceeded", 1000000);
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return !logs_->Requests("GetLogEvents").empty(); }, kStateWait)) << agent.Output();
  std::this_thread::sleep_for(16s);  // a span in which the reader would ask 16 times
  const size_t asked = logs_->Requests("GetLogEvents").size();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  // Calls at +0, +2, +6 and +14 s, each with at most its retries that fit in a second.
  EXPECT_LE(asked, 10u) << agent.Output();
  EXPECT_GE(asked, 2u) << agent.Output();
  ExpectAllSigned();
}

// Settings that no retry mends: an endpoint that is no http(s) URL, an endpoint whose
// certificate the agent cannot trust. One ERROR names the variable or the certificate's
// problem, the feature shows the failure as an error, and nothing more is tried before the
// collector's minute.
TEST_F(AwsRetry, WrongSettingsToldOnceAsErrors) {
  auto other_ca = testca::Authority::Create("a CA the agent does not trust");
  ASSERT_TRUE(other_ca.ok());
  auto cert = (*other_ca)->Issue({});
  ASSERT_TRUE(cert.ok());
  peers::FakeAwsKeys keys = Keys("monitoring");
  keys.cert_path = cert->cert_path;
  keys.key_path = cert->key_path;
  auto untrusted = Make(keys);
  const std::string port = cw_->url().substr(cw_->url().rfind(':') + 1);
  struct Case {
    std::string endpoint, says;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1:" + port, "AWS_ENDPOINT_URL_CLOUDWATCH: invalid endpoint \"ftp://127.0.0.1:" + port + "\""},
      {untrusted->url(), "tls: failed to verify certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    env_edits_["AWS_ENDPOINT_URL_CLOUDWATCH"] = c.endpoint;
    const size_t features = CloudWatchFeature().size();
    auto& agent = StartAws();
    EXPECT_TRUE(WaitFor([&] { return CloudWatchFeature().size() > features && CloudWatchFeature().back() == "Failed/error"; },
                        kStateWait))
        << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
    // (The log holds the runs of the cases before this one too.)
    std::vector<std::string> told;
    for (const auto& line : LinesWith("CloudWatch cannot be read as set up")) {
      if (line.find(c.says) != std::string::npos) told.push_back(line);
    }
    ASSERT_EQ(told.size(), 1u) << agent.Output();
    EXPECT_NE(told[0].find("[ERROR]"), std::string::npos) << told[0];
    EXPECT_EQ(agent.Output().find("will keep retrying"), std::string::npos) << agent.Output();
    EXPECT_EQ(cw_->Requests().size(), 0u);
    EXPECT_EQ(untrusted->Requests().size(), 0u);
    agent_.reset();
  }
}

// The parameter store's reply never arrives: the call is made again once its time is up,
// and the agent starts with the second answer.
TEST_F(AwsRetry, ParameterStoreReplyThatNeverArrivesIsAskedForAgain) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "waits out the client's 30 s; the build that ships runs it";
  ssm_->DelayAction("GetParametersByPath", 120s);
  auto& agent = StartAws();
  EXPECT_TRUE(WaitFor([&] { return Count("POST", "/checkin") > 0; }, 90s)) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  // The first page twice (the lost reply, then its answer), then the second page.
  EXPECT_EQ(ssm_->Requests("GetParametersByPath").size(), 3u);
  ExpectAllSigned();
}

// IAM refuses CloudWatch for the first look and the collector's first try; the collector
// tries again 60 ticks later, and then the host variables and enhanced monitoring follow.
TEST_F(AwsRetry, RefusedForAMinuteThenEverythingArrivesWithTheRetry) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "runs for more than a minute; the build that ships runs it";
  cw_->FailAction("ListMetrics", 403, "AccessDenied",
                  "User: arn:aws:iam::123456789012:user/qz is not authorized to perform: cloudwatch:ListMetrics", 2);
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return cw_->Requests("ListMetrics").size() >= 2; }, kStateWait)) << agent.Output();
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
      kStateWait))
      << agent.Output();
  EXPECT_EQ(rds_->Requests("DescribeDBInstances").size(), 1u);
  ExpectAllSigned();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

}  // namespace
}  // namespace qz::e2e
