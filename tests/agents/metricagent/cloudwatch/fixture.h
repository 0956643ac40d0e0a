// A CloudWatch collector fixture: fakeaws on loopback behind the real AWS clients, a fixed
// clock, captured log lines and a fresh feature / check-in registry per test.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents/checkin/checkin.h"
#include "agents/features/features.h"
#include "agents/metricagent/cloudwatch.h"
#include "fakeaws/fakeaws.h"
#include "log/log.h"
#include "platform/aws/session.h"
#include "xnet/xnet.h"
#include "support/log_capture.h"
#include "support/waits.h"

namespace qz::metricagent {

using Lines = test_support::LogCapture;

// A subscription whose channel is a hand-over: each send returns once the collector took
// the tick, so a test knows how far the collector got without sleeping.
class HandOverSubscriber : public polytick::Subscriber {
 public:
  polytick::TickChannel& C() override { return ch; }
  const std::string& Name() const override { return name_; }
  void Nuke() override { ch.close(); }
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() override { return false; }
  void SetPeriod(int, int) override {}
  void Unsubscribe() override { ch.close(); }
  polytick::TickChannel ch{0};

 private:
  std::string name_ = "GetCloudWatchMetrics";
};

// Waits for a condition another task brings about (not a timing assertion).
template <typename F>
bool WaitFor(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kStateWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

class CloudWatchTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1714564800;  // 2024-05-01T12:00:00Z, a whole minute

  void SetUp() override {
    ASSERT_TRUE(fake.Start());
    // The service's clock, as its replies' Date says, is the test's.
    fake.SetClock([this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_s.load())); });
    lines = std::make_shared<Lines>();
    log::SetOutput(lines);
    old_level_ = log::Level();
    log::SetLevel(log::INFO);
    features::ResetForTest();
    checkin::ResetForTest();
    feature = features::Register("CloudWatch Metrics", "CloudWatch metrics");
    feature->SetState(features::Initializing);
    ResetCloudWatchForTest(Deps());
  }
  void TearDown() override {
    log::SetOutput(nullptr);
    log::SetLevel(old_level_);
  }

  CloudWatchDeps Deps() {
    CloudWatchDeps d;
    d.host_id = 42;
    d.now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_s.load())); };
    d.examine_env = [] { return std::string("ENV"); };
    std::string url = fake.url();
    d.make_session = [url](const std::string& region) {
      aws::SessionOptions o;
      o.region = region.empty() ? "us-east-1" : region;
      o.endpoint = url;
      o.credentials = aws::Credentials{"AKIDFAKE", "fake/secret/key", "", std::nullopt, "test"};
      o.client = http::Client(http::ClientOptions{
          xnet::MakeTransport({.proxy_uri = "", .env = [](const std::string&) { return std::string(); }}).value(),
          std::chrono::seconds(5), {}, 1 << 20});
      // One attempt a call: these tests look at the collector's own pace of retries; the
      // client's are tested with the client and end to end.
      o.retry.max_attempts = 1;
      return aws::Session::Create(o);
    };
    return d;
  }
  std::shared_ptr<aws::Session> Session() { return Deps().make_session("us-east-1").value(); }

  api_client::AgentFeature FeatureNow() {
    for (const auto& f : features::List()) {
      if (f.Name == "CloudWatch Metrics") return f;
    }
    return {};
  }
  std::string CheckinWord(const std::string& name) {
    for (const auto& t : checkin::Snapshot().tasks) {
      if (t.name == name) return t.status;
    }
    return "";
  }

  peers::FakeAws fake;
  std::shared_ptr<Lines> lines;
  features::FeaturePtr feature;
  std::atomic<int64_t> now_s{kNow};
  SampleChannel samples{400};
  HostVarsChannel vars{10};
  int old_level_ = 0;
};

}  // namespace qz::metricagent
