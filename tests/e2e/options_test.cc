// The real agent binary and its option values from the three local sources: which values start
// the agent and which end it with a clear error, the value `-help-secret` then shows in force,
// and a start with "off" values from every source, as the fake API and the log see it.
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "support/sanitizers.h"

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

// Values the options give a meaning ("off", "no limit", "unlimited", accepted and ignored):
// taken from every source, and shown by -help as in force. Two groups, so that an option can
// be tried with two values; each group goes in one run per source.
struct Taken {
  const char* option;
  const char* value;
  const char* shown;
};
const std::vector<std::vector<Taken>> kTakenGroups = {
    {
        {"get-vars-secs", "-1", "-1"},
        {"get-processlist-secs", "-4294967295", "-4294967295"},
        {"get-deadlocks-secs", "-5", "-5"},
        {"sample-rate-limit", "-1", "-1"},
        {"max-sample-slots", "-1", "-1"},
        {"sample-min-family-time", "-0.5", "-0.5"},
        {"sample-interval", "0.5", "0.5"},
        {"truncate-digests-length", "-1", "-1"},
        {"fault-duration", "-5s", "-5s"},
        {"fault-interlude", "1000h", "1000h0m0s"},
        {"top-table-limit", "-1", "-1"},
        {"top-schema-limit", "9999999999", "9999999999"},
        {"max-avg-digest-rate", "-1", "-1"},
        {"log-max-size", "-1", "-1"},
        {"log-max-backups", "-1", "-1"},
        // Ten million megabytes: large, and still a size.
        {"log-max-size", "10000000", "10000000"},
        // Periods and counts whose large values still mean what they say: a coalesced event
        // resent yearly, a poll every 100,000 s (or never again within any run), rotation
        // keeping more backups than anyone needs, a digest cut no digest reaches, sampling
        // times past any query.
        {"event-resend-period", "8760h", "8760h0m0s"},
        {"get-vars-secs", "86401", "86401"},
        {"get-deadlocks-secs", "9223372036854775807", "9223372036854775807"},
        {"log-max-backups", "10001", "10001"},
        {"truncate-digests-length", "10000000000", "10000000000"},
        {"sample-interval", "1e300", "1e+300"},
        {"sample-min-family-time", "1e300", "1e+300"},
        // Hidden knobs of the panic-restart runner: 0 or less is its default rate; any time-out.
        {"robust-rate", "-1", "-1"},
        {"robust-timeout", "100000h", "100000h0m0s"},
    },
    {
        {"get-vars-secs", "0", "0"},
        {"get-processlist-secs", "0", "0"},
        {"sample-rate-limit", "0", "0"},
        {"max-sample-slots", "0", "0"},
        {"sample-min-family-time", "0", "0"},
        {"truncate-digests-length", "0", "0"},
        {"max-query-slots", "1", "1"},
        {"max-query-slots", "1000000", "1000000"},
        // Negative resend periods resend as 0 does; the longest a duration holds.
        {"event-resend-period", "-1h", "-1h0m0s"},
        {"event-resend-period", "2562047h", "2562047h0m0s"},
        {"log-max-backups", "9223372036854775807", "9223372036854775807"},
        {"robust-rate", "1e300", "1e+300"},
        {"robust-timeout", "-5s", "-5s"},
        // The smallest duplicate sketch, as 0 is.
        {"max-tag-slots", "-1", "-1"},
    },
};

// Sizes and periods past what the agent can serve, and texts of the wrong kind: refused, with
// the reason. From the command line or a file that ends the start-up; from the environment
// the value is left for the next source, so the default stays in force.
struct Refused {
  const char* option;
  const char* value;
  const char* error;
  const char* def;
};
const Refused kRefused[] = {
    {"sample-rate-limit", "1048589", "value out of range: allowed up to 1048588", "120"},
    {"fault-duration", "soon", "parse error", "15s"},
    {"max-query-slots", "0", "value out of range: allowed from 1 to 1000000", "20000"},
    {"max-query-slots", "2147483647", "value out of range: allowed from 1 to 1000000", "20000"},
    {"max-tag-slots", "1048589", "value out of range: allowed up to 1048588", "1000000"},
    // Past the nanoseconds a duration holds: refused, not wrapped.
    {"event-resend-period", "2562048h", "parse error", "1h0m0s"},
    {"robust-timeout", "2562048h", "parse error", "5s"},
    // Megabytes: past this the size in bytes no longer fits 64 bits.
    {"log-max-size", "9223372036855", "value out of range: allowed up to 9223372036854", "50"},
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

class OptionsE2E : public AgentE2E {
 protected:
  struct Outcome {
    int status = -1;
    std::string out;
    std::string file;  // the configuration file of the run
  };
  // Runs the binary with -help-secret (the usage text with the hidden options too) and the
  // (option, value) pairs from one source.
  Outcome Help(Source src, const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<std::string> args = {"-help-secret"};
    std::map<std::string, std::string> env;
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [option, value] : settings) {
      if (src == Source::kCommandLine) args.push_back("-" + option + "=" + value);
      if (src == Source::kEnvironment) env[EnvName(option)] = value;
      if (src == Source::kFile) doc[option] = value;
    }
    Outcome o;
    o.file = dir_ + "/options-" + std::to_string(runs_) + ".conf";
    std::ofstream(o.file) << doc.dump();
    args.push_back("-config-file=" + o.file);
    AgentProcess agent(args, env, dir_ + "/help-" + std::to_string(runs_++) + ".out");
    auto status = agent.Wait(kExitWait);
    o.status = status.value_or(-1);
    o.out = agent.Output();
    return o;
  }
  int runs_ = 0;
};

// Some twenty starts of the binary that only parse: the normal build only.
TEST_F(OptionsE2E, EachValueFromEachSourceStartsOrEndsWithAClearError) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "option parsing has nothing for the sanitizers";
  const Source kSources[] = {Source::kCommandLine, Source::kEnvironment, Source::kFile};
  for (const auto& group : kTakenGroups) {
    for (Source src : kSources) {
      for (size_t half = 0; half < 2; ++half) {
        // An option twice in a group (two values of it) goes in two runs.
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<const Taken*> rows;
        std::set<std::string> named;
        for (const Taken& t : group) {
          bool again = !named.insert(t.option).second;
          if (again != (half == 1)) continue;
          settings.emplace_back(t.option, t.value);
          rows.push_back(&t);
        }
        if (rows.empty()) continue;
        SCOPED_TRACE(std::string("taken from the ") + Name(src) + ", first " + rows[0]->option);
        Outcome o = Help(src, settings);
        EXPECT_EQ(o.status, 0) << o.out;
        for (const Taken* t : rows) {
          EXPECT_NE(o.out.find(CurrentLine(t->option, t->shown)), std::string::npos) << t->option << "\n" << o.out;
        }
      }
    }
  }

  {
    SCOPED_TRACE("refused values from the environment");
    std::vector<std::pair<std::string, std::string>> settings;
    std::set<std::string> named;
    for (const Refused& r : kRefused) {
      if (named.insert(r.option).second) settings.emplace_back(r.option, r.value);
    }
    Outcome o = Help(Source::kEnvironment, settings);
    EXPECT_EQ(o.status, 0) << o.out;
    for (const Refused& r : kRefused) {
      EXPECT_NE(o.out.find(CurrentLine(r.option, r.def)), std::string::npos) << r.option << "\n" << o.out;
    }
  }

  for (const Refused& r : kRefused) {
    for (Source src : {Source::kCommandLine, Source::kFile}) {
      SCOPED_TRACE(std::string(r.option) + "=" + r.value + " from the " + Name(src));
      Outcome o = Help(src, {{r.option, r.value}});
      EXPECT_EQ(o.status, 1) << o.out;
      const std::string where = src == Source::kCommandLine ? "command line: " : "config file " + o.file + ": ";
      EXPECT_NE(o.out.find("[FATAL] pid["), std::string::npos) << o.out;
      EXPECT_NE(o.out.find(where + "invalid value \"" + r.value + "\" for flag -" + r.option + ": " + r.error),
                std::string::npos)
          << o.out;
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
                            "top-table-limit": -7, "log-max-backups": -1, "robust-timeout": "100000h"})";
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--config-file=" + file, "--sample-rate-limit=-1",
                       "--get-processlist-secs=-4294967295", "--fault-interlude=-1m",
                       "--event-resend-period=-1h", "--max-tag-slots=-1"},
                      {{"QZ_ROBUST_RATE", "-1"}, {"QZ_MAX_SAMPLE_SLOTS", "-1"}, {"QZ_GET_VARS_SECS", "-3"},
                       {"QZ_SAMPLE_INTERVAL", "0"}, {"QZ_FAULT_DURATION", "-5s"}});
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0; },
                      kStateWait))
      << agent.Output();
  EXPECT_TRUE(agent.WaitForOutput("getProcesslist is disabled", kStateWait)) << agent.Output();
  EXPECT_TRUE(agent.WaitForOutput("getVars is disabled", kStateWait)) << agent.Output();
  EXPECT_TRUE(agent.WaitForOutput("Deadlocks collection is disabled", kStateWait)) << agent.Output();
  // The collectors run once the static server properties are in.
  EXPECT_TRUE(WaitFor([&] { return PointNames("mssql.io_pending.").size() > 0; }, kStateWait)) << agent.Output();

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
      {"event-resend-period", {"-1h0m0s", "cmdline"}},  {"robust-rate", {"-1", "environ"}},
      {"robust-timeout", {"100000h0m0s", "cfgfile"}},      {"max-tag-slots", {"-1", "cmdline"}},
  };
  for (const auto& [name, vs] : want) {
    SCOPED_TRACE(name);
    const auto& e = reported["Elems"][name];
    EXPECT_EQ(e.value("value", ""), vs.first);
    EXPECT_EQ(e.value("source", ""), vs.second);
  }
  EXPECT_EQ(agent.Output().find("[FATAL]"), std::string::npos) << agent.Output();
  EXPECT_EQ(agent.Output().find("is not usable"), std::string::npos) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

// A boolean's value written as a separate word, as many operators write it, would end the
// options there and leave every one after it unread: the agent would run on the default
// aggregator. It ends the start-up instead, naming the word, before anything is sent. The
// "=" form gives the text protocol to the address named after it.
TEST_F(OptionsE2E, AStrayWordEndsTheStartUpAndTheEqualsFormIsTaken) {
  auto other = aggrsink::Sink::Start({});
  ASSERT_TRUE(other.ok());
  WriteCredsFile();
  auto args = BaseArgs();
  args.push_back("--credentials-file=" + dir_ + "/creds.json");
  {
    auto stray = args;
    for (const char* a : {"-aggr-bin-proto", "false", "-aggr-uri"}) stray.emplace_back(a);
    stray.push_back((*other)->UdpAddress());
    AgentProcess agent(stray, Env(), dir_ + "/stray.out");
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(1)) << agent.Output();
    EXPECT_NE(agent.Output().find("[FATAL] pid["), std::string::npos) << agent.Output();
    EXPECT_NE(agent.Output().find("command line: unexpected argument \"false\" (no option after it is read): a "
                                  "boolean option takes its value as -name=value, as in -aggr-bin-proto=false"),
              std::string::npos)
        << agent.Output();
  }
  EXPECT_EQ(sink_->PointCount() + sink_->Probes() + (*other)->PointCount() + (*other)->Probes(), 0u);
  EXPECT_TRUE(api_->Requests().empty());
  EXPECT_TRUE(db_->recorder().events().empty());

  args.push_back("-aggr-bin-proto=false");
  args.push_back("-aggr-uri=" + (*other)->UdpAddress());
  AgentProcess agent(args, Env(), dir_ + "/equals.out");
  ASSERT_TRUE((*other)->WaitForPoints(1, kStateWait)) << agent.Output();
  for (const auto& a : (*other)->Arrivals()) EXPECT_FALSE(a.binary);
  EXPECT_EQ(sink_->PointCount(), 0u);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

// A list given no item is left empty: from the environment, whose rejected values are only
// passed over, that is how an operator clears the default denylist ("uuid"). From the command
// line or a file the same text ends the start-up.
TEST_F(OptionsE2E, AListWithoutItemsFromTheEnvironmentClearsItsDefault) {
  Outcome env = Help(Source::kEnvironment, {{"tag-denylist", ""}});
  EXPECT_EQ(env.status, 0) << env.out;
  EXPECT_NE(env.out.find(CurrentLine("tag-denylist", "")), std::string::npos) << env.out;
  for (Source src : {Source::kCommandLine, Source::kFile}) {
    SCOPED_TRACE(Name(src));
    Outcome o = Help(src, {{"tag-denylist", ""}});
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.out.find("invalid value \"\" for flag -tag-denylist: empty list"), std::string::npos) << o.out;
  }
}

// Numbers in a configuration file are the options' values in plain decimal: ten million
// megabytes for the log size, as an operator writes it, starts the agent with that size.
TEST_F(OptionsE2E, AFileNumberOfTenMillionSetsTheLogSize) {
  const std::string file = dir_ + "/numbers.conf";
  std::ofstream(file) << R"({"log-max-size": 10000000, "log-max-backups": 1e3})";
  AgentProcess agent({"-help", "-config-file=" + file}, {}, dir_ + "/numbers.out");
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  EXPECT_NE(agent.Output().find(CurrentLine("log-max-size", "10000000")), std::string::npos) << agent.Output();
  EXPECT_NE(agent.Output().find(CurrentLine("log-max-backups", "1000")), std::string::npos) << agent.Output();
}

// Integer options are 64-bit: a value past the range of a narrower type keeps its meaning
// instead of wrapping. A log level of 2^32 is the highest level (debug lines with the
// caller's position), not level 0; an obfuscation of 2^32 is "2 and above" (digests go to the
// API without their text), not 0 (raw texts).
TEST_F(OptionsE2E, IntegerValuesPastThirtyTwoBitsKeepTheirMeaning) {
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--log-level=4294967296",
                       "--query-obfuscation=4294967296"});
  ASSERT_TRUE(WaitFor([&] { return Count("PUT", "/queries") > 0; }, kStateWait)) << agent.Output();
  EXPECT_TRUE(agent.WaitForOutput("] \tCheckin done! Go again at ", kStateWait)) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();

  size_t records = 0;
  for (const auto& r : api_->Requests()) {
    if (r.method != "PUT" || r.route != "/queries") continue;
    for (const auto& q : nlohmann::json::parse(r.body)) {
      ++records;
      EXPECT_EQ(q.value("digest", "?"), "") << r.body;
    }
  }
  EXPECT_GT(records, 0u);
  // Debug lines carry the caller's file and line after the time.
  EXPECT_NE(agent.Output().find("send.cc:"), std::string::npos) << agent.Output();
}

}  // namespace
}  // namespace qz::e2e
