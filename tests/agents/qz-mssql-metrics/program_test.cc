// Runs the built qz-mssql-metrics binary and checks what it prints and how it exits.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// `status` stays -1 when the spawn itself fails; otherwise it holds the exit code, or 128 plus the
// signal.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Returns the whole file as bytes; a file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Falls back to the current directory when QZ_BUILD_DIR is unset.
std::string Binary() {
  const char* dir = std::getenv("QZ_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/src/agents/qz-mssql-metrics/qz-mssql-metrics";
}

std::string Scratch(const std::string& name) {
  // The pid in the name keeps test processes that run at the same time from sharing output or
  // config files.
  return ::testing::TempDir() + "qz-prog-" + std::to_string(::getpid()) + "-" + name;
}

// The environment holds only `env` (plus nothing inherited), so the tests do not depend on
// the caller's QZ_ variables.
Outcome Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
  std::string out_path = Scratch("stdout"), err_path = Scratch("stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output goes to files rather than pipes, so nothing has to read while the child runs; both
  // files are read after waitpid.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string bin = Binary();
  std::vector<char*> argv{bin.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  Outcome r;
  // posix_spawn uses the exact path with no PATH search, and `envp` holds only the given entries.
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "cannot start " << bin;
    return r;
  }
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by a signal is reported as 128 plus its number, as shells do; SIGKILL gives
  // 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = Slurp(out_path);
  r.err = Slurp(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return r;
}

// Keeps the machine's own /etc/quenzar files out of the runs.
const std::string kNoFiles = "-config-file=";

TEST(Program, Version) {
  Outcome r = Start({"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "qz-mssql-metrics version 1.8.429\n");
  EXPECT_EQ(r.err, "");
  // Also from the environment alone.
  r = Start({}, {"QZ_VERSION=1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "qz-mssql-metrics version 1.8.429\n");
}

TEST(Program, BuildVersion) {
  Outcome r = Start({"--build-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, MatchesRegex("qz-mssql-metrics 1\\.8\\.429 built [0-9T:-]+Z with gcc [0-9.]+ from revision [0-9a-z]+\n"));
}

// Expected usage text; CFGFILES is replaced with the scratch file list before the comparison.
const char* const kHelp = R"GOLD(qz-mssql-metrics is Quenzar's MS SQL Server agent.


  -config-file="/etc/quenzar/qz-mssql-metrics.conf,/etc/quenzar/global.conf"
                               Read configuration from this array of files
  -deadlocks-session-memory="2048"
                               The amount of memory (KB) to allocate to the session for event buffering
  -digest-flag-triggers=""     A comma-delimited list of strings to search for when digesting queries. If a match is found, apply the flags specified by the --trigger-flags option.
  -enable-cloudwatch="auto"    Enable AWS CloudWatch metrics for RDS hosts
  -enable-offhost="false"      Fetch query metrics by polling `query-cache`
  -get-deadlocks-secs="0"      How frequently to fetch deadlocks. 0 disable.
  -get-processlist-secs="1"    How frequently to fetch processlist. 0 disable.
  -get-vars-secs="1"           How frequently to fetch configuration vars. 0 disable.
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -monitor-os-buffer-descriptors="auto"
                               Enable sys.dm_os_buffer_descriptors metrics
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -trigger-flags="collapse-columns"
                               Specify whether to collapse columns, tables, or both when a digest trigger is matched.
  -truncate-digests-length="0" Additionally truncate digests after processing so they are no longer than the specified limit. Defaults to unlimited.
  -version="false"             Show version and exit


  Flag                         Current value
--------------------------------------------
  -config-file                 "CFGFILES"
  -deadlocks-session-memory    "2048"
  -digest-flag-triggers        "a,b"
  -enable-cloudwatch           "true"
  -enable-offhost              "query-cache"
  -get-deadlocks-secs          "5"
  -get-processlist-secs        "1"
  -get-vars-secs               "7"
  -help                        "true"
  -help-json                   "false"
  -monitor-os-buffer-descriptors "false"
  -parameter-store-prefix      ""
  -trigger-flags               "both"
  -truncate-digests-length     "0"
  -version                     "false"
)GOLD";

// Shows how the layers resolve. get-deadlocks-secs is 5 in one.conf and 6 in two.conf, and 5 is
// shown, so the earlier file wins. get-vars-secs is 99 in a file and 7 in the environment, and 7
// is shown. digest-flag-triggers is x in the environment and a,b on the command line, and a,b is
// shown.
TEST(Program, HelpShowsLayeredValues) {
  std::string f1 = Scratch("one.conf"), f2 = Scratch("two.conf");
  std::ofstream(f1) << R"({"get-deadlocks-secs": 5, "enable-offhost": "query-cache", "get-vars-secs": 99})";
  std::ofstream(f2) << R"({"get-deadlocks-secs": 6, "monitor-os-buffer-descriptors": "false", "trigger-flags": "both"})";
  std::string files = f1 + "," + f2;
  // The default list is shown in the defaults; running with it would read /etc/quenzar.
  Outcome r = Start({"-help", "-config-file", files, "-digest-flag-triggers=a,b"},
                {"QZ_GET_VARS_SECS=7", "QZ_ENABLE_CLOUDWATCH=true", "QZ_DIGEST_FLAG_TRIGGERS=x"});
  std::remove(f1.c_str());
  std::remove(f2.c_str());
  EXPECT_EQ(r.status, 0);
  std::string want = kHelp;
  // The count of 8 is the length of "CFGFILES".
  want.replace(want.find("CFGFILES"), 8, files);
  // The usage also lists the shared and query-agent options (their own tests hold their
  // text); here every line of the program's own options and of the configuration layer's
  // must stand in it as a whole line, defaults and current values alike.
  EXPECT_THAT(r.out, ::testing::StartsWith("qz-mssql-metrics is Quenzar's MS SQL Server agent.\n\n\n"));
  std::istringstream lines(want);
  std::string line;
  while (std::getline(lines, line)) {
    // Blank lines and the synopsis are skipped; the synopsis is already checked with StartsWith.
    if (line.empty() || line.rfind("qz-mssql-metrics is ", 0) == 0) continue;
    // Wrapping each line in newlines makes it match a whole output line, not the start of a longer
    // one.
    EXPECT_THAT(r.out, HasSubstr("\n" + line + "\n"));
  }
}

TEST(Program, HelpJson) {
  // kNoFiles empties the config file list, so no system files are read.
  Outcome r = Start({"-help-json", kNoFiles});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith(
                         "{\"name\":\"qz-mssql-metrics\",\"version\":\"1.8.429\","
                         "\"synopsis\":\"Quenzar's MS SQL Server agent.\\n\",\"buildVersion\":\"qz-mssql-metrics 1.8.429 built "));
  EXPECT_THAT(r.out, HasSubstr("\",\"options\":[{\"name\":\"aggr-bin-proto\","));
  EXPECT_THAT(r.out, HasSubstr("{\"name\":\"config-file\",\"description\":\"Read configuration from this array of "
                               "files\",\"default\":\"/etc/quenzar/qz-mssql-metrics.conf,/etc/quenzar/global.conf\"},"));
  EXPECT_THAT(r.out, HasSubstr("{\"name\":\"deadlocks-session-memory\",\"description\":\"The amount of memory (KB) to "
                               "allocate to the session for event buffering\",\"default\":\"2048\"},"));
  EXPECT_THAT(r.out, ::testing::EndsWith(
                         "{\"name\":\"version\",\"description\":\"Show version and exit\",\"default\":\"false\"}]}\n"));
  // build-version is not listed among the options, and no entry has a scope key.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("build-version\",\"description")));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("scope")));
}

TEST(Program, BadInputIsFatal) {
  // Bad flag values exit with status 1 and a FATAL line that names the source of the value.
  Outcome r = Start({kNoFiles, "-get-vars-secs=soon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("[FATAL] pid["));
  EXPECT_THAT(r.err, HasSubstr("command line: invalid value \"soon\" for flag -get-vars-secs: parse error\n"));

  r = Start({kNoFiles, "-trigger-flags=tables"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid value \"tables\" for flag -trigger-flags: value not allowed"));

  r = Start({kNoFiles, "-no-such-option"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("flag provided but not defined: -no-such-option"));

  std::string f = Scratch("bad.conf");
  std::ofstream(f) << R"({"get-processlist-secs": "often"})";
  r = Start({"-config-file", f});
  std::remove(f.c_str());
  EXPECT_EQ(r.status, 1);
  // A config file error names the file it came from.
  EXPECT_THAT(r.err, HasSubstr("config file " + f + ": invalid value \"often\" for flag -get-processlist-secs: parse error"));

  // A bad environment value is ignored: the parse goes on to the next check.
  r = Start({kNoFiles}, {"QZ_GET_VARS_SECS=soon"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("host-id flag required."));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("soon")));

  // The program has its parameter-store client: without a region it cannot make a session.
  r = Start({kNoFiles, "-parameter-store-prefix=/qz/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("[FATAL] pid["));
  EXPECT_THAT(r.err, HasSubstr("parameter store: MissingRegion: could not find region configuration"));
}

}  // namespace
