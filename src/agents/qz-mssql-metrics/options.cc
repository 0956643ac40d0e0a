/*
 * Gives the process's Config its name, versions, synopsis, configuration files and environment
 * prefix, declares the program's options against fields of an Options record, and pulls
 * deadlocks-session-memory back into its allowed range. DeclareOptions fills the choice fields and
 * then adds each option with its name and help text; ClampOptions works on the record once it
 * holds values, logging every value it changes.
 */
#include "agents/qz-mssql-metrics/options.h"

#include "log/log.h"

namespace qz::qz_mssql_metrics {
void SetIdentity(config::Config& cfg) {
  cfg.name = kName;
  cfg.version = config::Version(kVersion);
  cfg.build_version = BuildVersion();
  cfg.synopsis = kSynopsis;
  cfg.config_file = kConfigFiles;
  cfg.env_prefix = kEnvPrefix;
  // Nothing but options is read: a stray word would leave every option after it unread.
  cfg.no_arguments = true;
}

void DeclareOptions(config::Config& cfg, Options& o) {
  // The first argument is the default word: off-host polling stays off unless query-cache is
  // chosen.
  o.enable_offhost = config::NewStringChoose("false", {"query-cache"});
  o.enable_cloudwatch = config::NewStringChoose("auto", {"true", "false"});
  o.monitor_os_buffer_descriptors = config::NewStringChoose("auto", {"true", "false"});
  // Each word maps to a flag word; "both" is the bitwise OR of the two, so it carries every bit of
  // each.
  o.trigger_flags = config::NewStringChooseMap(
      "collapse-columns",
      {{"collapse-columns", kCollapseColumns}, {"collapse-tables", kCollapseTables}, {"both", kCollapseColumns | kCollapseTables}});

  cfg.Init();
  cfg.Add(&o.enable_offhost, "enable-offhost", "Fetch query metrics by polling `query-cache`");
  cfg.Add(&o.enable_cloudwatch, "enable-cloudwatch", "Enable AWS CloudWatch metrics for RDS hosts");
  cfg.Add(&o.monitor_os_buffer_descriptors, "monitor-os-buffer-descriptors", "Enable sys.dm_os_buffer_descriptors metrics");
  // 0 or less: digests stay unlimited. A limit only cuts, so every value is taken.
  cfg.Add(&o.truncate_digests_length, "truncate-digests-length",
          "Additionally truncate digests after processing so they are no longer than the specified limit. Defaults "
          "to unlimited.");
  cfg.Add(&o.digest_flag_triggers, "digest-flag-triggers",
          "A comma-delimited list of strings to search for when digesting queries. If a match is found, apply the flags "
          "specified by the --trigger-flags option.");
  cfg.Add(&o.trigger_flags, "trigger-flags",
          "Specify whether to collapse columns, tables, or both when a digest trigger is matched.");
  // Below 1 each of them switches its task off; every value is taken (see PeriodSecs).
  cfg.Add(&o.get_vars_secs, "get-vars-secs", "How frequently to fetch configuration vars. 0 disable.");
  cfg.Add(&o.get_processlist_secs, "get-processlist-secs", "How frequently to fetch processlist. 0 disable.");
  cfg.Add(&o.get_deadlocks_secs, "get-deadlocks-secs", "How frequently to fetch deadlocks. 0 disable.");
  // Taken as given here; its bounds are applied afterwards by ClampOptions.
  cfg.Add(&o.deadlocks_session_memory, "deadlocks-session-memory",
          "The amount of memory (KB) to allocate to the session for event buffering");
}

// Two separate checks, and since the minimum is below the maximum at most one of them fires. For
// example, 32 becomes 64 and 1,000,000 becomes 524288, each with a warning, while the default 2048
// is left alone.
void ClampOptions(Options& o) {
  if (o.deadlocks_session_memory < kDeadlocksSessionMemoryMin) {
    log::Warnf("deadlocks: deadlocks-session-memory {} KB was reset to the min allowed {} KB", o.deadlocks_session_memory,
               kDeadlocksSessionMemoryMin);
    o.deadlocks_session_memory = kDeadlocksSessionMemoryMin;
  }
  if (o.deadlocks_session_memory > kDeadlocksSessionMemoryMax) {
    log::Warnf("deadlocks: deadlocks-session-memory {} KB was reset to the max allowed {} KB", o.deadlocks_session_memory,
               kDeadlocksSessionMemoryMax);
    o.deadlocks_session_memory = kDeadlocksSessionMemoryMax;
  }
}

}  // namespace qz::qz_mssql_metrics
