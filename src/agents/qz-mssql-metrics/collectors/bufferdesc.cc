#include <algorithm>

#include "agents/qz-mssql-metrics/collectors/collectors.h"
#include "agents/qz-mssql-metrics/collectors/loop.h"
#include "ewma/ewma.h"
#include "kit/text.h"
#include "log/log.h"
#include "platform/sql/pool.h"

namespace qz::qz_mssql_metrics {
namespace {

constexpr int64_t kAverageLimitNs = 500'000'000;     // 500 ms
constexpr int64_t kWarmupCycleLimitNs = 10'000'000'000;  // 10 s

}  // namespace

std::string BufferDescriptorsStatement(std::string_view marker) {
  return std::string(marker) +
         "SELECT page_type, COUNT(*) FROM sys.dm_os_buffer_descriptors WHERE database_id<>32767 GROUP BY page_type";
}

void getBufferDescriptors(const Env& env, polytick::TickChannel& ticks, std::string_view mode, checkin::State& state) {
  auto reporter = NewTaskReporter(env, "getBufferDescriptors");
  const std::string statement = BufferDescriptorsStatement(env.marker);
  const bool self_timed = mode == "auto";
  auto now = env.now ? env.now : [] { return SteadyClock::now(); };
  std::unique_ptr<ewma::MovingAverage> average;
  if (self_timed) average = ewma::NewMovingAverage(100);
  SteadyClock::time_point started;

  while (auto tick = ticks.recv()) {
    sql::QueryOptions opts;
    if (self_timed) opts.deadline = SteadyClock::now() + env.scan_limit;
    // Timed from the send: a wait for a connection (a partition that holds the dial, the other
    // collectors' statements) is no cost of the scan.
    opts.sending = [&] { started = now(); };
    kit::Error failed;
    bool ok = RowsCycle(
        env, *reporter, statement, *tick, state, {},
        [&](const sql::Rows& rows, const sql::Row& row, telemetry::Sample& sample) -> kit::Error {
          RowReader r(rows, row);
          if (auto e = r.Expect(2)) return e;
          // The view's page_type is nullable: a group without one has no name to be counted
          // under, and the other groups' counts still go out.
          auto type = r.OptText(0);
          if (!type.ok()) return type.error();
          auto n = r.OptFloat(1);
          if (!n.ok()) return n.error();
          if (!type->has_value() || !n->has_value() || !(**n > 0)) return {};
          std::string c = scrubMetricNameComponent(**type);
          if (!c.empty()) sample.Add({"mssql.buffer_descriptors." + c + ".count", **n, 'g'});
          return {};
        },
        [](telemetry::Sample&) { return true; }, opts, &failed);
    // Only a scan that completed measured the server's cost: a failed one, one given up at
    // its limit on a server that had stopped answering and a cancelled one did not. One given
    // up at its limit while the server ran it (however late it acknowledged the cancel)
    // took at least that long: it is timed so, or the collector would run it again and again.
    const bool cut = failed.code() == sql::kTimedOutRunning;
    if (!self_timed || !(ok || cut)) continue;
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - started);
    if (cut) d = std::max<std::chrono::nanoseconds>(d, env.scan_limit);
    if (d.count() <= 0) continue;
    average->Add(double(d.count()));
    auto a = std::chrono::nanoseconds(int64_t(average->Value()));
    if (a.count() > kAverageLimitNs) {
      log::Warnf("OS Buffer Descriptor metrics is taking too long (avg {}); disabled", kit::format_duration(a));
      state.Warn("");
      return;
    }
    if (a.count() == 0 && d.count() > kWarmupCycleLimitNs) {
      log::Warnf("OS Buffer Descriptor metrics is taking too long ({}); disabled", kit::format_duration(d));
      state.Warn("");
      return;
    }
  }
}

}  // namespace qz::qz_mssql_metrics
