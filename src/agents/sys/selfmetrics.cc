/*
 * Turns the agent's API statistics and the shared ticker's dropped-tick counts into telemetry
 * samples on the sample channel. GetApiTraffic is driven by the ticks it receives.
 * MissedMultiticks keeps per-ticker state (the last dropped total and a stopped flag) plus a count
 * of tickers still running. Its Step is called either by GetMissedMultiticks on a steady-clock
 * timer of its own, or by GetSelfMetrics after each traffic sample through the `after` hook. Each
 * loop ends when its source ends or a send on the sample channel fails.
 */
#include "agents/sys/selfmetrics.h"

#include <string>
#include <thread>

#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace qz::sys {
namespace {

std::string AgentPrefix(std::string_view agent_name) {
  return "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".";
}

}  // namespace

void GetApiTraffic(aggregator::SampleChannel& samples, uint64_t host_id, std::string_view agent_name,
                   polytick::TickChannel& ticks, checkin::State& state, StatsFunc stats,
                   const std::function<bool(polytick::Time)>& after) {
  // An empty function falls back to the process-wide statistics.
  if (!stats) stats = [] { return api_client::GetStats(); };
  const std::string prefix = AgentPrefix(agent_name) + "api.";
  // Both start at 0, so the first tick's deltas equal the full totals.
  uint64_t last_requests = 0, last_bytes = 0;
  while (auto tick = ticks.recv()) {
    const api_client::Stats s = stats();
    telemetry::Sample sample;
    sample.Host = host_id;
    sample.Timestamp = ts::FromTime(*tick).value();
    sample.Add({prefix + "total.req_count", double(s.requests), 'd'});
    sample.Add({prefix + "total.bytes_sent", double(s.bytes), 'd'});
    // Growth is reported only when a total rises past the last one seen: 100 then 150 sends 'c'
    // 50. A total that falls sends nothing and leaves the old, higher mark in place.
    if (s.bytes > last_bytes) {
      sample.Add({"agents.all.api.total.bytes_sent", double(s.bytes - last_bytes), 'c'});
      last_bytes = s.bytes;
    }
    if (s.requests > last_requests) {
      sample.Add({"agents.all.api.total.req_count", double(s.requests - last_requests), 'c'});
      last_requests = s.requests;
    }
    for (const auto& [endpoint, bytes] : s.bytes_by_segment) {
      sample.Add({prefix + telemetry::ScrubMetricNameComponent(endpoint) + ".bytes_sent", double(bytes), 'd'});
    }
    if (!samples.send(std::move(sample))) return;  // the channel is closed: the agent is ending
    // The checkin state is marked healthy only after the sample was accepted.
    state.Ok();
    if (after && !after(*tick)) return;
  }
}

MissedMultiticks::MissedMultiticks(uint64_t host_id, std::string_view agent_name,
                                   std::vector<std::shared_ptr<polytick::Ticker>> tickers)
    : host_id_(host_id),
      prefix_(AgentPrefix(agent_name)),
      total_name_(prefix_ + "dropped_ticks"),
      tickers_(std::move(tickers)),
      watched_(tickers_.size()),
      running_(tickers_.size()) {}

std::optional<telemetry::Sample> MissedMultiticks::Step(uint32_t unix_second) {
  // Once every ticker has stopped, this and every later call return nothing.
  if (running_ == 0) return std::nullopt;
  telemetry::Sample sample;
  sample.Host = host_id_;
  sample.Timestamp = unix_second;
  int64_t sum = 0;
  for (size_t i = 0; i < tickers_.size(); ++i) {
    polytick::Ticker& t = *tickers_[i];
    Watched& w = watched_[i];
    const int64_t total = t.Dropped();
    // A stop is counted once per ticker. When it is the last running one, the method returns
    // before adding anything, so that second has no sample at all.
    if (!w.stopped && t.Stopped()) {
      w.stopped = true;
      if (--running_ == 0) return std::nullopt;
    }
    // Per-subscriber gauges are sent only for a second in which this ticker's total changed. The
    // "ticker" entry, zero counts and names that scrub to nothing are left out.
    if (total != w.last) {
      w.last = total;
      for (const auto& [name, count] : t.DroppedDetails()) {
        if (name == "ticker" || count == 0) continue;
        std::string component = telemetry::ScrubMetricNameComponent(name);
        if (component.empty()) continue;
        sample.Add({prefix_ + component + ".dropped_ticks", double(count), 'g'});
      }
    }
    // The sum adds cumulative totals, stopped tickers included, rather than deltas: totals 3 and 4
    // give 7.
    sum += total;
  }
  sample.Add({total_name_, double(sum), 'c'});
  return sample;
}

void GetMissedMultiticks(aggregator::SampleChannel& samples, uint64_t host_id, std::string_view agent_name,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         std::chrono::milliseconds interval) {
  MissedMultiticks missed(host_id, agent_name, tickers);
  if (tickers.empty()) return;
  // Absolute deadlines keep the cadence from drifting by the time Step takes. After a late
  // wake-up, deadlines already past return at once.
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    std::this_thread::sleep_until(next);
    next += interval;
    auto sample = missed.Step(ts::Now().value());
    if (!sample) return;
    if (!samples.send(std::move(*sample))) return;
  }
}

void GetSelfMetrics(aggregator::SampleChannel& samples, uint64_t host_id, std::string_view agent_name,
                    polytick::TickChannel& ticks, checkin::State& state, MissedMultiticks& missed, StatsFunc stats) {
  // The drop report is stamped with the same tick as the traffic sample. A Step with nothing to
  // report returns true, so traffic samples continue after every ticker stopped. Only a failed
  // send ends the task.
  GetApiTraffic(samples, host_id, agent_name, ticks, state, std::move(stats), [&](polytick::Time tick) {
    auto sample = missed.Step(ts::FromTime(tick).value());
    return !sample || samples.send(std::move(*sample));
  });
}

}  // namespace qz::sys
