// The query-statistics poller GetQueryMetrics: per-query and per-verb rates from the
// server's cumulative statistics of cached statements and stored procedures.
//
// On every tick it reads the rows of sys.dm_exec_query_stats and
// sys.dm_exec_procedure_stats that ran since a watermark (less a minute of overlap), maps
// each to the agent's query id through the query-ID provider, subtracts what the same row
// (query hash or procedure key, and creation time) showed last time, and sends the growth
// per query id, in total, per verb, and nine counters of its own as one gauge sample.
// Rows with unusable values are counted and skipped, never errors.
//
// Before the first complete poll any failure ends the function (the task table then ends
// the agent); afterwards a failed poll only skips its sample. Failures go to the reporter
// "GetQueryMetrics error" and to the State as Error.
//
// Thread-safety: the function runs on its own task and alone owns its tables; it shares the
// pool with the provider's task, which fetches statement texts while ID waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/checkin/checkin.h"
#include "agents/qz-mssql-metrics/collectors/collectors.h"
#include "agents/qz-mssql-metrics/querycache/heaptrim.h"
#include "agents/qz-mssql-metrics/querycache/idprovider.h"
#include "core/polytick/polytick.h"

namespace qz::queries {
class DigestQueue;
}

namespace qz::querycache {

// The check-in name of the task.
inline constexpr const char* kTaskName = "GetQueryMetrics";

// The first watermark's statement and the poll's statement (marker in front). The poll's
// statement takes the same parameter twice: the watermark less 60 s.
std::string WatermarkStatement(std::string_view marker);
std::string StatsStatement(std::string_view marker);

// A server time as Go's %v writes a UTC time: "2024-05-06 07:08:09.123 +0000 UTC" (the
// fraction without trailing zeros, none when zero).
std::string FormatServerTime(ServerTime t);

struct QueryMetricsOptions {
  // Provider settings; the marker and uptime are taken from the env when empty here.
  ProviderOptions provider;
  // A key not read for this many polls is forgotten (checked every `forget_every_polls`
  // polls), so the table cannot grow for ever with plans that are gone; 0 keeps every key.
  // A forgotten key read again is a first sighting: it only sets the baseline.
  uint64_t forget_after_polls = 86400;
  uint64_t forget_every_polls = 3600;
  // When the free heap of a burst of polls (a first poll of a big cache) goes back to the
  // system; a clock left empty is env.now.
  HeapTrimOptions heap_trim;
};

// Runs until `ticks` is closed, or until a failure before the first complete poll; then it
// closes its provider and returns. Uses env.pool, env.metrics (sends wait while it is
// full), env.host_id, env.marker, env.warn, env.uptime and env.now (T0 of each poll's
// timing). `digests` may be absent.
void GetQueryMetrics(const qz_mssql_metrics::Env& env, queries::DigestQueue* digests, polytick::TickChannel& ticks,
                     checkin::State& state, const QueryMetricsOptions& opts = {});

}  // namespace qz::querycache
