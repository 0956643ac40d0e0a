/*
 * Checks the moving averages by worked numbers: the simple one's first sample and fixed weight,
 * the variable one's warm-up and Set, and which kind and decay the factory picks for each age,
 * with ages below one or NaN held at decay 1.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ewma/ewma.h"

namespace qz::ewma {
namespace {

TEST(SimpleEWMA, Examples) {
  SimpleEWMA a;
  a.Add(5);
  EXPECT_DOUBLE_EQ(a.Value(), 5);
  a.Add(36);
  // 7 = 5 + w·(36 − 5), so the fixed weight is 2/31.
  EXPECT_DOUBLE_EQ(a.Value(), 7);
  a.Set(0);
  a.Add(12);  // back at exactly 0: the next sample is taken unchanged
  EXPECT_DOUBLE_EQ(a.Value(), 12);
}

TEST(VariableEWMA, WarmupAndSet) {
  VariableEWMA v(0.2);  // age 9
  for (int i = 0; i < 10; ++i) v.Add(1);
  // Still warming up: the value reads 0 through ten samples.
  EXPECT_EQ(v.Value(), 0);
  v.Add(2);
  // Past warm-up, starting from 1: 0.8·1 + 0.2·2 = 1.2.
  EXPECT_DOUBLE_EQ(v.Value(), 1.2);
  v.Add(2);
  EXPECT_DOUBLE_EQ(v.Value(), 0.8 * 1.2 + 0.4);

  VariableEWMA s(0.2);
  s.Set(4);
  EXPECT_DOUBLE_EQ(s.Value(), 4);
  s.Add(9);
  // Set skips the warm-up: 0.8·4 + 0.2·9 = 5.
  EXPECT_DOUBLE_EQ(s.Value(), 5);
}

TEST(NewMovingAverage, Kinds) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  auto v = NewMovingAverage(9);
  ASSERT_NE(dynamic_cast<VariableEWMA*>(v.get()), nullptr);
  EXPECT_DOUBLE_EQ(dynamic_cast<VariableEWMA*>(v.get())->decay(), 0.2);
}

TEST(NewMovingAverage, AgesBelowOneStayBounded) {
  for (double age : {0.0, 0.5, -0.5, -1.0, -3.0, std::nan("")}) {
    auto a = NewMovingAverage(age);
    auto* v = dynamic_cast<VariableEWMA*>(a.get());
    ASSERT_NE(v, nullptr) << age;
    // With decay 1 each sample replaces the value, so alternating 1 and 1000 keeps it between
    // them.
    EXPECT_DOUBLE_EQ(v->decay(), 1) << age;
    for (int i = 0; i < 200; ++i) a->Add(i % 2 ? 1000 : 1);
    EXPECT_TRUE(std::isfinite(a->Value())) << age;
    EXPECT_LE(a->Value(), 1000) << age;
    EXPECT_GE(a->Value(), 1) << age;
  }
}

}  // namespace
}  // namespace qz::ewma
