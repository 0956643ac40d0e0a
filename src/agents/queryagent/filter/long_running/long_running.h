// Long-running statements: one that has run longer than the threshold is sampled as
// important; one that has only just started (0 or the 1 us floor) is unimportant.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace qz::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double threshold_seconds) : threshold_(threshold_seconds) {}
  Result Check(Time now, const Event& event, Result result) override;
  double threshold() const { return threshold_; }

 private:
  double threshold_;
};

}  // namespace qz::filter::long_running
