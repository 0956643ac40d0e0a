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
                   polytick::TickChannel& ticks, checkin::State& state, StatsFunc stats) {
  if (!stats) stats = [] { return api_client::GetStats(); };
  const std::string prefix = AgentPrefix(agent_name) + "api.";
  uint64_t last_requests = 0, last_bytes = 0;
  while (auto tick = ticks.recv()) {
    const api_client::Stats s = stats();
    telemetry::Sample sample;
    sample.Host = host_id;
    sample.Timestamp = ts::FromTime(*tick).value();
    sample.Add({prefix + "total.req_count", double(s.requests), 'd'});
    sample.Add({prefix + "total.bytes_sent", double(s.bytes), 'd'});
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
    state.Ok();
  }
}

void GetMissedMultiticks(aggregator::SampleChannel& samples, uint64_t host_id, std::string_view agent_name,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         std::chrono::milliseconds interval) {
  const std::string prefix = AgentPrefix(agent_name);
  const std::string total_name = prefix + "dropped_ticks";
  struct Watched {
    int64_t last = 0;
    bool stopped = false;
  };
  std::vector<Watched> watched(tickers.size());
  size_t running = tickers.size();
  if (running == 0) return;

  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    std::this_thread::sleep_until(next);
    next += interval;
    telemetry::Sample sample;
    sample.Host = host_id;
    sample.Timestamp = ts::Now().value();
    int64_t sum = 0;
    for (size_t i = 0; i < tickers.size(); ++i) {
      polytick::Ticker& t = *tickers[i];
      Watched& w = watched[i];
      const int64_t total = t.Dropped();
      if (!w.stopped && t.Stopped()) {
        w.stopped = true;
        if (--running == 0) return;
      }
      if (total != w.last) {
        w.last = total;
        for (const auto& [name, count] : t.DroppedDetails()) {
          if (name == "ticker" || count == 0) continue;
          std::string component = telemetry::ScrubMetricNameComponent(name);
          if (component.empty()) continue;
          sample.Add({prefix + component + ".dropped_ticks", double(count), 'g'});
        }
      }
      sum += total;
    }
    sample.Add({total_name, double(sum), 'c'});
    if (!samples.send(std::move(sample))) return;
  }
}

}  // namespace qz::sys
