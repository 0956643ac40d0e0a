/*
 * Checks the options DeclareSharedOptions registers on a Config: each option's name, value kind,
 * default text, usage and visibility against a table, the total count, values arriving from flags
 * and the environment, and the exact usage text. SetUp builds a Config with an empty environment,
 * captured stdout and an exit hook that fails the test, calls Init so the configuration layer adds
 * its own options, and only then declares the shared ones into opts. Fields of opts hold parsed
 * values only after Parse.
 */
#include "agents/metricagent/options/options.h"

#include <string>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/value.h"

namespace qz::metricagent {
namespace {

enum Kind { kString, kBool, kInt, kFloat, kDuration, kList };

// Maps a value's dynamic type to a Kind; plain and ranged variants give the same Kind. An unknown
// type fails the test and returns kString as a placeholder.
Kind KindOf(const config::Value* v) {
  if (dynamic_cast<const config::StringValue*>(v)) return kString;
  if (dynamic_cast<const config::BoolValue*>(v)) return kBool;
  if (dynamic_cast<const config::IntegerValue<int64_t>*>(v)) return kInt;
  if (dynamic_cast<const config::FloatValue*>(v)) return kFloat;
  if (dynamic_cast<const config::DurationValue*>(v)) return kDuration;
  if (dynamic_cast<const config::StringSlice*>(v)) return kList;
  if (dynamic_cast<const config::RangedValue<int64_t>*>(v)) return kInt;
  if (dynamic_cast<const config::RangedValue<double>*>(v)) return kFloat;
  if (dynamic_cast<const config::RangedValue<std::chrono::nanoseconds>*>(v)) return kDuration;
  ADD_FAILURE() << "unexpected value type " << typeid(*v).name();
  return kString;
}

struct Row {
  const char* name;
  Kind kind;
  const char* def;
  bool hidden;
  const char* usage;
};

// The shared options, in declaration order.
const std::vector<Row> kTable = {
    {"credentials-file", kString, "", false,
     "JSON DB credentials file. If present, agent will use it instead of API. Supported placeholders: %h host number, "
     "%t host type"},
    {"aggr-bin-proto", kBool, "true", false, "Use the binary protocol when sending to qz-aggregator"},
    {"sample-batch-size", kInt, "0", true, "DEPRECATED"},
    {"fault-duration", kDuration, "15s", false, "How long to gather extra data when there is a fault"},
    {"fault-interlude", kDuration, "2m0s", false, "How long after a fault before triggering another"},
    {"robust-rate", kFloat, "1", true, "Maximum permitted panics per second"},
    {"robust-timeout", kDuration, "5s", true, "Maximum permitted time for exceeding --robust-rate"},
    {"aggr-uri", kList, "{RUNDIR}/qz-aggregator/ipc.gob,127.0.0.1:8034", false,
     "The URI of the Quenzar qz-aggregator agent"},
    {"binding", kString, "", false, "The bindings given to qz-mssql-query for this host"},
    {"proxy-uri", kString, "", false, "The URI for a http, https or socks5 proxy"},
    {"api-uri", kString, "https://api.quenzar.invalid/api", false, "The URI of the Quenzar API"},
    {"override-os-certs", kBool, "false", true, "Use embedded CA certificates instead of the ones supplied by the OS"},
    {"skip-certs", kBool, "false", true,
     "Make TLS accept any certificate presented by the server and any host name in that certificate"},
    {"api-token", kString, "", false, "The token to use for API communications"},
    {"query-obfuscation", kInt, "0", false, "Obfuscate SQL: 0=raw, 1=digest, 2=checksum"},
    {"max-digest-length", kInt, "2048", false, "Max length of query text to be digested (-1=infinite)"},
    {"log-dir", kString, "/var/log/quenzar/", false,
     "Directory where this program will write its log (for --log-type=file)"},
    {"log-type", kString, "file", false, "Output type for logging (file|syslog|stderr)"},
    {"log-max-size", kInt, "50", false, "Max. size (in MB) for the log; zero to disable rotation"},
    {"log-max-backups", kInt, "5", false, "Max. number of logs to keep (0=infinite)"},
    {"profiling", kString, "", true, "runtime/pprof profiling: <type>/<interval>, e.g. cpu/30s"},
    {"fetch-config", kBool, "true", true, "Fetch configuration from, and report it to, the API"},
    {"lock-dir", kString, "/var/lock/quenzar", false, "Directory where this program will write its lock file"},
    {"pid-dir", kString, "/var/run", true, "Directory where this program will write its PID file"},
    {"run-dir", kString, "/var/run/quenzar", false, "Base run directory for Quenzar's agents"},
    {"event-resend-period", kDuration, "1h0m0s", false, "Duration to wait between resending common events"},
    {"max-query-slots", kInt, "20000", false, "Max number of families to simultaneously track"},
    {"strip-columns-regexp", kString, "", true,
     "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp"},
    {"strip-columns-regexp-insert", kString, "", true,
     "When digesting, strip columns from INSERT when query matches regexp"},
    {"strip-columns-regexp-select", kString, "", true,
     "When digesting, strip columns from SELECT when query matches regexp"},
    {"strip-columns-regexp-update", kString, "", true,
     "When digesting, strip columns from UPDATE when query matches regexp"},
    {"digest-protect-regexp", kString, "", false, "When digesting, protect literals that match the regexp"},
    {"top-table-limit", kInt, "50", false, "Top-N limit for table/collection/column/index size metrics"},
    {"top-schema-limit", kInt, "50", false, "Top-N limit for database/schema/keyspace size metrics"},
    {"disable-sampling", kBool, "false", false, "Do not send samples of queries to Quenzar when sent"},
    {"dyn-sample-text", kBool, "false", false,
     "Allow dynamically enabling full query sampling when instructed by supervisor"},
    {"query-whitelist-pattern", kString, "", false,
     "Regular expression describing the queries that should be sampled. If not specified defaults to all queries. "
     "Operates independently of query-blacklist-pattern."},
    {"query-blacklist-pattern", kString, "", false,
     "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
     "queries. Operates independently of query-whitelist-pattern."},
    {"disable-sampling-text", kBool, "false", false, "Disable sending query text with samples"},
    {"security-gateway", kString, "", true, "Security Gateway URI"},
    {"query-comment-pattern", kString, "", false,
     "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp describing desired part "
     "of comment."},
    {"sample-text-whitelist", kString, "", false,
     "A comma-separated list of query IDs to allow sample text for. Only applied if disable-sampling-text is set."},
    {"host-tags", kList, "", false, "A comma-separated list of tags to be applied to the host."},
    {"tags-sync-mode", kString, "merge", false,
     "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the exact provided set."},
};

class SharedOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.name = "qz-mssql-metrics";
    cfg.version = config::Version("1.0.0");
    cfg.env_prefix = "QZ";
    // A path that does not exist, so no file values reach the options; it still appears as the
    // config-file default in the usage text.
    cfg.config_file = "/nonexistent/qz-test-a.conf";
    // An empty environment keeps the process's own variables from changing the values under test.
    cfg.SetEnvironment({});
    cfg.SetStdout([this](std::string_view s) { out += s; });
    // Anything that would end the process, such as a help flag, fails the test instead.
    cfg.SetExit([](int status) { FAIL() << "exit " << status; });
    cfg.Init();
    DeclareSharedOptions(cfg, opts);
  }
  config::Config cfg;
  SharedOptions opts;
  std::string out;
};

TEST_F(SharedOptionsTest, TableOfNamesKindsDefaultsUsageAndVisibility) {
  for (const Row& r : kTable) {
    SCOPED_TRACE(r.name);
    // Lookup returns null for a name that was never declared, which the assert reports for that
    // row.
    const config::Option* o = cfg.Lookup(r.name);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(KindOf(o->value), r.kind);
    // Defaults are compared as text: durations print like "2m0s" and lists as their comma-joined
    // items.
    EXPECT_EQ(o->def, r.def);
    EXPECT_EQ(o->usage, r.usage);
    EXPECT_EQ(cfg.IsHidden(r.name), r.hidden);
  }
  // Nothing beyond the table and the configuration layer's own options.
  EXPECT_EQ(cfg.CurrentConfig().size(), kTable.size() + 7);
  // dry-run is hidden here although the query-agent options declare it.
  EXPECT_TRUE(cfg.IsHidden("dry-run"));
  // Being sensitive is what makes the current-values table print "<sensitive>" for the token.
  EXPECT_TRUE(cfg.IsSensitive("api-token"));
}

// Only the first "metrics" in the program name becomes "query": "metrics-metrics" gives
// "query-metrics", and a name without it is used as it stands.
TEST_F(SharedOptionsTest, BindingUsageReplacesOnlyTheFirstMetrics) {
  EXPECT_EQ(BindingUsage("qz-mssql-metrics"), "The bindings given to qz-mssql-query for this host");
  EXPECT_EQ(BindingUsage("metrics-metrics"), "The bindings given to query-metrics for this host");
  EXPECT_EQ(BindingUsage("agent"), "The bindings given to agent for this host");
}

TEST_F(SharedOptionsTest, ValuesFromEverySourceReachTheRecord) {
  // Environment names are the prefix, an underscore and the option name in upper case with
  // underscores, so QZ_TOP_TABLE_LIMIT sets top-table-limit.
  cfg.SetEnvironment({"QZ_LOG_TYPE=stderr", "QZ_TOP_TABLE_LIMIT=7"});
  // Parse returns a false value on success; durations such as "2m", lists split on commas, and a
  // bare bool flag such as -dyn-sample-text all set their fields.
  ASSERT_FALSE(cfg.Parse({"-api-token", "tok", "-fault-duration", "2m", "-aggr-uri", "a:1,b:2", "-host-tags",
                          "x:1,y", "-robust-rate", "2.5", "-pid-dir", "/tmp/p", "-dyn-sample-text"}));
  EXPECT_EQ(opts.api_token, "tok");
  EXPECT_EQ(opts.fault_duration, std::chrono::minutes(2));
  EXPECT_THAT(opts.aggr_uri.Items(), ::testing::ElementsAre("a:1", "b:2"));
  EXPECT_THAT(opts.host_tags.Items(), ::testing::ElementsAre("x:1", "y"));
  EXPECT_EQ(opts.robust_rate, 2.5);
  EXPECT_EQ(opts.pid_dir, "/tmp/p");
  EXPECT_TRUE(opts.dyn_sample_text);
  EXPECT_EQ(opts.log_type, "stderr");
  EXPECT_EQ(opts.top_table_limit, 7);
  auto current = cfg.CurrentConfig();
  // Each option records where its value came from; values set through the environment show
  // "environ".
  EXPECT_EQ(current["top-table-limit"].Source, "environ");
  EXPECT_TRUE(current["api-token"].Sensitive);
}

// The ordinary usage text: hidden options left out, the token never shown.
const char* const kGoldenUsage = R"GOLD(qz-mssql-metrics is 

  -aggr-bin-proto="true"       Use the binary protocol when sending to qz-aggregator
  -aggr-uri="{RUNDIR}/qz-aggregator/ipc.gob,127.0.0.1:8034"
                               The URI of the Quenzar qz-aggregator agent
  -api-token=""                The token to use for API communications
  -api-uri="https://api.quenzar.invalid/api"
                               The URI of the Quenzar API
  -binding=""                  The bindings given to qz-mssql-query for this host
  -config-file="/nonexistent/qz-test-a.conf"
                               Read configuration from this array of files
  -credentials-file=""         JSON DB credentials file. If present, agent will use it instead of API. Supported placeholders: %h host number, %t host type
  -digest-protect-regexp=""    When digesting, protect literals that match the regexp
  -disable-sampling="false"    Do not send samples of queries to Quenzar when sent
  -disable-sampling-text="false"
                               Disable sending query text with samples
  -dyn-sample-text="false"     Allow dynamically enabling full query sampling when instructed by supervisor
  -event-resend-period="1h0m0s"
                               Duration to wait between resending common events
  -fault-duration="15s"        How long to gather extra data when there is a fault
  -fault-interlude="2m0s"      How long after a fault before triggering another
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -host-tags=""                A comma-separated list of tags to be applied to the host.
  -lock-dir="/var/lock/quenzar"
                               Directory where this program will write its lock file
  -log-dir="/var/log/quenzar/" Directory where this program will write its log (for --log-type=file)
  -log-max-backups="5"         Max. number of logs to keep (0=infinite)
  -log-max-size="50"           Max. size (in MB) for the log; zero to disable rotation
  -log-type="file"             Output type for logging (file|syslog|stderr)
  -max-digest-length="2048"    Max length of query text to be digested (-1=infinite)
  -max-query-slots="20000"     Max number of families to simultaneously track
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -proxy-uri=""                The URI for a http, https or socks5 proxy
  -query-blacklist-pattern=""  Regular expression describing the queries that should not be sampled. If not specified defaults to no queries. Operates independently of query-whitelist-pattern.
  -query-comment-pattern=""    Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp describing desired part of comment.
  -query-obfuscation="0"       Obfuscate SQL: 0=raw, 1=digest, 2=checksum
  -query-whitelist-pattern=""  Regular expression describing the queries that should be sampled. If not specified defaults to all queries. Operates independently of query-blacklist-pattern.
  -run-dir="/var/run/quenzar"  Base run directory for Quenzar's agents
  -sample-text-whitelist=""    A comma-separated list of query IDs to allow sample text for. Only applied if disable-sampling-text is set.
  -tags-sync-mode="merge"      Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the exact provided set.
  -top-schema-limit="50"       Top-N limit for database/schema/keyspace size metrics
  -top-table-limit="50"        Top-N limit for table/collection/column/index size metrics
  -version="false"             Show version and exit


  Flag                         Current value
--------------------------------------------
  -aggr-bin-proto              "true"
  -aggr-uri                    "{RUNDIR}/qz-aggregator/ipc.gob,127.0.0.1:8034"
  -api-token                   "<sensitive>"
  -api-uri                     "https://api.quenzar.invalid/api"
  -binding                     ""
  -config-file                 "/nonexistent/qz-test-a.conf"
  -credentials-file            ""
  -digest-protect-regexp       ""
  -disable-sampling            "false"
  -disable-sampling-text       "false"
  -dyn-sample-text             "false"
  -event-resend-period         "1h0m0s"
  -fault-duration              "15s"
  -fault-interlude             "2m0s"
  -help                        "false"
  -help-json                   "false"
  -host-tags                   ""
  -lock-dir                    "/var/lock/quenzar"
  -log-dir                     "/var/log/quenzar/"
  -log-max-backups             "5"
  -log-max-size                "50"
  -log-type                    "file"
  -max-digest-length           "2048"
  -max-query-slots             "20000"
  -parameter-store-prefix      ""
  -proxy-uri                   ""
  -query-blacklist-pattern     ""
  -query-comment-pattern       ""
  -query-obfuscation           "0"
  -query-whitelist-pattern     ""
  -run-dir                     "/var/run/quenzar"
  -sample-text-whitelist       ""
  -tags-sync-mode              "merge"
  -top-schema-limit            "50"
  -top-table-limit             "50"
  -version                     "false"
)GOLD";

TEST_F(SharedOptionsTest, GoldenUsageText) {
  // The token is set so the test can check that neither text ever shows it.
  ASSERT_FALSE(cfg.Parse({"-api-token", "very-secret-token"}));
  std::string text = cfg.UsageText(false);
  EXPECT_EQ(text, kGoldenUsage);
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("very-secret-token")));
  // Matching "-name=" means "-strip-columns-regexp=" does not match its -insert, -select or
  // -update siblings.
  for (const char* hidden : {"security-gateway", "strip-columns-regexp", "skip-certs", "fetch-config"})
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(std::string("-") + hidden + "=")));
  // The full text includes hidden options but still hides the token.
  std::string full = cfg.UsageText(true);
  EXPECT_THAT(full, ::testing::HasSubstr("-security-gateway=\"\""));
  EXPECT_THAT(full, ::testing::HasSubstr("-strip-columns-regexp-update=\"\""));
  EXPECT_THAT(full, ::testing::Not(::testing::HasSubstr("very-secret-token")));
}

}  // namespace
}  // namespace qz::metricagent
