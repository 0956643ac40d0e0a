// The real agent binary as an operator meets it: what the terminal that started it (its own
// standard error), its log file, the API and the file system saw. Start-up errors reach the
// terminal also when the log goes to a file; a refused second copy says so on its own standard
// error and leaves the running copy's log alone; a bad value names where it came from;
// SIGUSR1 and SIGUSR2 leave the agent running; a logrotate `create` the agent may not write
// keeps its lines; another user's log file or default lock directory is refused or avoided.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "dnsstub/dnsstub.h"
#include "fixture.h"
#include "kit/scope.h"

namespace qz::e2e {
namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kServiceUser = 12345;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class OperatorE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    WriteCredsFile();
    logs_ = dir_ + "/logs";
    log_file_ = logs_ + "/qz-mssql-metrics_" + std::to_string(kHost) + ".log";
  }

  static bool Root() { return ::geteuid() == 0 && fs::exists("/usr/bin/setpriv"); }

  std::vector<std::string> FileLogArgs(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"--log-type=file", "--log-dir=" + logs_});
    return Args(more);
  }

  // The agent run as `uid` through setpriv, with arguments built by Args.
  std::unique_ptr<AgentProcess> RunAs(uid_t uid, const std::vector<std::string>& args, const std::string& out) const {
    std::vector<std::string> all = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                    "--clear-groups", "--", AgentBinary()};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<AgentProcess>(all, Env(), dir_ + "/" + out, "/usr/bin/setpriv");
  }

  // A directory of uid's own under the test's directory.
  std::string OwnDir(const std::string& name, uid_t uid, mode_t mode = 0755) const {
    const std::string d = dir_ + "/" + name;
    fs::create_directories(d);
    EXPECT_EQ(::chown(d.c_str(), uid, uid), 0);
    EXPECT_EQ(::chmod(d.c_str(), mode), 0);
    return d;
  }

  std::string logs_, log_file_;
};

// A fatal start-up error after the log file is opened reaches the terminal too (the agent's
// own standard error), and the log file; a bad value says where it came from.
TEST_F(OperatorE2E, FatalStartUpLinesReachTheTerminalAndTheLogFile) {
  AgentProcess agent(FileLogArgs({"--query-whitelist-pattern=("}), Env(), dir_ + "/agent.out");
  ASSERT_EQ(agent.Wait(60s), std::optional<int>(1)) << agent.Output();
  const std::string line = "[FATAL] pid[" + std::to_string(agent.pid()) +
                           "] Invalid whitelist pattern: missing ): ( (the value came from the command line)\n";
  EXPECT_NE(agent.Output().find(line), std::string::npos) << agent.Output();
  EXPECT_NE(Slurp(log_file_).find(line), std::string::npos) << Slurp(log_file_);
  // What start-up logged before it is in the log file only.
  EXPECT_EQ(agent.Output().find("] qz-mssql-metrics version "), std::string::npos) << agent.Output();
  EXPECT_NE(Slurp(log_file_).find("] qz-mssql-metrics version "), std::string::npos) << Slurp(log_file_);
}

// A second copy for the same host is refused on its own standard error (status 5); the
// running copy's log file gets no line of it.
TEST_F(OperatorE2E, ASecondCopyIsRefusedOnItsOwnStandardError) {
  AgentProcess first(FileLogArgs(), Env(), dir_ + "/first.out");
  ASSERT_TRUE(WaitFor([&] { return Slurp(log_file_).find("authenticated with creds") != std::string::npos; }, kStateWait))
      << Slurp(log_file_) << first.Output();
  AgentProcess second(FileLogArgs(), Env(), dir_ + "/second.out");
  ASSERT_EQ(second.Wait(60s), std::optional<int>(5)) << second.Output();
  EXPECT_NE(second.Output().find("another instance appears to be running\n"), std::string::npos) << second.Output();
  const std::string log = Slurp(log_file_);
  EXPECT_EQ(log.find("another instance"), std::string::npos) << log;
  EXPECT_EQ(log.find("pid[" + std::to_string(second.pid()) + "]"), std::string::npos) << log;
  EXPECT_FALSE(first.Wait(0ms).has_value()) << "the running copy ended";
}

// A service user facing root's lock directory is told that it may not make its lock file
// there, not that another agent runs.
TEST_F(OperatorE2E, ALockFileTheUserMayNotMakeIsSaidSo) {
  if (!Root()) GTEST_SKIP() << "needs root and setpriv";
  fs::permissions(dir_, fs::perms(0755));
  const std::string lock = dir_ + "/lock";  // root's, 0755
  ASSERT_EQ(::mkdir(lock.c_str(), 0755), 0);
  const std::string run = OwnDir("run-svc", kServiceUser);
  auto agent = RunAs(kServiceUser, Args({"--run-dir=" + run}), "svc.out");
  ASSERT_EQ(agent->Wait(60s), std::optional<int>(5)) << agent->Output();
  EXPECT_NE(agent->Output().find("[ERROR] pid[" + std::to_string(agent->pid()) +
                                 "] cannot take the single-instance lock: open " + lock + "/qz-mssql-metrics_" +
                                 std::to_string(kHost) + ": Permission denied; the lock directory (lock-dir) must "
                                                         "be one this user may create files in\n"),
            std::string::npos)
      << agent->Output();
  EXPECT_EQ(agent->Output().find("another instance"), std::string::npos) << agent->Output();
}

// A value that ends the start-up names its source: the API's configuration (which a local
// setting overrides), a configuration file by name, an environment variable, the command line.
TEST_F(OperatorE2E, ABadValueNamesWhereItCameFrom) {
  const std::string file = dir_ + "/agent.json";
  const std::string api_note = " (the value came from the API's configuration for this host; a value of {} set on the "
                               "command line, in the environment or in a configuration file takes precedence over it)";
  auto from_api = [&](const std::string& option) {
    return std::regex_replace(api_note, std::regex("\\{\\}"), option);
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> api;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string file;  // the configuration file's content, when given
    std::string line;
  } cases[] = {
      {"log-type from the API", {{"log-type", "journal"}}, {}, {}, "",
       "illegal value for --log-type:journal" + from_api("log-type")},
      {"tags-sync-mode from the API", {{"tags-sync-mode", "replace"}}, {}, {}, "",
       "Illegal value for --tags-sync-mode: \"replace\"" + from_api("tags-sync-mode")},
      {"a whitelist pattern from the API", {{"query-whitelist-pattern", "(unclosed"}}, {}, {}, "",
       "Invalid whitelist pattern: missing ): (unclosed" + from_api("query-whitelist-pattern")},
      {"a blacklist pattern from the API", {{"query-blacklist-pattern", "[z-a]"}}, {}, {}, "",
       "Invalid blacklist pattern: invalid character class range: z-a" + from_api("query-blacklist-pattern")},
      {"log-type from a configuration file", {}, {"--config-file=" + file}, {}, R"({"log-type":"journal"})",
       "illegal value for --log-type:journal (the value came from the configuration file " + file + ")"},
      {"log-type from the environment", {}, {}, {{"QZ_log_type", "journal"}}, "",
       "illegal value for --log-type:journal (the value came from the environment variable QZ_LOG_TYPE)"},
      {"tags-sync-mode from the command line", {}, {"--tags-sync-mode=replace"}, {}, "",
       "Illegal value for --tags-sync-mode: \"replace\" (the value came from the command line)"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api_->SetConfig(c.api);
    if (!c.file.empty()) std::ofstream(file) << c.file;
    std::vector<std::string> replace = c.args;
    // The API's value counts only where no local source sets the option.
    std::vector<std::string> args;
    for (const auto& a : Args(replace)) {
      if (!c.api.count("log-type") && !c.env.count("QZ_log_type") && c.file.empty()) {
        args.push_back(a);
      } else if (a.rfind("--log-type=", 0) != 0) {
        args.push_back(a);
      }
    }
    auto env = Env();
    for (const auto& [k, v] : c.env) env[k] = v;
    AgentProcess agent(args, env, dir_ + "/bad" + std::to_string(run++) + ".out");
    ASSERT_EQ(agent.Wait(60s), std::optional<int>(1)) << agent.Output();
    EXPECT_NE(agent.Output().find("[FATAL] pid[" + std::to_string(agent.pid()) + "] " + c.line + "\n"),
              std::string::npos)
        << agent.Output();
    fs::remove(file);
  }
}

// SIGUSR1 and SIGUSR2, which rotation recipes send to daemons, leave the agent running; each
// kind is said once.
TEST_F(OperatorE2E, UserSignalsLeaveTheAgentRunning) {
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  ASSERT_TRUE(agent.WaitForOutput("authenticated with creds", kStateWait)) << agent.Output();
  for (int sig : {SIGUSR1, SIGUSR1, SIGUSR2, SIGUSR2, SIGUSR1}) {
    agent.Signal(sig);
    std::this_thread::sleep_for(100ms);  // one at a time: a pending signal is not queued twice
  }
  ASSERT_TRUE(agent.WaitForOutput("] ignoring user defined signal 2 (SIGUSR2)", kStateWait)) << agent.Output();
  // Still at work: the server keeps being read and the sink keeps receiving.
  const size_t points = sink_->Points().size();
  const int hits = db_->rule_hits("io-pending");
  EXPECT_TRUE(WaitFor([&] { return sink_->Points().size() > points && db_->rule_hits("io-pending") > hits; }, kStateWait))
      << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(60s), std::optional<int>(0)) << agent.Output();
  const std::string out = agent.Output();
  EXPECT_EQ(Occurrences(out, "] ignoring user defined signal 1 (SIGUSR1): only SIGHUP, SIGINT and SIGTERM stop the "
                             "agent, and its log file needs no signal to be rotated; later ones are ignored without a "
                             "line\n"),
            1u)
      << out;
  EXPECT_EQ(Occurrences(out, "] ignoring user defined signal 2 (SIGUSR2)"), 1u) << out;
  EXPECT_NE(out.find("exiting on terminated [event:sent]"), std::string::npos) << out;
  EXPECT_EQ(Count("POST", "/events", "Agent Shutdown"), 1u);
}

// A service-user agent whose log file logrotate renamed and re-made as root's (create 0640
// root root): its lines go on into the renamed file, which says once that the path could not
// be reopened; once the new file is the agent's, the lines go there.
TEST_F(OperatorE2E, ALogrotateCreateWithTheWrongOwnerKeepsTheLines) {
  if (!Root()) GTEST_SKIP() << "needs root and setpriv";
  fs::permissions(dir_, fs::perms(0755));
  const std::string own = OwnDir("svc", kServiceUser);
  logs_ = OwnDir("logs", kServiceUser);
  auto agent = RunAs(kServiceUser, FileLogArgs({"--lock-dir=" + own + "/lock", "--run-dir=" + own + "/run"}),
                     "svc.out");
  ASSERT_TRUE(WaitFor([&] { return Slurp(log_file_).find("authenticated with creds") != std::string::npos; }, kStateWait))
      << Slurp(log_file_) << agent->Output();
  // What logrotate does with `create 0640 root root` and no copytruncate.
  const std::string rotated = log_file_ + ".1";
  ASSERT_EQ(::rename(log_file_.c_str(), rotated.c_str()), 0);
  const int fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(fd, 0);
  ::close(fd);
  agent->Signal(SIGUSR1);
  ASSERT_TRUE(WaitFor([&] { return Slurp(rotated).find("ignoring user defined signal 1") != std::string::npos; }, kStateWait))
      << Slurp(rotated);
  const std::string notice = "[WARN] pid[" + std::to_string(agent->pid()) + "] open log file \"" + log_file_ +
                             "\": Permission denied; the log file could not be reopened at its path, so the lines go "
                             "on into the file that was at it until it can\n";
  EXPECT_EQ(Occurrences(Slurp(rotated), notice), 1u) << Slurp(rotated);
  EXPECT_EQ(Slurp(log_file_), "");
  // The operator mends the owner: the next line goes to the path again.
  ASSERT_EQ(::chown(log_file_.c_str(), kServiceUser, kServiceUser), 0);
  agent->Signal(SIGUSR2);
  ASSERT_TRUE(WaitFor([&] { return Slurp(log_file_).find("ignoring user defined signal 2") != std::string::npos; },
                      kStateWait))
      << Slurp(log_file_) << Slurp(rotated);
  EXPECT_EQ(Occurrences(Slurp(rotated), "open log file"), 1u) << Slurp(rotated);
  EXPECT_FALSE(agent->Wait(0ms).has_value());
}

// A log file another user made in a shared log directory, or one with a second name, is
// refused at the start with the reason on standard error, and nothing is written into it.
TEST_F(OperatorE2E, ALogFileOfAnotherUserOrWithTwoNamesIsRefused) {
  if (!Root()) GTEST_SKIP() << "needs root and setpriv";
  fs::permissions(dir_, fs::perms(0711));
  logs_ = OwnDir("shared-logs", 0, 01777);
  log_file_ = logs_ + "/qz-mssql-metrics_" + std::to_string(kHost) + ".log";
  const std::string private_dir = dir_ + "/private";
  ASSERT_EQ(::mkdir(private_dir.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"nobody's file",
       [&] {
         ASSERT_EQ(std::system(("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- /bin/sh -c 'umask 022 "
                                "&& : > " + log_file_ + "'").c_str()),
                   0);
       },
       "it is owned by uid 65534, neither root nor uid 0 of this process"},
      {"root's file with a second name",
       [&] {
         std::ofstream(private_dir + "/other") << "";
         ASSERT_EQ(::link((private_dir + "/other").c_str(), log_file_.c_str()), 0);
       },
       "it has 2 names (hard links), and another name may be anyone's"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log_file_);
    c.make();
    AgentProcess agent(FileLogArgs(), Env(), dir_ + "/refused" + std::to_string(run++) + ".out");
    ASSERT_EQ(agent.Wait(60s), std::optional<int>(1)) << agent.Output();
    EXPECT_NE(agent.Output().find("[FATAL] pid[" + std::to_string(agent.pid()) + "] open log file \"" + log_file_ +
                                  "\": " + c.why + "\n"),
              std::string::npos)
        << agent.Output();
    EXPECT_EQ(Slurp(log_file_), "");
  }
}

// nobody made the default lock directory first (/var/lock is /run/lock, open to every user):
// the agent takes its lock in a directory only root can make, says so once, and a second
// copy finds it there.
TEST_F(OperatorE2E, ADefaultLockDirectoryOfAnotherUserIsPassedOver) {
  if (!Root()) GTEST_SKIP() << "needs root and setpriv";
  if (std::system((peers::MountnsExecPath() + " -- /bin/true").c_str()) != 0) {
    GTEST_SKIP() << "cannot make a mount namespace";
  }
  // A /run of the agent's own, with a /run/lock open to all in which nobody made quenzar.
  std::vector<std::string> args = {"--tmpfs", "/run", "--", "/bin/sh", "-c",
                                   "chmod 0755 /run && mkdir -m 1777 /run/lock && /usr/bin/setpriv --reuid=65534 "
                                   "--regid=65534 --clear-groups -- mkdir /run/lock/quenzar && exec \"$@\"",
                                   "sh", AgentBinary()};
  for (const auto& a : BaseArgs()) {
    if (a.rfind("--lock-dir=", 0) != 0) args.push_back(a);
  }
  args.push_back("--credentials-file=" + dir_ + "/creds.json");
  AgentProcess first(args, Env(), dir_ + "/first.out", peers::MountnsExecPath());
  ASSERT_TRUE(first.WaitForOutput("authenticated with creds", kStateWait)) << first.Output();
  const std::string root = "/proc/" + std::to_string(first.pid()) + "/root";
  struct stat st {};
  ASSERT_EQ(::stat((root + "/run/quenzar/qz-mssql-metrics_" + std::to_string(kHost)).c_str(), &st), 0)
      << first.Output();
  EXPECT_TRUE(fs::is_empty(root + "/run/lock/quenzar"));
  EXPECT_EQ(Occurrences(first.Output(),
                        "[WARN] pid[" + std::to_string(first.pid()) +
                            "] the default lock directory is not used: refusing locking directory (/var/lock/quenzar): "
                            "it is owned by uid 65534, not by uid 0 of this process; the lock is taken in /run/quenzar "
                            "instead, which only root can make\n"),
            1u)
      << first.Output();
  // A second copy in the same file system view is refused by the same lock.
  std::vector<std::string> second_args = {"--mount=/proc/" + std::to_string(first.pid()) + "/ns/mnt", "--",
                                          AgentBinary()};
  for (size_t i = 8; i < args.size(); ++i) second_args.push_back(args[i]);
  AgentProcess second(second_args, Env(), dir_ + "/second.out", "/usr/bin/nsenter");
  ASSERT_EQ(second.Wait(60s), std::optional<int>(5)) << second.Output();
  EXPECT_NE(second.Output().find("another instance appears to be running\n"), std::string::npos) << second.Output();
}

// The log's file system fills up while the agent writes: the line the disk cut short is ended
// before the next one once there is room again, so no line is glued to another.
TEST_F(OperatorE2E, ALineCutByAFullDiskIsNotGluedToTheNext) {
  if (!Root()) GTEST_SKIP() << "needs root";
  if (std::system((peers::MountnsExecPath() + " -- /bin/true").c_str()) != 0) {
    GTEST_SKIP() << "cannot make a mount namespace";
  }
  const std::string disk = dir_ + "/disk";
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  std::vector<std::string> args = {"--tmpfs", disk + ",size=1m", "--", AgentBinary()};
  for (const auto& a : FileLogArgs({"--log-dir=" + disk, "--log-level=6"})) args.push_back(a);
  AgentProcess agent(args, Env(), dir_ + "/agent.out", peers::MountnsExecPath());
  const std::string inside = "/proc/" + std::to_string(agent.pid()) + "/root" + disk;
  const std::string log = inside + "/qz-mssql-metrics_" + std::to_string(kHost) + ".log";
  ASSERT_TRUE(WaitFor([&] { return Slurp(log).find("authenticated with creds") != std::string::npos; }, kStateWait))
      << agent.Output() << Slurp(log);
  // Every free page taken: the log file keeps only the rest of its last page.
  const std::string filler = inside + "/filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  // Until the agent has run into the full disk: its file ends at a page's end.
  ASSERT_TRUE(WaitFor([&] { return fs::file_size(log) % 4096 == 0; }, 120s)) << fs::file_size(log);
  const size_t full = fs::file_size(log);
  std::this_thread::sleep_for(2s);  // more lines lost meanwhile
  fs::remove(filler);
  ASSERT_TRUE(WaitFor([&] { return fs::file_size(log) > full + 200; }, kStateWait));
  const std::string text = Slurp(log);
  ASSERT_GT(text.size(), full);
  if (text[full - 1] == '\n') GTEST_SKIP() << "the disk filled up right at the end of a line";
  EXPECT_EQ(text[full], '\n') << text.substr(full - 200, 400);
  // No line holds the start of another.
  const std::regex header("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[[A-Z]+\\] pid\\[");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto first = std::sregex_iterator(line.begin(), line.end(), header);
    size_t n = std::distance(first, std::sregex_iterator());
    EXPECT_LE(n, 1u) << line;
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(60s), std::optional<int>(0));
}

// The version and the usage are printed whatever the configuration file holds; anything
// else still stops at a file that is not JSON.
TEST_F(OperatorE2E, VersionAndHelpWorkBesideAMalformedConfigurationFile) {
  const std::string file = dir_ + "/broken.json";
  std::ofstream(file) << R"({"host-id": 42,)";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {"-version", {"-version"}, 0, "qz-mssql-metrics version "},
      {"-help", {"-help"}, 0, "qz-mssql-metrics is "},
      {"QZ_VERSION", {}, 0, "qz-mssql-metrics version "},
      {"a start", {}, 1, "config file " + file + ": "},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--config-file=" + file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = Env();
    if (std::string(c.what) == "QZ_VERSION") env["QZ_VERSION"] = "true";
    AgentProcess agent(args, env, dir_ + "/v" + std::to_string(run++) + ".out");
    ASSERT_EQ(agent.Wait(60s), std::optional<int>(c.status)) << agent.Output();
    EXPECT_NE(agent.Output().find(c.output), std::string::npos) << agent.Output();
  }
}

// Without a syslog service the fatal line names the socket and what to choose instead.
TEST_F(OperatorE2E, SyslogWithoutASocketNamesItAndTheAlternative) {
  if (fs::exists("/dev/log") || fs::exists("/var/run/syslog")) GTEST_SKIP() << "this machine has a syslog socket";
  AgentProcess agent(Args({"--log-type=syslog"}), Env(), dir_ + "/agent.out");
  ASSERT_EQ(agent.Wait(60s), std::optional<int>(1)) << agent.Output();
  EXPECT_NE(agent.Output().find("] Unix syslog delivery error: no syslog service answers at /dev/log (No such file or "
                                "directory), /var/run/syslog (No such file or directory), /var/run/log ("),
            std::string::npos)
      << agent.Output();
  EXPECT_NE(agent.Output().find("; start one, or choose -log-type file (or stderr)\n"), std::string::npos)
      << agent.Output();
}

// An API that refuses the first request names it and the options that decide it.
TEST_F(OperatorE2E, AnAPIThatRefusesTheFirstRequestNamesTheOptionsToCheck) {
  int run = 0;
  for (int status : {401, 403, 404}) {
    SCOPED_TRACE(status);
    api_->Script("GET", "/hosts/42/agents/qz-mssql-metrics/config", fakeapi::Answer(status, "{}"), -1);
    AgentProcess agent(Args({}), Env(), dir_ + "/refused" + std::to_string(run++) + ".out");
    ASSERT_EQ(agent.Wait(60s), std::optional<int>(7)) << agent.Output();
    EXPECT_NE(agent.Output().find("] failed to get config from the API: HTTP Status Code: " + std::to_string(status)),
              std::string::npos)
        << agent.Output();
    EXPECT_NE(agent.Output().find("; the API refused GET " + api_->base_url() +
                                  "/v2/hosts/42/agents/qz-mssql-metrics/config: check api-token (the token of host "
                                  "42), host-id (42) and api-uri (" +
                                  api_->base_url() + ")\n"),
              std::string::npos)
        << agent.Output();
    api_->ClearScripts();
  }
  // Any other failure is told as it was.
  api_->Script("GET", "/hosts/42/agents/qz-mssql-metrics/config", fakeapi::Answer(500, "{}"), -1);
  AgentProcess agent(Args({}), Env(), dir_ + "/500.out");
  ASSERT_EQ(agent.Wait(60s), std::optional<int>(7)) << agent.Output();
  EXPECT_EQ(agent.Output().find("check api-token"), std::string::npos) << agent.Output();
}

}  // namespace
}  // namespace qz::e2e
