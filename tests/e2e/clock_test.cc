// The real agent binary on a wall clock that is stepped while it runs, as a time daemon
// steps it, with the monotonic clock untouched: a preloaded shim (clockshim.cc) moves the
// agent's wall clock only. The ticks follow the new time, and no second of collection is
// lost to the step.
#include "clock_stepper.h"
#include "fixture.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

class ClockE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    if (testsupport::kSanitizerBuild) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's";
  }

  AgentProcess& StartShimmed() {
    WriteCredsFile();
    auto env = clock_.Prepare(dir_, WallClockStepper::How::kShim, QZ_CLOCKSHIM);
    EXPECT_FALSE(env.empty());
    return Start({"--credentials-file=" + dir_ + "/creds.json"}, env);
  }

  void Step(std::chrono::seconds d) { clock_.Step(d); }

  // The seconds of the points of the collectors that run on every tick, stamped with it.
  std::set<uint32_t> TickSeconds() const {
    std::set<uint32_t> seconds;
    for (const auto& p : sink_->Points()) {
      for (const char* prefix : {"mssql.status.", "mssql.waiting_tasks.", "mssql.perf_counters.", "host.dbs.",
                                 "mssql.buffer_descriptors."}) {
        if (p.name.rfind(prefix, 0) == 0) seconds.insert(p.ts);
      }
    }
    return seconds;
  }

  WallClockStepper clock_;
};

// Ten minutes back while the ticker waits for its next tick: that tick comes when it is due,
// with the new time, so the second after the last one before the step is the second after it
// less ten minutes, and the seconds go on from there.
TEST_F(ClockE2E, ABackwardStepOfTenMinutesLosesNoSecond) {
  auto& agent = StartShimmed();
  ASSERT_TRUE(WaitFor([&] { return TickSeconds().size() >= 4; }, kStateWait)) << agent.Output();
  const uint32_t first = *TickSeconds().begin();
  Step(-std::chrono::minutes(10));
  // The seconds after the step lie before every one of the run so far.
  auto after = [&] {
    std::set<uint32_t> s;
    for (uint32_t t : TickSeconds()) {
      if (t < first) s.insert(t);
    }
    return s;
  };
  ASSERT_TRUE(WaitFor([&] { return after().size() >= 4; }, kStateWait)) << agent.Output();
  uint32_t last_before = 0;
  for (uint32_t t : TickSeconds()) {
    if (t >= first) last_before = std::max(last_before, t);
  }
  const std::set<uint32_t> stepped = after();
  EXPECT_EQ(*stepped.begin(), last_before + 1 - 600) << "the second of the step was lost";
  EXPECT_EQ(*stepped.rbegin() - *stepped.begin() + 1, stepped.size()) << "a second after the step was lost";

  agent.Signal(SIGTERM);
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
}

// Ten minutes forward: one tick at once with the new time, then the ticks go on a second
// apart; none of the skipped seconds is made up in a burst.
TEST_F(ClockE2E, AForwardStepOfTenMinutesBurstsNoTicks) {
  auto& agent = StartShimmed();
  ASSERT_TRUE(WaitFor([&] { return TickSeconds().size() >= 4; }, kStateWait)) << agent.Output();
  const uint32_t last_before = *TickSeconds().rbegin();
  Step(std::chrono::minutes(10));
  auto after = [&] {
    std::set<uint32_t> s;
    for (uint32_t t : TickSeconds()) {
      if (t > last_before + 60) s.insert(t);
    }
    return s;
  };
  ASSERT_TRUE(WaitFor([&] { return after().size() >= 4; }, kStateWait)) << agent.Output();
  const std::set<uint32_t> stepped = after();
  EXPECT_GE(*stepped.begin(), last_before + 599);
  EXPECT_LE(*stepped.begin(), last_before + 602);
  EXPECT_EQ(*stepped.rbegin() - *stepped.begin() + 1, stepped.size());
  // Nothing in between: the skipped seconds were not delivered.
  for (uint32_t t : TickSeconds()) EXPECT_FALSE(t > last_before + 1 && t < *stepped.begin()) << t;

  agent.Signal(SIGTERM);
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
}

}  // namespace
}  // namespace qz::e2e
