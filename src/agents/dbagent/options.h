// The options every query-analysing agent shares (log level, host id, digest, sampling and
// query-tag settings) and ConfigInit, which declares them and runs the one parse of all
// configuration sources for the whole process.
//
// ConfigInit runs on the main task during start-up, after the program's own options and the
// shared agent options are declared. When it returns, every option holds its value from the
// command line, the environment, the configuration files or the parameter store, the log
// level is set and a host id is known; otherwise it has ended the process (status 0 for
// `help-secret` and `license`, status 1 for a bad value or a missing host id). The settings
// are written there and by the shared start-up, and only read afterwards.
//
// Accepted and without effect: disable-tagging, digest-metrics, max-avg-digest-rate,
// enable-cardinality-metrics, max-cardinality-slots, query-log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/value.h"
#include "core/digest/digest.h"

namespace qz::dbagent {

// The option value of `tag-delimiters`: the digest's own two-character delimiters.
class DelimitersValue final : public config::Value {
 public:
  explicit DelimitersValue(digest::delimitersFlag* flag) : flag_(flag) {}
  kit::Error Set(std::string_view text) override { return flag_->Set(text); }
  std::string String() const override { return flag_->String(); }

 private:
  digest::delimitersFlag* flag_;
};

struct QueryAgentOptions {
  bool license = false;
  bool help_secret = false;
  int64_t log_level = 4;  // INFO
  bool disable_tagging = false;
  bool disable_db_metrics = false;      // set by the start-up when the tag name "db" is not allowed
  bool disable_user_metrics = false;    // the same for "user"
  bool disable_caller_metrics = false;  // the same for "origin"
  uint64_t host_id = 0;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  config::StringSlice digest_stopwords;
  int64_t max_sample_slots = 7500;
  // Bound to the digest's delimiters unless the caller points it elsewhere (tests do).
  digest::delimitersFlag* tag_delimiters = &digest::TagDelimiters();
  int64_t max_tag_slots = 1000000;
  config::StringSlice tag_denylist{{"uuid"}};  // also set through its old name tag-blacklist
  config::StringSlice tag_allowlist;
  bool enable_query_tags = true;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool enable_cardinality_metrics = false;
  int64_t max_cardinality_slots = 0;
  double sample_interval = 360;        // seconds
  double sample_min_family_time = 1;   // seconds
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;            // clamped by the start-up
  int64_t max_important_sample_length = 16384; // clamped by the start-up
  std::string query_log;
};

// The process's query-agent settings.
QueryAgentOptions& Settings();

// The tag names the start-up allows and denies (filled from tag-allowlist and tag-denylist),
// empty until then; read by the query-tag sender.
std::set<std::string>& AllowedTags();
std::set<std::string>& DeniedTags();

// The text `license` prints (followed by a line end).
extern const char* const kUsageTerms;

// Hides the internal query-agent options and declares them on cfg, bound to opts, in their
// fixed order. The value object of tag-delimiters lives in `holder` (it must outlive cfg).
void DeclareOptions(config::Config& cfg, QueryAgentOptions& opts, std::unique_ptr<DelimitersValue>& holder);

// What the start-up must do after Configure.
struct Outcome {
  // -1: go on; 0: the process ends successfully; 1: the process ends with `fatal` logged.
  int exit_status = -1;
  std::string fatal;
};

// The steps of ConfigInit after the declarations, without ending the process: the parse of
// all sources (cfg's command line, no extra arguments), help-secret (the full usage text
// through cfg's output), license (kUsageTerms and a line end through `out`), the log level
// and the host-id check.
Outcome Configure(config::Config& cfg, const QueryAgentOptions& opts, const std::function<void(std::string_view)>& out);

// Declares the options bound to Settings(), configures, and ends the process when told to.
void ConfigInit(config::Config& cfg);

}  // namespace qz::dbagent
