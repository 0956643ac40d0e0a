// The program's identity and its own options.
//
// SetIdentity names the process's Config; DeclareOptions binds the program's ten options to
// an Options record; ClampOptions applies the limits that need the parsed values. All three
// run on the main task during start-up; the record is only read afterwards.
#pragma once

#include <cstdint>
#include <limits>

#include "config/config.h"

namespace qz::qz_mssql_metrics {

inline constexpr const char* kName = "qz-mssql-metrics";
inline constexpr const char* kVersion = "1.8.429";
inline constexpr const char* kSynopsis = "Quenzar's MS SQL Server agent.\n";
inline constexpr const char* kConfigFiles = "/etc/quenzar/qz-mssql-metrics.conf,/etc/quenzar/global.conf";
inline constexpr const char* kEnvPrefix = "QZ";

inline constexpr int64_t kDeadlocksSessionMemoryMin = 64;
inline constexpr int64_t kDeadlocksSessionMemoryMax = 524288;

// Flag words of the trigger-flags choices.
inline constexpr int64_t kCollapseColumns = 0x2A0;  // strip_select/update/insert_columns
inline constexpr int64_t kCollapseTables = 0x40000;  // strip_select_tables_always

struct Options {
  config::StringChoose enable_offhost;
  config::StringChoose enable_cloudwatch;
  config::StringChoose monitor_os_buffer_descriptors;
  int64_t truncate_digests_length = 0;
  config::StringSlice digest_flag_triggers;
  config::StringChoose trigger_flags;
  int64_t get_vars_secs = 1;
  int64_t get_processlist_secs = 1;
  int64_t get_deadlocks_secs = 0;
  int64_t deadlocks_session_memory = 2048;
};

// A one-line description of the build: time, compiler and source revision.
const char* BuildVersion();

// Name, version, build version, synopsis, configuration files and environment prefix.
void SetIdentity(config::Config& cfg);

// Initialises the Config and declares the program's options in their fixed order.
void DeclareOptions(config::Config& cfg, Options& opts);

// Clamps deadlocks-session-memory into 64..524288 KB, with a warning for each change.
void ClampOptions(Options& opts);

// A poll period option as the tasks take it: every value below 1 is 0, "off"; a period
// longer than the ticker counts (some 68 years of ticks) is its longest, which no run
// outlives, rather than a narrowing that could wrap.
inline int PeriodSecs(int64_t option) {
  if (option < 1) return 0;
  return option > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(option);
}

}  // namespace qz::qz_mssql_metrics
