// The shape every row collector shares: per tick an empty sample, the statement, the rows
// through rowsLoop, then the collector's own finish and the send.
#pragma once

#include <functional>
#include <string>

#include "agents/qz-mssql-metrics/collectors/collectors.h"
#include "agents/qz-mssql-metrics/collectors/rowsloop.h"

namespace qz::qz_mssql_metrics {

using PerRow = std::function<kit::Error(const sql::Rows& rows, const sql::Row& row, telemetry::Sample& sample)>;
// Finishes a cycle whose rows all read; returns whether to send the sample (a sample
// without points is never sent).
using Finish = std::function<bool(telemetry::Sample& sample)>;

// A sample for the tick: the env's host, the tick's Unix second.
telemetry::Sample NewSample(const Env& env, polytick::Time tick);

// Runs one cycle; returns false when the statement or a row failed (already reported),
// timed out or was cancelled. Given `failed`, the statement's own failure is stored there.
bool RowsCycle(const Env& env, logerr::Updater& reporter, const std::string& statement, polytick::Time tick,
               checkin::State& state, const std::function<void()>& begin, const PerRow& per_row,
               const Finish& finish, const sql::QueryOptions& opts = {}, kit::Error* failed = nullptr);

// The loop over the ticks around RowsCycle.
void RowsCollector(const Env& env, std::string_view task, const std::string& statement, polytick::TickChannel& ticks,
                   checkin::State& state, const std::function<void()>& begin, const PerRow& per_row,
                   const Finish& finish);

}  // namespace qz::qz_mssql_metrics
