/*
 * Holds the process's one shared-options record and declares every shared option on a Config,
 * binding each option to a field of a record with its usage text. Settings hands out the same
 * record on every call. DeclareSharedOptions takes the record to bind to as a parameter, so a test
 * can pass its own. A few bounds and texts are derived here rather than written out. The upper
 * bound of log-max-size is the int64 maximum divided by 1,000,000, which is 9,223,372,036,854
 * units; times 1,000,000 that is 9,223,372,036,854,000,000 bytes, which still fits in 64 bits.
 */
#include "agents/metricagent/options/options.h"

#include <limits>

#include <fmt/format.h>

namespace qz::metricagent {

namespace {

// The digest queue's filter holds this many ids at most (two slot arrays and a map entry
// each, some 100 MB in all).
constexpr int64_t kMaxQuerySlots = 1000000;
// log-max-size counts units of 1,000,000 bytes.
constexpr int64_t kMaxLogMegabytes = std::numeric_limits<int64_t>::max() / 1000000;

// How digests travel to the API; the usage text of query-obfuscation lists them.
constexpr int kObfuscateRaw = 0;
constexpr int kObfuscateDigest = 1;
constexpr int kObfuscateChecksum = 2;

}  // namespace

// A function-local static is built on the first call, once even if threads race to it, and every
// later call returns the same object.
SharedOptions& Settings() {
  static SharedOptions* s = new SharedOptions();  // never destroyed: other threads read it at exit
  return *s;
}

std::string BindingUsage(std::string_view agent_name) {
  std::string name(agent_name);
  // Only the first "metrics" is replaced, its 7 characters becoming "query". A name without it is
  // used unchanged, so "qz-agent" gives "The bindings given to qz-agent for this host".
  if (auto at = name.find("metrics"); at != std::string::npos) name.replace(at, 7, "query");
  return "The bindings given to " + name + " for this host";
}

// Hide takes option names as strings, so it can list options that are declared only later, by the
// query-agent options, as well as those declared below.
void DeclareSharedOptions(config::Config& cfg, SharedOptions& o) {
  // Internal knobs: parsed from every source, shown only by help-secret.
  cfg.Hide({"robust-rate", "robust-timeout", "fetch-config", "profiling", "pid-dir", "override-os-certs", "skip-certs",
            "sample-batch-size", "strip-columns-regexp", "strip-columns-regexp-insert", "strip-columns-regexp-select",
            "strip-columns-regexp-update", "security-gateway", "dry-run"});

  cfg.Add(&o.credentials_file, "credentials-file",
          "JSON DB credentials file. If present, agent will use it instead of API. Supported placeholders: %h host "
          "number, %t host type");
  cfg.Add(&o.aggr_bin_proto, "aggr-bin-proto", "Use the binary protocol when sending to qz-aggregator");
  cfg.Add(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  // Accepted and ignored: any duration.
  cfg.Add(&o.fault_duration, "fault-duration", "How long to gather extra data when there is a fault");
  cfg.Add(&o.fault_interlude, "fault-interlude", "How long after a fault before triggering another");
  // The runner takes any rate and time-out (0 or less: its defaults).
  cfg.Add(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&o.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(&o.aggr_uri, "aggr-uri", "The URI of the Quenzar qz-aggregator agent");
  // Binding's usage text is the only one built from the agent's name, read from cfg.name when this
  // runs.
  cfg.Add(&o.binding, "binding", BindingUsage(cfg.name));
  cfg.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.api_uri, "api-uri", "The URI of the Quenzar API");
  cfg.Add(&o.override_os_certs, "override-os-certs", "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that certificate");
  cfg.Add(&o.api_token, "api-token", "The token to use for API communications");
  // MarkSensitive is given the name declared on the line above as a string; api-token is the only
  // option marked here.
  cfg.MarkSensitive({"api-token"});
  cfg.Add(&o.query_obfuscation, "query-obfuscation",
          fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", kObfuscateRaw, kObfuscateDigest,
                      kObfuscateChecksum));
  // As the usage says, -1 lifts the limit. The record's default caps digested text at 2048.
  cfg.Add(&o.max_digest_length, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&o.log_dir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  // 0 or less: the log never rotates, and no backup is ever removed. A size is taken up to
  // the largest whose count of bytes still fits the rotation's 64-bit limit; any count of
  // backups is taken.
  cfg.AddAtMost(&o.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation",
                kMaxLogMegabytes);
  // 0 keeps every backup; the record's default keeps 5.
  cfg.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&o.profiling, "profiling", "runtime/pprof profiling: <type>/<interval>, e.g. cpu/30s");
  cfg.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.run_dir, "run-dir", "Base run directory for Quenzar's agents");
  // Any duration: 0 or less resends at every tick.
  cfg.Add(&o.event_resend_period, "event-resend-period", "Duration to wait between resending common events");
  // Declared with a lower bound of 1 and an upper bound of kMaxQuerySlots, so between 1 and
  // 1,000,000 ids; the record's default is 20000.
  cfg.Add(&o.max_query_slots, "max-query-slots", "Max number of families to simultaneously track", int64_t{1},
          kMaxQuerySlots);
  // The general pattern and the three per-statement patterns are separate options, and all four
  // are in the Hide list above.
  cfg.Add(&o.strip_columns_regexp, "strip-columns-regexp",
          "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_insert, "strip-columns-regexp-insert",
          "When digesting, strip columns from INSERT when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_select, "strip-columns-regexp-select",
          "When digesting, strip columns from SELECT when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_update, "strip-columns-regexp-update",
          "When digesting, strip columns from UPDATE when query matches regexp");
  cfg.Add(&o.digest_protect_regexp, "digest-protect-regexp", "When digesting, protect literals that match the regexp");
  // Accepted and ignored: any integer.
  cfg.Add(&o.top_table_limit, "top-table-limit", "Top-N limit for table/collection/column/index size metrics");
  cfg.Add(&o.top_schema_limit, "top-schema-limit", "Top-N limit for database/schema/keyspace size metrics");
  // disable-sampling, disable-sampling-text, dyn-sample-text and query-comment-pattern together
  // give the "Query Samples" feature its default attribute in InitFeatures.
  cfg.Add(&o.disable_sampling, "disable-sampling", "Do not send samples of queries to Quenzar when sent");
  cfg.Add(&o.dyn_sample_text, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified defaults to all "
          "queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
          "queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&o.disable_sampling_text, "disable-sampling-text", "Disable sending query text with samples");
  cfg.Add(&o.security_gateway, "security-gateway", "Security Gateway URI");
  // An empty value turns the restriction off, and "*" keeps every comment. Any other value is
  // compiled as a regular expression by SetCommentPattern when the sample sender's settings are
  // built, and a bad one fails that step.
  cfg.Add(&o.query_comment_pattern, "query-comment-pattern",
          "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp describing desired "
          "part of comment.");
  // The sample sender consults this list only for samples whose text disable-sampling-text would
  // remove, and only while the run-time switch is off.
  cfg.Add(&o.sample_text_whitelist, "sample-text-whitelist",
          "A comma-separated list of query IDs to allow sample text for. Only applied if disable-sampling-text is set.");
  cfg.Add(&o.host_tags, "host-tags", "A comma-separated list of tags to be applied to the host.");
  cfg.Add(&o.tags_sync_mode, "tags-sync-mode",
          "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the exact provided set.");
}

}  // namespace qz::metricagent
