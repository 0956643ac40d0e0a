// The AWS path of the agent end to end: the real binary against AWS stand-ins on loopback,
// one per service as AWS has them, reached through the SDKs' endpoint settings; its database
// host named by an alias chain that a DNS stand-in serves to the system resolver, in a mount
// namespace of the agent's own (mountns-exec) with its own resolv.conf and hosts file; and,
// like a service run as root without a home, credentials only in root's credentials file
// (container credentials are offered too, and come after the file in the chain). Needs root;
// skipped where the DNS stand-in cannot bind port 53 or the namespace cannot be made.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnsstub/dnsstub.h"
#include "fakeaws/fakeaws.h"
#include "fixture.h"

namespace qz::e2e {

inline constexpr const char* kPrefix = "/qz/agent/";
inline constexpr const char* kArn = "arn:aws:logs:us-east-1:123456789012:log-group:RDSOSMetrics:log-stream:db-ABCDEFGH";
// The key of the container credentials, and the one of root's credentials file, which the
// stand-ins know.
inline constexpr const char* kContainerKey = "AKIDCONTAINER";
inline constexpr const char* kSharedKey = "AKIDROOTFILE";

inline std::string IsoAgo(std::chrono::seconds ago) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

class AwsE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    if (HasFatalFailure()) return;
    // The server is named by aliases of an RDS endpoint name, which is itself an alias.
    peers::DnsZone zone;
    zone.aliases = {{"sqlserver.corp.test", "prod-db.corp.test"},
                    {"prod-db.corp.test", "mydb.abc123xyz.us-east-1.rds.amazonaws.com"},
                    {"mydb.abc123xyz.us-east-1.rds.amazonaws.com", "ec2-127-0-0-1.compute-1.amazonaws.com"}};
    zone.addresses = {{"ec2-127-0-0-1.compute-1.amazonaws.com", "127.0.0.1"}};
    dns_ = peers::DnsStub::Start(zone);
    if (!dns_) GTEST_SKIP() << "cannot bind a DNS stand-in on port 53 (needs root)";
    if (Run({peers::MountnsExecPath(), "--", "/bin/true"}) != 0) GTEST_SKIP() << "cannot make a mount namespace";

    ssm_ = Make(Keys("ssm"));
    ssm_->SetMetadataCredentials("agent-role", kContainerKey, "container/secret", "container-token");
    cw_ = Make(Keys("monitoring"));
    logs_ = Make(Keys("logs"));
    rds_ = Make(Keys("rds"));
    std::ofstream(dir_ + "/root-credentials") << "[default]\naws_access_key_id = " << kSharedKey
                                              << "\naws_secret_access_key = root/file/secret\n";

    // Two pages; the second names the token it was sent, which ends the listing.
    ssm_->SetSsmPages(kPrefix, {{"", {{std::string(kPrefix) + "api-token", kToken}}, "pg-2"},
                                {"pg-2", {{std::string(kPrefix) + "enable-cloudwatch", "true"}}, "pg-2"}});
    const std::vector<std::pair<std::string, std::string>> dims = {{"DBInstanceIdentifier", "mydb"}};
    cw_->SetMetrics({{"AWS/RDS", "CPUUtilization", dims}, {"AWS/RDS", "FreeStorageSpace", dims},
                     {"AWS/RDS", "CPUUtilization", {{"DBInstanceIdentifier", "otherdb"}}}});
    cw_->SetDatapoints("CPUUtilization", {{{"Timestamp", IsoAgo(std::chrono::seconds(120))}, {"SampleCount", "1"},
                                           {"Sum", "41"}, {"Minimum", "41"}, {"Maximum", "41"}}});
    cw_->SetDatapoints("FreeStorageSpace", {{{"Timestamp", IsoAgo(std::chrono::seconds(120))}, {"Maximum", "2e10"}}});
    rds_->SetDbInstances({{{"DBInstanceIdentifier", "otherdb"}, {"DBInstanceClass", "db.t3.small"}},
                          {{"DBInstanceIdentifier", "mydb"},
                           {"DBInstanceClass", "db.m5.large"},
                           {"Engine", "sqlserver-se"},
                           {"EngineVersion", "15.00.4236.7.v1"},
                           {"MonitoringInterval", "1"},
                           {"EnhancedMonitoringResourceArn", kArn}}});
    // Documents of the last moments, one per call, newest last.
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<std::vector<std::pair<std::string, int64_t>>> docs;
    for (int i = 0; i < 200; ++i) {
      docs.push_back({{R"({"cpuUtilization":{"idle":90,"user":7},"memory":{"free":4096},"engine":"SQLServer"})",
                       now_ms - 2000 + i}});
    }
    logs_->PushLogEvents(docs);
  }

  // The stand-in of one service, for root's key; with aws_tls_, over HTTPS with a certificate
  // for the service's public endpoint name in us-east-1.
  peers::FakeAwsKeys Keys(const std::string& service) {
    peers::FakeAwsKeys k{.access_key = kSharedKey, .secret_key = "root/file/secret", .services = {service}};
    if (aws_tls_) {
      const std::string name = service + ".us-east-1.amazonaws.com";
      auto cert = ca_->Issue({.dns_names = {name}, .ips = {}, .common_name = name}, service);
      EXPECT_TRUE(cert.ok());
      if (cert.ok()) {
        k.cert_path = cert->cert_path;
        k.key_path = cert->key_path;
      }
    }
    return k;
  }

  std::unique_ptr<peers::FakeAws> Make(peers::FakeAwsKeys keys) {
    auto f = std::make_unique<peers::FakeAws>(std::move(keys));
    EXPECT_TRUE(f->Start());
    return f;
  }

  static int Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // The agent in its namespace, without HOME or AWS keys in its environment, its options
  // (the API token among them) from the parameter store.
  AgentProcess& StartAws(const std::string& host = "SQLServer.Corp.Test") {
    std::ofstream(dir_ + "/creds.json") << R"({"host":")" << host << R"(","port":")" << db_->port()
                                        << R"(","user":"monitor","pass":")" << kSentinel << R"("})";
    std::vector<std::string> args{};
    for (auto& a : peers::ResolverFiles(*dns_, dir_, hosts_lines_)) args.push_back(a);
    if (!resolv_conf_.empty()) std::ofstream(dir_ + "/resolv.conf", std::ios::trunc) << resolv_conf_;
    args.insert(args.end(), {"--tmpfs", "/root", "--file", dir_ + "/root-credentials:/root/.aws/credentials"});
    if (!root_config_.empty()) {
      std::ofstream(dir_ + "/root-config", std::ios::trunc) << root_config_;
      args.insert(args.end(), {"--file", dir_ + "/root-config:/root/.aws/config"});
    }
    for (const char* v : {"HOME", "USERPROFILE", "AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY",
                          "AWS_SECRET_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE",
                          "AWS_CONFIG_FILE", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"}) {
      // What a case sets on purpose reaches the agent.
      if (auto edit = env_edits_.find(v); edit != env_edits_.end() && edit->second) continue;
      args.insert(args.end(), {"--unsetenv", v});
    }
    args.insert(args.end(), {"--", QZ_AGENT_BINARY});
    for (auto& a : BaseArgs()) {
      if (a.rfind("--api-token=", 0) != 0) args.push_back(a);
    }
    args.push_back("--credentials-file=" + dir_ + "/creds.json");
    auto env = Env();
    env["QZ_PARAMETER_STORE_PREFIX"] = "/qz/agent";
    env["AWS_REGION"] = "us-east-1";
    env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = ssm_->url() + "/container/creds";
    env["AWS_ENDPOINT_URL_SSM"] = ssm_->url();
    env["AWS_ENDPOINT_URL_CLOUDWATCH"] = cw_->url();
    env["AWS_ENDPOINT_URL_CLOUDWATCH_LOGS"] = logs_->url();
    env["AWS_ENDPOINT_URL_RDS"] = rds_->url();
    // Nothing may go to the endpoint of every service: no one listens there.
    env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:1";
    for (const auto& [name, value] : env_edits_) {
      if (value) {
        env[name] = *value;
        continue;
      }
      env.erase(name);
      args.insert(args.begin(), {"--unsetenv", name});
    }
    agent_ = std::make_unique<AgentProcess>(args, env, dir_ + "/agent.out", peers::MountnsExecPath());
    return *agent_;
  }

  // Every AWS request was signed right, with the key of its stand-in.
  void ExpectAllSigned() {
    for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) {
      for (const auto& r : f->Requests()) {
        EXPECT_TRUE(r.signature_ok) << r.action << ": " << r.signature_problem;
      }
    }
  }

  std::unique_ptr<peers::DnsStub> dns_;
  std::unique_ptr<peers::FakeAws> ssm_, cw_, logs_, rds_;
  bool aws_tls_ = false;      // set before SetUp: the stand-ins serve HTTPS (see Keys)
  std::string hosts_lines_;  // the agent's hosts file, after its localhost line
  std::string resolv_conf_;  // in place of the one that names the DNS stand-in, when set
  std::string root_config_;  // root's shared config file (/root/.aws/config), when set
  // Changes to the agent's environment: a value replaces, nullopt removes.
  std::map<std::string, std::optional<std::string>> env_edits_;
};

}  // namespace qz::e2e
