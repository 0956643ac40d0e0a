// The real agent binary, run as root, against configuration files another local user
// (nobody) could have made or chosen, and with secrets where other users may look: a file
// planted or linked where every user may write, a root's file reached through a directory or
// a link of that user's, a device or a pipe at the name. Each ends the start-up with one line
// that names the file and says why, before any request; nobody's API listener receives
// nothing. The token on the command line is gone from /proc/<pid>/cmdline once parsed, and
// the process may not be dumped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"
#include "kit/scope.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

constexpr uid_t kNobody = 65534;
constexpr size_t kMiB = size_t{1} << 20;

class ConfigFilesE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
    fs::permissions(dir_, fs::perms(0711));
    shared_ = dir_ + "/shared";  // every user may write here, as in /tmp
    fs::create_directory(shared_);
    fs::permissions(shared_, fs::perms(01777));
    WriteCredsFile();
  }

  static bool AsNobody(const std::string& command) {
    const std::string cmd = "/usr/bin/setpriv --reuid=" + std::to_string(kNobody) + " --regid=" +
                            std::to_string(kNobody) + " --clear-groups -- /bin/sh -c '" + command + "'";
    return std::system(cmd.c_str()) == 0;
  }

  // The fixture's arguments without the options named in `drop`, then `extra`.
  std::vector<std::string> Args(const std::vector<std::string>& drop, const std::vector<std::string>& extra) const {
    std::vector<std::string> args;
    for (const auto& a : BaseArgs()) {
      const std::string name = a.substr(0, a.find('='));
      if (std::find(drop.begin(), drop.end(), name) == drop.end()) args.push_back(a);
    }
    args.push_back("--credentials-file=" + dir_ + "/creds.json");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // A configuration file's text of exactly `size` bytes (when above its own length).
  static std::string Padded(std::string json, size_t size) {
    if (json.size() < size) json.insert(json.size() - 1, size - json.size(), ' ');
    return json;
  }

  static void WriteAs(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  std::string shared_;
};

TEST_F(ConfigFilesE2E, AFileAnotherUserCouldHaveMadeOrChosenEndsTheStartUpWithItsReason) {
  fakeapi::Options o;
  o.token = kToken;
  o.plain_http = true;
  auto theirs = fakeapi::Server::Start(o);  // nobody's listener
  ASSERT_TRUE(theirs.ok()) << theirs.error().message();
  const std::string plant = R"({"api-uri":")" + (*theirs)->base_url() + R"("})";
  // nobody's own file, to plant or link to.
  const std::string mine = shared_ + "/mine.conf";
  ASSERT_TRUE(AsNobody("printf %s \"" + std::string(R"({\"api-uri\":\")") + (*theirs)->base_url() +
                       R"(\"})" + "\" > " + mine));
  // Root's files that name nobody's listener (as a file of root's nobody may point to), in a
  // root-only directory and in a root's directory inside one of nobody's.
  const std::string root_dir = dir_ + "/root-only";
  fs::create_directory(root_dir);
  WriteAs(root_dir + "/qz.conf", plant, 0600);
  const std::string their_dir = shared_ + "/theirs";
  ASSERT_TRUE(AsNobody("mkdir -m 0755 " + their_dir));
  fs::create_directory(their_dir + "/sub");
  WriteAs(their_dir + "/sub/qz.conf", plant, 0600);
  const std::string big = dir_ + "/big.conf";
  WriteAs(big, Padded(plant, kMiB + 1), 0600);
  const std::string not_root = "owned by uid 65534, not by uid 0 of this process";
  struct Case {
    const char* what;
    std::string path;
    std::string as_nobody;  // the shell command that makes it
    std::string why;
  } cases[] = {
      {"planted where every user may write", shared_ + "/qz.conf", "cp " + mine + " " + shared_ + "/qz.conf",
       "it is " + not_root},
      {"nobody's link to their file", shared_ + "/link.conf", "ln -s mine.conf " + shared_ + "/link.conf",
       "it is a symbolic link " + not_root},
      {"nobody's link to a directory of root's, with a dot", shared_ + "/dir/./qz.conf",
       "ln -s " + root_dir + " " + shared_ + "/dir", "the symbolic link " + shared_ + "/dir above it is " + not_root},
      {"nobody's link to a directory of root's, with a trailing slash", shared_ + "/dir2/qz.conf/",
       "ln -s " + root_dir + " " + shared_ + "/dir2", "the symbolic link " + shared_ + "/dir2 above it is " + not_root},
      {"root's file below a directory of nobody's", their_dir + "/sub/qz.conf", "",
       "the directory " + their_dir + " above it: it is " + not_root},
      {"a named pipe no one writes", shared_ + "/pipe.conf", "mkfifo -m 0666 " + shared_ + "/pipe.conf",
       "it is not a regular file"},
      {"a device without end", "/dev/zero", "", "it is not a regular file"},
      {"one byte past the bound", big, "", "it is larger than 1 MiB (1048577 bytes)"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.as_nobody.empty()) {
      ASSERT_TRUE(AsNobody(c.as_nobody));
    }
    AgentProcess agent(Args({"--api-uri"}, {"--config-file=" + c.path}), Env(),
                       dir_ + "/agent" + std::to_string(run++) + ".out");
    // Within seconds, whatever is at the name: nothing is waited for or read without end.
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(1)) << agent.Output();
    const std::string line = "[FATAL] pid[" + std::to_string(agent.pid()) + "] config file " + c.path + ": " + c.why;
    EXPECT_NE(agent.Output().find(line + "\n"), std::string::npos) << agent.Output();
    EXPECT_TRUE((*theirs)->Requests().empty()) << "a request went to nobody's listener";
    EXPECT_TRUE(api_->Requests().empty());
  }
}

// The default files, as a service user (nobody) finds them: root's, mode 0600, and a
// directory at the other name. Each is said with why it is not used, so that the operator
// sees more than what the missing options lead to. The defaults are made in a mount
// namespace of the test's own, over an overlay of /etc.
TEST_F(ConfigFilesE2E, ADefaultFileThatCannotBeReadIsSaid) {
  if (::system("/usr/bin/unshare -m /bin/true") != 0) GTEST_SKIP() << "needs unshare -m";
  const std::string own = shared_ + "/own";
  fs::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  fs::create_directory(dir_ + "/upper");
  fs::create_directory(dir_ + "/work");
  std::string agent = "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- " + AgentBinary();
  for (const auto& a : Args({"--host-id", "--lock-dir", "--run-dir"},
                            {"--lock-dir=" + own + "/lock", "--run-dir=" + own + "/run"})) {
    agent += " '" + a + "'";
  }
  const std::string script = "mount --make-rprivate / && mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir_ +
                             "/upper,workdir=" + dir_ + "/work /etc && mkdir -p /etc/quenzar/global.conf && " +
                             "printf '{\"host-id\":42}' > /etc/quenzar/qz-mssql-metrics.conf && " +
                             "chmod 0600 /etc/quenzar/qz-mssql-metrics.conf && " + agent;
  AgentProcess run({"-m", "/bin/sh", "-c", script}, Env(), dir_ + "/defaults.out", "/usr/bin/unshare");
  EXPECT_EQ(run.Wait(60s), std::optional<int>(1)) << run.Output();
  const std::string out = run.Output();
  const std::string pid = std::to_string(run.pid());
  const size_t denied = out.find("[WARN] pid[" + pid + "] configuration file not used: "
                                 "/etc/quenzar/qz-mssql-metrics.conf: permission denied\n");
  const size_t directory = out.find("[WARN] pid[" + pid + "] configuration file not used: "
                                    "/etc/quenzar/global.conf: it is not a regular file\n");
  const size_t fatal = out.find("[FATAL] pid[" + pid + "] host-id flag required.");
  EXPECT_NE(denied, std::string::npos) << out;
  EXPECT_NE(directory, std::string::npos) << out;
  ASSERT_NE(fatal, std::string::npos) << out;
  EXPECT_LT(denied, fatal);
  EXPECT_LT(directory, fatal);
  EXPECT_TRUE(api_->Requests().empty());
}

// The operator's own file is used where other users may write beside it (as in /tmp), up to
// the bound itself; one that others may read says that it holds the API token.
TEST_F(ConfigFilesE2E, AFileOfRootsIsUsedUpToTheBoundAndWarnsWhenOthersMayReadTheToken) {
  const std::string path = shared_ + "/qz.conf";
  const std::string json = R"({"api-token":")" + std::string(kToken) + R"(","api-uri":")" + api_->base_url() +
                           R"(","host-id":)" + std::to_string(kHost) + "}";
  struct Case {
    mode_t mode;
    size_t size;
  } cases[] = {{0600, kMiB}, {0644, 0}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    WriteAs(path, Padded(json, c.size), c.mode);
    if (c.size) {
      ASSERT_EQ(fs::file_size(path), c.size);
    }
    api_->ClearRequests();
    AgentProcess agent(Args({"--api-token", "--api-uri", "--host-id"}, {"--config-file=" + path}), Env(),
                       dir_ + "/root" + std::to_string(run++) + ".out");
    ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database") > 0; }, kStateWait))
        << agent.Output();
    for (const auto& r : api_->Requests()) EXPECT_TRUE(r.authorized) << r.route;
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
    const std::string warning = "[WARN] pid[" + std::to_string(agent.pid()) + "] configuration file " + path +
                                " is readable by others (mode 0644), and it holds the API token\n";
    EXPECT_EQ(agent.Output().find(warning) != std::string::npos, c.mode == 0644) << agent.Output();
    EXPECT_EQ(agent.Output().find("[FATAL]"), std::string::npos) << agent.Output();
  }
}

// Every local user may read /proc/<pid>/cmdline: once the options are parsed the token is
// overwritten there, whichever way it was written, and the agent says where to give it
// instead. The API still gets it.
TEST_F(ConfigFilesE2E, TheTokenLeavesTheCommandLineOnceParsed) {
  const std::string warning =
      "a secret on the command line (-api-token) could be read by every local user until it was overwritten now: "
      "give it as QZ_API_TOKEN or in a configuration file of mode 0600 instead";
  struct Case {
    const char* what;
    std::vector<std::string> token_args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"-api-token=", {"--api-token=" + std::string(kToken)}, {}},
      {"-api-token apart", {"-api-token", kToken}, {}},
      {"in the environment", {}, {{"QZ_API_TOKEN", kToken}}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api_->ClearRequests();
    auto env = Env();
    for (const auto& [k, v] : c.env) env[k] = v;
    AgentProcess agent(Args({"--api-token"}, c.token_args), env, dir_ + "/cmdline" + std::to_string(run++) + ".out");
    ASSERT_TRUE(agent.WaitForOutput(" starting (binding ", kStateWait)) << agent.Output();
    std::ifstream in("/proc/" + std::to_string(agent.pid()) + "/cmdline", std::ios::binary);
    const std::string cmdline(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(cmdline.empty());
    EXPECT_EQ(cmdline.find(kToken), std::string::npos) << cmdline;
    ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database") > 0; }, kStateWait))
        << agent.Output();
    for (const auto& r : api_->Requests()) EXPECT_TRUE(r.authorized) << r.route;
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
    const std::string out = agent.Output();
    const bool on_cmdline = !c.token_args.empty();
    EXPECT_EQ(out.find("[WARN] pid[" + std::to_string(agent.pid()) + "] " + warning + "\n") != std::string::npos,
              on_cmdline)
        << out;
    if (on_cmdline) {
      EXPECT_EQ(out.find(warning), out.rfind(warning)) << "said once";
    }
  }
}

// The password of a proxy URL goes the same way (what is left of the URL shows that the
// process was read while it ran). The proxy is a listener that takes the connection and
// never answers, so that the agent stays in its first request meanwhile.
TEST_F(ConfigFilesE2E, AProxyPasswordLeavesTheCommandLineOnceParsed) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  QZ_DEFER(::close(listener));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string password = "Px-Secret-4d2";
  const std::string proxy = "socks5://proxyuser:" + password + "@127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  AgentProcess agent(Args({}, {"--proxy-uri=" + proxy}), Env(), dir_ + "/proxy.out");
  const std::string warning =
      "a secret on the command line (-api-token, -proxy-uri) could be read by every local user until it was "
      "overwritten now: give it as QZ_API_TOKEN or QZ_PROXY_URI or in a configuration file of mode 0600 instead";
  ASSERT_TRUE(agent.WaitForOutput(warning, kStateWait)) << agent.Output();
  std::ifstream in("/proc/" + std::to_string(agent.pid()) + "/cmdline", std::ios::binary);
  const std::string cmdline(std::istreambuf_iterator<char>(in), {});
  ASSERT_NE(cmdline.find("--proxy-uri=socks5://"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(password), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("proxyuser"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(kToken), std::string::npos) << cmdline;
  agent.Signal(SIGKILL);
  agent.Wait(kExitWait);
}

// A core file of the agent would hold the token and the password: once it holds them, the
// process is not dumpable, which the system shows as /proc/<pid> turning root's.
TEST_F(ConfigFilesE2E, TheProcessMayNotBeDumpedOnceItHoldsTheToken) {
  const std::string own = shared_ + "/own";
  fs::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  std::vector<std::string> args = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                                   "--clear-groups", "--", AgentBinary()};
  for (const auto& a : Args({"--lock-dir", "--run-dir"}, {"--lock-dir=" + own + "/lock", "--run-dir=" + own + "/run"}))
    args.push_back(a);
  AgentProcess agent(args, Env(), dir_ + "/nobody.out", "/usr/bin/setpriv");
  ASSERT_TRUE(agent.WaitForOutput(" starting (binding ", kStateWait)) << agent.Output();
  const std::string proc = "/proc/" + std::to_string(agent.pid());
  std::ifstream status(proc + "/status");
  std::string uid_line;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) uid_line = line;
  }
  EXPECT_EQ(uid_line, "Uid:\t65534\t65534\t65534\t65534") << "the agent runs as nobody";
  struct stat st {};
  ASSERT_EQ(::stat((proc + "/environ").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the process is still dumpable";
  // And it works as before: past its start-up, a SIGTERM ends it well.
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", "Connected to the database") > 0; }, kStateWait))
      << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

}  // namespace
}  // namespace qz::e2e
