/*
 * Implements the two moving averages and the factory that picks between them by age.
 */
#include "ewma/ewma.h"

namespace qz::ewma {

void SimpleEWMA::Add(double x) {
  constexpr double kDecay = 2.0 / 31.0;
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * kDecay + value_ * (1 - kDecay);
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmup) {
    value_ += x;
    ++count_;
  } else if (count_ == kWarmup) {
    // The warm-up sum divided by 10 is the warm-up mean, which stands in as the previous value for
    // the first real blend.
    value_ = value_ / kWarmup * (1 - decay_) + x * decay_;
    count_ = kWarmup + 1;
  } else {
    value_ = (1 - decay_) * value_ + decay_ * x;
  }
}

void VariableEWMA::Set(double v) {
  value_ = v;
  if (count_ <= kWarmup) count_ = kWarmup + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == 30) return std::make_unique<SimpleEWMA>();
  double a = *age >= 1 ? *age : 1;  // also catches NaN
  // Example: age 9 gives decay 2 / 10 = 0.2.
  return std::make_unique<VariableEWMA>(2 / (a + 1));
}

}  // namespace qz::ewma
