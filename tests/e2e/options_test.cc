// The real agent binary and its option values from the three local sources: which values start
// the agent and which end it with a clear error, the value `-help` then shows in force, and a
// start with "off" values from every source, as the fake API and the log see it.
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace qz::e2e {
namespace {

enum class Source { kCommandLine, kEnvironment, kFile };

const char* Name(Source s) {
  switch (s) {
    case Source::kCommandLine: return "command line";
    case Source::kEnvironment: return "environment";
    case Source::kFile: return "file";
  }
  return "?";
}

struct Row {
  const char* option;
  const char* value;
  const char* shown;  // the value -help shows once the value is taken
  const char* error;  // empty: taken from every source; else the reason it is refused
  const char* def;    // the default, in force when the environment's value is ignored
};

// Values the options give a meaning ("off", "no limit", "unlimited", accepted and ignored)
// are taken; sizes and periods past what the agent can serve, and texts of the wrong kind,
// are refused.
const Row kRows[] = {
    {"get-vars-secs", "-1", "-1", "", "1"},
    {"get-vars-secs", "0", "0", "", "1"},
    {"get-processlist-secs", "-4294967295", "-4294967295", "", "1"},
    {"get-deadlocks-secs", "-5", "-5", "", "0"},
    {"get-vars-secs", "86401", "", "value out of range: allowed up to 86400", "1"},
    {"sample-rate-limit", "-1", "-1", "", "120"},
    {"sample-rate-limit", "0", "0", "", "120"},
    {"sample-rate-limit", "1048589", "", "value out of range: allowed up to 1048588", "120"},
    {"max-sample-slots", "-1", "-1", "", "7500"},
    {"sample-min-family-time", "-0.5", "-0.5", "", "1"},
    {"sample-interval", "0.5", "0.5", "", "360"},
    {"truncate-digests-length", "-1", "-1", "", "0"},
    {"fault-duration", "-5s", "-5s", "", "15s"},
    {"fault-interlude", "1000h", "1000h0m0s", "", "2m0s"},
    {"fault-duration", "soon", "", "parse error", "15s"},
    {"top-table-limit", "-1", "-1", "", "50"},
    {"top-schema-limit", "9999999999", "9999999999", "", "50"},
    {"max-avg-digest-rate", "-1", "-1", "", "10"},
    {"log-max-size", "-1", "-1", "", "50"},
    {"log-max-backups", "-1", "-1", "", "5"},
    {"max-query-slots", "0", "", "value out of range: allowed from 1 to 1000000", "20000"},
    {"max-query-slots", "2147483647", "", "value out of range: allowed from 1 to 1000000", "20000"},
    {"max-tag-slots", "-1", "", "value out of range: allowed from 0 to 1048588", "1000000"},
};

// "  -name<padding> "value"": the line of the current-value table.
std::string CurrentLine(const std::string& option, const std::string& value) {
  std::string name = option;
  name.resize(std::max<size_t>(name.size(), 27), ' ');
  return "\n  -" + name + " \"" + value + "\"\n";
}

std::string EnvName(const std::string& option) {
  std::string n = "QZ_";
  for (char c : option) n += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return n;
}

class OptionsE2E : public AgentE2E {};

TEST_F(OptionsE2E, EachValueFromEachSourceStartsOrEndsWithAClearError) {
  const std::string empty = dir_ + "/empty.conf";
  std::ofstream(empty) << "{}";
  int run = 0;
  for (const Row& row : kRows) {
    for (Source src : {Source::kCommandLine, Source::kEnvironment, Source::kFile}) {
      SCOPED_TRACE(std::string(row.option) + "=" + row.value + " from the " + Name(src));
      std::vector<std::string> args = {"-help"};
      std::map<std::string, std::string> env;
      std::string file = empty;
      const std::string setting = std::string("-") + row.option + "=" + row.value;
      if (src == Source::kCommandLine) {
        args.push_back(setting);
      } else if (src == Source::kEnvironment) {
        env[EnvName(row.option)] = row.value;
      } else {
        file = dir_ + "/options-" + std::to_string(run) + ".conf";
        std::ofstream(file) << nlohmann::json{{row.option, row.value}}.dump();
      }
      args.push_back("-config-file=" + file);
      AgentProcess agent(args, env, dir_ + "/help-" + std::to_string(run++) + ".out");
      auto status = agent.Wait(20s);
      ASSERT_TRUE(status.has_value());
      const std::string out = agent.Output();
      const bool refused = *row.error != '\0';
      if (!refused) {
        EXPECT_EQ(*status, 0) << out;
        EXPECT_NE(out.find(CurrentLine(row.option, row.shown)), std::string::npos) << out;
        continue;
      }
      if (src == Source::kEnvironment) {
        // A value the environment gives and the option refuses is left for the next source.
        EXPECT_EQ(*status, 0) << out;
        EXPECT_NE(out.find(CurrentLine(row.option, row.def)), std::string::npos) << out;
        continue;
      }
      EXPECT_EQ(*status, 1) << out;
      const std::string where = src == Source::kCommandLine ? "command line: " : "config file " + file + ": ";
      EXPECT_NE(out.find("[FATAL] pid["), std::string::npos) << out;
      EXPECT_NE(out.find(where + "invalid value \"" + row.value + "\" for flag -" + row.option + ": " + row.error),
                std::string::npos)
          << out;
    }
  }
}

// Values that switch tasks and filters off, from all three sources at once: the agent starts,
// connects and runs without those tasks, and reports the values with their sources.
TEST_F(OptionsE2E, OffValuesFromEverySourceStartTheAgent) {
  WriteCredsFile();
  const std::string file = dir_ + "/off.conf";
  // JSON numbers, as an operator writes them.
  std::ofstream(file) << R"({"get-deadlocks-secs": -1, "sample-min-family-time": -2, "truncate-digests-length": -1,
                            "top-table-limit": -7, "log-max-backups": -1})";
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--config-file=" + file, "--sample-rate-limit=-1",
                       "--get-processlist-secs=-4294967295", "--fault-interlude=-1m"},
                      {{"QZ_MAX_SAMPLE_SLOTS", "-1"}, {"QZ_GET_VARS_SECS", "-3"}, {"QZ_SAMPLE_INTERVAL", "0"},
                       {"QZ_FAULT_DURATION", "-5s"}});
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0; },
                      20s))
      << agent.Output();
  EXPECT_TRUE(agent.WaitForOutput("getProcesslist is disabled", 10s)) << agent.Output();
  EXPECT_TRUE(agent.WaitForOutput("getVars is disabled", 10s)) << agent.Output();
  EXPECT_TRUE(agent.WaitForOutput("Deadlocks collection is disabled", 10s)) << agent.Output();
  // The collectors run once the static server properties are in.
  EXPECT_TRUE(WaitFor([&] { return PointNames("mssql.io_pending.").size() > 0; }, 10s)) << agent.Output();

  nlohmann::json reported;
  for (const auto& r : api_->Requests()) {
    if (r.method == "PUT" && r.route.find("/config/current") != std::string::npos) reported = nlohmann::json::parse(r.body);
  }
  ASSERT_TRUE(reported.contains("Elems")) << agent.Output();
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"sample-rate-limit", {"-1", "cmdline"}},         {"get-processlist-secs", {"-4294967295", "cmdline"}},
      {"fault-interlude", {"-1m0s", "cmdline"}},        {"max-sample-slots", {"-1", "environ"}},
      {"get-vars-secs", {"-3", "environ"}},             {"sample-interval", {"0", "environ"}},
      {"fault-duration", {"-5s", "environ"}},           {"get-deadlocks-secs", {"-1", "cfgfile"}},
      {"sample-min-family-time", {"-2", "cfgfile"}},    {"truncate-digests-length", {"-1", "cfgfile"}},
      {"top-table-limit", {"-7", "cfgfile"}},           {"log-max-backups", {"-1", "cfgfile"}},
  };
  for (const auto& [name, vs] : want) {
    SCOPED_TRACE(name);
    const auto& e = reported["Elems"][name];
    EXPECT_EQ(e.value("value", ""), vs.first);
    EXPECT_EQ(e.value("source", ""), vs.second);
  }
  EXPECT_EQ(agent.Output().find("[FATAL]"), std::string::npos) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(8s), std::optional<int>(0)) << agent.Output();
}

}  // namespace
}  // namespace qz::e2e
