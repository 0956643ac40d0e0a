// The AWS path of the real binary where operators' set-ups differ from the plain one: a
// service without a home that has only root's credentials file, a container, an EC2
// instance role whose credentials are replaced, a SOCKS proxy on EC2, a container on EC2
// that the metadata token's reply does not reach; the database host
// named in capitals or only in the hosts file; the environment left alone once threads
// run; the parameter store refused or throttled at start; endpoint settings as operators
// write them, and AWS's own endpoints over HTTPS. Each case runs in a network namespace of
// its own, so that it may take ports 80 and 443 and the instance metadata's address.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "aws_netns.h"
#include "socks5/socks5.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

class AwsEdges : public AwsOwnNetwork {
 protected:
  // Whether the enhanced-monitoring logs are read, signed with the role's key, within `wait`.
  bool LogsReadWithTheRole(std::chrono::seconds wait) {
    return WaitFor(
        [&] {
          auto read = logs_->Requests("GetLogEvents");
          return !read.empty() && read.back().access_key == "ASIAROLE" && read.back().signature_ok;
        },
        wait);
  }

  // Connections to port 80 of the loopback reach `to` (the namespace is the test's own).
  void Port80To(const peers::FakeAws& to) {
    const std::string port = to.url().substr(to.url().rfind(':') + 1);
    std::string err = RunNft(dir_ + "/port80.nft",
                             "table ip qz_port80 {\n"
                             "  chain out {\n"
                             "    type nat hook output priority -100; policy accept;\n"
                             "    ip daddr 127.0.0.1 tcp dport 80 dnat to 127.0.0.1:" + port + "\n"
                             "  }\n"
                             "}\n");
    ASSERT_EQ(err, "");
  }
};

// A root service without HOME whose only credentials are in /root/.aws/credentials: the
// parameter store is read with them, as CloudWatch is.
TEST_F(AwsEdges, ParameterStoreReadWithRootsCredentialsFile) {
  env_edits_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = std::nullopt;
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/checkin") > 0; }, kStateWait)) << agent.Output();
  auto pages = ssm_->Requests("GetParametersByPath");
  ASSERT_FALSE(pages.empty()) << agent.Output();
  for (const auto& p : pages) EXPECT_EQ(p.access_key, kSharedKey);
  EXPECT_TRUE(WaitFor([&] { return !cw_->Requests("ListMetrics").empty(); }, kStateWait)) << agent.Output();
  EXPECT_EQ(cw_->Requests("ListMetrics").at(0).access_key, kSharedKey);
  ExpectAllSigned();
  for (const auto& r : api_->Requests()) EXPECT_TRUE(r.authorized) << r.method << " " << r.route;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

// Root's credentials file as another user left it (theirs, or one they may write): it would
// choose the identity every AWS call is signed with, so it is refused, said once with the
// reason, and the next source of the chain signs every call.
TEST_F(AwsEdges, ACredentialsFileAnotherUserCouldHaveWrittenIsNotUsed) {
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    std::string why;
  } cases[] = {
      {"owned by nobody", 65534, 0600, "it is owned by uid 65534, not by uid 0 of this process"},
      {"writable by all", 0, 0666, "it is writable by group or others (mode 0666)"},
  };
  for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) {
    f->AddKey(kContainerKey, "container/secret", "container-token");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // What this case's agent sent comes after what the fakes had received before.
    std::vector<size_t> before;
    for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) before.push_back(f->Requests().size());
    const size_t checkins = Count("POST", "/checkin"), reads = logs_->Requests("GetLogEvents").size();
    const std::string file = dir_ + "/root-credentials";
    ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto& agent = StartAws();
    ASSERT_TRUE(WaitFor([&] { return Count("POST", "/checkin") > checkins; }, kStateWait)) << agent.Output();
    EXPECT_TRUE(WaitFor([&] { return logs_->Requests("GetLogEvents").size() > reads; }, kStateWait)) << agent.Output();
    size_t signed_calls = 0, i = 0;
    for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) {
      const auto requests = f->Requests();
      for (size_t n = before[i++]; n < requests.size(); ++n) {
        EXPECT_EQ(requests[n].access_key, kContainerKey) << requests[n].action;
        ++signed_calls;
      }
    }
    EXPECT_GT(signed_calls, 0u);
    ExpectAllSigned();
    const std::string line = "[WARN] pid[" + std::to_string(agent.pid()) +
                             "] AWS shared credentials file not used: /root/.aws/credentials: " + c.why + "\n";
    const std::string out = agent.Output();
    const size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  }
}

// In a container without a credentials file: every service is read with the container's
// credentials, their session token with them.
TEST_F(AwsEdges, ContainerCredentialsWithoutACredentialsFile) {
  std::ofstream(dir_ + "/root-credentials", std::ios::trunc) << "";
  for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) {
    f->AddKey(kContainerKey, "container/secret", "container-token");
  }
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/checkin") > 0; }, kStateWait)) << agent.Output();
  EXPECT_TRUE(WaitFor([&] { return !logs_->Requests("GetLogEvents").empty(); }, kStateWait)) << agent.Output();
  for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) {
    for (const auto& r : f->Requests()) EXPECT_EQ(r.access_key, kContainerKey) << r.action;
  }
  ExpectAllSigned();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

// Behind a SOCKS proxy on EC2: the agent's calls go through the proxy, the instance
// metadata's never do (through it, they would reach the proxy host's metadata and its
// role's credentials).
TEST_F(AwsEdges, InstanceMetadataNotThroughTheSocksProxy) {
  auto md = InstanceMetadata();
  ASSERT_TRUE(md);
  GiveTheRole(*md);
  peers::Socks5Proxy socks;
  ASSERT_TRUE(socks.Start());
  env_edits_["QZ_PROXY_URI"] = "socks5://127.0.0.1:" + std::to_string(socks.port());
  auto& agent = StartAws();
  EXPECT_TRUE(LogsReadWithTheRole(20s)) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  const auto through = socks.Destinations();
  EXPECT_FALSE(through.empty());
  for (const auto& d : through) EXPECT_NE(d.rfind("169.254.", 0), 0u) << d;
  EXPECT_FALSE(md->AllRequests().empty());
}

// The database host as operators write it: an RDS name in capitals with the root's dot
// (no alias to follow, nothing asked of DNS), and a name only the hosts file knows, as an
// alias of an RDS name, while DNS is down (nothing asked, nothing logged).
TEST_F(AwsEdges, RdsHostNamedInCapitalsOrOnlyInTheHostsFile) {
  struct Case {
    std::string host;
    bool dns_down;
  };
  const std::vector<Case> cases = {
      {"MYDB.ABC123XYZ.US-EAST-1.RDS.AMAZONAWS.COM.", false},
      {"Legacy-DB", true},
  };
  hosts_lines_ = "127.0.0.1 mydb.abc123xyz.us-east-1.rds.amazonaws.com legacy-db\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    resolv_conf_ = c.dns_down ? "nameserver 127.0.0.9\noptions timeout:1 attempts:1\n" : "";
    const size_t listed = cw_->Requests("ListMetrics").size();
    const size_t questions = dns_->Queries().size();
    const size_t connected = Count("POST", "/asserts/asserts", "Connected to the database successfully.");
    auto& agent = StartAws(c.host);
    ASSERT_TRUE(WaitFor([&] { return cw_->Requests("ListMetrics").size() > listed; }, kStateWait)) << agent.Output();
    auto asked = cw_->Requests("ListMetrics").back();
    EXPECT_EQ(asked.params.find("Dimensions.member.1.Value")->second, "mydb");
    EXPECT_TRUE(WaitFor(
        [&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > connected; }, kStateWait))
        << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
    EXPECT_EQ(agent.Output().find("error resolving CNAME"), std::string::npos) << agent.Output();
    for (size_t i = questions; i < dns_->Queries().size(); ++i) {
      EXPECT_NE(dns_->Queries()[i].type, 5) << dns_->Queries()[i].name;
    }
    agent_.reset();
  }
}

// A root service without HOME, with root's credentials file: the environment is not
// changed once a second thread runs, neither for the credential chain nor for the SQL
// driver's files, since the C library's getenv is not safe against a concurrent change.
TEST_F(AwsEdges, EnvironmentNotChangedWhileThreadsRun) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's";
  const std::string log = dir_ + "/envshim.log";
  env_edits_["LD_PRELOAD"] = QZ_ENVSHIM;
  env_edits_["QZ_ENVSHIM_LOG"] = log;
  auto& agent = StartAws();
  EXPECT_TRUE(WaitFor(
      [&] {
        return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0 &&
               !logs_->Requests("GetLogEvents").empty();
      },
      kStateWait))
      << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The SQL driver's configuration is pointed at, and the line says so.
  EXPECT_NE(all.find("setenv FREETDSCONF "), std::string::npos) << all;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.size() > 10 && line.compare(line.size() - 10, 10, " threads=1") == 0) << line;
  }
}

// Refusals at start: what AWS asks to be tried again (throttling, server errors) is, a few
// times; what it refuses outright ends the start with its error at once.
TEST_F(AwsEdges, ParameterStoreThrottledOrFailingAtStart) {
  struct Case {
    int status;
    std::string type;
    int count;
    bool starts;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {400, "ThrottlingException", 1, true, 2},
      {503, "ServiceUnavailable", 2, true, 3},
      {500, "InternalServerError", 3, false, 3},
      {400, "AccessDeniedException", 1, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " x" + std::to_string(c.count));
    ssm_ = Make({.access_key = kSharedKey, .secret_key = "root/file/secret", .services = {"ssm"}});
    ssm_->SetSsmPages(kPrefix, {{"", {{std::string(kPrefix) + "api-token", kToken}}, ""}});
    ssm_->FailNext(c.status, c.type, "Rate exceeded", c.count);
    const size_t checkins = Count("POST", "/checkin");
    auto& agent = StartAws();
    if (c.starts) {
      EXPECT_TRUE(WaitFor([&] { return Count("POST", "/checkin") > checkins; }, kStateWait)) << agent.Output();
      agent.Signal(SIGTERM);
      EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
    } else {
      EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(1)) << agent.Output();
      EXPECT_NE(agent.Output().find(c.type + ": Rate exceeded"), std::string::npos) << agent.Output();
    }
    EXPECT_EQ(ssm_->Requests("GetParametersByPath").size(), c.calls) << agent.Output();
    for (const auto& r : ssm_->Requests()) EXPECT_TRUE(r.signature_ok) << r.signature_problem;
    agent_.reset();
  }
}

// Endpoint settings as operators write them: a trailing slash, the scheme in capitals, the
// scheme's own port named; and settings that are no URL end the start naming the variable.
TEST_F(AwsEdges, EndpointSettingsAsOperatorsWriteThem) {
  Port80To(*ssm_);
  const std::string port = ssm_->url().substr(ssm_->url().rfind(':') + 1);
  struct Case {
    std::string endpoint;
    bool starts;
  };
  const std::vector<Case> cases = {
      {ssm_->url() + "/", true},
      {"HTTP://127.0.0.1:" + port, true},
      {"http://127.0.0.1:80", true},
      {"http://127.0.0.1:80/", true},
      {"127.0.0.1:" + port, false},
      {"ftp://127.0.0.1:" + port, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const size_t before = ssm_->Requests("GetParametersByPath").size();
    env_edits_["AWS_ENDPOINT_URL_SSM"] = c.endpoint;
    const size_t checkins = Count("POST", "/checkin");
    auto& agent = StartAws();
    if (c.starts) {
      EXPECT_TRUE(WaitFor([&] { return Count("POST", "/checkin") > checkins; }, kStateWait)) << agent.Output();
      agent.Signal(SIGTERM);
      EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
      EXPECT_GT(ssm_->Requests("GetParametersByPath").size(), before);
    } else {
      EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(1)) << agent.Output();
      EXPECT_NE(agent.Output().find("AWS_ENDPOINT_URL_SSM"), std::string::npos) << agent.Output();
      EXPECT_EQ(ssm_->Requests("GetParametersByPath").size(), before);
    }
    for (const auto& r : ssm_->Requests()) EXPECT_TRUE(r.signature_ok) << r.signature_problem;
    agent_.reset();
  }
}

// On EC2 with an instance role: every service is read with the role's credentials from the
// instance metadata (IMDSv2 only), and credentials near their expiry are replaced by the
// role's next ones while the agent runs.
TEST_F(AwsEdges, InstanceRoleCredentialsRefreshedBeforeTheyExpire) {
  auto md = InstanceMetadata();
  ASSERT_TRUE(md);
  // The first credentials are to be replaced 20 s from now (five minutes before they
  // expire); the stand-ins let them lapse soon after that, so a call still made with them
  // is refused.
  const auto now = std::chrono::system_clock::now();
  md->SetMetadataCredentials("agent-role", "ASIAFIRST", "first/secret", "first-token",
                             IsoAgo(-std::chrono::seconds(5 * 60 + 20)));
  for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) {
    f->AddKey("ASIAFIRST", "first/secret", "first-token", now + 26s);
  }
  auto& agent = StartAws();
  auto read_with = [&](const std::string& key) {
    size_t n = 0;
    for (const auto& r : logs_->Requests("GetLogEvents")) n += r.access_key == key && r.signature_ok;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return read_with("ASIAFIRST") > 0; }, kStateWait)) << agent.Output();
  EXPECT_EQ(ssm_->Requests("GetParametersByPath").at(0).access_key, "ASIAFIRST");
  // The role's next credentials, as the metadata service hands them out before the first
  // ones expire.
  md->SetMetadataCredentials("agent-role", "ASIASECOND", "second/secret", "second-token", "2099-01-01T00:00:00Z");
  for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) f->AddKey("ASIASECOND", "second/secret", "second-token");
  EXPECT_TRUE(WaitFor([&] { return read_with("ASIASECOND") >= 5; }, kStateWait)) << agent.Output();
  for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) {
    for (const auto& r : f->Requests()) EXPECT_TRUE(r.signature_ok) << r.action << ": " << r.signature_problem;
  }
  EXPECT_GT(PointNames("aws.aws_rds_os.cpu.idle").size(), 0u);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

// In a container on EC2 whose instance lets the metadata token's reply go one hop only (the
// hop limit of 1): the token never comes, and the role's credentials are read without it
// (IMDSv1), as the SDKs fall back; every service is then read with them.
TEST_F(AwsEdges, InstanceMetadataWithoutItsTokenBehindOneHopTooMany) {
  auto md = InstanceMetadata();
  ASSERT_TRUE(md);
  md->RequireImdsToken(false);
  md->DelayImdsToken(5s);
  GiveTheRole(*md);
  auto& agent = StartAws();
  EXPECT_TRUE(LogsReadWithTheRole(30s)) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  EXPECT_EQ(ssm_->Requests("GetParametersByPath").at(0).access_key, "ASIAROLE");
  for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) {
    for (const auto& r : f->Requests()) {
      EXPECT_EQ(r.access_key, "ASIAROLE") << r.action;
      EXPECT_TRUE(r.signature_ok) << r.action << ": " << r.signature_problem;
    }
  }
  // The token was asked for, and the role and its credentials then without one.
  size_t puts = 0, gets = 0;
  for (const auto& r : md->AllRequests()) {
    if (r.method == "PUT") {
      ++puts;
      EXPECT_EQ(r.path, "/latest/api/token");
    } else {
      ++gets;
      EXPECT_EQ(r.Header("X-aws-ec2-metadata-token"), "") << r.path;
    }
  }
  EXPECT_GT(puts, 0u);
  EXPECT_GE(gets, 2u);
}

class AwsOverHttps : public AwsEdges {
 protected:
  void SetUp() override {
    aws_tls_ = true;
    AwsEdges::SetUp();
  }
};

// Without endpoint settings: AWS's own endpoints of the region, over HTTPS on port 443 with
// their certificates checked (the names in the hosts file, each on an address of its own
// whose port 443 reaches its stand-in). Then the same endpoints named with their port, so
// that the Host header and its signature carry ":443".
TEST_F(AwsOverHttps, PublicEndpointsOfTheRegion) {
  std::string rules;
  int i = 1;
  for (auto [service, fake] : {std::pair{"ssm", ssm_.get()}, std::pair{"monitoring", cw_.get()},
                               std::pair{"logs", logs_.get()}, std::pair{"rds", rds_.get()}}) {
    const std::string address = "127.0.1." + std::to_string(i++);
    hosts_lines_ += address + " " + service + ".us-east-1.amazonaws.com\n";
    rules += "    ip daddr " + address + " tcp dport 443 dnat to 127.0.0.1:" +
             fake->url().substr(fake->url().rfind(':') + 1) + "\n";
  }
  ASSERT_EQ(RunNft(dir_ + "/aws443.nft", "table ip qz_aws443 {\n"
                                         "  chain out {\n"
                                         "    type nat hook output priority -100; policy accept;\n" +
                                             rules + "  }\n}\n"),
            "");
  const std::vector<std::pair<std::string, std::string>> variables = {{"AWS_ENDPOINT_URL_SSM", "ssm"},
                                                                      {"AWS_ENDPOINT_URL_CLOUDWATCH", "monitoring"},
                                                                      {"AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", "logs"},
                                                                      {"AWS_ENDPOINT_URL_RDS", "rds"}};
  for (bool with_port : {false, true}) {
    SCOPED_TRACE(with_port ? "named with :443" : "no endpoint settings");
    env_edits_["AWS_ENDPOINT_URL"] = std::nullopt;
    for (const auto& [variable, service] : variables) {
      env_edits_[variable] = with_port ? std::optional<std::string>("https://" + service + ".us-east-1.amazonaws.com:443")
                                       : std::nullopt;
    }
    const size_t checkins = Count("POST", "/checkin");
    const size_t read = logs_->Requests("GetLogEvents").size();
    const size_t described = rds_->Requests("DescribeDBInstances").size();
    const size_t fetched = cw_->Requests("GetMetricStatistics").size();
    auto& agent = StartAws();
    EXPECT_TRUE(WaitFor(
        [&] {
          return Count("POST", "/checkin") > checkins && logs_->Requests("GetLogEvents").size() > read &&
                 rds_->Requests("DescribeDBInstances").size() > described &&
                 cw_->Requests("GetMetricStatistics").size() > fetched;
        },
        kStateWait))
        << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
    ExpectAllSigned();
    const std::string host = with_port ? "logs.us-east-1.amazonaws.com:443" : "logs.us-east-1.amazonaws.com";
    EXPECT_EQ(logs_->AllRequests().back().Header("Host"), host);
    agent_.reset();
  }
}

}  // namespace
}  // namespace qz::e2e
