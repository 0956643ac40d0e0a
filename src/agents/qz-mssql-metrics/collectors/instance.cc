/*
 * Runs instance-wide collectors. Each task builds one statement prefixed with the env's marker,
 * and on every tick from its channel turns the answer into one telemetry sample sent through
 * env.metrics. RowsCycle is the shared cycle: a fresh sample, the collector's begin hook to reset
 * its per-cycle totals, the query, rowsLoop over the rows with the per-row callback, then finish,
 * which may add totals and decides whether the sample goes. The server-status collector reads its
 * single row itself. Every task ends when its tick channel closes.
 */
#include <array>
#include <optional>
#include <unordered_map>

#include "agents/qz-mssql-metrics/collectors/collectors.h"
#include "agents/qz-mssql-metrics/collectors/loop.h"
#include "agents/qz-mssql-metrics/collectors/rowsloop.h"
#include "core/ts/ts.h"
#include "platform/sql/pool.h"

namespace qz::qz_mssql_metrics {

// Errors are digested by code and logged with no stack frames through env.warn, under the name
// "<task> error"; the uptime source is added only when the env has one.
std::unique_ptr<logerr::ErrorState> NewTaskReporter(const Env& env, std::string_view task) {
  // A statement the shutdown cut short failed only because the agent is ending.
  std::vector<logerr::Option> opts{logerr::SetErrorDigestor(logerr::DigestorCode), logerr::SetMaxFramesToLog(0),
                                   logerr::SetIgnored(sql::IsClosed)};
  if (env.uptime) opts.push_back(logerr::SetUptimeSource(env.uptime));
  return logerr::New(std::string(task) + " error", env.warn, opts);
}

// Trims ASCII whitespace at both ends before scrubbing, then cuts the scrubbed result to 64 bytes,
// so the cap applies to the final component; callers skip the row when the result is empty.
std::string scrubMetricNameComponent(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string s = telemetry::ScrubMetricNameComponent(text);
  if (s.size() > 64) s.resize(64);
  return s;
}

// The timestamp is the tick's time converted by ts::FromTime, and every point added to the sample
// shares it.
telemetry::Sample NewSample(const Env& env, polytick::Time tick) {
  telemetry::Sample s;
  s.Host = env.host_id;
  s.Timestamp = ts::FromTime(tick).value();
  return s;
}

// The sample is built before begin runs, so begin only resets the collector's own accumulators. A
// failed statement is stored in `failed`, reported and marked as a check-in error before returning
// false; row failures go through rowsLoop, which is given the reporter and state. The sample is
// sent only when finish accepts it and it holds at least one point.
bool RowsCycle(const Env& env, logerr::Updater& reporter, const std::string& statement, polytick::Time tick,
               checkin::State& state, const std::function<void()>& begin, const PerRow& per_row,
               const Finish& finish, const sql::QueryOptions& opts, kit::Error* failed) {
  telemetry::Sample sample = NewSample(env, tick);
  if (begin) begin();
  auto rows = env.pool->Query(statement, {}, opts);
  if (!rows.ok()) {
    if (failed) *failed = rows.error();
    reporter.Update(rows.error());
    state.Error("");
    return false;
  }
  kit::Error err = rowsLoop(*rows, &reporter, &state,
                            [&](const sql::Row& row) { return per_row(*rows, row, sample); });
  if (err) return false;
  if (finish(sample) && sample.GetNumMetrics() > 0) env.metrics->send(std::move(sample));
  return true;
}

void RowsCollector(const Env& env, std::string_view task, const std::string& statement, polytick::TickChannel& ticks,
                   checkin::State& state, const std::function<void()>& begin, const PerRow& per_row,
                   const Finish& finish) {
  // The reporter is made once and shared by every cycle of this task.
  auto reporter = NewTaskReporter(env, task);
  while (auto tick = ticks.recv()) RowsCycle(env, *reporter, statement, *tick, state, begin, per_row, finish);
}

// --- server status --------------------------------------------------------------------------

namespace {

// One column of sys.dm_os_sys_info and the metric type character its point carries.
struct columnDesc {
  const char* expr;
  char metricType;
};

// In byte order of the names, as the statement lists them.
constexpr std::array<columnDesc, 9> kSysInfoColumns{{
    {"committed_kb", 'g'},
    {"committed_target_kb", 'g'},
    {"max_workers_count", 'g'},
    {"ms_ticks", 'g'},
    {"process_kernel_time_ms", 'd'},
    {"process_user_time_ms", 'd'},
    {"scheduler_count", 'g'},
    {"scheduler_total_count", 'g'},
    {"sqlserver_start_time_ms_ticks", 'g'},
}};

}  // namespace

// The marker, then "SELECT committed_kb, committed_target_kb, ..." with all nine columns joined by
// ", ", then " FROM sys.dm_os_sys_info"; the reader below indexes the row in this same order.
std::string OsSysInfoStatement(std::string_view marker) {
  std::string s(marker);
  s += "SELECT ";
  for (size_t i = 0; i < kSysInfoColumns.size(); ++i) {
    if (i > 0) s += ", ";
    s += kSysInfoColumns[i].expr;
  }
  s += " FROM sys.dm_os_sys_info";
  return s;
}

void getOsSysInfo(const Env& env, polytick::TickChannel& ticks, checkin::State& state) {
  auto reporter = NewTaskReporter(env, "getOsSysInfo");
  const std::string statement = OsSysInfoStatement(env.marker);
  // Column names for the RowReader and the metric names "mssql.status.<column>", both indexed like
  // kSysInfoColumns and built once rather than per tick.
  std::vector<std::string> names;
  std::vector<std::string> metrics;
  for (const auto& c : kSysInfoColumns) {
    names.emplace_back(c.expr);
    metrics.push_back(std::string("mssql.status.") + c.expr);
  }
  while (auto tick = ticks.recv()) {
    telemetry::Sample sample = NewSample(env, *tick);
    auto row = env.pool->QueryRow(statement);
    kit::Error err = row.error();
    if (!err) {
      RowReader r(&names, *row);
      err = r.Expect(kSysInfoColumns.size());
      // The first column that fails to read ends the loop with its error; null or non-positive
      // values add no point, so a zero value is left out rather than sent.
      for (size_t i = 0; !err && i < kSysInfoColumns.size(); ++i) {
        auto v = r.OptFloat(i);
        if (!v.ok()) {
          err = v.error();
        } else if (v->has_value() && **v > 0) {
          sample.Add({metrics[i], **v, kSysInfoColumns[i].metricType});
        }
      }
    }
    // An error discards the partly filled sample, reports the error and marks the check-in failed.
    if (err) {
      reporter->Update(err);
      state.Error("");
      continue;
    }
    // A row whose values are all null or non-positive is marked failed without a report, since the
    // query itself succeeded.
    if (sample.GetNumMetrics() == 0) {
      state.Error("");
      continue;
    }
    env.metrics->send(std::move(sample));
    state.Ok();
  }
}

// --- pending I/O ----------------------------------------------------------------------------

std::string IoPendingStatement(std::string_view marker) {
  return std::string(marker) + "SELECT io_type, SUM(io_pending) FROM sys.dm_io_pending_io_requests GROUP BY io_type";
}

// The total is reset in begin and summed in per_row, so finish sees only this cycle's rows.
void getIoPending(const Env& env, polytick::TickChannel& ticks, checkin::State& state) {
  double total = 0;
  RowsCollector(
      env, "getIoPending", IoPendingStatement(env.marker), ticks, state, [&] { total = 0; },
      [&](const sql::Rows& rows, const sql::Row& row, telemetry::Sample& sample) -> kit::Error {
        RowReader r(rows, row);
        if (auto e = r.Expect(2)) return e;
        auto type = r.Text(0);
        if (!type.ok()) return type.error();
        auto v = r.Float(1);
        if (!v.ok()) return v.error();
        // Types with a zero, negative or NaN sum add nothing to the sample or the total.
        if (!(*v > 0)) return {};
        std::string c = scrubMetricNameComponent(*type);
        if (c.empty()) return {};
        sample.Add({"mssql.io_pending." + c + ".count", *v, 'g'});
        total += *v;
        return {};
      },
      [&](telemetry::Sample& sample) {
        // The total point is added only after at least one type gave a point: rows of 3 and 0 give
        // one type point of 3 and a total of 3; with no positive row nothing is sent.
        if (sample.GetNumMetrics() == 0) return false;
        sample.Add({"mssql.io_pending.count", total, 'g'});
        return true;
      });
}

// --- wait statistics ------------------------------------------------------------------------

std::string WaitCategoriesStatement(std::string_view marker) {
  return std::string(marker) +
         "SELECT wait_type, waiting_tasks_count, wait_time_ms FROM sys.dm_os_wait_stats WHERE waiting_tasks_count > 0";
}

// Calls RowsCycle directly rather than RowsCollector so that finish can report through this task's
// reporter.
void getWaitCategories(const Env& env, polytick::TickChannel& ticks, checkin::State& state) {
  auto reporter = NewTaskReporter(env, "getWaitCategories");
  const std::string statement = WaitCategoriesStatement(env.marker);
  double tasks = 0, ms = 0;
  while (auto tick = ticks.recv()) {
    RowsCycle(
        env, *reporter, statement, *tick, state, [&] { tasks = ms = 0; },
        [&](const sql::Rows& rows, const sql::Row& row, telemetry::Sample& sample) -> kit::Error {
          RowReader r(rows, row);
          if (auto e = r.Expect(3)) return e;
          auto type = r.Text(0);
          if (!type.ok()) return type.error();
          auto n = r.Float(1);
          if (!n.ok()) return n.error();
          auto t = r.Float(2);
          if (!t.ok()) return t.error();
          std::string c = scrubMetricNameComponent(*type);
          if (c.empty()) return {};
          sample.Add({"mssql.waiting_tasks." + c + ".count", *n, 'd'});
          // Server times are in milliseconds and points go in microseconds, so 12 ms is sent as
          // 12000.
          sample.Add({"mssql.waiting_tasks." + c + ".time_us", *t * 1000, 'd'});
          // The totals sum only rows whose type gives a non-empty component.
          tasks += *n;
          ms += *t;
          return {};
        },
        [&](telemetry::Sample& sample) {
          // When no row gave a point, the cycle is reported as the error "no waits" and nothing is
          // sent.
          if (sample.GetNumMetrics() == 0) {
            reporter->Update(kit::Error("no waits"));
            return false;
          }
          sample.Add({"mssql.waiting_tasks.count", tasks, 'd'});
          sample.Add({"mssql.waiting_tasks.time_us", ms * 1000, 'd'});
          return true;
        });
  }
}

// --- database file statistics ---------------------------------------------------------------

namespace {

// Per-database sums of the seven file counters, in the statement's column order after the name.
struct dm_io_virtual_file_stats_row {
  double io_stall = 0, num_of_reads = 0, num_of_bytes_read = 0, io_stall_read_ms = 0, num_of_writes = 0,
         num_of_bytes_written = 0, io_stall_write_ms = 0;
};

}  // namespace

std::string DatabaseMetricsStatement(std::string_view marker) {
  return std::string(marker) +
         "SELECT ISNULL(db_name(database_id),''), SUM(io_stall), SUM(num_of_reads), SUM(num_of_bytes_read), "
         "SUM(io_stall_read_ms), SUM(num_of_writes), SUM(num_of_bytes_written), SUM(io_stall_write_ms) FROM "
         "sys.dm_io_virtual_file_stats(NULL, NULL) GROUP BY database_id";
}

void getDatabaseMetrics(const Env& env, polytick::TickChannel& ticks, checkin::State& state) {
  std::unordered_map<std::string, dm_io_virtual_file_stats_row> dbs;
  size_t last_count = 0;
  RowsCollector(
      env, "getDatabaseMetrics", DatabaseMetricsStatement(env.marker), ticks, state,
      [&] {
        // Reserves for the largest count seen so far, so a steady set of databases does not regrow
        // the map each cycle.
        last_count = std::max(last_count, dbs.size());
        dbs.clear();
        dbs.reserve(last_count);
      },
      [&](const sql::Rows& rows, const sql::Row& row, telemetry::Sample&) -> kit::Error {
        RowReader r(rows, row);
        if (auto e = r.Expect(8)) return e;
        auto name = r.Text(0);
        if (!name.ok()) return name.error();
        // The seven sums in statement order: f[1] is the read count and f[4] the write count.
        double f[7];
        for (size_t i = 0; i < 7; ++i) {
          auto v = r.Float(i + 1);
          if (!v.ok()) return v.error();
          f[i] = *v;
        }
        // Rows without a name, where ISNULL turned a NULL db_name into '', or with neither reads
        // nor writes are skipped.
        if (name->empty() || !(f[1] > 0 || f[4] > 0)) return {};
        std::string c = scrubMetricNameComponent(*name);
        if (c.empty()) return {};
        // Databases whose names scrub to the same component are summed into one entry; this is why
        // points are added only in finish.
        auto& d = dbs[c];
        d.io_stall += f[0];
        d.num_of_reads += f[1];
        d.num_of_bytes_read += f[2];
        d.io_stall_read_ms += f[3];
        d.num_of_writes += f[4];
        d.num_of_bytes_written += f[5];
        d.io_stall_write_ms += f[6];
        return {};
      },
      [&](telemetry::Sample& sample) {
        // Seven points per database under "host.dbs.<component>", with millisecond stalls
        // multiplied by 1000 into microseconds.
        for (const auto& [c, d] : dbs) {
          std::string p = "host.dbs." + c;
          sample.Add({p + ".stall_us", d.io_stall * 1000, 'd'});
          sample.Add({p + ".reads.tput", d.num_of_reads, 'd'});
          sample.Add({p + ".reads.bytes", d.num_of_bytes_read, 'd'});
          sample.Add({p + ".reads.stall_us", d.io_stall_read_ms * 1000, 'd'});
          sample.Add({p + ".writes.tput", d.num_of_writes, 'd'});
          sample.Add({p + ".writes.bytes", d.num_of_bytes_written, 'd'});
          sample.Add({p + ".writes.stall_us", d.io_stall_write_ms * 1000, 'd'});
        }
        // With no database left, no sample is sent.
        return !dbs.empty();
      });
}

}  // namespace qz::qz_mssql_metrics
