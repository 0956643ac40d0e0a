/*
 * Declares the query-agent options on a config, runs the single parse of all sources, and turns
 * the result into an Outcome that is then acted on. DeclareOptions binds each option to a field of
 * QueryAgentOptions. Configure reads the parsed values and decides whether the process goes on.
 * ConfigInit ties both to the process-wide Settings() and ends the process when the Outcome says
 * so; the settings and tag sets live in never-freed statics.
 */
#include "agents/dbagent/options.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/stats/sketch/lastseen.h"
#include "kit/exit.h"
#include "log/log.h"

namespace qz::dbagent {
const char* const kUsageTerms =
    "This program is licensed software of Quenzar. You may run it only to monitor hosts registered with a Quenzar "
    "account, under the terms of that account's subscription agreement. Copying, modifying or redistributing it "
    "requires Quenzar's written permission. It comes without warranty of any kind, to the extent the law permits.";

QueryAgentOptions& Settings() {
  static QueryAgentOptions* s = new QueryAgentOptions();  // never destroyed: read by other threads at exit
  return *s;
}

std::set<std::string>& AllowedTags() {
  static auto* s = new std::set<std::string>();
  return *s;
}

std::set<std::string>& DeniedTags() {
  static auto* s = new std::set<std::string>();
  return *s;
}

void DeclareOptions(config::Config& cfg, QueryAgentOptions& o, std::unique_ptr<DelimitersValue>& holder) {
  cfg.Hide({"license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
            "disable-caller-metrics", "digest-stopwords", "enable-cardinality-metrics", "max-cardinality-slots",
            "dry-run", "tag-blacklist"});
  // cfg receives only holder.get(), so the value object's lifetime rests entirely on holder.
  holder = std::make_unique<DelimitersValue>(o.tag_delimiters);

  cfg.Add(&o.license, "license", "Print the usage terms of this program");
  cfg.Add(&o.help_secret, "help-secret", "Print all configuration options");
  // The help text names DISABLED to DEBUG, while Configure accepts any level up to SOURCE.
  cfg.Add(&o.log_level, "log-level",
          fmt::format("Logging level ({}, {}, ... {})", log::LevelName(log::DISABLED), log::LevelName(log::FATAL),
                      log::LevelName(log::DEBUG)));
  cfg.Add(&o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&o.disable_caller_metrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  cfg.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  cfg.Add(&o.digest_metrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(&o.digest_hex_in_object_names, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(&o.digest_stopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation");
  // 0 or less: no probability filter; above the largest sketch: no chain at all.
  cfg.AddAtMost(&o.max_sample_slots, "max-sample-slots", "Max number of families to simultaneously keep sample data for",
                lastseen::kMaxSketchSize);
  cfg.Add(holder.get(), "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  // 0 or less: the smallest sketch; above the largest: none can be made.
  cfg.AddAtMost(&o.max_tag_slots, "max-tag-slots",
                "Max number of query tags to remember in order to avoid sending duplicates", lastseen::kMaxSketchSize);
  cfg.Add(&o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  // The old name sets the very same list.
  cfg.Add(&o.tag_denylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(&o.tag_allowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(&o.enable_query_tags, "enable-query-tags", "Enable collecting and sending query tags to the API");
  cfg.Add(&o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(&o.max_avg_digest_rate, "max-avg-digest-rate", "Maximum number of digests to send on average");
  cfg.Add(&o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(&o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");
  // Below 1 the probability filter, 0 or less the long-running filter, below 1 the
  // per-minute limit is left out of the chain: every such value is taken. The two times are
  // only compared, so any number is; a count of samples sizes a sketch, so it has a ceiling.
  cfg.Add(&o.sample_interval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  cfg.Add(&o.sample_min_family_time, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.AddAtMost(&o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples", lastseen::kMaxSketchSize);
  cfg.Add(&o.max_sample_length, "max-sample-length", "Max length [truncation] for queries to be sampled");
  cfg.Add(&o.max_important_sample_length, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(&o.query_log, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
}

Outcome Configure(config::Config& cfg, const QueryAgentOptions& o, const std::function<void(std::string_view)>& out) {
  // Notices are logged before the error check, so they appear even when the parse fails.
  kit::Error parsed = cfg.Parse();
  for (const std::string& notice : cfg.Notices()) log::Warn(notice);
  if (parsed) return Outcome{1, parsed.message()};
  // help-secret and license are answered before the log level and host id are handled, so both
  // work without a host id; help-secret wins when both are set.
  if (o.help_secret) {
    cfg.Usage(true);
    return Outcome{0, ""};
  }
  if (o.license) {
    out(std::string(kUsageTerms) + "\n");
    return Outcome{0, ""};
  }
  // Out-of-range levels are clamped rather than rejected: 99 becomes SOURCE and -3 becomes
  // DISABLED.
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(o.log_level, log::DISABLED, log::SOURCE)));
  // A host id of 0 counts as unset.
  if (o.host_id == 0) return Outcome{1, "host-id flag required."};
  return Outcome{};
}

void ConfigInit(config::Config& cfg) {
  // Static so the value object outlives cfg, as DeclareOptions requires.
  static std::unique_ptr<DelimitersValue> holder;
  DeclareOptions(cfg, Settings(), holder);
  // Output is flushed at once because a status-0 outcome leads straight to kit::exit.
  Outcome r = Configure(cfg, Settings(), [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  });
  // exit_status -1 falls through both checks, so ConfigInit returns and start-up continues.
  if (r.exit_status == 0) kit::exit(0);
  if (r.exit_status > 0) log::Fatalf("{}", r.fatal);
}

}  // namespace qz::dbagent
