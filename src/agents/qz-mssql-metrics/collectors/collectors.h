// The per-second instance collectors of the program: server status, pending I/O, wait
// statistics, database file statistics, performance counters and buffer descriptors.
//
// Each collector is the body of one long-lived task: on every tick it runs one fixed
// statement (built once, the query marker comment in front) on the shared pool, turns the
// rows into one Sample stamped with the tick's Unix second and sends it on the metric
// channel, waiting while the channel is full. Failures go to the task's own per-code error
// reporter ("<task> error": one warning per SQL Server error number, or per message when
// there is none, per minute) and to its check-in State; the collector tries again at the
// next tick. Each returns when its tick channel is closed.
//
// A collector uses only its own objects besides the pool, the metric channel and the State,
// so each runs on its own task without locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "agents/checkin/checkin.h"
#include "core/log/logerr/logerr.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "kit/channel.h"

namespace qz::sql {
class Pool;
}

namespace qz::qz_mssql_metrics {

using MetricChannel = kit::Channel<telemetry::Sample>;
using SteadyClock = std::chrono::steady_clock;

// A buffer-descriptor scan still running after this long in "auto" mode is given up as
// timed out: a scan that long would switch the collector off on its own, but so would a
// server that has stopped answering for a while. The driver's cancel tells the two apart: a
// server that acknowledges it at once, or later while it answers the other collectors, was
// running the scan, which is then timed; a scan given up on a server that does not answer
// has measured nothing and is not.
inline constexpr std::chrono::milliseconds kBufferScanLimit{25000};

// What every SQL task of the program is given.
struct Env {
  sql::Pool* pool = nullptr;
  MetricChannel* metrics = nullptr;
  uint64_t host_id = 0;
  // The query marker comment every statement begins with.
  std::string marker;
  // The bound statement texts are read with (util::StatementTextBound); 0 reads them whole.
  size_t max_text_bytes = 0;
  // Where the error reporters write their warnings; the levelled logger when empty.
  logerr::LogFunc warn;
  // The reporters' uptime counter; the process's when empty.
  std::function<uint32_t()> uptime;
  // The clock the buffer-descriptor collector times itself with; steady_clock when empty.
  std::function<SteadyClock::time_point()> now;
  // How long a buffer-descriptor scan may run when the collector times itself.
  std::chrono::milliseconds scan_limit{kBufferScanLimit};
};

// The task's reporter: prefix task + " error", keyed by the server's error number, no call
// frames.
std::unique_ptr<logerr::ErrorState> NewTaskReporter(const Env& env, std::string_view task);

// Blanks trimmed at both ends, ScrubMetricNameComponent, at most the first 64 bytes.
std::string scrubMetricNameComponent(std::string_view text);

// The collectors. Each returns when ticks is closed.
void getOsSysInfo(const Env& env, polytick::TickChannel& ticks, checkin::State& state);
void getIoPending(const Env& env, polytick::TickChannel& ticks, checkin::State& state);
void getWaitCategories(const Env& env, polytick::TickChannel& ticks, checkin::State& state);
void getDatabaseMetrics(const Env& env, polytick::TickChannel& ticks, checkin::State& state);
void getOsPerformanceCounters(const Env& env, polytick::TickChannel& ticks, checkin::State& state);
// mode: the value of monitor-os-buffer-descriptors. "auto" times every cycle whose scan
// completed (one that failed, timed out or was cancelled says nothing of the scan's cost) and
// ends the task for good (state Warn) once its scans are too slow; any other value never
// does, and runs its scans without a time limit.
void getBufferDescriptors(const Env& env, polytick::TickChannel& ticks, std::string_view mode, checkin::State& state);

// The statements, for the simulator scenarios and tests (marker in front).
std::string OsSysInfoStatement(std::string_view marker);
std::string IoPendingStatement(std::string_view marker);
std::string WaitCategoriesStatement(std::string_view marker);
std::string DatabaseMetricsStatement(std::string_view marker);
std::string PerformanceCountersStatement(std::string_view marker);
std::string BufferDescriptorsStatement(std::string_view marker);

// Performance-counter names as metric-name components.
//
// The object component: the text after the first colon (the whole text without one),
// trimmed and scrubbed.
std::string digestObjectName(std::string_view object_name);

// The name and unit components of a raw counter name; both empty for a name that cannot be
// used. Results, negative ones included, are kept for the life of the cache, keyed by the
// raw text. Not safe from several threads: one cache per task.
class CounterNameCache {
 public:
  std::pair<std::string, std::string> digestCounterName(const std::string& counter_name);
  size_t size() const { return cache_.size(); }

 private:
  std::unordered_map<std::string, std::pair<std::string, std::string>> cache_;
};

}  // namespace qz::qz_mssql_metrics
