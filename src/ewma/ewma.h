// Exponentially weighted moving averages of a stream of numbers.
//
// An average belongs to one user, which serialises its calls; no locking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace qz::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

// The average over an age of 30 samples (decay 2/31). The first sample, and the first one
// after the value has come back to exactly 0, is taken unchanged.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double x) override;
  void Set(double v) override { value_ = v; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// An average with its own decay and a warm-up of 10 samples: Value reads 0 until more than
// 10 samples were added, the 11th blends the warm-up mean with the sample.
class VariableEWMA final : public MovingAverage {
 public:
  // REQUIRES: 0 < decay <= 1; NewMovingAverage guarantees it.
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double x) override;
  // Ends the warm-up at once.
  void Set(double v) override;
  double Value() const override { return count_ > kWarmup ? value_ : 0; }
  double decay() const { return decay_; }

 private:
  static constexpr uint8_t kWarmup = 10;
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// No age or an age of 30: a SimpleEWMA. Any other age: a VariableEWMA with decay
// 2 / (age + 1). Ages below 1 (zero, negative, NaN) are taken as 1, decay 1, an average that
// follows the latest sample: a larger decay would make the average oscillate, diverge or turn
// NaN.
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace qz::ewma
