// The sampling step of the session sampler: judges one running statement with the sample
// filter chain and, when the chain asks for a sample, fetches the statement's plan, cuts
// its text to the sample-length limit (the larger one for important statements) and hands a
// query sample to the query-sample sender without blocking (a full channel drops it).
//
// Also the builder of the sampler's filter chain. Both run on the sampler's task only; the
// chain is not safe to share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agents/metricagent/querysample.h"
#include "agents/qz-mssql-metrics/collectors/processlist.h"
#include "agents/queryagent/filter/filter.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "kit/error.h"

namespace qz::sql {
class Pool;
}
namespace qz::dbagent {
struct QueryAgentOptions;
}

namespace qz::qz_mssql_metrics {

// The chain of getProcesslist, in order: eligibility; long-running with
// sample-min-family-time when above 0; probability with sample-interval and a sketch of
// max-sample-slots slots when sample-interval >= 1 and max-sample-slots > 0; query error;
// the per-minute limit with sample-rate-limit (none below 1); drop-unsampled; the
// process-wide pattern filter (left out when absent). An error when a sketch size is out of
// range. `rand` is the probability filter's draw (the system's when empty).
kit::Result<std::shared_ptr<filter::FilterChain>> NewProcesslistFilterChain(const dbagent::QueryAgentOptions& opts,
                                                                             filter::FilterPtr pattern,
                                                                             filter::probability::RandFunc rand = {});

struct SamplingEnv {
  std::shared_ptr<filter::FilterChain> chain;
  sql::Pool* pool = nullptr;
  std::string marker;  // the query marker comment
  int64_t host_id = 0;
  int64_t max_sample_length = 4096;             // as the start-up bounds it
  int64_t max_important_sample_length = 16384;  // as the start-up bounds it
  metricagent::QuerySampleChannel* samples = nullptr;
};

// The plan statement (marker in front); its parameters are the plan handle and the two
// statement offsets.
std::string PlanStatement(std::string_view marker);

// The longest plan a sample carries. No option sets a plan's length, and a plan cut short is
// no longer XML that anyone can read, so a longer plan is left out as one the server could
// not give; it is read no further than this.
constexpr size_t kMaxPlanBytes = 4 << 20;

// The step getProcesslist calls for each running statement with a query id. Requires a
// chain, a pool and a channel.
class Sampling {
 public:
  explicit Sampling(SamplingEnv env);

  // Judges the statement at the tick's time; true when a sample was chosen (also when the
  // full channel then dropped it).
  bool Step(polytick::Time tick, const samplingEvent& event);

  // Builds the sample (text cut by the limits, and marked truncated also when the text was
  // cut when read; plan only when not empty) and hands it over.
  void sendSample(filter::Result result, const samplingEvent& event, std::string plan, int64_t max_sample_length,
                  int64_t max_important_sample_length);

 private:
  // The statement's XML plan; empty when it has no handle, on any failure, and when it is
  // longer than kMaxPlanBytes.
  std::string fetchPlan(const samplingEvent& event);

  SamplingEnv env_;
  std::string plan_statement_;
};

// The SampleStep of getProcesslist over a Sampling made from env.
SampleStep NewSampleStep(SamplingEnv env);

}  // namespace qz::qz_mssql_metrics
