// The options every database agent built on metricagent shares: where the aggregator and the
// hosted API are, how to log, where the lock file lives, how query texts are digested and
// sampled, which tags the host carries.
//
// DeclareSharedOptions hides the framework's internal options and binds every shared option,
// in its fixed order, to a SharedOptions record. It runs on the main task during start-up,
// before the query-agent options are declared and before the one parse of all sources; the
// record is written by the parse and by the start-up's own rewrites, and only read after.
// Several of these options are accepted for compatibility and change nothing
// (fault-duration, fault-interlude, pid-dir, sample-batch-size, top-table-limit,
// top-schema-limit).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/value.h"

namespace qz::metricagent {

// The hosted API's address; `api-uri` starts with it.
inline constexpr std::string_view kDefaultAPIURI = "https://api.quenzar.invalid/api";

struct SharedOptions {
  std::string credentials_file;
  bool aggr_bin_proto = true;
  int64_t sample_batch_size = 0;
  std::chrono::nanoseconds fault_duration = std::chrono::seconds(15);
  std::chrono::nanoseconds fault_interlude = std::chrono::seconds(120);
  double robust_rate = 1;
  std::chrono::nanoseconds robust_timeout = std::chrono::seconds(5);
  config::StringSlice aggr_uri{{"{RUNDIR}/qz-aggregator/ipc.gob", "127.0.0.1:8034"}};
  std::string binding;
  std::string proxy_uri;
  std::string api_uri{kDefaultAPIURI};
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  int64_t query_obfuscation = 0;
  int64_t max_digest_length = 2048;
  std::string log_dir = "/var/log/quenzar/";
  std::string log_type = "file";
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir = "/var/lock/quenzar";
  std::string pid_dir = "/var/run";
  std::string run_dir = "/var/run/quenzar";
  std::chrono::nanoseconds event_resend_period = std::chrono::hours(1);
  int64_t max_query_slots = 20000;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  std::string digest_protect_regexp;
  int64_t top_table_limit = 50;
  int64_t top_schema_limit = 50;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  bool disable_sampling_text = false;
  std::string security_gateway;
  std::string query_comment_pattern;
  std::string sample_text_whitelist;  // read once by the start-up after the parse
  config::StringSlice host_tags;
  std::string tags_sync_mode = "merge";  // the start-up accepts only "merge" and "mirror"
};

// The process's shared settings (package-level, like the Config they are bound to).
SharedOptions& Settings();

// The usage text of `binding` for an agent: its name with the first "metrics" read as
// "query" ("qz-mssql-metrics" gives "The bindings given to qz-mssql-query for this host").
std::string BindingUsage(std::string_view agent_name);

// Hides the framework's internal options (among them `dry-run`, which the query-agent
// options declare) and declares the shared options on cfg, bound to opts, in their fixed
// order; `api-token` is marked sensitive. The agent's name is cfg.name. A second call on the
// same Config panics (an option declared twice).
void DeclareSharedOptions(config::Config& cfg, SharedOptions& opts);

}  // namespace qz::metricagent
