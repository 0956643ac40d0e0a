// The real agent binary, run as root, against files another local user (nobody) prepared
// for it: a lock directory of that user's, a link at the lock file's name, a link at the log
// file's name. Each is refused with an error that names it, and no link's target is touched.
// A credentials file or a CA file that user could have made (or a pipe or a device at its
// name) is not used: the agent says why and goes on with what the API gives, without
// waiting at the file or reading it without a bound.
// And the agent run as another user, against files of root's it may not use.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>

#include "fixture.h"
#include "kit/scope.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

constexpr uid_t kNobody = 65534;

class LocalFilesE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
    // The test's directory: a place every user may write (as /run/lock is), and one only
    // root can reach, holding the targets.
    fs::permissions(dir_, fs::perms(0711));
    shared_ = dir_ + "/shared";
    private_ = dir_ + "/private";
    fs::create_directory(shared_);
    fs::permissions(shared_, fs::perms(01777));
    fs::create_directory(private_);
    fs::permissions(private_, fs::perms(0700));
    WriteCredsFile();
  }

  // Runs a shell command as nobody; true when it succeeded.
  static bool AsNobody(const std::string& command) {
    const std::string cmd = "/usr/bin/setpriv --reuid=" + std::to_string(kNobody) + " --regid=" +
                            std::to_string(kNobody) + " --clear-groups -- /bin/sh -c '" + command + "'";
    return std::system(cmd.c_str()) == 0;
  }

  // Forks a process of nobody's that runs `prepare`, then keeps exchanging, atomically, the
  // names a and b until it is killed (a minute at most, should the test itself die). The
  // StopSwapper ends it.
  static pid_t StartSwapper(const std::string& a, const std::string& b, const std::function<bool()>& prepare) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0 || !prepare()) {
      ::_exit(1);
    }
    for (const time_t end = ::time(nullptr) + 60; ::time(nullptr) < end;) {
      for (int i = 0; i < 1000; ++i) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
    ::_exit(0);
  }
  static void StopSwapper(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // The agent with the fixture's arguments and `extra`, as root or as `uid` (with a lock
  // and run directory of that user's).
  std::unique_ptr<AgentProcess> Run(const std::vector<std::string>& extra, const std::string& out, uid_t uid = 0) {
    std::vector<std::string> args;
    std::string binary;
    std::vector<std::string> replace = extra;
    if (uid != 0) {
      const std::string own = shared_ + "/own-" + out;
      fs::create_directory(own);
      EXPECT_EQ(::chown(own.c_str(), uid, uid), 0);
      replace.insert(replace.end(), {"--lock-dir=" + own + "/lock", "--run-dir=" + own + "/run"});
      args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", "--",
              AgentBinary()};
      binary = "/usr/bin/setpriv";
    }
    const std::vector<std::string> rest = BaseArgsReplacing(replace);
    args.insert(args.end(), rest.begin(), rest.end());
    return std::make_unique<AgentProcess>(args, Env(), dir_ + "/" + out, binary);
  }

  // Resident set size in bytes.
  static size_t Rss(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
  }

  // Whether the simulator took a login with the password.
  static bool LoggedIn(tdssim::Server& server) {
    for (const auto& l : server.recorder().logins()) {
      if (l.accepted && l.password == kSentinel) return true;
    }
    return false;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string shared_, private_;
};

TEST_F(LocalFilesE2E, ALockDirectoryOfAnotherUserIsRefused) {
  const std::string lock = shared_ + "/quenzar";
  ASSERT_TRUE(AsNobody("mkdir " + lock));
  AgentProcess agent(Args({"--lock-dir=" + lock}), Env(), dir_ + "/agent.out");
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(1)) << agent.Output();
  EXPECT_NE(agent.Output().find("[FATAL] pid[") , std::string::npos) << agent.Output();
  EXPECT_NE(agent.Output().find("refusing locking directory (" + lock + "): it is owned by uid 65534, not by uid 0 "
                                "of this process"),
            std::string::npos)
      << agent.Output();
  EXPECT_TRUE(fs::is_empty(lock)) << "no lock file is made in it";
}

TEST_F(LocalFilesE2E, ALockDirectoryLinkOfAnotherUserIsRefusedHoweverWritten) {
  // A link of nobody's to the root-only directory, named as an operator may write the
  // option: a trailing slash makes the system follow a link at the name.
  const std::string lock = shared_ + "/quenzar";
  ASSERT_TRUE(AsNobody("ln -s " + private_ + " " + lock));
  int run = 0;
  for (const std::string& option : {lock, lock + "/", lock + "//", lock + "/."}) {
    SCOPED_TRACE(option);
    AgentProcess agent(Args({"--lock-dir=" + option}), Env(), dir_ + "/agent" + std::to_string(run++) + ".out");
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(1)) << agent.Output();
    EXPECT_NE(agent.Output().find("refusing locking directory (" + option + "): it is a symbolic link owned by uid "
                                  "65534, not by uid 0 of this process"),
              std::string::npos)
        << agent.Output();
    EXPECT_TRUE(fs::is_empty(private_)) << "a lock file was made in the link's target";
  }
}

TEST_F(LocalFilesE2E, ALockDirectorySwappedAroundTheCheckIsRefused) {
  // nobody keeps exchanging, atomically, a directory of theirs and a link to the root-only
  // directory at the lock directory's name: whatever the agent opens, it is refused, and no
  // lock file appears in the link's target.
  const std::string lock = shared_ + "/quenzar";
  const std::string alt = lock + ".alt";
  const pid_t swapper = StartSwapper(lock, alt, [&] {
    return ::mkdir(lock.c_str(), 0755) == 0 && ::symlink(private_.c_str(), alt.c_str()) == 0;
  });
  ASSERT_GE(swapper, 0);
  QZ_DEFER(StopSwapper(swapper));
  // Each start of the agent gives another chance to slip through; fewer under a sanitizer.
  constexpr int kRuns = testsupport::kSanitizerBuild ? 10 : 40;
  ASSERT_TRUE(WaitFor([&] { return fs::exists(fs::symlink_status(alt)); }, kStateWait));
  int refused = 0;
  for (int i = 0; i < kRuns && fs::is_empty(private_); ++i) {
    AgentProcess agent(Args({"--lock-dir=" + lock}), Env(), dir_ + "/agent.out");
    // A refused start ends within a second on a quiet machine; a loaded one, or a sanitizer
    // build, may take many times that.
    if (agent.Wait(60s) == std::optional<int>(1)) {
      ++refused;
      EXPECT_NE(agent.Output().find("refusing locking directory (" + lock + "): it "), std::string::npos)
          << agent.Output();
    }
  }
  EXPECT_TRUE(fs::is_empty(private_)) << "a lock file was made in the link's target";
  EXPECT_EQ(refused, kRuns);
}

TEST_F(LocalFilesE2E, ALinkOfRootsInADirectoryOfAnotherUserLeadsNowhere) {
  // Root's link to the lock directory root chose (a), in a directory of nobody's, where
  // nobody exchanges it now and then with a link of their own to another root-only directory
  // (b), or could put any other link of root's in its place: a directory above the lock
  // directory that another user may change decides nothing, so the agent refuses it, and
  // makes the lock file neither in a nor in b.
  const std::string theirs = shared_ + "/theirs";
  const std::string a = private_ + "/a", b = private_ + "/b";
  const std::string lock = theirs + "/quenzar", alt = theirs + "/alt";
  ASSERT_TRUE(AsNobody("mkdir -m 0755 " + theirs + " && ln -s " + b + " " + alt));
  ASSERT_EQ(::mkdir(a.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(a.c_str(), lock.c_str()), 0);
  const pid_t swapper = StartSwapper(lock, alt, [] { return true; });
  ASSERT_GE(swapper, 0);
  QZ_DEFER(StopSwapper(swapper));
  constexpr int kRuns = testsupport::kSanitizerBuild ? 10 : 40;
  int refused = 0;
  for (int i = 0; i < kRuns && fs::is_empty(b) && fs::is_empty(a); ++i) {
    AgentProcess agent(Args({"--lock-dir=" + lock}), Env(), dir_ + "/agent.out");
    if (agent.Wait(60s) == std::optional<int>(1)) {
      ++refused;
      EXPECT_NE(agent.Output().find("refusing locking directory (" + lock + "): the directory " + theirs +
                                    " above it: it is owned by uid 65534, not by uid 0 of this process"),
                std::string::npos)
          << agent.Output();
    }
    agent.Signal(SIGKILL);
    agent.Wait(kExitWait);
  }
  EXPECT_TRUE(fs::is_empty(b)) << "a lock file was made in the directory of nobody's link";
  EXPECT_TRUE(fs::is_empty(a)) << "a lock file was made through a directory of nobody's";
  EXPECT_EQ(refused, kRuns);
}

TEST_F(LocalFilesE2E, AnAgentOfAnotherUserKeepsToItsOwnLockDirectory) {
  // The agent run as a user of its own (uid 12345): nobody's directory is refused as it is
  // for root; its own is used, and the lock file made there.
  constexpr uid_t kAgent = 12345;
  const std::string theirs = shared_ + "/theirs";
  const std::string own = shared_ + "/own";
  ASSERT_TRUE(AsNobody("mkdir " + theirs));
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chown(own.c_str(), kAgent, kAgent), 0);
  auto run = [&](const std::string& lock, const std::string& out) {
    std::vector<std::string> args = {"--reuid=" + std::to_string(kAgent), "--regid=" + std::to_string(kAgent),
                                     "--clear-groups", "--", AgentBinary()};
    for (const auto& a : Args({"--lock-dir=" + lock, "--run-dir=" + shared_ + "/run-" + out})) args.push_back(a);
    return std::make_unique<AgentProcess>(args, Env(), dir_ + "/" + out, "/usr/bin/setpriv");
  };
  auto refused = run(theirs, "theirs.out");
  EXPECT_EQ(refused->Wait(kExitWait), std::optional<int>(1)) << refused->Output();
  EXPECT_NE(refused->Output().find("refusing locking directory (" + theirs + "): it is owned by uid 65534, not by "
                                   "uid 12345 of this process"),
            std::string::npos)
      << refused->Output();
  EXPECT_TRUE(fs::is_empty(theirs));
  auto used = run(own, "own.out");
  EXPECT_TRUE(used->WaitForOutput("authenticated with creds", kStateWait)) << used->Output();
  struct stat st {};
  ASSERT_EQ(::stat((own + "/qz-mssql-metrics_" + std::to_string(kHost)).c_str(), &st), 0) << used->Output();
  EXPECT_EQ(st.st_uid, kAgent);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
}

TEST_F(LocalFilesE2E, ALinkAtTheLockFileIsNotFollowed) {
  // Made by nobody while the directory was theirs, then taken over by root as it stood.
  const std::string lock = shared_ + "/quenzar";
  const std::string target = private_ + "/nologin";
  ASSERT_TRUE(AsNobody("mkdir " + lock + " && ln -s " + target + " " + lock + "/qz-mssql-metrics_" +
                       std::to_string(kHost)));
  ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
  AgentProcess agent(Args({"--lock-dir=" + lock}), Env(), dir_ + "/agent.out");
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(5)) << agent.Output();
  EXPECT_NE(agent.Output().find("[ERROR] pid["), std::string::npos) << agent.Output();
  EXPECT_NE(agent.Output().find("cannot take the single-instance lock: lock file " + lock + "/qz-mssql-metrics_" +
                                std::to_string(kHost) + " is a symbolic link, which is not followed"),
            std::string::npos)
      << agent.Output();
  EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the link's target was created";
}

TEST_F(LocalFilesE2E, ALinkAtTheLogFileIsNotFollowed) {
  const std::string logs = shared_ + "/logs";
  const std::string target = private_ + "/passwd";
  std::ofstream(target) << "keep\n";
  fs::permissions(target, fs::perms(0600));
  const std::string log = logs + "/qz-mssql-metrics_" + std::to_string(kHost) + ".log";
  ASSERT_TRUE(AsNobody("mkdir " + logs + " && ln -s " + target + " " + log));
  AgentProcess agent(Args({"--log-type=file", "--log-dir=" + logs}), Env(), dir_ + "/agent.out");
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(1)) << agent.Output();
  EXPECT_NE(agent.Output().find("open log file \"" + log + "\": it is a symbolic link, which is not followed"),
            std::string::npos)
      << agent.Output();
  EXPECT_EQ(Slurp(target), "keep\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_symlink(log));
}

TEST_F(LocalFilesE2E, ANamedPipeAtTheLogFileIsRefused) {
  // A pipe no one reads: opening it for writing would wait for ever, before the first line.
  const std::string logs = shared_ + "/logs";
  const std::string log = logs + "/qz-mssql-metrics_" + std::to_string(kHost) + ".log";
  ASSERT_TRUE(AsNobody("mkdir " + logs + " && mkfifo -m 0666 " + log));
  AgentProcess agent(Args({"--log-type=file", "--log-dir=" + logs}), Env(), dir_ + "/agent.out");
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(1)) << agent.Output();
  EXPECT_NE(agent.Output().find("open log file \"" + log + "\": it is not a regular file"), std::string::npos)
      << agent.Output();
  EXPECT_EQ(fs::status(log).type(), fs::file_type::fifo);
}

// A credentials file at a name another user could fill is not used, with one line that names
// it and says why: the agent logs in with the API's credentials to the real server, never to
// the host a planted file names, nor waits at a pipe or reads a device without end.
TEST_F(LocalFilesE2E, ACredentialsFileAnotherUserCouldHaveMadeIsNotUsed) {
  tdssim::ServerOptions so;
  so.scenario = tdssim::load_scenario_file(scenario_file_);
  so.scenario.logins.accounts = {{"monitor", kSentinel}};
  tdssim::Server planted(std::move(so));  // nobody's listener
  planted.start();
  api_->SetCredentials("mssql", {{"host", "127.0.0.1"},
                                 {"port", std::to_string(db_->port())},
                                 {"user", "monitor"},
                                 {"pass", kSentinel}});
  // What nobody plants: the host of their listener, to be merged with the API's password.
  const std::string plant = dir_ + "/plant.json";
  std::ofstream(plant) << R"({"host":"127.0.0.1","port":")" << planted.port() << R"("})";
  const std::string open = dir_ + "/open";  // every user may write it, and it has no sticky bit
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0777));
  const std::string root_only = dir_ + "/root-only.json";  // root's, for an agent of uid 12345
  std::ofstream(root_only) << R"({"user":"monitor"})";
  fs::permissions(root_only, fs::perms(0600));
  struct Case {
    const char* what;
    std::string path;
    std::string as_nobody;  // the shell command that makes it
    std::string why;
    uid_t agent = 0;
  } cases[] = {
      {"planted where every user may write, beside the sticky bit", shared_ + "/mssql-42.json",
       "cp " + plant + " " + shared_ + "/mssql-42.json", "it is owned by uid 65534, not by uid 0 of this process"},
      {"planted where every user may write and replace", open + "/mssql-42.json",
       "cp " + plant + " " + open + "/mssql-42.json",
       "its directory " + open + ": it is writable by group or others without the sticky bit (mode 0777)"},
      {"a link of nobody's to their own file", shared_ + "/link.json",
       "cp " + plant + " " + shared_ + "/mine.json && ln -s mine.json " + shared_ + "/link.json",
       "it is a symbolic link owned by uid 65534, not by uid 0 of this process"},
      {"a named pipe no one writes", shared_ + "/pipe.json", "mkfifo -m 0666 " + shared_ + "/pipe.json",
       "it is not a regular file"},
      {"a device without end", "/dev/zero", "", "it is not a regular file"},
      {"root's file, for an agent of another user", root_only, "", "permission denied", 12345},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.as_nobody.empty()) {
      ASSERT_TRUE(AsNobody(c.as_nobody));
    }
    db_->recorder().clear();
    planted.recorder().clear();
    auto agent = Run({"--credentials-file=" + c.path}, "creds" + std::to_string(run++) + ".out", c.agent);
    EXPECT_TRUE(WaitFor([&] { return LoggedIn(*db_); }, kStateWait)) << agent->Output();
    const std::string line = "[WARN] pid[" + std::to_string(agent->pid()) + "] credentials file not used: " +
                             c.path + ": " + c.why + "\n";
    EXPECT_TRUE(agent->WaitForOutput(line, kStateWait)) << agent->Output();
    EXPECT_NE(agent->Output().find("credentials sources: [file] " + c.path + ": " + c.why + ", [api] mssql "),
              std::string::npos)
        << agent->Output();
    if (!testsupport::kSanitizerBuild) {
      EXPECT_LT(Rss(agent->pid()), size_t{64} << 20);  // about 21 MB when it runs as usual
    }
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(kExitWait), std::optional<int>(0)) << agent->Output();
    EXPECT_TRUE(planted.recorder().logins().empty()) << "a login went to the planted host";
  }
  planted.stop();
}

// The files an operator prepares as root stay usable where other users may write beside
// them (as in /tmp); one that others may read is used with a warning, as it holds a password.
TEST_F(LocalFilesE2E, ACredentialsFileOfRootsIsUsedBesideOtherUsers) {
  api_->Script("GET", "/hosts/42/credentials", fakeapi::Answer(404), -1);
  const std::string path = shared_ + "/mssql-42.json";
  std::ofstream(path) << R"({"host":"127.0.0.1","port":")" << db_->port() << R"(","user":"monitor","pass":")"
                      << kSentinel << R"("})";
  int run = 0;
  for (mode_t mode : {0600, 0644}) {
    SCOPED_TRACE(mode);
    fs::permissions(path, fs::perms(mode));
    db_->recorder().clear();
    auto agent = Run({"--credentials-file=" + path}, "root" + std::to_string(run++) + ".out");
    ASSERT_TRUE(WaitFor([&] { return LoggedIn(*db_); }, kStateWait)) << agent->Output();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(kExitWait), std::optional<int>(0)) << agent->Output();
    EXPECT_EQ(agent->Output().find("credentials file not used"), std::string::npos) << agent->Output();
    const std::string warning = "[WARN] pid[" + std::to_string(agent->pid()) + "] credentials file " + path +
                                " is readable by others (mode 0644), and it holds a password\n";
    EXPECT_EQ(agent->Output().find(warning) != std::string::npos, mode == 0644) << agent->Output();
  }
}

// The CA file the server is verified against is held to the same rules before the SQL
// client reads it: a pipe or a device there fails the connection with an error that names
// sslCA, nothing is dialled, and the loop goes on to its next cycle.
TEST_F(LocalFilesE2E, ACAFileThatIsNoRegularFileFailsTheConnectionOnly) {
  const std::string pipe = shared_ + "/ca.pem";
  ASSERT_TRUE(AsNobody("mkfifo -m 0666 " + pipe));
  int run = 0;
  for (const std::string& ca : {std::string("/dev/zero"), pipe}) {
    SCOPED_TRACE(ca);
    api_->ClearRequests();
    api_->SetCredentials("mssql", {{"host", "127.0.0.1"},
                                   {"port", std::to_string(db_->port())},
                                   {"user", "monitor"},
                                   {"pass", kSentinel},
                                   {"sslEnabled", "true"},
                                   {"sslMode", "verify-ca"},
                                   {"sslCA", ca}});
    auto agent = Run({}, "ca" + std::to_string(run++) + ".out");
    const std::string error = "sslCA " + ca + ": it is not a regular file";
    // The second cycle comes after the loop's first pause.
    const std::string alert = "Could not connect to database using provided mssql credentials: " + error;
    EXPECT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", alert) >= 2; }, kStateWait)) << agent->Output();
    EXPECT_NE(agent->Output().find("] connection failed for monitor:****@127.0.0.1:" + std::to_string(db_->port()) +
                                   "/ with "),
              std::string::npos)
        << agent->Output();
    EXPECT_NE(agent->Output().find(": " + error + "; will try up to"), std::string::npos) << agent->Output();
    if (!testsupport::kSanitizerBuild) {
      EXPECT_LT(Rss(agent->pid()), size_t{64} << 20);  // about 21 MB when it runs as usual
    }
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(kExitWait), std::optional<int>(0)) << agent->Output();
    EXPECT_TRUE(db_->recorder().logins().empty());
  }
}

// The agent run as a service user (nobody) while the aggregator's socket is root's, mode
// 0755: the socket may not be opened, which the agent says at WARN with the system's reason
// and the address it tries in its place; the metrics go there, and none to the socket.
TEST_F(LocalFilesE2E, AnAggregatorSocketTheAgentMayNotOpenIsPassedOverWithTheReason) {
  const std::string sockets = shared_ + "/qz-aggregator";
  ASSERT_EQ(::mkdir(sockets.c_str(), 0755), 0);
  auto sink = aggrsink::Sink::Start({"127.0.0.1:0", sockets + "/ipc.gob"});
  ASSERT_TRUE(sink.ok());
  ASSERT_EQ(::chmod((*sink)->UnixPath().c_str(), 0755), 0);
  const std::string own = shared_ + "/agent";
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  std::vector<std::string> args = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                                   "--clear-groups", "--", AgentBinary()};
  for (const auto& a : Args({"--lock-dir=" + own, "--run-dir=" + own + "/run",
                             "--aggr-uri=" + (*sink)->UnixPath() + "," + (*sink)->UdpAddress()})) {
    args.push_back(a);
  }
  AgentProcess agent(args, Env(), dir_ + "/agent.out", "/usr/bin/setpriv");
  const std::string passed_over = "Ignoring aggregator URI " + (*sink)->UnixPath() +
                                  ": UnixClient.Write: cannot connect: Permission denied; trying " +
                                  (*sink)->UdpAddress() + " in its place";
  ASSERT_TRUE(agent.WaitForOutput(passed_over, kStateWait)) << agent.Output();
  ASSERT_TRUE((*sink)->WaitForPoints(1, kStateWait)) << agent.Output();
  const std::string out = agent.Output();
  const size_t at = out.find(passed_over);
  const size_t begin = out.rfind('\n', at);
  const std::string line = out.substr(begin == std::string::npos ? 0 : begin + 1, at - (begin + 1));
  EXPECT_NE(line.find("[WARN] "), std::string::npos) << line;
  EXPECT_NE(out.find("Using aggregator URI " + (*sink)->UdpAddress()), std::string::npos) << out;
  for (const auto& a : (*sink)->Arrivals()) EXPECT_EQ(a.transport, aggrsink::Transport::kUdp);
  EXPECT_EQ((*sink)->Connections(), 0u);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

}  // namespace
}  // namespace qz::e2e
