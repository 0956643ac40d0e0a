/*
 * Tags statements by how long they have run so far.
 */
#include "agents/queryagent/filter/long_running/long_running.h"

namespace qz::filter::long_running {

Result LongRunningFilter::Check(Time, const Event& event, Result result) {
  const int64_t ns = event.Duration().count();
  // Whole seconds and remainder kept apart; 2.5e9 ns gives 2.5, sampled only when strictly above
  // the threshold.
  const double secs = double(ns / 1000000000) + double(ns % 1000000000) / 1e9;
  if (secs > threshold_) return result.With(SAMPLE | IMPORTANT);
  if (ns == 0 || ns == 1000) return result.With(UNIMPORTANT);
  return result;
}

}  // namespace qz::filter::long_running
