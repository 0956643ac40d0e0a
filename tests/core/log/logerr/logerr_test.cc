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

void FailingWork(ErrorState& r) { r.Update(kit::Error("boom")); }

TEST(Logerr, OneFrameShowsTheOutermostCallerFrame) {
  Fixture f;
  auto r = f.Make("task error", {SetMaxFramesToLog(1)});
  std::atomic<int> after{0};
  kit::Task t = kit::spawn("logerr-test", [&] {
    FailingWork(*r);
    after.fetch_add(1);  // keeps the call from becoming a tail call that leaves no frame
  });
  t.join();
  ASSERT_EQ(f.warns.size(), 1u);
  const std::string& m = f.warns[0];
  // "task error [<lambda>:logerr_test.cc:<line>] (): boom": the task's own function, not
  // the thread start-up below it nor FailingWork above it.
  EXPECT_EQ(m.rfind("task error [", 0), 0u) << m;
  EXPECT_NE(m.find(":logerr_test.cc:"), std::string::npos) << m;
  EXPECT_EQ(m.find(" ; "), std::string::npos) << m;
  EXPECT_EQ(m.find("FailingWork"), std::string::npos) << m;
  EXPECT_NE(m.find("] (): boom"), std::string::npos) << m;

  Fixture g;
  auto r2 = g.Make("task error", {SetMaxFramesToLog(5)});
  FailingWork(*r2);
  ASSERT_EQ(g.warns.size(), 1u);
  EXPECT_NE(g.warns[0].find("FailingWork:logerr_test.cc:"), std::string::npos) << g.warns[0];
  EXPECT_EQ(g.warns[0].find("logerr.cc"), std::string::npos) << g.warns[0];
}

TEST(Logerr, BadSketchSizePanics) {
  Fixture f;
  EXPECT_ANY_THROW(f.Make("x", {SetSketchSize(2000000)}));
}

}  // namespace
}  // namespace qz::logerr
