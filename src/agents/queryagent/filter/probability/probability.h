// Probabilistic sampling per query family: a family last judged `elapsed` seconds ago is
// sampled with the chance elapsed / interval (certain once a whole interval has passed),
// judged at most once per Unix second, and at most five such samples are taken per second
// over all families. Unimportant statements of a family judged within the interval are let
// through untouched. Last-seen seconds live in a fixed-size sketch, so memory stays bounded.
//
// Not thread-safe: one task owns it.
#pragma once

#include <functional>

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32.h"
#include "kit/error.h"

namespace qz::filter::probability {

// Uniform draws from [0, 1).
using RandFunc = std::function<double()>;

class ProbabilityFilter final : public Filter {
 public:
  // The sketch's size is checked by the caller (lastseen32::Sketch::Make). An empty `rand`
  // draws from a generator seeded by the system.
  ProbabilityFilter(double sample_interval, lastseen32::Sketch sketch, RandFunc rand = {});
  Result Check(Time now, const Event& event, Result result) override;

 private:
  double sampleInterval;
  lastseen32::Sketch sketch;
  uint32_t rateLimitTime = 0;
  uint32_t rateLimitRemaining = 0;
  RandFunc rand_;
};

// A filter with a sketch of `slots` slots; the sketch's error when it cannot be made.
kit::Result<FilterPtr> New(double sample_interval, int64_t slots, RandFunc rand = {});

}  // namespace qz::filter::probability
