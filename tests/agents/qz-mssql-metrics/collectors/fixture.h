// A simulated server, a pool on it, a recording check-in State, captured reporter and log
// lines, and tick channels the tests fill and close, so that a collector runs its cycles
// on the test's own thread and returns.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/qz-mssql-metrics/collectors/collectors.h"
#include "core/polytick/polytick.h"
#include "log/log.h"
#include "platform/sql/pool.h"
#include "tdssim/scenario.h"
#include "tdssim/server.h"
#include "support/log_capture.h"
#include "support/paths.h"

namespace qz::qz_mssql_metrics::testing {

// Given to collectors through env_.marker; the tests expect every recorded statement to begin with
// it.
inline constexpr const char* kMarker = "/*qzopts=sampleexplain*/ ";
// Put in env_.host_id; samples carry it, and the deadlock state's file name and API route contain
// it as 4242.
inline constexpr uint64_t kHost = 4242;

// Records each check-in call as one word under a mutex, so a test can compare the per-cycle
// sequence with what the collector reported; CondOk(false) and Error both give "Error", and Exit
// and ExitPanicked both give "Exited".
class StateStub final : public checkin::State {
 public:
  void CondOk(bool ok) override { Put(ok ? "OK" : "Error"); }
  void Error(std::string_view) override { Put("Error"); }
  void Exit() override { Put("Exited"); }
  void ExitPanicked(std::string_view) override { Put("Exited"); }
  // The latest word, or an empty string before any call.
  std::string Get() const override {
    std::lock_guard<std::mutex> l(mu_);
    return words_.empty() ? "" : words_.back();
  }
  std::string Name() const override { return "stub"; }
  void Ok() override { Put("OK"); }
  // The callback is dropped, so nothing is ever notified.
  void Subscribe(Callback) override {}
  void Unfinished(std::string_view) override { Put("Unfinished"); }
  void Warn(std::string_view) override { Put("Warn"); }
  // Returns a copy, so a test can poll it while a collector runs on another thread.
  std::vector<std::string> Words() const {
    std::lock_guard<std::mutex> l(mu_);
    return words_;
  }

 private:
  void Put(std::string w) {
    std::lock_guard<std::mutex> l(mu_);
    words_.push_back(std::move(w));
  }
  mutable std::mutex mu_;
  std::vector<std::string> words_;
};

// Lines of the levelled logger.
using LogCapture = test_support::LogCapture;

// The subscriber of tests: its own channel, the period it was given.
class FakeSubscriber final : public polytick::Subscriber {
 public:
  polytick::TickChannel ch{64};
  // Both stay at -100 until SetPeriod stores what it was given.
  int period = -100, phase = -100;
  polytick::TickChannel& C() override { return ch; }
  const std::string& Name() const override { return name_; }
  // Closing the channel is what ends a collector's read of further ticks.
  void Nuke() override { ch.close(); }
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() override { return false; }
  void SetPeriod(int p, int ph) override {
    period = p;
    phase = ph;
  }
  void Unsubscribe() override { ch.close(); }

 private:
  std::string name_ = "fake";
};

// A tick time given as whole seconds since the Unix epoch.
inline polytick::Time TickAt(int64_t unix_seconds) { return polytick::Time(std::chrono::seconds(unix_seconds)); }

// Ticks at 1700000000, 1700000001, ... then closed.
inline void FillTicks(polytick::TickChannel& ch, int n, int64_t first = 1700000000) {
  for (int i = 0; i < n; ++i) ch.send(TickAt(first + i));
  // Closing after the last tick lets a collector, run afterwards on the same thread, read all n
  // ticks and then return.
  ch.close();
}

using testsupport::ScenarioPath;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<LogCapture>();
    log::SetOutput(logs_, false);
  }
  void TearDown() override {
    // The logger goes back to its default output before the pool is closed.
    log::SetOutput(std::shared_ptr<log::Output>());
    if (pool_) pool_->Close();
  }

  // Starts the simulator with the scenario file (or an empty scenario) and opens a pool.
  void Start(const std::string& scenario_file = "") {
    tdssim::ServerOptions o;
    if (!scenario_file.empty()) o.scenario = tdssim::load_scenario_file(ScenarioPath(scenario_file));
    sim_ = std::make_unique<tdssim::Server>(std::move(o));
    sim_->start();
    // The pool connects to the port the simulator picked in start(), so Start must run before env_
    // is used.
    auto p = sql::Pool::Open("sqlserver://monitor:pw@127.0.0.1:" + std::to_string(sim_->port()) +
                             "?app+name=QZTEST&dial+timeout=5");
    ASSERT_TRUE(p.ok()) << p.error().message();
    pool_ = *p;
    env_.pool = pool_.get();
    env_.metrics = &metrics_;
    env_.host_id = kHost;
    env_.marker = kMarker;
    // Warnings are kept under mu_ because a test may run the collector on its own thread while
    // reading them.
    env_.warn = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      warnings_.push_back(line);
    };
    // Read on every call, so a test can move uptime while the collector runs; it starts at 1.
    env_.uptime = [this] { return uptime_.load(); };
  }

  std::vector<std::string> Warnings() {
    std::lock_guard<std::mutex> l(mu_);
    return warnings_;
  }
  // Takes only the samples already queued; it never waits for more.
  std::vector<telemetry::Sample> Drain() {
    std::vector<telemetry::Sample> out;
    while (auto s = metrics_.try_recv()) out.push_back(std::move(*s));
    return out;
  }
  // name -> (value, type) of one sample.
  static std::map<std::string, std::pair<double, char>> Points(const telemetry::Sample& s) {
    std::map<std::string, std::pair<double, char>> m;
    for (const auto& [k, v] : s.Points) {
      // Each point must be stored under its own name.
      EXPECT_EQ(k, v.Name);
      m[k] = {v.Value, v.Type};
    }
    return m;
  }

  std::unique_ptr<tdssim::Server> sim_;
  std::shared_ptr<sql::Pool> pool_;
  MetricChannel metrics_{400};
  Env env_;
  StateStub state_;
  std::shared_ptr<LogCapture> logs_;
  std::atomic<uint32_t> uptime_{1};
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

}  // namespace qz::qz_mssql_metrics::testing
