#include "agents/queryagent/filter/probability/probability.h"

#include <random>

namespace qz::filter::probability {
namespace {

// The most probabilistic samples per Unix second over all families.
constexpr uint32_t kPerSecond = 5;

RandFunc SystemRand() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
}

}  // namespace

ProbabilityFilter::ProbabilityFilter(double sample_interval, lastseen32::Sketch s, RandFunc rand)
    : sampleInterval(sample_interval), sketch(std::move(s)), rand_(rand ? std::move(rand) : SystemRand()) {}

Result ProbabilityFilter::Check(Time now, const Event& event, Result result) {
  const uint64_t id = event.QueryID();
  const uint32_t seen = sketch.Lookup(id);
  const uint32_t now32 = UnixSecond(now);
  if (seen == now32) return result;
  // Unsigned on purpose: an unseen family gives the whole Unix time, a clock that went back
  // a very large value; both make the sample certain.
  const double elapsed = double(static_cast<uint32_t>(now32 - seen));
  if (result.Unimportant() && elapsed < sampleInterval) return result;
  const double r = rand_();
  if (elapsed / sampleInterval >= 1 - r) {
    if (rateLimitTime != now32) {
      rateLimitTime = now32;
      rateLimitRemaining = kPerSecond;
    }
    if (rateLimitRemaining > 0) {
      --rateLimitRemaining;
      result = result.With(SAMPLE);
    }
  }
  sketch.Update(id, now32);
  return result;
}

kit::Result<FilterPtr> New(double sample_interval, int64_t slots, RandFunc rand) {
  auto s = lastseen32::Sketch::Make(slots);
  if (!s.ok()) return s.error();
  return FilterPtr(std::make_shared<ProbabilityFilter>(sample_interval, std::move(s).value(), std::move(rand)));
}

}  // namespace qz::filter::probability
