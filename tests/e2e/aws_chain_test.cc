// The credential sources that deployments hand out, and the replies that must never end the
// agent, through the real binary against the AWS stand-ins, each case in a network namespace
// of its own where the instance role would answer, so that a fall to it shows: the identity
// every call was signed with is the stand-ins' record, not the agent's account.
#include <chrono>
#include <cstdint>
#include <fstream>

#include "aws_netns.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

class AwsChain : public AwsOwnNetwork {
 protected:
  // The instance role is ready on its address; nothing else gives credentials yet.
  void RoleInTheBackground() {
    md_ = InstanceMetadata();
    ASSERT_TRUE(md_);
    GiveTheRole(*md_);
  }
  // Every service accepts `key` (with its secret and token).
  void Accept(const std::string& key, const std::string& secret, const std::string& token) {
    for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) f->AddKey(key, secret, token);
  }
  // Container credentials from ssm_'s container endpoint.
  void Container() {
    std::ofstream(dir_ + "/root-credentials", std::ios::trunc) << "";
    env_edits_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = ssm_->url() + "/container/creds";
    ssm_->SetMetadataCredentials("task-role", kContainerKey, "container/secret", "container-token");
    Accept(kContainerKey, "container/secret", "container-token");
  }
  // Every AWS request, signed right, with this key; the instance role never asked.
  void ExpectSignedBy(const std::string& key) {
    size_t n = 0;
    for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) {
      for (const auto& r : f->Requests()) {
        ++n;
        EXPECT_EQ(r.access_key, key) << r.action;
      }
    }
    EXPECT_GT(n, 0u);
    if (md_) {
      for (const auto& r : md_->AllRequests()) EXPECT_EQ(r.path.find("/security-credentials"), std::string::npos) << r.path;
    }
  }
  size_t Read() const { return cw_->Requests("GetMetricStatistics").size(); }
  // Without the parameter store: the API token and CloudWatch from the environment.
  void NoParameterStore() {
    env_edits_["QZ_PARAMETER_STORE_PREFIX"] = std::nullopt;
    env_edits_["QZ_API_TOKEN"] = kToken;
    env_edits_["QZ_ENABLE_CLOUDWATCH"] = "true";
  }
  // The parameter store was read and the agent checked in with its token.
  bool Started() { return Count("POST", "/checkin") > 0; }
  void Stop(AgentProcess& agent) {
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  }

  std::unique_ptr<peers::FakeAws> md_;
};

// Replies no request can carry or of the wrong shape: the agent keeps running and sending its
// SQL Server data, says so in one WARN line about the credentials, and never panics; with the
// parameter store, whose failure ends the start, it ends with an error (status 1).
TEST_F(AwsChain, RepliesTooLargeOrWronglyTypedNeverEndTheAgent) {
  RoleInTheBackground();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string name;
    bool imds;  // else the container endpoint
    peers::OriginReply reply;
    std::string says;
  };
  const std::string big(70000, 't');
  const std::vector<Case> cases = {
      {"container session token of 70 kB", false,
       {200, {}, R"({"AccessKeyId":"ASIABIG","SecretAccessKey":"s","Token":")" + big + R"(","Expiration":"2099-01-01T00:00:00Z"})"},
       "Token of 70000 bytes"},
      {"container AccessKeyId a number", false, {200, {}, R"({"AccessKeyId":1,"SecretAccessKey":"s","Expiration":null})"},
       "credentials reply lacks AccessKeyId"},
      {"IMDSv2 token of 1 MiB", true, {200, {}, std::string(1 << 20, 'm')}, "EC2RoleRequestError"},
      {"IMDSv2 token of 70 kB", true, {200, {}, big}, "EC2RoleRequestError"},
  };
  for (const auto& c : cases) {
    for (bool parameter_store : {false, true}) {
      SCOPED_TRACE(c.name + (parameter_store ? ", parameter store" : ""));
      env_edits_.clear();
      if (!parameter_store) NoParameterStore();
      if (c.imds) {
        env_edits_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = std::nullopt;
        std::vector<peers::OriginReply> many(parameter_store ? 3 : 60, c.reply);
        md_->ScriptMetadata("token", many);
      } else {
        env_edits_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = ssm_->url() + "/container/creds";
        ssm_->ScriptMetadata("container", std::vector<peers::OriginReply>(parameter_store ? 3 : 60, c.reply));
      }
      const size_t checkins = Count("POST", "/checkin");
      std::ofstream(dir_ + "/agent.out", std::ios::trunc) << "";  // this run's lines only
      auto& agent = StartAws();
      if (parameter_store) {
        EXPECT_EQ(agent.Wait(60s), std::optional<int>(1)) << agent.Output();
      } else {
        EXPECT_TRUE(WaitFor([&] { return LinesWith(agent.Output(), c.says).size() >= 1; }, kStateWait)) << agent.Output();
        EXPECT_TRUE(WaitFor([&] { return Count("POST", "/checkin") > checkins; }, kStateWait)) << agent.Output();
        EXPECT_FALSE(agent.Wait(3s).has_value()) << agent.Output();  // still running
        Stop(agent);
        size_t warns = 0;
        for (const auto& line : LinesWith(agent.Output(), c.says)) warns += line.find("[WARN]") != std::string::npos;
        EXPECT_EQ(warns, 1u) << agent.Output();
      }
      EXPECT_NE(agent.Output().find(c.says), std::string::npos) << agent.Output();
      EXPECT_EQ(agent.Output().find("panic"), std::string::npos) << agent.Output();
      EXPECT_EQ(agent.Output().find(big), std::string::npos);
      for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) EXPECT_TRUE(f->Requests().empty());
      agent_.reset();
      md_->ScriptMetadata("token", {});
      ssm_->ScriptMetadata("container", {});
    }
  }
}

// EKS Pod Identity: the full URI and a token file. The token is read from the file at each
// fetch (it rotates), taking the place of the one in the environment; every call is signed
// with the pod's credentials.
TEST_F(AwsChain, ContainerTokenFileReadAtEachFetch) {
  RoleInTheBackground();
  ASSERT_FALSE(HasFatalFailure());
  Container();
  // Short-lived, so that they are fetched again while the agent runs.
  ssm_->SetMetadataCredentials("task-role", kContainerKey, "container/secret", "container-token", IsoAgo(-120s));
  std::ofstream(dir_ + "/pod-token") << "pod-token-1\n";
  ssm_->RequireContainerToken("pod-token-1");
  env_edits_["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = dir_ + "/pod-token";
  env_edits_["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "stale-env-token";
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return Read() >= 1; }, kStateWait)) << agent.Output();
  std::ofstream(dir_ + "/pod-token", std::ios::trunc) << "pod-token-2\n";
  ssm_->RequireContainerToken("pod-token-2");
  const size_t fetched = ContainerFetches();
  ASSERT_TRUE(WaitFor([&] { return ContainerFetches() > fetched + 1; }, kStateWait)) << agent.Output();
  Stop(agent);
  ExpectSignedBy(kContainerKey);
  auto tokens = ssm_->ContainerTokens();
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens.front(), "pod-token-1");
  EXPECT_EQ(tokens.back(), "pod-token-2");
  for (const auto& t : tokens) EXPECT_NE(t, "stale-env-token");
  EXPECT_EQ(agent.Output().find("pod-token"), std::string::npos);
}

// EKS IRSA: a web identity token file and a role ARN. STS's AssumeRoleWithWebIdentity is
// asked at the endpoint AWS_ENDPOINT_URL_STS names, and every call is signed with the role it
// gave, not with the node's instance role.
TEST_F(AwsChain, WebIdentitySignsWithTheAssumedRole) {
  RoleInTheBackground();
  ASSERT_FALSE(HasFatalFailure());
  auto sts = Make({.access_key = "unused", .secret_key = "unused", .services = {"sts"}});
  const std::string role = "arn:aws:iam::123456789012:role/qz-agent";
  sts->SetWebIdentity(role, "eyJhbGciOi.irsa.token", "ASIAWEBID", "web/secret", "web-token");
  Accept("ASIAWEBID", "web/secret", "web-token");
  std::ofstream(dir_ + "/irsa-token") << "eyJhbGciOi.irsa.token";
  env_edits_["AWS_WEB_IDENTITY_TOKEN_FILE"] = dir_ + "/irsa-token";
  env_edits_["AWS_ROLE_ARN"] = role;
  env_edits_["AWS_ENDPOINT_URL_STS"] = sts->url();
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return Read() >= 1; }, kStateWait)) << agent.Output();
  Stop(agent);
  ExpectSignedBy("ASIAWEBID");
  auto assumed = sts->Requests("AssumeRoleWithWebIdentity");
  ASSERT_FALSE(assumed.empty());
  for (const auto& r : assumed) {
    EXPECT_TRUE(r.signature_ok) << r.signature_problem;  // the stand-in's checks of role, token, session
    EXPECT_EQ(r.params.find("RoleArn")->second, role);
  }
  EXPECT_EQ(agent.Output().find("irsa.token"), std::string::npos);
}

// Static keys in the profile AWS_PROFILE names in root's config file, with no credentials
// file: every call is signed with them.
TEST_F(AwsChain, ConfigFileProfileKeysSign) {
  RoleInTheBackground();
  ASSERT_FALSE(HasFatalFailure());
  Accept("AKIDCONFIG", "config/secret", "");
  root_config_ = "[default]\nregion = eu-west-3\n\n[profile prod]\nregion = us-east-1\naws_access_key_id = AKIDCONFIG\n"
                 "aws_secret_access_key = config/secret\n";
  env_edits_["AWS_PROFILE"] = "prod";
  env_edits_["AWS_REGION"] = std::nullopt;
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return Read() >= 1; }, kStateWait)) << agent.Output();
  Stop(agent);
  ExpectSignedBy("AKIDCONFIG");
  EXPECT_NE(agent.Output().find("AWS credentials from the shared config file /root/.aws/config, profile prod"),
            std::string::npos)
      << agent.Output();
}

// The agent's clock ten minutes behind AWS's (stepped for the agent alone): the parameter
// store is read at start and CloudWatch is read, signed with the services' time, which one
// INFO line gives; the enhanced-monitoring documents are judged by the service's clock.
TEST_F(AwsChain, ClockTenMinutesBehindStartsAndReadsCloudWatch) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's";
  Container();
  const std::string offset_file = dir_ + "/clock-offset";
  const int64_t offset = -std::chrono::nanoseconds(10min).count();
  std::ofstream(offset_file, std::ios::binary).write(reinterpret_cast<const char*>(&offset), sizeof offset);
  env_edits_["LD_PRELOAD"] = QZ_CLOCKSHIM;
  env_edits_["QZ_CLOCKSHIM_FILE"] = offset_file;
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return Started(); }, kStateWait)) << agent.Output();
  ASSERT_TRUE(WaitFor([&] { return Read() >= 2; }, 90s)) << agent.Output();
  Stop(agent);
  size_t good = 0;
  for (auto* f : {ssm_.get(), cw_.get()}) {
    for (const auto& r : f->Requests()) good += r.signature_ok;
  }
  EXPECT_GE(good, 3u);
  // Ten minutes as the Date's whole seconds give them.
  const auto told = LinesWith(agent.Output(), "refused the request's time as off its clock by ");
  ASSERT_FALSE(told.empty()) << agent.Output();
  for (const auto& line : told) {
    EXPECT_NE(line.find("[INFO]"), std::string::npos) << line;
    EXPECT_TRUE(line.find("by 9m59s") != std::string::npos || line.find("by 10m0s") != std::string::npos) << line;
  }
  EXPECT_EQ(agent.Output().find("remote timestamp in the future"), std::string::npos) << agent.Output();
}

// The parameter store refuses the session token as expired at start: new credentials are
// fetched and the start goes on.
TEST_F(AwsChain, ExpiredTokenReplyIsFollowedByARefetch) {
  Container();
  ssm_->FailNext(400, "ExpiredTokenException", "The security token included in the request is expired");
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return Started(); }, kStateWait)) << agent.Output();
  Stop(agent);
  EXPECT_GE(ContainerFetches(), 2u);
  EXPECT_GE(ssm_->Requests("GetParametersByPath").size(), 3u);
}

// One failure of a credential endpoint at start (a 500 of the container endpoint, a 500 of
// the IMDSv2 token request against an IMDSv2-only service, a 401 of a metadata GET) is tried
// again, and the parameter store's start succeeds.
TEST_F(AwsChain, SingleCredentialEndpointFailureAtStartIsRetried) {
  struct Case {
    std::string name, endpoint;
    int status;
  } cases[] = {{"container 500", "container", 500}, {"token 500", "token", 500}, {"metadata GET 401", "imds", 401}};
  RoleInTheBackground();
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_edits_.clear();
    const size_t checkins = Count("POST", "/checkin");
    if (c.endpoint == "container") {
      Container();
      ssm_->ScriptMetadata("container", {{c.status, {}, "{}"}});
    } else {
      env_edits_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = std::nullopt;
      md_->ScriptMetadata(c.endpoint, {{c.status, {}, "no"}});
    }
    auto& agent = StartAws();
    EXPECT_TRUE(WaitFor([&] { return Count("POST", "/checkin") > checkins; }, kStateWait)) << agent.Output();
    Stop(agent);
    if (c.endpoint == "container") {
      EXPECT_GE(ContainerFetches(), 2u);
    } else {
      // The token was never left out: an IMDSv2-only service answered every GET.
      for (const auto& r : md_->AllRequests()) {
        if (r.method == "GET") {
          EXPECT_EQ(r.Header("X-aws-ec2-metadata-token"), "imds-session-token") << r.path;
        }
      }
    }
    agent_.reset();
  }
}

}  // namespace
}  // namespace qz::e2e
