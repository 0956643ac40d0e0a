// The check-ins of the real agent binary on a wall clock stepped back and put right again, as
// a time daemon does, with the monotonic clock untouched: a preloaded library moves the
// agent's wall clock only, the tests' own shim (clockshim.cc) or, where it is installed,
// libfaketime. The hosted service must not see a silent agent for the length of the step.
#include <nlohmann/json.hpp>

#include "clock_stepper.h"
#include "fixture.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

class CheckinClockE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    if (testsupport::kSanitizerBuild) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's";
  }

  using Stepper = WallClockStepper::How;

  AgentProcess& StartStepped(Stepper how) {
    WriteCredsFile();
    auto env = clock_.Prepare(dir_, how, QZ_CLOCKSHIM);
    EXPECT_FALSE(env.empty());
    return Start({"--credentials-file=" + dir_ + "/creds.json"}, env);
  }

  void Step(std::chrono::seconds d) { clock_.Step(d); }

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
    ASSERT_TRUE(WaitFor([&] { return !Checkins().empty(); }, kStateWait)) << agent.Output();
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
    auto status = agent.Wait(kExitWait);
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_EQ(*status, 0) << agent.Output();
  }

  static uint32_t UnixNow() {
    return uint32_t(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }

  WallClockStepper clock_;
};

TEST_F(CheckinClockE2E, ByTheShimACheckinComesWithinTwoPeriodsOfTheClockBeingPutRight) {
  CheckinsComeWithinTwoPeriodsOfTheClockBeingPutRight(Stepper::kShim);
}

TEST_F(CheckinClockE2E, ByLibfaketimeACheckinComesWithinTwoPeriodsOfTheClockBeingPutRight) {
  if (!fs::exists(WallClockStepper::kFaketime)) GTEST_SKIP() << "libfaketime is not installed (apt-get install faketime)";
  CheckinsComeWithinTwoPeriodsOfTheClockBeingPutRight(Stepper::kFaketime);
}

}  // namespace
}  // namespace qz::e2e
