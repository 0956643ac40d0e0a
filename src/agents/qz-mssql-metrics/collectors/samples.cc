/*
 * Builds the session sampler's filter chain and runs its sampling step. Step passes each running
 * statement through the chain. Only when the result asks for a sample does it query the server for
 * the statement's plan. sendSample then cuts the text, fills a QuerySample and offers it to the
 * channel without waiting. NewSampleStep wraps one shared Sampling, which holds the environment
 * and the plan statement built once, in the callable that getProcesslist is given.
 */
#include "agents/qz-mssql-metrics/collectors/samples.h"

#include <algorithm>

#include "agents/dbagent/options.h"
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "log/log.h"
#include "platform/sql/pool.h"

namespace qz::qz_mssql_metrics {

using namespace std::chrono;

kit::Result<std::shared_ptr<filter::FilterChain>> NewProcesslistFilterChain(const dbagent::QueryAgentOptions& opts,
                                                                             filter::FilterPtr pattern,
                                                                             filter::probability::RandFunc rand) {
  // Filters are pushed in chain order, eligibility first and the pattern filter last; the
  // long-running and probability filters join only when their options enable them.
  std::vector<filter::FilterPtr> v;
  v.push_back(std::make_shared<filter::eligible::EligibleFilter>());
  if (opts.sample_min_family_time > 0) {
    v.push_back(std::make_shared<filter::long_running::LongRunningFilter>(opts.sample_min_family_time));
  }
  // Sampling by probability needs both options: a sample_interval of 0 or a max_sample_slots of 0
  // leaves the filter out rather than failing.
  if (opts.sample_interval >= 1 && opts.max_sample_slots > 0) {
    auto p = filter::probability::New(opts.sample_interval, opts.max_sample_slots, std::move(rand));
    if (!p.ok()) return p.error().wrap("max-sample-slots");
    v.push_back(std::move(p).value());
  }
  v.push_back(std::make_shared<filter::query_error::ErrorFilter>());
  auto limit = filter::limit::New(opts.sample_rate_limit);
  if (!limit.ok()) return limit.error().wrap("sample-rate-limit");
  v.push_back(std::move(limit).value());
  v.push_back(std::make_shared<filter::drop_unsampled::DropUnsampledFilter>());
  v.push_back(std::move(pattern));
  return std::make_shared<filter::FilterChain>(filter::NewFilterChain(std::move(v)));
}

std::string PlanStatement(std::string_view marker) {
  return std::string(marker) + "SELECT query_plan FROM sys.dm_exec_text_query_plan(?,?,?) WHERE encrypted=0";
}

Sampling::Sampling(SamplingEnv env) : env_(std::move(env)), plan_statement_(PlanStatement(env_.marker)) {}

bool Sampling::Step(polytick::Time tick, const samplingEvent& event) {
  const filter::Result r = env_.chain->Check(tick, event);
  // A dropped result and one that does not ask for a sample both end here, before any plan query
  // is sent.
  if (r.Drop() || !r.Sample()) return false;
  sendSample(r, event, fetchPlan(event), env_.max_sample_length, env_.max_important_sample_length);
  return true;
}

std::string Sampling::fetchPlan(const samplingEvent& event) {
  if (event.plan_handle.empty() || env_.pool == nullptr) return {};
  sql::QueryOptions opts;
  // One byte over the limit lets the size check below tell a plan of exactly kMaxPlanBytes bytes
  // from a longer one.
  opts.max_value_bytes = kMaxPlanBytes + 1;
  auto row = env_.pool->QueryRow(plan_statement_,
                                 {sql::Binary{event.plan_handle}, static_cast<int32_t>(event.statement_start_offset),
                                  static_cast<int32_t>(event.statement_end_offset)},
                                 opts);
  // A failed query or an empty result gives no plan; the error is not reported further.
  if (!row.ok() || row->empty()) return {};
  std::string plan = (*row)[0].AsText().value_or(std::string());
  // kMaxPlanBytes is 4 << 20, which is 4194304 bytes, so a plan of 4194305 bytes or more is left
  // out whole.
  if (plan.size() > kMaxPlanBytes) {
    log::Debugf("plan of query {:016x} is longer than {} bytes, left out", event.query_id, kMaxPlanBytes);
    return {};
  }
  return plan;
}

void Sampling::sendSample(filter::Result result, const samplingEvent& event, std::string plan,
                          int64_t max_sample_length, int64_t max_important_sample_length) {
  const uint64_t id = event.query_id;
  // The start-up bounds both limits; a negative one here would otherwise cut at a huge size.
  max_sample_length = std::max<int64_t>(max_sample_length, 0);
  max_important_sample_length = std::max<int64_t>(max_important_sample_length, 0);
  std::string text = event.query_text;
  bool truncated = false;
  const auto n = static_cast<int64_t>(text.size());
  // A text cut when read is over-long whatever is left of it: it was cut after a parameter
  // list too long for the room kept for it.
  const bool cut = event.query_text_cut;
  // With the 4096 default, an ordinary result with 5000 bytes of text is cut to 4096. A 100-byte
  // text that was cut when read keeps all 100 bytes but is still marked truncated.
  if (!result.Important() && (n > max_sample_length || cut)) {
    text.resize(static_cast<size_t>(std::min(n, max_sample_length)));
    truncated = true;
    log::Debugf("Sample text for query {:016x}/{} is too long, truncating sample.", id, "query");
  } else if (result.Important() && (n > max_important_sample_length || cut)) {
    text.resize(static_cast<size_t>(std::min(n, max_important_sample_length)));
    truncated = true;
    log::Debugf("Sample text for important query {:016x}/{} is too long, truncating sample.", id, "query");
  } else {
    log::Debugf("capturing sample for {:016x}/{}", id, "query");
  }

  nanoseconds ran = event.current_time - event.start_time;
  // A zero or negative run time, such as current_time equal to start_time, becomes 1 µs, so
  // Latency is at least 0.000001 seconds.
  if (ran < 1ns) ran = 1us;
  metricagent::QuerySample s;
  s.Query = id;
  s.Database = event.database_name;
  s.User = event.login_name;
  s.Origin = event.client_net_address;
  s.ApplicationName = event.program_name;
  s.Host = env_.host_id;
  s.Ts = filter::UnixSecond(event.start_time);
  s.Latency = duration<double>(ran).count();
  s.Text = std::move(text);
  s.Truncated = truncated;
  if (!plan.empty()) s.Plan = std::move(plan);
  // A missing or full channel drops the sample with only a debug line; Step still returns true for
  // it.
  if (env_.samples == nullptr || !env_.samples->try_send(std::move(s))) {
    log::Debugf("unable to send sample for {:016x}/{}", id, "query");
  }
}

SampleStep NewSampleStep(SamplingEnv env) {
  auto s = std::make_shared<Sampling>(std::move(env));
  // The lambda holds the shared_ptr, so the Sampling and its chain live as long as any copy of the
  // step.
  return [s](polytick::Time tick, const samplingEvent& event) { return s->Step(tick, event); };
}

}  // namespace qz::qz_mssql_metrics
