// The real agent binary capturing a deadlock a second from the simulated server for minutes,
// while the fake API goes away as a whole, the agent restarts in the middle of it, or the
// agent's wall clock steps back an hour: what the API took, counted by report id, and how
// often the position was stored.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "clock_stepper.h"
#include "deadlocks_fixture.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

class DeadlockStreamE2E : public DeadlocksE2E {
 protected:
  void TearDown() override {
    StopDeadlocks();
    DeadlocksE2E::TearDown();
  }

  // The server has a deadlock a second from now on: its ring buffer holds the last 64
  // reports, each with a time of its own, and its change count moves with each. Every
  // second the thread also notes how many times the position was stored so far.
  void StartDeadlocks() {
    {
      std::lock_guard<std::mutex> l(mu_);
      made_.clear();
      saves_seen_.clear();
    }
    base_ = std::chrono::system_clock::now();
    running_ = true;
    generator_ = std::thread([this] {
      std::vector<Event> ring;
      uint64_t seq = 0;
      auto next = std::chrono::steady_clock::now();
      while (running_) {
        ++seq;
        Event e{Timestamp(base_ + std::chrono::seconds(seq)), seq, seq % 2 ? "process1a2b" : "process3c4d"};
        {
          std::lock_guard<std::mutex> l(mu_);
          made_.push_back(ident::IDFromString(e.timestamp + e.victim));
          saves_seen_.push_back(Saves());
        }
        ring.push_back(e);
        if (ring.size() > 64) ring.erase(ring.begin());
        ServeSession(kAddress, int(seq) + 1, ring);
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void StopDeadlocks() {
    running_ = false;
    if (generator_.joinable()) generator_.join();
  }
  std::vector<uint64_t> Made() const {
    std::lock_guard<std::mutex> l(mu_);
    return made_;
  }

  // Report id -> how many times the API took it (2xx answers only).
  std::map<uint64_t, int> TakenById() const {
    std::map<uint64_t, int> n;
    for (const auto& r : api_->Requests()) {
      if (r.method != "PUT" || r.route != "/queries/deadlocks" || r.status < 200 || r.status > 299) continue;
      auto list = nlohmann::json::parse(r.body, nullptr, false);
      if (!list.is_array()) continue;
      for (const auto& d : list) ++n[d.value("id", uint64_t(0))];
    }
    return n;
  }
  bool AllTaken() const {
    auto taken = TakenById();
    for (uint64_t id : Made()) {
      if (!taken.count(id)) return false;
    }
    return true;
  }
  // The reports made, by what the API did with them.
  struct Tally {
    size_t made = 0;
    size_t missing = 0;  // never taken
    size_t twice = 0;    // taken more than once
    size_t unmade = 0;   // taken, but never made by the server
  };
  Tally CountTaken() const {
    const auto made = Made();
    auto taken = TakenById();
    Tally t;
    t.made = made.size();
    for (uint64_t id : made) {
      t.missing += taken.count(id) == 0;
      t.twice += taken.count(id) && taken[id] > 1;
      taken.erase(id);
    }
    t.unmade = taken.size();
    return t;
  }
  // Every report made reached the API exactly once; none it did not make.
  void ExpectEachTakenOnce(const std::string& output) const {
    const Tally t = CountTaken();
    EXPECT_EQ(t.missing, 0u) << t.made << " made\n" << output;
    EXPECT_EQ(t.twice, 0u) << t.made << " made\n" << output;
    EXPECT_EQ(t.unmade, 0u) << t.unmade << " reports the server never made";
  }

  // Once the agent polls the server's empty session, the deadlocks begin.
  void StartDeadlocksOncePolled(AgentProcess& agent) {
    ASSERT_TRUE(WaitFor([&] { return db_->rule_hits("deadlock-unchanged") >= 1; }, kStateWait)) << agent.Output();
    StartDeadlocks();
  }
  // Once the API took a first report, it answers 500 to everything.
  void FailTheApiOnceOneIsTaken(AgentProcess& agent) {
    ASSERT_TRUE(WaitFor([&] { return !TakenById().empty(); }, kStateWait)) << agent.Output();
    api_->Outage(fakeapi::Answer(500, R"({"error":"unavailable"})"));
  }
  // The deadlocks stop; within `bound` every report made reached the API, each once, and the
  // agent, stopped, never told of dropped reports.
  void ExpectEachTakenOnceWithoutDrops(AgentProcess& agent, std::chrono::seconds bound) {
    StopDeadlocks();
    EXPECT_TRUE(WaitFor([&] { return AllTaken(); }, bound)) << agent.Output();
    const std::string output = agent.Output();
    Stop(agent);
    ExpectEachTakenOnce(output);
    EXPECT_EQ(output.find("oldest unsent deadlocks"), std::string::npos) << output;
  }

  // PUTs of the position to the API's storage, answered or not.
  size_t Saves() const { return Count("PUT", std::string("/storage/") + kStateKey); }

  std::string LocalFile() const {
    return dir_ + "/run/qz-mssql-metrics_" + std::to_string(kHost) + "." + kStateKey;
  }

  // The agent's wall clock moved while it runs, its monotonic clock not.
  using Faker = WallClockStepper::How;
  AgentProcess& StartFaked(Faker faker, const std::string& output) {
    auto env = clock_.Prepare(dir_, faker, QZ_CLOCKSHIM);
    EXPECT_FALSE(env.empty());
    return Start({"--credentials-file=" + dir_ + "/creds.json", "--get-deadlocks-secs=1"}, env, output);
  }
  void StepClock(std::chrono::seconds d) { clock_.Step(d); }

  std::chrono::system_clock::time_point base_;
  std::atomic<bool> running_{false};
  std::thread generator_;
  mutable std::mutex mu_;
  std::vector<uint64_t> made_;
  std::vector<size_t> saves_seen_;  // Saves() at each second of the generator
  WallClockStepper clock_;
};

// The API answers 500 to everything for two minutes while the server has a deadlock a second:
// every report made before, during and after the outage reaches the API once. A bound of 64
// kept reports lost the first minute of the outage, and each second's drop was told.
TEST_F(DeadlockStreamE2E, ATwoMinuteOutageAtADeadlockASecondLosesNone) {
  ServeSession(kAddress, 1, {});
  auto& agent = StartCapture("agent.out");
  ASSERT_NO_FATAL_FAILURE(StartDeadlocksOncePolled(agent));
  ASSERT_NO_FATAL_FAILURE(FailTheApiOnceOneIsTaken(agent));
  std::this_thread::sleep_for(120s);
  api_->Outage(std::nullopt);
  std::this_thread::sleep_for(5s);
  ExpectEachTakenOnceWithoutDrops(agent, 90s);
  EXPECT_GE(Made().size(), 120u);
}

// The agent stops while the API fails every report and every save of the position with 500,
// and starts again while it still does (the agent does not start without the API's
// configuration, so only these fail); the API comes back later. No report reaches the API
// twice (counted by id) and none is lost: the position the API still holds is up to a
// minute old, the local file's is that of the last batch the API took. While deadlocks come
// in, the position goes to the API at most about once a minute (before, at every second for
// part of some minutes).
TEST_F(DeadlockStreamE2E, ARestartDuringAnOutageSendsNoneTwice) {
  ServeSession(kAddress, 1, {});
  auto& first = StartCapture("agent1.out");
  ASSERT_NO_FATAL_FAILURE(StartDeadlocksOncePolled(first));
  std::this_thread::sleep_for(80s);
  {
    std::vector<size_t> seen;
    {
      std::lock_guard<std::mutex> l(mu_);
      seen = saves_seen_;
    }
    // A second of the generator's at which a save was first seen, for each save.
    std::vector<size_t> at;
    for (size_t i = 1; i < seen.size(); ++i) {
      for (size_t k = seen[i - 1]; k < seen[i]; ++k) at.push_back(i);
    }
    EXPECT_LE(Saves(), 3u) << "saves in 80 s of deadlocks\n" << first.Output();
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 25u) << "save " << i;
  }
  const std::string storage = fmt::format("/hosts/{}/agents/qz-mssql-metrics/storage/{}", kHost, kStateKey);
  api_->Script("PUT", "/queries/deadlocks", fakeapi::Answer(500, R"({"error":"unavailable"})"), -1);
  api_->Script("PUT", storage, fakeapi::Answer(500, R"({"error":"unavailable"})"), -1);
  std::this_thread::sleep_for(15s);
  first.Signal(SIGTERM);
  auto status = first.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << first.Output();
  const std::string first_output = first.Output();
  struct stat st {};
  ASSERT_EQ(::stat(LocalFile().c_str(), &st), 0) << LocalFile();
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto& second = StartCapture("agent2.out");
  std::this_thread::sleep_for(20s);
  api_->ClearScripts();
  std::this_thread::sleep_for(5s);
  StopDeadlocks();
  EXPECT_TRUE(WaitFor([&] { return AllTaken(); }, 90s)) << second.Output();
  const std::string output = second.Output();
  Stop(second);
  EXPECT_NE(output.find("deadlocks: loaded state ("), std::string::npos) << output;
  ExpectEachTakenOnce(first_output + "\n----\n" + output);
}

// The agent is killed (SIGKILL) while deadlocks come in, long after its last save of the
// position to the API, and started again: the local file, written as each batch was taken,
// holds it, so at most the last batch goes again, and nothing is lost.
TEST_F(DeadlockStreamE2E, AKillSendsAtMostTheLastBatchAgain) {
  ServeSession(kAddress, 1, {});
  auto& first = StartCapture("agent1.out");
  ASSERT_NO_FATAL_FAILURE(StartDeadlocksOncePolled(first));
  ASSERT_TRUE(WaitFor([&] { return TakenById().size() >= 25; }, 90s)) << first.Output();
  first.Signal(SIGKILL);
  ASSERT_TRUE(first.Wait(30s).has_value());
  const std::string first_output = first.Output();
  auto& second = StartCapture("agent2.out");
  std::this_thread::sleep_for(15s);
  StopDeadlocks();
  EXPECT_TRUE(WaitFor([&] { return AllTaken(); }, 90s)) << second.Output();
  const std::string output = second.Output();
  Stop(second);
  const Tally t = CountTaken();
  EXPECT_EQ(t.missing, 0u) << output;
  // A batch holds the reports of a tick or two at a deadlock a second.
  EXPECT_LE(t.twice, 3u) << first_output << "\n----\n" << output;
}

// The agent's wall clock steps back an hour while a batch waits out its back-off in an outage:
// once the API is back the reports go within the back-off, not an hour later, and none is
// dropped. The back-off was counted on the tick times, so the step stopped all delivery.
TEST_F(DeadlockStreamE2E, AWallClockStepBackDuringABackOffDelaysNothing) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's";
  for (Faker faker : {Faker::kShim, Faker::kFaketime}) {
    SCOPED_TRACE(faker == Faker::kShim ? "clockshim" : "libfaketime");
    if (faker == Faker::kFaketime) {
      if (!std::filesystem::exists(WallClockStepper::kFaketime)) continue;  // not installed: the shim's case stands
      // With fresh peers and a fresh API storage.
      TearDown();
      SetUp();
    }
    ServeSession(kAddress, 1, {});
    auto& agent = StartFaked(faker, "agent.out");
    ASSERT_NO_FATAL_FAILURE(StartDeadlocksOncePolled(agent));
    ASSERT_NO_FATAL_FAILURE(FailTheApiOnceOneIsTaken(agent));
    // Long enough for the back-off to reach steps of 8 and 16 s.
    std::this_thread::sleep_for(20s);
    StepClock(-3600s);
    std::this_thread::sleep_for(3s);
    api_->Outage(std::nullopt);
    std::this_thread::sleep_for(3s);
    // The longest step is 30 s; a minute holds it on a loaded machine. Without the mend the
    // next try came an hour later.
    ExpectEachTakenOnceWithoutDrops(agent, 60s);
  }
}

}  // namespace
}  // namespace qz::e2e
