/*
 * Checks Ts, a wrapping 32-bit count of seconds: rounding down and up to a multiple, modular
 * addition, conversion to and from system_clock, and the salted offsets within a span, along with
 * the panics when a span or period is zero.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/ts/ts.h"
#include "kit/panic.h"

namespace qz::ts {
namespace {

TEST(Ts, FloorAndCeil) {
  struct Case {
    uint32_t t, n, floor, ceil;
  } cases[] = {
      {120, 60, 120, 120}, {121, 60, 120, 180}, {179, 60, 120, 180}, {0, 60, 0, 0},
      {7, 1, 7, 7},        {59, 60, 0, 60},
      // The next multiple past the top of the range wraps around.
      {0xFFFFFFFFu, 60, 0xFFFFFFFFu - 0xFFFFFFFFu % 60, static_cast<uint32_t>(0xFFFFFFFFu - 0xFFFFFFFFu % 60 + 60)},
  };
  // For example t=121, n=60 gives floor 120 and ceil 180. In the last row 0xFFFFFFFF % 60 is 15,
  // so the floor is 4294967280 and the ceil 4294967340 wraps to 44.
  for (const Case& c : cases) {
    EXPECT_EQ(Ts(c.t).Floor(c.n).value(), c.floor) << c.t << " " << c.n;
    EXPECT_EQ(Ts(c.t).Ceil(c.n).value(), c.ceil) << c.t << " " << c.n;
  }
}

TEST(Ts, AddWrapsAndTimeRoundTrips) {
  // Add works modulo 2^32 both ways: 0xFFFFFFFF + 2 gives 1, and 5 - 6 gives 0xFFFFFFFF.
  EXPECT_EQ(Ts(0xFFFFFFFFu).Add(2).value(), 1u);
  EXPECT_EQ(Ts(5).Add(-6).value(), 0xFFFFFFFFu);
  EXPECT_EQ(FromTime(Ts(1700000000).Time()).value(), 1700000000u);
  // Fractions are dropped; after 2106-02-07 06:28:15 UTC the count wraps.
  using namespace std::chrono;
  EXPECT_EQ(FromTime(system_clock::time_point(seconds(100) + milliseconds(999))).value(), 100u);
  // Seconds past 0xFFFFFFFF are truncated to 32 bits, so 2^32 - 1 + 3 seconds reads as 2.
  EXPECT_EQ(FromTime(system_clock::time_point(seconds(int64_t{0xFFFFFFFF} + 3))).value(), 2u);
}

TEST(Ts, RandomlyWithin) {
  const Ts t(1700000000);
  std::set<uint32_t> offsets;
  for (uint32_t salt = 0; salt < 20; ++salt) {
    Ts r = t.RandomlyWithinNext(60, salt);
    ASSERT_LE(t.value(), r.value());
    ASSERT_LE(r.value(), t.value() + 59);
    // The same time and salt give the same result, so the offset is a pure function of them and
    // not of a random state.
    EXPECT_EQ(r, t.RandomlyWithinNext(60, salt));
    offsets.insert(r.value() - t.value());
  }
  EXPECT_GT(offsets.size(), 5u);  // salts spread hosts over the span
  EXPECT_EQ(t.RandomlyWithinNext(60), t.RandomlyWithinNext(60, 0u));

  // Every v in [120, 180) has floor 120, so RandomlyWithin picks one instant per period from the
  // period's start rather than from v itself.
  for (uint32_t v = 120; v < 180; ++v) {
    Ts r = Ts(v).RandomlyWithin(60, 7);
    ASSERT_GE(r.value(), 120u);
    ASSERT_LE(r.value(), 179u);
    ASSERT_EQ(r, Ts(130).RandomlyWithin(60, 7));  // fixed for the whole period
  }
}

TEST(Ts, EmptySpanPanicsWithMessage) {
  try {
    (void)Ts(130).RandomlyWithin(0);
    FAIL() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_EQ(p.message(), "ts: RandomlyWithin with an empty span");
  }
  EXPECT_THROW((void)Ts(130).RandomlyWithinNext(0, 3), kit::Panic);
  EXPECT_THROW((void)Ts(130).Floor(0), kit::Panic);
  EXPECT_THROW((void)Ts(130).Ceil(0), kit::Panic);
}

}  // namespace
}  // namespace qz::ts
