// The agent's own health as metric samples beside the database's: its traffic to the hosted
// API (GetApiTraffic, one sample per tick of its subscription) and the ticks the shared
// ticker dropped because a subscriber was still busy (GetMissedMultiticks, once a second on
// a timer of its own, since the ticker is what it watches). The program runs both on one
// thread (GetSelfMetrics), so that the report of drops costs no wake-up of its own.
//
// Names carry the agent's name as a metric-name component: for qz-mssql-metrics,
// "agents.qz_mssql_metrics.api.total.req_count". Both tasks wait while the metric channel is
// full and report no errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/client.h"
#include "core/aggregator/sender.h"
#include "core/polytick/polytick.h"

namespace qz::sys {

// The process-wide API statistics; api_client::GetStats when empty.
using StatsFunc = std::function<api_client::Stats()>;

// Returns when ticks is closed. Each tick: the running totals ('d'), the growth since the
// previous tick under "agents.all.api.total.*" ('c', only when there was any), and the bytes
// per endpoint ('d'). `after`, when given, runs after each tick's sample went out; returning
// false ends the task (the metric channel closed).
void GetApiTraffic(aggregator::SampleChannel& samples, uint64_t host_id, std::string_view agent_name,
                   polytick::TickChannel& ticks, checkin::State& state, StatsFunc stats = {},
                   const std::function<bool(polytick::Time)>& after = {});

// What the dropped-tick reporter does each second, for whoever wakes it: Step returns the
// second's sample (stamped with `unix_second`), or nothing once every watched ticker has
// stopped (and from then on). Not safe from several threads.
class MissedMultiticks {
 public:
  MissedMultiticks(uint64_t host_id, std::string_view agent_name,
                   std::vector<std::shared_ptr<polytick::Ticker>> tickers);
  std::optional<telemetry::Sample> Step(uint32_t unix_second);

 private:
  struct Watched {
    int64_t last = 0;
    bool stopped = false;
  };
  const uint64_t host_id_;
  const std::string prefix_;
  const std::string total_name_;
  const std::vector<std::shared_ptr<polytick::Ticker>> tickers_;
  std::vector<Watched> watched_;
  size_t running_;
};

// Returns once every watched ticker has stopped, without a sample for that second. Each
// interval: the sum of all dropped ticks ('c'), and, when a ticker's total changed, one gauge
// per subscriber with drops.
void GetMissedMultiticks(aggregator::SampleChannel& samples, uint64_t host_id, std::string_view agent_name,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         std::chrono::milliseconds interval = std::chrono::seconds(1));

// Both self-metric tasks on one thread, woken by the API-traffic task's ticks: the dropped-tick
// report of each second follows that second's traffic sample instead of waking a thread of
// its own. Returns when ticks is closed (the shared ticker has stopped, so the report ends
// too, without a sample for that second).
void GetSelfMetrics(aggregator::SampleChannel& samples, uint64_t host_id, std::string_view agent_name,
                    polytick::TickChannel& ticks, checkin::State& state, MissedMultiticks& missed,
                    StatsFunc stats = {});

}  // namespace qz::sys
