/*
 * Polls the server's settings. getStaticVars runs the property query once, and getVars runs the
 * configuration query on every tick. getVars lays the properties over each result and compares the
 * set with the previous one. Each differing value becomes a change event, and the merged set goes
 * to the channel and to showall. A changed server start time instead becomes a restart event,
 * calls the restart hook and ends the loop.
 */
#include "agents/qz-mssql-metrics/collectors/vars.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "agents/qz-mssql-metrics/collectors/rowsloop.h"
#include "agents/qz-mssql-metrics/showall/showall.h"
#include "agents/qz-mssql-metrics/util/util.h"
#include "core/signals/signals.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "kit/task.h"
#include "log/log.h"
#include "platform/sql/pool.h"

namespace qz::qz_mssql_metrics {
namespace {

// The first entry is also written out in the first SELECT of StaticVarsStatement, which names the
// columns, and the loop there starts at index 1, so changing it means changing both.
constexpr const char* kProperties[] = {
    "BuildClrVersion",
    "Collation",
    "CollationID",
    "ComparisonStyle",
    "ComputerNamePhysicalNetBIOS",
    "Edition",
    "EditionID",
    "EngineEdition",
    "HadrManagerStatus",
    "InstanceDefaultDataPath",
    "InstanceDefaultLogPath",
    "InstanceName",
    "IsAdvancedAnalyticsInstalled",
    "IsClustered",
    "IsFullTextInstalled",
    "IsHadrEnabled",
    "IsIntegratedSecurityOnly",
    "IsLocalDB",
    "IsPolyBaseInstalled",
    "IsSingleUser",
    "IsXTPSupported",
    "LCID",
    "LicenseType",
    "MachineName",
    "NumLicenses",
    "ProcessID",
    "ProductBuild",
    "ProductBuildType",
    "ProductLevel",
    "ProductMajorVersion",
    "ProductMinorVersion",
    "ProductUpdateLevel",
    "ProductUpdateReference",
    "ProductVersion",
    "ResourceLastUpdateDateTime",
    "ResourceVersion",
    "ServerName",
    "SqlCharSet",
    "SqlCharSetName",
    "SqlSortOrder",
    "SqlSortOrderName",
    "FilestreamShareName",
    "FilestreamConfiguredLevel",
    "FilestreamEffectiveLevel",
};

// Permission denied on the variable views: the poller then publishes the properties alone.
bool IsPermissionDenied(const kit::Error& e) {
  // Only these server error codes count as denied access; getVars retries any other error on the
  // next tick.
  switch (e.code()) {
    case 229:
    case 230:
    case 262:
    case 297:
    case 300:
      return true;
    default:
      return false;
  }
}

api_client::Event MakeEvent(const Env& env, polytick::Time tick, const char* type, const char* level,
                            std::string message) {
  api_client::Event e;
  e.Start = ts::FromTime(tick).value();
  e.UUID = uuid::Rand();
  e.Host = env.host_id;
  e.Type = type;
  e.Level = level;
  e.Message = std::move(message);
  return e;
}

void Offer(EventChannel& events, api_client::Event e) {
  // A full channel loses the event, with only a log line.
  if (!events.try_send(std::move(e))) log::Printf("getVars: unable to send event to events channel");
}

void Publish(VarsChannel& host_vars, const Vars& vars) {
  host_vars.send(vars);
  showall::SetVars(vars);
}

}  // namespace

std::string StaticVarsStatement(std::string_view marker) {
  std::string s(marker);
  s += "SELECT 'BuildClrVersion' AS Property, SERVERPROPERTY('BuildClrVersion') AS Value";
  for (size_t i = 1; i < std::size(kProperties); ++i) {
    // For "Collation" this appends "UNION ALL SELECT 'Collation', SERVERPROPERTY('Collation')",
    // with the {0} placeholder writing the name twice.
    s += fmt::format("\nUNION ALL\nSELECT '{0}', SERVERPROPERTY('{0}')", kProperties[i]);
  }
  s += "\nUNION ALL\nSELECT 'HasRdsadminDatabase', CASE WHEN DB_ID('rdsadmin') IS NULL THEN 0 ELSE 1 END\n";
  return s;
}

std::string ConfigVarsStatement(std::string_view marker, bool with_scoped) {
  std::string s(marker);
  // UNION drops duplicate name and value pairs, and UNPIVOT turns each listed column of
  // sys.dm_os_sys_info into one name and value row.
  s += "SELECT name, value_in_use FROM sys.configurations UNION SELECT k, v FROM sys.dm_os_sys_info UNPIVOT (v FOR k "
       "IN (cpu_count, stack_size_in_bytes, os_error_mode, os_priority_class, max_workers_count, scheduler_count, "
       "affinity_type, virtual_machine_type)) u UNION SELECT k, v FROM sys.dm_os_sys_info UNPIVOT (v FOR k IN "
       "(sqlserver_start_time_ms_ticks)) v";
  if (with_scoped) {
    // Scoped values 'OFF' and 'ON' become 0 and 1; any value that TRY_CAST cannot make an INT
    // turns NULL and is left out.
    s += " UNION SELECT k, v FROM (SELECT * FROM (SELECT name AS k, TRY_CAST(IIF(value='OFF', '0', IIF(value='ON', "
         "'1', value)) AS INT) AS v FROM sys.database_scoped_configurations) AS u WHERE u.v IS NOT NULL) AS w";
  }
  return s;
}

kit::Result<Vars> getStaticVars(const Env& env) {
  auto rows = env.pool->Query(StaticVarsStatement(env.marker));
  if (!rows.ok()) return rows.error();
  Vars vars;
  for (const sql::Row& row : rows->rows) {
    RowReader r(*rows, row);
    if (auto e = r.Expect(2)) return e;
    auto name = r.Text(0);
    if (!name.ok()) return name.error();
    auto value = r.OptText(1);
    if (!value.ok()) return value.error();
    // A NULL property is left out rather than stored as empty; a NULL name fails the whole read.
    if (value->has_value()) vars[*name] = **value;
  }
  auto major = vars.find("ProductMajorVersion");
  auto version = vars.find("ProductVersion");
  if ((major == vars.end() || major->second.empty()) && version != vars.end() && !version->second.empty()) {
    // ProductVersion "16.0.1000.6" gives "16"; a version with no dot is taken whole, since find
    // returns npos.
    vars["ProductMajorVersion"] = version->second.substr(0, version->second.find('.'));
  }
  return vars;
}

RestartHook DefaultRestartHook(EventChannel& events) {
  return [&events] {
    kit::spawn("selfInterrupt", [&events] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // The restart event must reach the reporter before the shutdown closes the senders.
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (events.size() > 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      signals::SelfInterrupt();
    });
  };
}

void getVars(const Env& env, VarsChannel& host_vars, EventChannel& events, polytick::Subscriber& sub,
             polytick::TickChannel& ticks, int period_secs, checkin::State& state, RestartHook on_restart) {
  auto reporter = NewTaskReporter(env, "getVars");
  if (!on_restart) on_restart = DefaultRestartHook(events);

  if (period_secs < 1) {
    log::Printf("getVars is disabled");
    // Tasks that wait for the first variables would wait for ever: publish the properties
    // once, as the fallback does.
    sub.SetPeriod(1, 0);
    // Each tick retries until a non-empty set is read. The first success publishes once and
    // returns; if ticks close before that, the task returns without publishing.
    while (auto tick = ticks.recv()) {
      auto st = getStaticVars(env);
      reporter->Update(st.error());
      if (!st.ok() || st->empty()) {
        state.Error("");
        continue;
      }
      Publish(host_vars, *st);
      state.Ok();
      return;
    }
    return;
  }

  sub.SetPeriod(period_secs, 0);
  // The scoped-configuration table is checked once, before the loop, so the statement stays fixed
  // for the task's life.
  const std::string statement =
      ConfigVarsStatement(env.marker, util::TableOrViewExists(*env.pool, env.marker, "sys", "database_scoped_configurations"));
  // statics is read once and then kept. previous holds what was last published and gains each
  // changed name. published says whether anything has been sent yet.
  Vars statics;
  Vars previous;
  bool published = false;

  while (auto tick = ticks.recv()) {
    if (statics.empty()) {
      auto st = getStaticVars(env);
      reporter->Update(st.error());
      if (!st.ok() || st->empty()) {
        state.Error("");
        continue;
      }
      statics = std::move(*st);
    }

    auto rows = env.pool->Query(statement);
    if (!rows.ok()) {
      reporter->Update(rows.error());
      state.Error("");
      // Denied access ends the task, after publishing the properties alone, only before the first
      // publish; after that, the same error is retried each tick.
      if (IsPermissionDenied(rows.error()) && !published) {
        log::Warnf(
            "Cannot access sys.{{dm_os_sys_info, configurations, database_scoped_configurations}}, disabling: Uptime "
            "Checker and Database Configuration Change events");
        Publish(host_vars, statics);
        return;
      }
      continue;
    }
    Vars current;
    kit::Error err = rowsLoop(*rows, reporter.get(), &state, [&](const sql::Row& row) -> kit::Error {
      RowReader r(*rows, row);
      if (auto e = r.Expect(2)) return e;
      auto name = r.OptText(0);
      if (!name.ok()) return name.error();
      auto value = r.OptText(1);
      if (!value.ok()) return value.error();
      // Rows with a NULL or empty name, or a NULL value, are skipped rather than failing the tick.
      if (!name->has_value() || (*name)->empty() || !value->has_value()) return {};
      current[**name] = **value;
      return {};
    });
    // rowsLoop stops at the first bad row, and the whole tick is then dropped, so a partial set is
    // neither compared nor published.
    if (err) continue;
    for (const auto& [k, v] : statics) current[k] = v;

    bool changed = false;
    // The first full read is published as it is, with no change events.
    if (previous.empty()) {
      previous = current;
      changed = true;
    } else {
      // The restart is looked for before any other change: values that changed with it
      // belong to the new server and must not be reported as configuration changes.
      auto now_start = current.find(kStartTimeVar);
      auto was_start = previous.find(kStartTimeVar);
      if (now_start != current.end() && !now_start->second.empty() && was_start != previous.end() &&
          !was_start->second.empty() && now_start->second != was_start->second) {
        std::string msg = fmt::format("MSSQL server restart or failover: uptime changed from {} to {}",
                                      was_start->second, now_start->second);
        Offer(events, MakeEvent(env, *tick, "Database Server Restart", "warn", msg));
        log::Printf("{}", msg);
        on_restart();
        // Returning here leaves the new values unpublished and unreported; the default hook then
        // interrupts the agent.
        return;
      }
      // Only names in the current set are compared, so a name that vanished keeps its old value in
      // previous and goes unreported. A new name is compared with an empty string, as in "k: '' ->
      // '1'".
      for (const auto& [k, v] : current) {
        auto it = previous.find(k);
        const std::string& old = it == previous.end() ? std::string() : it->second;
        if (old == v) continue;
        std::string msg = fmt::format("{}: '{}' -> '{}'", k, old, v);
        Offer(events, MakeEvent(env, *tick, "Database Configuration Change", "info", msg));
        log::Printf("variable {}", msg);
        previous[k] = v;
        changed = true;
      }
    }
    if (changed) {
      Publish(host_vars, previous);
      published = true;
    }
  }
}

}  // namespace qz::qz_mssql_metrics
