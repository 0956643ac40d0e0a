/*
 * Spends one of two per-minute budgets on each important sample and refuses a non-audit family
 * already sampled that minute; both budgets refill on the first check of a new minute.
 */
#include "agents/queryagent/filter/limit/limit.h"

#include "log/log.h"

namespace qz::filter::limit {

LimitFilter::LimitFilter(uint32_t limit, lastseen32::Sketch sketch)
    : sampled(std::move(sketch)), remaining(limit), auditedRemaining(limit), max(limit) {}

Result LimitFilter::Check(Time now, const Event& event, Result result) {
  if (!(result.Sample() && result.Important())) return result;
  const bool audit = result.Audit();
  uint32_t& budget = audit ? auditedRemaining : remaining;
  const uint32_t m = UnixMinute(now);
  // Rollover refills before the spend, so the first sample of a minute always passes. Example: max
  // 2, two samples at minute 7 empty the budget, a third is refused, and one at minute 8 passes
  // with 1 left.
  if (m != last) {
    last = m;
    remaining = max;
    auditedRemaining = max;
  } else if (budget == 0) {
    log::Debugf("rate limiting sample for {:016x}/{}", event.QueryID(), event.Action());
    return result.Without(SAMPLE).With(RATELIMITED);
  }
  if (!audit) {
    const uint64_t id = event.QueryID();
    // A family refused here keeps the budget untouched.
    if (sampled.Lookup(id) == last) return result.Without(SAMPLE).With(RATELIMITED);
    sampled.Update(id, last);
  }
  --budget;
  return result;
}

kit::Result<FilterPtr> New(int64_t limit) {
  // NewFilterChain leaves this dummy out, so no limit costs nothing.
  if (limit < 1) return FilterPtr(std::make_shared<DummyFilter>());
  auto s = lastseen32::Sketch::Make(limit);
  if (!s.ok()) return s.error();
  return FilterPtr(std::make_shared<LimitFilter>(static_cast<uint32_t>(limit), std::move(s).value()));
}

}  // namespace qz::filter::limit
