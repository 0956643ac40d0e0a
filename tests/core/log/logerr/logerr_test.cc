#include <gtest/gtest.h>

#include <atomic>

#include "core/log/logerr/logerr.h"
#include "kit/task.h"

namespace qz::logerr {
namespace {

// A reporter on a stepped uptime counter that records its warnings and debug lines.
struct Fixture {
  uint32_t now = 1;
  std::vector<std::string> warns;
  std::vector<std::string> debugs;
  std::unique_ptr<ErrorState> Make(std::string prefix, std::vector<Option> extra = {}) {
    std::vector<Option> opts = {SetMaxFramesToLog(0), SetUptimeSource([this] { return now; })};
    opts.insert(opts.end(), extra.begin(), extra.end());
    return New(std::move(prefix), [this](const std::string& m) { warns.push_back(m); }, opts);
  }
};

TEST(Logerr, OncePerMinutePerCode) {
  Fixture f;
  auto r = f.Make("getIoPending error", {SetDebugFunction([&](const std::string& m) { f.debugs.push_back(m); })});
  const kit::Error e("connection reset");
  for (uint32_t at : {10u, 30u, 69u, 70u, 71u}) {
    f.now = at;
    r->Update(e);
  }
  EXPECT_EQ(f.warns, (std::vector<std::string>{"getIoPending error (): connection reset",
                                                "getIoPending error (): connection reset"}));
  EXPECT_EQ(f.debugs.size(), 3u);
  // Another code is not held back by the first.
  f.now = 72;
  r->Update(kit::Error("other"));
  EXPECT_EQ(f.warns.size(), 3u);
  r->Update(kit::Error());  // no error: nothing
  EXPECT_EQ(f.warns.size(), 3u);
}

TEST(Logerr, CodesFromDigestorAndCaller) {
  Fixture f;
  auto r = f.Make("getWaits error", {SetErrorDigestor(DigestorCode)});
  f.now = 5;
  r->Update(kit::Error("Transaction (Process ID 52) was deadlocked", 1205));
  r->Update(kit::Error("Transaction (Process ID 77) was deadlocked", 1205));
  ASSERT_EQ(f.warns.size(), 1u);
  EXPECT_EQ(f.warns[0], "getWaits error (1205): Transaction (Process ID 52) was deadlocked");
  // An explicit code wins over the digestor, and counts as its own code.
  r->Update(kit::Error("Transaction (Process ID 80) was deadlocked", 1205), "X1");
  ASSERT_EQ(f.warns.size(), 2u);
  EXPECT_EQ(f.warns[1], "getWaits error (X1): Transaction (Process ID 80) was deadlocked");
}

// Errors the owner names are not reported at all, neither as warnings nor as repeats; the
// others are, as before.
TEST(Logerr, IgnoredErrorsAreNotReported) {
  Fixture f;
  auto r = f.Make("getIoPending error", {SetErrorDigestor(DigestorCode),
                                         SetDebugFunction([&](const std::string& m) { f.debugs.push_back(m); }),
                                         SetIgnored([](const kit::Error& e) { return e.code() == -4; })});
  r->Update(kit::Error("sql: database is closed", -4));
  r->Update(kit::Error("sql: database is closed", -4));
  EXPECT_TRUE(f.warns.empty());
  EXPECT_TRUE(f.debugs.empty());
  r->Update(kit::Error("connection reset", -20047));
  EXPECT_EQ(f.warns, (std::vector<std::string>{"getIoPending error (-20047): connection reset"}));
}

TEST(Logerr, PrefixBlank) {
  struct Case {
    std::string prefix, want;
  } cases[] = {{"p", "p (): e"}, {"p ", "p (): e"}, {"", "(): e"}};
  for (const Case& c : cases) {
    Fixture f;
    f.Make(c.prefix)->Update(kit::Error("e"));
    ASSERT_EQ(f.warns.size(), 1u);
    EXPECT_EQ(f.warns[0], c.want);
  }
}

// Places to report from, one of each kind of function, and the lines they report from.
void FailingWork(ErrorState& r) { r.Update(kit::Error("boom")); }
constexpr int kFailingWork = __LINE__ - 1;
struct Worker {
  static constexpr int kFail = __LINE__ + 1;
  void Fail(ErrorState& r) const { r.Update(kit::Error("boom")); }
  static constexpr int kCall = __LINE__ + 1;
  void operator()(ErrorState& r) { r.Update(kit::Error("boom")); }
};
constexpr int kFailTemplated = __LINE__ + 3;
template <typename T>
std::vector<T> FailTemplated(ErrorState& r) {
  r.Update(kit::Error("boom"), "T1");
  return {};
}

// The frame is the place of the Update call, from what the compiler recorded there: it takes
// no symbolisation and no debug information. Every kind of function reads as its qualified
// name, without return type, parameters or anonymous namespaces.
TEST(Logerr, TheFrameIsWhereUpdateWasCalled) {
  Fixture f;
  auto r = f.Make("task error", {SetMaxFramesToLog(1), SetMinWarnIntervalSecs(0)});  // every repeat logged
  const int line = __LINE__;
  auto lambda = [&] { r->Update(kit::Error("boom")); };
  lambda();
  FailingWork(*r);
  Worker w;
  w.Fail(*r);
  w(*r);
  (void)FailTemplated<std::pair<int, int>>(*r);
  kit::Task t = kit::spawn("logerr-test", [&] { r->Update(kit::Error("on a task"), "T2"); });
  t.join();
  const std::vector<std::string> want = {
      fmt::format("task error [qz::logerr::Logerr_TheFrameIsWhereUpdateWasCalled_Test::TestBody:logerr_test.cc:{}] (): boom", line + 1),
      fmt::format("task error [qz::logerr::FailingWork:logerr_test.cc:{}] (): boom", kFailingWork),
      fmt::format("task error [qz::logerr::Worker::Fail:logerr_test.cc:{}] (): boom", Worker::kFail),
      fmt::format("task error [qz::logerr::Worker::operator():logerr_test.cc:{}] (): boom", Worker::kCall),
      fmt::format("task error [qz::logerr::FailTemplated:logerr_test.cc:{}] (T1): boom", kFailTemplated),
      fmt::format("task error [qz::logerr::Logerr_TheFrameIsWhereUpdateWasCalled_Test::TestBody:logerr_test.cc:{}] (T2): on a task", line + 8),
  };
  EXPECT_EQ(f.warns, want);

  // Any frame count from 1 up shows the one frame; 0 shows none.
  Fixture g;
  auto five = g.Make("task error", {SetMaxFramesToLog(5)});
  w.Fail(*five);
  auto none = g.Make("task error", {SetMaxFramesToLog(0)});
  w.Fail(*none);
  EXPECT_EQ(g.warns,
            (std::vector<std::string>{
                fmt::format("task error [qz::logerr::Worker::Fail:logerr_test.cc:{}] (): boom", Worker::kFail),
                "task error (): boom"}));
}

TEST(Logerr, BadSketchSizePanics) {
  Fixture f;
  EXPECT_ANY_THROW(f.Make("x", {SetSketchSize(2000000)}));
}

}  // namespace
}  // namespace qz::logerr
