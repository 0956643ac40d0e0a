// The per-minute limit on important samples: at most `max` important samples per minute
// (and, apart, `max` audited ones), and one per query family and minute for the non-audit
// ones. A refused sample loses SAMPLE and gains RATELIMITED. Families live in a fixed-size
// sketch of minute numbers.
//
// Not thread-safe: one task owns it.
#pragma once

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32.h"
#include "kit/error.h"

namespace qz::filter::limit {

class LimitFilter final : public Filter {
 public:
  LimitFilter(uint32_t limit, lastseen32::Sketch sketch);
  Result Check(Time now, const Event& event, Result result) override;

 private:
  lastseen32::Sketch sampled;
  uint32_t last = 0;
  uint32_t remaining;
  uint32_t auditedRemaining;
  uint32_t max;
};

// A DummyFilter (no limit) when limit is below 1; otherwise a LimitFilter with a sketch of
// `limit` slots and both budgets at `limit`. The sketch's error when it cannot be made.
kit::Result<FilterPtr> New(int64_t limit);

}  // namespace qz::filter::limit
