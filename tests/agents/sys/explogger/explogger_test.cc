#include <gtest/gtest.h>

#include "agents/sys/explogger/explogger.h"

namespace qz::explogger {
namespace {

using std::chrono::seconds;

TEST(ExpLogger, BackOffTimeline) {
  const Time t0{seconds(0)};  // the epoch itself is a valid "now"
  std::vector<int64_t> logged;
  std::vector<std::string> lines;
  int64_t now = 0;
  auto l = NewExpLogger(10, [&](const std::string& s) { logged.push_back(now); lines.push_back(s); }, "cw logs:");
  for (now = 0; now <= 4000; ++now) l->Error(t0 + seconds(now), "throttled");
  ASSERT_GE(logged.size(), 12u);
  // Pauses 2, 4, 8, ... seconds, held back also at the pause's very end.
  EXPECT_EQ(std::vector<int64_t>(logged.begin(), logged.begin() + 5), (std::vector<int64_t>{0, 3, 8, 17, 34}));
  // From the limit on, 1024 s pauses: lines 1025 s apart.
  EXPECT_EQ(logged[11] - logged[10], 1025);
  EXPECT_EQ(logged[10] - logged[9], 1025);
  EXPECT_EQ(lines[0], "cw logs: throttled");

  // One success: the next failure logs at once.
  EXPECT_TRUE(l->VerifyNoError(t0 + seconds(4001), std::nullopt));
  size_t before = logged.size();
  now = 4002;
  EXPECT_FALSE(l->VerifyNoError(t0 + seconds(now), "again"));
  EXPECT_EQ(logged.size(), before + 1);
  EXPECT_FALSE(l->VerifySuccess(t0 + seconds(4003), false));  // within the 2 s pause
  EXPECT_EQ(logged.size(), before + 1);
  EXPECT_TRUE(l->VerifySuccess(t0 + seconds(4004), true));
  now = 4005;
  l->VerifySuccess(t0 + seconds(now), false);
  EXPECT_EQ(lines.back(), "cw logs: operation failed.");
}

TEST(ExpLogger, IsFirstError) {
  const Time t0{seconds(100)};
  auto l = NewExpLogger(10, nullptr, "p");
  EXPECT_FALSE(l->IsFirstError());
  l->Error(t0, "a");
  EXPECT_TRUE(l->IsFirstError());
  l->Error(t0 + seconds(1), "a");  // suppressed, still counted
  EXPECT_FALSE(l->IsFirstError());
}

}  // namespace
}  // namespace qz::explogger
