/*
 * Implements the result's printable form, the in-order chain with early exit on DROP, chain
 * construction that skips null and dummy filters, and the second and minute clocks the rate limits
 * key on.
 */
#include "agents/queryagent/filter/filter.h"

namespace qz::filter {

std::string Result::String() const {
  // Other bits print through their accessors, so AUDIT without IMPORTANT (bits 8) prints "[]", and
  // UNIMPORTANT|IMPORTANT prints "[IMPORTANT]".
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string out;
  auto add = [&out](bool on, const char* name) {
    if (!on) return;
    if (!out.empty()) out += "|";
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  return "[" + out + "]";
}

FilterChain::FilterChain(std::vector<FilterPtr> filters) : filters_(std::move(filters)) {}

Result FilterChain::Check(Time now, const Event& event) {
  Result r;
  for (const auto& f : filters_) {
    r = f->Check(now, event, r);
    // Later filters never see a dropped statement.
    if (r.Drop()) return r;
  }
  return r;
}

FilterChain NewFilterChain(std::vector<FilterPtr> filters) {
  std::vector<FilterPtr> kept;
  for (auto& f : filters) {
    if (!f || dynamic_cast<DummyFilter*>(f.get()) != nullptr) continue;
    kept.push_back(std::move(f));
  }
  return FilterChain(std::move(kept));
}

namespace {
int64_t Seconds(Time t) {
  // Floor, not truncation, so a time before 1970 falls into the earlier second.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

uint32_t UnixSecond(Time t) { return static_cast<uint32_t>(Seconds(t)); }
// Example: 125 s gives minute 2.
uint32_t UnixMinute(Time t) { return static_cast<uint32_t>(Seconds(t) / 60); }

}  // namespace qz::filter
