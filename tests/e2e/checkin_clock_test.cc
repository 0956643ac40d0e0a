// The check-ins of the real agent binary on a wall clock stepped back and put right again, as
// a time daemon does, with the monotonic clock untouched: a preloaded library moves the
// agent's wall clock only, the tests' own shim (clockshim.cc) or, where it is installed,
// libfaketime. The hosted service must not see a silent agent for the length of the step.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

class CheckinClockE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    if (testsupport::kSanitizerBuild) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's";
    offset_file_ = dir_ + "/clock-offset";
    int fd = ::open(offset_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, sizeof(int64_t)), 0);
    void* p = ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(p, MAP_FAILED);
    offset_ = static_cast<std::atomic<int64_t>*>(p);
  }

  void TearDown() override {
    AgentE2E::TearDown();
    if (offset_) ::munmap(offset_, sizeof(int64_t));
  }

  // The preloaded library, and the environment that makes it move the wall clock by the
  // offset Step sets.
  enum class Stepper { kShim, kFaketime };
  static constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

  AgentProcess& StartStepped(Stepper how) {
    how_ = how;
    WriteCredsFile();
    std::map<std::string, std::string> env;
    if (how == Stepper::kShim) {
      env = {{"LD_PRELOAD", QZ_CLOCKSHIM}, {"QZ_CLOCKSHIM_FILE", offset_file_}};
    } else {
      faketime_file_ = dir_ + "/faketime";
      std::ofstream(faketime_file_) << "+0\n";
      env = {{"LD_PRELOAD", kFaketime},
             {"FAKETIME_TIMESTAMP_FILE", faketime_file_},
             {"FAKETIME_CACHE_DURATION", "1"},
             {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
    }
    return Start({"--credentials-file=" + dir_ + "/creds.json"}, env);
  }

  void Step(std::chrono::seconds d) {
    stepped_ += d;
    if (how_ == Stepper::kShim) {
      offset_->fetch_add(std::chrono::nanoseconds(d).count());
    } else {
      const std::string tmp = faketime_file_ + ".new";
      std::ofstream(tmp) << (stepped_.count() < 0 ? "" : "+") << stepped_.count() << "\n";
      fs::rename(tmp, faketime_file_);
    }
  }

  // The "ts" of every check-in the API received, in their order.
  std::vector<uint32_t> Checkins() const {
    std::vector<uint32_t> out;
    for (const auto& r : api_->Requests()) {
      if (r.method == "POST" && r.route.find("/checkin") != std::string::npos) {
        out.push_back(nlohmann::json::parse(r.body).value("ts", uint32_t(0)));
      }
    }
    return out;
  }

  // An hour back for 75 s, then right again: the next check-in comes within two check-in
  // periods of the clock being right (the loop once slept through the length of the step,
  // whatever the clock did meanwhile).
  void CheckinsComeWithinTwoPeriodsOfTheClockBeingPutRight(Stepper how) {
    auto& agent = StartStepped(how);
    ASSERT_TRUE(WaitFor([&] { return !Checkins().empty(); }, 30s)) << agent.Output();
    // Into the loop's wait for its next minute.
    std::this_thread::sleep_for(3s);
    Step(-std::chrono::hours(1));
    std::this_thread::sleep_for(75s);
    Step(std::chrono::hours(1));
    const uint32_t right = UnixNow();
    auto after = [&] {
      for (uint32_t ts : Checkins()) {
        if (ts >= right) return true;
      }
      return false;
    };
    // Two periods of 60 s, and room for a loaded machine.
    EXPECT_TRUE(WaitFor(after, 150s)) << agent.Output();
    // The clock was back: points stamped with it show that the library moved it.
    bool back = false;
    for (const auto& p : sink_->Points()) back = back || p.ts + 3000 < right;
    EXPECT_TRUE(back) << "no point stamped an hour back";

    agent.Signal(SIGTERM);
    auto status = agent.Wait(10s);
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_EQ(*status, 0) << agent.Output();
  }

  static uint32_t UnixNow() {
    return uint32_t(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }

  std::string offset_file_, faketime_file_;
  std::atomic<int64_t>* offset_ = nullptr;
  Stepper how_ = Stepper::kShim;
  std::chrono::seconds stepped_{0};
};

TEST_F(CheckinClockE2E, ByTheShimACheckinComesWithinTwoPeriodsOfTheClockBeingPutRight) {
  CheckinsComeWithinTwoPeriodsOfTheClockBeingPutRight(Stepper::kShim);
}

TEST_F(CheckinClockE2E, ByLibfaketimeACheckinComesWithinTwoPeriodsOfTheClockBeingPutRight) {
  if (!fs::exists(kFaketime)) GTEST_SKIP() << "libfaketime is not installed (apt-get install faketime)";
  CheckinsComeWithinTwoPeriodsOfTheClockBeingPutRight(Stepper::kFaketime);
}

}  // namespace
}  // namespace qz::e2e
