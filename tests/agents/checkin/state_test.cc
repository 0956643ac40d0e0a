// Task states: the word stored for each status, the Exit mapping, panics inside a task,
// subscribers, and the agent status made by Setup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/checkin/checkin.h"
#include "kit/panic.h"

namespace qz::checkin {
namespace {

class CheckinState : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
};

TEST_F(CheckinState, ExitStoresHowTheTaskEnded) {
  struct Case {
    std::string name;
    std::function<void(State&)> before;
    std::string want;
  };
  std::vector<Case> cases = {
      {"straight after start", [](State&) {}, "ExitedOK"},
      {"after ok", [](State& s) { s.Ok(); }, "ExitedOK"},
      {"after cond ok", [](State& s) { s.CondOk(true); }, "ExitedOK"},
      {"after warn", [](State& s) { s.Warn("slow"); }, "ExitedWarn"},
      {"after error", [](State& s) { s.Error("broken"); }, "Exited"},
      {"after cond not ok", [](State& s) { s.CondOk(false); }, "Exited"},
      {"after unfinished", [](State& s) { s.Unfinished("creds"); }, "Exited"},
      {"after warn then ok", [](State& s) { s.Warn("w"); s.Ok(); }, "ExitedOK"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = Start(tc.name);
    EXPECT_EQ(s->Get(), "Started");
    tc.before(*s);
    s->Exit();
    EXPECT_EQ(s->Get(), tc.want);
  }
  // Update's own mapping, also from earlier final words and from no record at all.
  EXPECT_EQ(Update("never", "Exited", ""), "ExitedOK");
  Update("t1", "ExitedWarn", "");
  EXPECT_EQ(Update("t1", "Exited", ""), "ExitedWarn");
  Update("t2", "ExitedOK", "");
  EXPECT_EQ(Update("t2", "Exited", ""), "ExitedOK");
  Update("t3", "Timeout", "");
  EXPECT_EQ(Update("t3", "Exited", ""), "Exited");
  Update("t4", "Exited", "");  // stored ExitedOK
  Update("t4", "Exited", "");
  EXPECT_EQ(Update("t4", "Exited", ""), "ExitedOK");
}

TEST_F(CheckinState, EventsAndGet) {
  auto s = Start("collector");
  s->Warn("slow query");
  auto snap = Snapshot();
  ASSERT_EQ(snap.tasks.size(), 1u);
  EXPECT_EQ(snap.tasks[0].status, "Warn");
  EXPECT_EQ(snap.tasks[0].event, "slow query");
  s->Ok();
  EXPECT_EQ(Snapshot().tasks[0].event, "");
  EXPECT_EQ(s->Name(), "collector");
  EXPECT_EQ(Start("other")->Get(), "Started");
  auto probe = Start("probe");
  ResetForTest();
  EXPECT_EQ(probe->Get(), "");
}

TEST_F(CheckinState, StatusAfterExitPanics) {
  auto s = Start("done");
  s->Exit();
  try {
    s->Ok();
    FAIL() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_EQ(p.message(), "checkin OK for exited done");
  }
  EXPECT_THROW(s->Exit(), kit::Panic);
  EXPECT_EQ(s->Get(), "ExitedOK");
  // A new State of the same name carries on the record.
  auto again = Start("done");
  again->Warn("w");
  EXPECT_EQ(again->Get(), "Warn");
}

TEST_F(CheckinState, PanicInsideATaskEndsItAsFailedAndGoesOn) {
  auto s = Start("runner");
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& w) { seen.push_back(w); });
  s->Ok();
  EXPECT_THROW(RunTask(s, [] { kit::panic("boom"); }), kit::Panic);
  EXPECT_EQ(s->Get(), "Exited");
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Error", "Exited"}));

  auto g = Start("guarded");
  try {
    ExitGuard guard(g);
    g->Warn("w");
    throw std::runtime_error("bad");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(g->Get(), "Exited");

  auto clean = Start("clean");
  {
    ExitGuard guard(clean);
    clean->Warn("w");
  }
  EXPECT_EQ(clean->Get(), "ExitedWarn");
  RunTask(Start("fine"), [] {});
  EXPECT_EQ(Start("fine")->Get(), "Started");
}

TEST_F(CheckinState, SetupTakesTheBuildHash) {
  struct Case {
    std::string build;
    std::string sha;
  };
  for (const auto& [build, sha] : std::vector<Case>{{"1.8.429 abc123", "abc123"},
                                                     {"v1 built 2024 deadbeef", "deadbeef"},
                                                     {"nohash", ""},
                                                     {" onlyleading", ""},
                                                     {"", ""},
                                                     {"trailing ", ""}}) {
    checkin::Setup("qz-mssql-metrics", "1.8.429", build, nullptr);
    EXPECT_EQ(Snapshot().sha, sha) << build;
  }
  SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); });
  checkin::Setup("qz-mssql-metrics", "1.8.429", "x y", nullptr);
  auto a = Snapshot();
  EXPECT_EQ(a.started.value(), 1700000000u);
  EXPECT_EQ(a.version, "1.8.429");
  EXPECT_GT(a.pid, 0);
  SetClock(nullptr);
}

TEST_F(CheckinState, SilenceWatcherMarksTimeout) {
  auto s = StartWithTimeout("quiet", std::chrono::milliseconds(30));
  std::atomic<int> timeouts{0};
  s->Subscribe([&](const std::string& w) {
    if (w == "Timeout") ++timeouts;
  });
  for (int i = 0; i < 200 && s->Get() != "Timeout"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(s->Get(), "Timeout");
  s->Ok();
  EXPECT_EQ(s->Get(), "OK");
  s->Exit();
  EXPECT_GE(timeouts.load(), 1);
}

}  // namespace
}  // namespace qz::checkin
