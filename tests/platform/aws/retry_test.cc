// The standard retries of every AWS call, against the stand-in: what is tried again and how
// often, a reply that never comes, the call's deadline, and the retry quota.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakeaws/fakeaws.h"
#include "platform/aws/cloudwatch.h"
#include "platform/aws/session.h"
#include "support/waits.h"
#include "xnet/xnet.h"

namespace qz::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Retries : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }
  // A session on the stand-in whose attempts time out after `timeout`, with short pauses.
  std::shared_ptr<Session> Make(std::chrono::milliseconds timeout = 5000ms) {
    SessionOptions o;
    o.region = "us-east-1";
    o.endpoint = fake_.url();
    o.credentials = Credentials{"AKIDFAKE", "fake/secret/key", "", std::nullopt, "test"};
    o.client = http::Client(http::ClientOptions{
        xnet::MakeTransport({.proxy_uri = "", .env = [](const std::string&) { return std::string(); }}).value(), timeout,
        {}, 1 << 20});
    o.retry.base = 2ms;
    return Session::Create(o).value();
  }
  size_t Sent(const std::string& action) { return fake_.Requests(action).size(); }
  peers::FakeAws fake_;
};

TEST_F(Retries, WhatIsTriedAgainAndHowOften) {
  auto cw = NewCloudWatch(Make());
  auto logs = NewCloudWatchLogs(Make());
  struct Case {
    std::string action;
    int status;
    std::string code;
    int failures;
    bool ok;
    size_t attempts;
  } cases[] = {
      {"ListMetrics", 400, "Throttling", 2, true, 3},
      {"ListMetrics", 503, "ServiceUnavailable", 1, true, 2},
      {"ListMetrics", 500, "InternalFailure", 3, false, 3},
      {"ListMetrics", 502, "", 1, true, 2},  // a proxy's page, not AWS's error document
      {"ListMetrics", 403, "AccessDenied", 1, false, 1},
      {"ListMetrics", 400, "InvalidParameterValue", 1, false, 1},
      {"ListMetrics", 200, "", 1, false, 1},  // a reply that cannot be read
      {"GetLogEvents", 400, "ThrottlingException", 2, true, 3},
      {"GetLogEvents", 400, "ResourceNotFoundException", 1, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + std::to_string(c.status) + " " + c.code);
    fake_.FailAction(c.action, c.status, c.code, "no", c.failures, c.code.empty() ? "<html>gateway</html>" : "");
    const size_t before = Sent(c.action);
    kit::Error err = c.action == "ListMetrics" ? cw->ListMetrics({"AWS/RDS", {}, ""}).error()
                                               : logs->GetLogEvents({"RDSOSMetrics", "db-A", 0, false, 1}).error();
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    EXPECT_EQ(Sent(c.action) - before, c.attempts);
    fake_.FailAction(c.action, 200, "", "", 0);
  }
  for (const auto& r : fake_.Requests()) EXPECT_TRUE(r.signature_ok) << r.signature_problem;
}

// A reply that never comes is asked for again once the attempt's time is up.
TEST_F(Retries, ReplyThatNeverComesIsAskedForAgain) {
  auto cw = NewCloudWatch(Make(300ms));
  fake_.DelayAction("ListMetrics", 3s);
  auto r = cw->ListMetrics({"AWS/RDS", {}, ""});
  EXPECT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Sent("ListMetrics"), 2u);
}

// A call's deadline bounds its attempts and its retries: no retry whose pause and attempt
// would not fit, an attempt cut at the deadline, nothing sent once it has passed.
TEST_F(Retries, TheDeadlineBoundsTheCall) {
  auto session = Make();
  auto cw = NewCloudWatch(session);
  const GetMetricStatisticsInput in{"AWS/RDS", "CPUUtilization", {}, {}, {}, 60, {"Sum"}};
  using Clock = std::chrono::steady_clock;

  // The stand-in may see an attempt only after its caller gave up on it (a loaded machine):
  // the counts are taken once it has, so that a late one is neither missed nor taken for the
  // next part's.
  auto sent_at_least = [&](size_t n) {
    const auto until = Clock::now() + testsupport::kStateWait;
    while (Sent("GetMetricStatistics") < n && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return Sent("GetMetricStatistics");
  };

  fake_.FailAction("GetMetricStatistics", 500, "InternalFailure", "no", 3);
  auto failed = cw->GetMetricStatistics(in, {Clock::now() + 300ms});
  ASSERT_FALSE(failed.ok());
  // The reply came in time, or the attempt was cut at the deadline; either way no retry.
  if (failed.error().code() != http::kErrTimeout) {
    EXPECT_THAT(failed.error().message(), StartsWith("InternalFailure: no"));
  }
  EXPECT_EQ(sent_at_least(1), 1u);  // a pause and an attempt of 500 ms do not fit
  fake_.FailAction("GetMetricStatistics", 200, "", "", 0);

  fake_.DelayAction("GetMetricStatistics", 10s);
  const auto start = Clock::now();
  auto cut = cw->GetMetricStatistics(in, {start + 500ms});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().code(), http::kErrTimeout);
  EXPECT_LT(Clock::now() - start, 5s);  // cut at its deadline, long before the reply
  EXPECT_EQ(sent_at_least(2), 2u);

  auto late = cw->GetMetricStatistics(in, {Clock::now() - 1s});
  EXPECT_THAT(late.error().message(), HasSubstr("RequestCanceled"));
  EXPECT_EQ(Sent("GetMetricStatistics"), 2u);
}

// While an endpoint keeps failing, the session's quota of retries runs out (500 tokens, 5 a
// retry): 50 calls are retried twice, the ones after them not at all.
TEST_F(Retries, QuotaStopsRetriesWhileAnEndpointKeepsFailing) {
  auto cw = NewCloudWatch(Make());
  fake_.FailAction("ListMetrics", 503, "ServiceUnavailable", "down", 1000000);
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(cw->ListMetrics({"AWS/RDS", {}, ""}).ok());
  EXPECT_EQ(Sent("ListMetrics"), 50u * 3 + 10u);
}

// A bare 429 (a proxy's or a load balancer's, with no AWS error document) is throttling.
TEST_F(Retries, BareTooManyRequestsIsTriedAgain) {
  auto cw = NewCloudWatch(Make());
  fake_.FailAction("ListMetrics", 429, "", "", 2, "Too Many Requests");
  auto r = cw->ListMetrics({"AWS/RDS", {}, ""});
  EXPECT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Sent("ListMetrics"), 3u);
  EXPECT_EQ(ClassifyReply(429, ""), RetryKind::kThrottle);
}

// The pause before each retry is drawn below its ceiling, base * 2^(n-1) up to the cap, and
// reaches up near it: full jitter, never past.
TEST(RetryPause, DrawnBelowItsCeilingUpToTheCap) {
  const RetryPolicy p{3, 1000ms, 20000ms};
  const struct {
    int retry;
    std::chrono::milliseconds ceiling;
  } cases[] = {{1, 1000ms}, {2, 2000ms}, {3, 4000ms}, {5, 16000ms}, {6, 20000ms}, {40, 20000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry);
    std::chrono::nanoseconds most{0}, least = c.ceiling;
    for (int i = 0; i < 2000; ++i) {
      auto d = RetryPause(c.retry, p);
      ASSERT_GE(d.count(), 0);
      ASSERT_LT(d, c.ceiling);
      most = std::max(most, d);
      least = std::min(least, std::chrono::nanoseconds(d));
    }
    EXPECT_GT(most, c.ceiling * 9 / 10);
    EXPECT_LT(least, c.ceiling / 10);
  }
  EXPECT_EQ(RetryPause(1, RetryPolicy{3, 0ms, 0ms}).count(), 0);
}

// The quota: 500 tokens, 5 a retry and 10 after a time-out; a call that needed no retry
// gives one back, one that did gives back what its retries took; never above 500.
TEST(RetryQuota, SpentByRetriesAndRefilledBySuccesses) {
  RetryQuota q;
  int taken = 0;
  while (q.Acquire(RetryKind::kTransient)) taken += 5;
  EXPECT_EQ(taken, 500);
  EXPECT_FALSE(q.Acquire(RetryKind::kThrottle));
  q.Succeeded(0);  // one token back: not enough for a retry
  EXPECT_FALSE(q.Acquire(RetryKind::kTransient));
  for (int i = 0; i < 4; ++i) q.Succeeded(0);
  EXPECT_TRUE(q.Acquire(RetryKind::kTransient));
  EXPECT_FALSE(q.Acquire(RetryKind::kTransient));
  q.Succeeded(10);  // a call whose two retries worked gives both back
  EXPECT_TRUE(q.Acquire(RetryKind::kTimeout));
  EXPECT_FALSE(q.Acquire(RetryKind::kTransient));
  // Refilled to the brim and no further.
  for (int i = 0; i < 2000; ++i) q.Succeeded(0);
  int again = 0;
  while (q.Acquire(RetryKind::kTimeout)) again += 10;
  EXPECT_EQ(again, 500);
}

}  // namespace
}  // namespace qz::aws
