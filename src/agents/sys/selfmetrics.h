// The agent's own health as metric samples beside the database's: its traffic to the hosted
// API (GetApiTraffic, one sample per tick of its subscription) and the ticks the shared
// ticker dropped because a subscriber was still busy (GetMissedMultiticks, once a second on
// a timer of its own, since the ticker is what it watches).
//
// Names carry the agent's name as a metric-name component: for qz-mssql-metrics,
// "agents.qz_mssql_metrics.api.total.req_count". Both tasks wait while the metric channel is
// full and report no errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
// per endpoint ('d').
void GetApiTraffic(aggregator::SampleChannel& samples, uint64_t host_id, std::string_view agent_name,
                   polytick::TickChannel& ticks, checkin::State& state, StatsFunc stats = {});

// Returns once every watched ticker has stopped, without a sample for that second. Each
// interval: the sum of all dropped ticks ('c'), and, when a ticker's total changed, one gauge
// per subscriber with drops.
void GetMissedMultiticks(aggregator::SampleChannel& samples, uint64_t host_id, std::string_view agent_name,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace qz::sys
