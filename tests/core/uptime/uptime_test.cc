#include <gtest/gtest.h>

#include "core/uptime/uptime.h"

namespace qz::uptime {
namespace {

TEST(Uptime, CountsWholeSecondsFromOne) {
  using namespace std::chrono;
  const steady_clock::time_point s{};
  struct Case {
    milliseconds at;
    uint32_t want;
  } cases[] = {{0ms, 1}, {999ms, 1}, {1999ms, 1}, {2000ms, 2}, {3500ms, 3}, {3600s, 3600}};
  for (const Case& c : cases) EXPECT_EQ(SecondsBetween(s, s + c.at), c.want) << c.at.count();
  EXPECT_EQ(SecondsBetween(s + 5s, s), 1u);  // a clock read out of order never counts backwards below 1
  EXPECT_GE(GetUptimeSeconds(), 1u);
  EXPECT_LE(GetUptimeSeconds(), 5u);  // right after start
}

}  // namespace
}  // namespace qz::uptime
