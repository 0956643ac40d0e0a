/*
 * Checks how the database agent declares and parses its command-line options. A table gives each
 * option's name, value kind, default, usage text and whether it is hidden, and one test matches
 * every row against what the config holds. The fixture sets up a config with no environment and a
 * config file that does not exist, then declares the shared metric-agent options and then the
 * agent's own. Exits are routed into the test: any call to the exit hook fails the test. So
 * Configure must report how the run ends in its returned Outcome rather than ending the process.
 */
#include "agents/dbagent/options.h"

#include <string>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/metricagent/options/options.h"
#include "config/config.h"
#include "config/value.h"
#include "log/log.h"

namespace qz::dbagent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The kinds a table row can expect. Ranged values fold into the kind of their element type.
enum Kind { kBool, kInt, kUint, kFloat, kString, kList, kDelims };

// Tries each concrete value class in turn and returns the first one that matches. An unknown class
// records a non-fatal test failure and falls back to kString, so the table loop goes on to later
// rows.
Kind KindOf(const config::Value* v) {
  if (dynamic_cast<const config::BoolValue*>(v)) return kBool;
  if (dynamic_cast<const config::IntegerValue<int64_t>*>(v)) return kInt;
  if (dynamic_cast<const config::IntegerValue<uint64_t>*>(v)) return kUint;
  if (dynamic_cast<const config::FloatValue*>(v)) return kFloat;
  if (dynamic_cast<const config::StringValue*>(v)) return kString;
  if (dynamic_cast<const config::StringSlice*>(v)) return kList;
  if (dynamic_cast<const DelimitersValue*>(v)) return kDelims;
  if (dynamic_cast<const config::RangedValue<int64_t>*>(v)) return kInt;
  if (dynamic_cast<const config::RangedValue<uint64_t>*>(v)) return kUint;
  if (dynamic_cast<const config::RangedValue<double>*>(v)) return kFloat;
  ADD_FAILURE() << "unexpected value type " << typeid(*v).name();
  return kString;
}

// `def` is compared with the option's default text as stored, so numbers are written as strings,
// for example "7500".
struct Row {
  const char* name;
  Kind kind;
  const char* def;
  bool hidden;
  const char* usage;
};

// `tag-blacklist` is a hidden alias that shares its default with `tag-denylist`.
// BothDenylistNamesSetOneList shows that both names feed one list.
const std::vector<Row> kTable = {
    {"license", kBool, "false", true, "Print the usage terms of this program"},
    {"help-secret", kBool, "false", true, "Print all configuration options"},
    {"log-level", kInt, "4", false, "Logging level (DISABLED, FATAL, ... DEBUG)"},
    {"disable-tagging", kBool, "false", true, "Disable query comment tagging feature"},
    {"disable-db-metrics", kBool, "false", true, "Disable per-DB metrics for queries"},
    {"disable-user-metrics", kBool, "false", true, "Disable per-user metrics for queries"},
    {"disable-caller-metrics", kBool, "false", true, "Disable per-host metrics for queries"},
    {"host-id", kUint, "0", false, "Perform work related to this host ID"},
    {"digest-metrics", kBool, "true", false,
     "Digest numbers in database/schema/keyspace/table/collection/column/index names"},
    {"digest-hex-in-object-names", kBool, "true", false,
     "Digest hex values in object names (disabling only supported in SQL dbs)"},
    {"digest-stopwords", kList, "", true, "List of comma separated words that trigger digest truncation"},
    {"max-sample-slots", kInt, "7500", false, "Max number of families to simultaneously keep sample data for"},
    {"tag-delimiters", kDelims, "= ", false,
     "A 2-character string representing the delimiters between name-value pairs and tags, respectively"},
    {"max-tag-slots", kInt, "1000000", false,
     "Max number of query tags to remember in order to avoid sending duplicates"},
    {"tag-denylist", kList, "uuid", false, "List of comma separated tags to be ignored"},
    {"tag-blacklist", kList, "uuid", true, "DEPRECATED"},
    {"tag-allowlist", kList, "", false, "List of comma separated tags to be allowed"},
    {"enable-query-tags", kBool, "true", false, "Enable collecting and sending query tags to the API"},
    {"dry-run", kBool, "false", true, "If enabled, writes to the API are muted"},
    {"max-avg-digest-rate", kFloat, "10", false, "Maximum number of digests to send on average"},
    {"enable-cardinality-metrics", kBool, "false", true, "DEPRECATED"},
    {"max-cardinality-slots", kInt, "0", true, "DEPRECATED"},
    {"sample-interval", kFloat, "360", false, "Number of seconds between mandatory sampling (per family)"},
    {"sample-min-family-time", kFloat, "1", false, "Minimum total family time in seconds to consider for sampling"},
    {"sample-rate-limit", kInt, "120", false, "Minimum seconds between samples"},
    {"max-sample-length", kInt, "4096", false, "Max length [truncation] for queries to be sampled"},
    {"max-important-sample-length", kInt, "16384", false,
     "Max length [truncation] for important queries to be sampled"},
    {"query-log", kString, "", false,
     "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty."},
};

class QueryAgentOptionsTest : public ::testing::Test {
 protected:
  // `tag_delimiters` must point at `delims` before DeclareOptions runs. `Init` comes before both
  // declarations. The shared set is declared first so that the help output holds the hidden
  // options of both sets.
  void SetUp() override {
    saved_level = log::Level();
    opts.tag_delimiters = &delims;
    cfg.name = "qz-mssql-metrics";
    cfg.version = config::Version("1.0.0");
    cfg.env_prefix = "QZ";
    cfg.config_file = "/nonexistent/qz-test-a.conf";
    cfg.SetEnvironment({});
    // Usage text printed by the config goes to `out`, the same string that Run's print callback
    // fills.
    cfg.SetStdout([this](std::string_view s) { out += s; });
    cfg.SetExit([](int status) { FAIL() << "exit " << status; });
    cfg.Init();
    metricagent::DeclareSharedOptions(cfg, shared);
    DeclareOptions(cfg, opts, holder);
  }
  // Configure applies `-log-level` to the global logger, so the level saved in SetUp is put back
  // here.
  void TearDown() override { log::SetLevel(saved_level); }

  // Puts the program name first, as argv[0], so `args` holds only the flags.
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), "qz-mssql-metrics");
    cfg.SetCommandLine(args);
    return Configure(cfg, opts, [this](std::string_view s) { out += s; });
  }

  int saved_level = 4;
  digest::delimitersFlag delims;
  config::Config cfg;
  metricagent::SharedOptions shared;
  QueryAgentOptions opts;
  // Takes ownership of the delimiters value that DeclareOptions creates for `tag-delimiters`.
  std::unique_ptr<DelimitersValue> holder;
  std::string out;
};

TEST_F(QueryAgentOptionsTest, TableOfNamesKindsDefaultsUsageAndVisibility) {
  for (const Row& r : kTable) {
    SCOPED_TRACE(r.name);
    const config::Option* o = cfg.Lookup(r.name);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(KindOf(o->value), r.kind);
    EXPECT_EQ(o->def, r.def);
    EXPECT_EQ(o->usage, r.usage);
    EXPECT_EQ(cfg.IsHidden(r.name), r.hidden);
  }
}

// An exit_status of -1 means the agent goes on running. 0 means a clean end after printing
// something. 1 means a fatal error, with its message in `fatal`.
TEST_F(QueryAgentOptionsTest, OutcomesOfTheOneParse) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string fatal;
  };
  const std::vector<Case> cases = {
      {{"-host-id", "42"}, -1, ""},
      {{}, 1, "host-id flag required."},
      {{"-host-id", "0"}, 1, "host-id flag required."},
      // The line of a DISABLED logger is not written, but the process still ends.
      {{"-log-level", "0"}, 1, "host-id flag required."},
      {{"-host-id", "x"}, 1, ""},
      {{"-host-id", "-1"}, 1, ""},
      {{"-tag-delimiters", "abc", "-host-id", "1"}, 1, ""},
      {{"-license"}, 0, ""},
      {{"-help-secret", "-license"}, 0, ""},
  };
  // Each case builds its own options, delimiters and config without the shared set, so no earlier
  // parse can leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    QueryAgentOptions fresh;
    digest::delimitersFlag d;
    config::Config cfg2;
    cfg2.name = "qz-mssql-metrics";
    cfg2.env_prefix = "QZ";
    cfg2.config_file = "/nonexistent/qz-test-a.conf";
    cfg2.SetEnvironment({});
    std::string usage;
    cfg2.SetStdout([&](std::string_view s) { usage += s; });
    cfg2.Init();
    fresh.tag_delimiters = &d;
    std::unique_ptr<DelimitersValue> h;
    DeclareOptions(cfg2, fresh, h);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), "prog");
    cfg2.SetCommandLine(argv);
    std::string printed;
    // The license text goes through this callback. Usage text goes through the config's stdout
    // hook into `usage`.
    Outcome r = Configure(cfg2, fresh, [&](std::string_view s) { printed += s; });
    EXPECT_EQ(r.exit_status, c.status);
    if (!c.fatal.empty()) {
      EXPECT_EQ(r.fatal, c.fatal);
    } else if (c.status == 1) {
      EXPECT_THAT(r.fatal, HasSubstr("invalid value"));
    }
    // `-license` alone prints the terms and a newline and no usage text.
    if (c.args == std::vector<std::string>{"-license"}) {
      EXPECT_EQ(printed, std::string(kUsageTerms) + "\n");
      EXPECT_EQ(usage, "");
    }
    // When `-help-secret` comes with `-license`, the help wins. The usage text, with hidden
    // options, is printed and the terms are not.
    if (c.args.size() == 2 && c.args[0] == "-help-secret") {
      // Only the usage text, with the hidden options.
      EXPECT_EQ(printed, "");
      EXPECT_THAT(usage, HasSubstr("-tag-blacklist=\"uuid\""));
    }
  }
}

TEST_F(QueryAgentOptionsTest, LogLevelIsApplied) {
  // For example, a level of 6 sets the logger to DEBUG, and the run still needs `-host-id` to
  // return -1.
  ASSERT_EQ(Run({"-host-id", "7", "-log-level", "6"}).exit_status, -1);
  EXPECT_EQ(log::Level(), log::DEBUG);
  EXPECT_EQ(opts.host_id, 7u);
}

TEST_F(QueryAgentOptionsTest, BothDenylistNamesSetOneList) {
  ASSERT_EQ(Run({"-host-id", "1", "-tag-blacklist", "a,b"}).exit_status, -1);
  EXPECT_THAT(opts.tag_denylist.Items(), ::testing::ElementsAre("a", "b"));
  // The value given to the alias is reported under the denylist's name.
  EXPECT_EQ(cfg.CurrentConfig()["tag-denylist"].Value, "a,b");
}

TEST_F(QueryAgentOptionsTest, TagDelimitersArePaddedIntoTheDigestSetting) {
  // A single delimiter ":" is padded with a space to the two-character ": ", both in the digest
  // setting and in the reported config.
  ASSERT_EQ(Run({"-host-id", "1", "-tag-delimiters", ":"}).exit_status, -1);
  EXPECT_EQ(delims.String(), ": ");
  EXPECT_EQ(cfg.CurrentConfig()["tag-delimiters"].Value, ": ");
}

TEST_F(QueryAgentOptionsTest, HelpSecretShowsHiddenOptionsOfBothSets) {
  // `-api-token` belongs to the shared set. Its value must not appear in the usage printed in
  // `out`.
  ASSERT_EQ(Run({"-help-secret", "-api-token", "tok-secret"}).exit_status, 0);
  for (const char* name : {"-security-gateway=", "-strip-columns-regexp=", "-dry-run=", "-license=", "-help-secret="})
    EXPECT_THAT(out, HasSubstr(name));
  EXPECT_THAT(out, Not(HasSubstr("tok-secret")));
  // The ordinary usage text (argument false) leaves out every hidden option of both sets. It shows
  // defaults quoted, for example `-sample-rate-limit="120"`.
  std::string ordinary = cfg.UsageText(false);
  for (const char* name : {"-security-gateway=", "-dry-run=", "-tag-blacklist=", "-digest-stopwords="})
    EXPECT_THAT(ordinary, Not(HasSubstr(name)));
  EXPECT_THAT(ordinary, HasSubstr("-sample-rate-limit=\"120\""));
}

}  // namespace
}  // namespace qz::dbagent
