// The server-variable poller: the server's fixed properties once, its configuration values
// every period, published as host variables and into the process-wide store (showall);
// changed values are reported as "Database Configuration Change" events, a changed server
// start time as one "Database Server Restart" event, after which the agent shuts down.
//
// The poller owns its previous set; what it sends and stores are copies.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "agents/qz-mssql-metrics/collectors/collectors.h"
#include "api-client/records.h"
#include "kit/channel.h"

namespace qz::qz_mssql_metrics {

using Vars = std::map<std::string, std::string>;
using VarsChannel = kit::Channel<Vars>;
using EventChannel = kit::Channel<api_client::Event>;

// The name whose change means the server restarted (or failed over).
inline constexpr const char* kStartTimeVar = "sqlserver_start_time_ms_ticks";

std::string StaticVarsStatement(std::string_view marker);
// with_scoped: whether sys.database_scoped_configurations is read too.
std::string ConfigVarsStatement(std::string_view marker, bool with_scoped);

// The server properties: the non-NULL values under their names; ProductMajorVersion is
// taken from ProductVersion when the server left it empty.
kit::Result<Vars> getStaticVars(const Env& env);

// Runs after a restart event has been queued. The default waits 500 ms, then (for at most
// 5 s more) until the event channel has been drained by the event reporter, and then
// interrupts the agent, which shuts down through the signal handler.
using RestartHook = std::function<void()>;
RestartHook DefaultRestartHook(EventChannel& events);

// The poller body. period_secs below 1 reads and publishes the server properties alone
// (retrying every second until they are read) and ends, so that tasks waiting for the first
// variables go on. on_restart empty: DefaultRestartHook(events).
void getVars(const Env& env, VarsChannel& host_vars, EventChannel& events, polytick::Subscriber& sub,
             polytick::TickChannel& ticks, int period_secs, checkin::State& state, RestartHook on_restart = {});

}  // namespace qz::qz_mssql_metrics
