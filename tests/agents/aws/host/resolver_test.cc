// Host-name recognition through the real C library resolver: this program starts again in a
// mount namespace of its own (mountns-exec) whose /etc/resolv.conf names a DNS stand-in on
// loopback and whose /etc/hosts is the test's, runs the table there with the system lookup,
// and the stand-in's record shows what was asked of DNS. Needs root; skipped where the
// stand-in cannot bind port 53 or the namespace cannot be made.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/aws/host/host.h"
#include "dnsstub/dnsstub.h"
#include "log/log.h"
#include "support/log_capture.h"

extern char** environ;

namespace qz::host {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kChildEnv[] = "QZ_HOST_RESOLVER_CHILD";

peers::DnsZone Zone() {
  peers::DnsZone z;
  z.aliases = {
      {"one.corp.test", "mydb.abc123xyz.us-east-1.rds.amazonaws.com"},
      {"two.corp.test", "alias2.corp.test"},
      {"alias2.corp.test", "mydb.abc123xyz.us-east-1.rds.amazonaws.com"},
      {"three.corp.test", "a3.corp.test"},
      {"a3.corp.test", "b3.corp.test"},
      {"b3.corp.test", "aurora1.cluster-abc123xyz.eu-west-1.rds.amazonaws.com"},
      // RDS endpoint names are aliases themselves: the end of the chain is no RDS name.
      {"mydb.abc123xyz.us-east-1.rds.amazonaws.com", "ec2-3-80-1-2.compute-1.amazonaws.com"},
      {"aurora1.cluster-abc123xyz.eu-west-1.rds.amazonaws.com", "ec2-3-80-1-3.compute-1.amazonaws.com"},
      {"upper.corp.test", "MYDB2.ABC123XYZ.US-WEST-2.RDS.AMAZONAWS.COM"},
      {"elsewhere.corp.test", "ec2-3-80-1-4.compute-1.amazonaws.com"},
      {"loop1.corp.test", "loop2.corp.test"},
      {"loop2.corp.test", "loop1.corp.test"},
  };
  z.addresses = {
      {"ec2-3-80-1-2.compute-1.amazonaws.com", "10.0.0.2"},
      {"ec2-3-80-1-3.compute-1.amazonaws.com", "10.0.0.3"},
      {"ec2-3-80-1-4.compute-1.amazonaws.com", "10.0.0.4"},
      {"mydb2.abc123xyz.us-west-2.rds.amazonaws.com", "10.0.0.5"},
      {"web.corp.test", "10.0.0.6"},
  };
  z.failing = {"broken.corp.test"};
  return z;
}

const char* kHostsLines =
    "10.9.9.9 dbhost.internal\n"
    "10.9.9.8 mydb3.abc123xyz.ap-south-1.rds.amazonaws.com legacy-db\n";

struct Case {
  const char* what;
  std::string host;
  std::string instance, region;  // "" when the host is no RDS host
  bool cluster = false;
  bool warns = false;  // an "error resolving CNAME" line is due
};

const Case kCases[] = {
    {"an RDS name itself (0 aliases)", "mydb.abc123xyz.us-east-1.rds.amazonaws.com", "mydb", "us-east-1"},
    {"1 alias", "one.corp.test", "mydb", "us-east-1"},
    {"2 aliases", "two.corp.test", "mydb", "us-east-1"},
    {"3 aliases to a cluster", "three.corp.test", "aurora1", "eu-west-1", true},
    {"an RDS name in upper case", "MYDB.ABC123XYZ.US-EAST-1.RDS.AMAZONAWS.COM", "mydb", "us-east-1"},
    {"an alias in mixed case to a target in upper case", "Upper.CORP.test", "mydb2", "us-west-2"},
    {"an alias with the root's dot", "two.corp.test.", "mydb", "us-east-1"},
    {"an RDS name with the root's dot", "mydb.abc123xyz.us-east-1.rds.amazonaws.com.", "mydb", "us-east-1"},
    {"a name only the hosts file knows", "dbhost.internal", "", ""},
    {"the same with the root's dot", "dbhost.internal.", "", ""},
    {"a hosts-file alias of an RDS name", "Legacy-DB", "mydb3", "ap-south-1"},
    {"a name that is no alias", "web.corp.test", "", ""},
    {"aliases that meet no RDS name", "elsewhere.corp.test", "", ""},
    {"a name that does not exist", "nosuch.corp.test", "", ""},
    {"an address", "10.1.2.3", "", ""},
    {"an alias loop", "loop1.corp.test", "", "", false, true},
    {"a failing server", "broken.corp.test", "", "", false, true},
};

// The table, run inside the namespace with the system lookup.
TEST(SystemResolverInNamespace, RecognisesRdsHostsAsOperatorsNameThem) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs only in the namespace the test below makes";
  auto lines = std::make_shared<test_support::LogCapture>();
  log::SetOutput(lines);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.host);
    lines->Clear();
    auto info = GetRDSHostInfo({{"host", c.host}});
    if (c.instance.empty()) {
      EXPECT_FALSE(info.ok()) << info->String();
      if (!info.ok()) EXPECT_THAT(info.error().message(), StartsWith("host \"" + c.host + "\" in unrecognized domain"));
    } else if (!info.ok()) {
      ADD_FAILURE() << "not recognised: " << info.error().message();
    } else {
      EXPECT_EQ(*info, (AWSHostInfo{"", c.region, c.instance, "", "AWS/RDS", c.cluster}));
    }
    EXPECT_EQ(lines->Has("error resolving CNAME"), c.warns) << lines->Text();
  }
  log::SetOutput(nullptr);
}

std::optional<int> RunChild(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.push_back(std::string(kChildEnv) + "=1");
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Folded(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

TEST(SystemResolver, RecognisesRdsHostsAsOperatorsNameThem) {
  if (std::getenv(kChildEnv)) GTEST_SKIP();
  auto dns = peers::DnsStub::Start(Zone());
  if (!dns) GTEST_SKIP() << "cannot bind a DNS stand-in on port 53 (needs root)";
  auto probe = RunChild({peers::MountnsExecPath(), "--", "/bin/true"}, std::chrono::seconds(20));
  if (probe != 0) GTEST_SKIP() << "cannot make a mount namespace (needs root)";

  std::string dir = ::testing::TempDir() + "qz-resolver-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::vector<std::string> args{peers::MountnsExecPath()};
  for (auto& a : peers::ResolverFiles(*dns, dir, kHostsLines)) args.push_back(a);
  args.insert(args.end(), {"--", std::filesystem::read_symlink("/proc/self/exe").string(),
                           "--gtest_filter=SystemResolverInNamespace.*"});
  EXPECT_EQ(RunChild(args, std::chrono::seconds(120)), 0) << "the table failed inside the namespace (see above)";
  std::filesystem::remove_all(dir);

  // What DNS was asked: one alias query per name along each chain, never past the first RDS
  // name, and nothing about addresses or the names the hosts file knows.
  std::multiset<std::string> asked;
  for (const auto& q : dns->Queries()) {
    EXPECT_EQ(q.type, 5) << q.name << " was asked for another type than CNAME";
    asked.insert(Folded(q.name));
  }
  for (const char* hop : {"three.corp.test", "a3.corp.test", "b3.corp.test", "two.corp.test", "alias2.corp.test",
                          "one.corp.test", "upper.corp.test", "elsewhere.corp.test"}) {
    EXPECT_GE(asked.count(hop), 1u) << hop;
  }
  for (const auto& name : asked) {
    EXPECT_THAT(name, ::testing::Not(HasSubstr("rds.amazonaws.com")));
    EXPECT_THAT(name, ::testing::Not(HasSubstr("dbhost.internal")));
    EXPECT_THAT(name, ::testing::Not(HasSubstr("legacy-db")));
    EXPECT_THAT(name, ::testing::Not(HasSubstr("10.1.2.3")));
  }
  // One question for each name the table starts from once.
  EXPECT_EQ(asked.count("three.corp.test"), 1u);
  // The loop is followed until the bound: 16 questions, no more.
  EXPECT_EQ(asked.count("loop1.corp.test") + asked.count("loop2.corp.test"), 16u);
}

}  // namespace
}  // namespace qz::host
