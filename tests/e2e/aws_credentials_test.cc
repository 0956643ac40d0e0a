// The AWS credentials and region of the real binary as the AWS SDKs keep them: one source is
// chosen and only it is asked again (a container's credentials are never replaced by the
// instance role's, and a container setting the agent refuses is that source's error); the
// credentials in hand serve until they expire while their refresh fails; credentials issued
// with little life left are fetched at a bounded pace; a service run as root without a home
// reads the region from root's config file. Each case runs in a network namespace of its
// own where the instance metadata service answers with a role, so that a fall to it shows.
#include <chrono>
#include <fstream>
#include <thread>

#include "aws_netns.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

class AwsCredentials : public AwsOwnNetwork {
 protected:
  // The instance role is ready (a fall to it would show); the agent's credentials come from
  // the container endpoint of ssm_, valid for `life`, with no credentials file in front.
  void ContainerCredentials(std::chrono::seconds life) {
    md_ = InstanceMetadata();
    ASSERT_TRUE(md_);
    GiveTheRole(*md_);
    env_edits_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = ssm_->url() + "/container/creds";
    expires_ = std::chrono::system_clock::now() + life;
    ssm_->SetMetadataCredentials("task-role", kContainerKey, "container/secret", "container-token", IsoAgo(-life));
    for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) {
      f->AddKey(kContainerKey, "container/secret", "container-token", expires_);
    }
  }

  // The instance metadata's credentials were never asked for.
  void ExpectNoRoleAsked() {
    for (const auto& r : md_->AllRequests()) {
      EXPECT_EQ(r.path.find("/security-credentials"), std::string::npos) << r.method << " " << r.path;
    }
    for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) {
      for (const auto& r : f->Requests()) EXPECT_EQ(r.access_key, kContainerKey) << r.action;
    }
  }
  size_t Read() const { return logs_->Requests("GetLogEvents").size(); }
  size_t AllAwsRequests() const {
    size_t n = 0;
    for (auto* f : {ssm_.get(), cw_.get(), logs_.get(), rds_.get()}) n += f->Requests().size();
    return n;
  }
  static size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<peers::FakeAws> md_;
  std::chrono::system_clock::time_point expires_;
};

// The container endpoint fails from the first refresh on (the parameter store's session and
// CloudWatch's each had their credentials): the calls go on with the container's keys until
// they expire, then stop; each state is told once; the endpoint is asked at a bounded pace;
// the instance role is never asked.
TEST_F(AwsCredentials, ContainerKeysServeUntilTheyExpireWhileTheirRefreshFails) {
  // Their life runs from before the start, which a sanitizer build on a loaded machine makes
  // slow: it is given longer there, so that seconds of it are left once the refresh fails.
  ContainerCredentials(testsupport::kSanitizerBuild ? 45s : 18s);
  ASSERT_FALSE(HasFatalFailure());
  ssm_->FailContainerFrom(3);
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return ContainerFetches() >= 3; }, kStateWait)) << agent.Output();
  const size_t at_first_failure = Read();
  // Until the expiry the keys in hand are used: the reads go on (a slow start on a loaded
  // machine leaves fewer seconds of them, so a few reads are asked for, not one a second).
  ASSERT_TRUE(WaitFor(
      [&] { return Read() >= at_first_failure + 3 || std::chrono::system_clock::now() > expires_; }, kStateWait));
  EXPECT_GE(Read(), at_first_failure + 3) << agent.Output();
  // Past the expiry nothing more is sent.
  ASSERT_TRUE(WaitFor([&] { return std::chrono::system_clock::now() > expires_ + 2s; }, kStateWait));
  const size_t stopped = AllAwsRequests();
  std::this_thread::sleep_for(4s);  // a span in which calls would be made, not a wait for a state
  EXPECT_EQ(AllAwsRequests(), stopped) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  ExpectAllSigned();
  ExpectNoRoleAsked();
  // A pause that doubles from a second: a handful of tries (each asking three times over
  // the endpoint's 500s), not one per call.
  EXPECT_LE(ContainerFetches(), 30u) << agent.Output();
  const std::string out = agent.Output();
  // The source is told once at INFO, and named in each line about it.
  const std::string source = "AWS credentials from the container endpoint " + ssm_->url() +
                             "/container/creds (AWS_CONTAINER_CREDENTIALS_FULL_URI)";
  size_t told = 0;
  for (const auto& line : LinesWith(out, source)) told += line.ends_with(source) && line.find("[INFO]") != std::string::npos;
  EXPECT_EQ(told, 1u) << out;
  for (const char* state : {"could not be refreshed; the ones in hand serve until they expire",
                            "could not be refreshed; AWS calls wait for new ones"}) {
    const auto lines = LinesWith(out, state);
    ASSERT_EQ(lines.size(), 1u) << state << "\n" << out;
    EXPECT_NE(lines[0].find("[WARN]"), std::string::npos) << lines[0];
  }
  // The calls that found no credentials say nothing more themselves.
  EXPECT_EQ(out.find("CW/GetLogEvents:"), std::string::npos) << out;
  EXPECT_EQ(out.find("error fetching cloudwatch stats"), std::string::npos) << out;
  EXPECT_EQ(out.find("container-token"), std::string::npos);
}

// Credentials issued with two minutes left: fetched again at a pace that doubles from a
// second, not before every call.
TEST_F(AwsCredentials, ShortLivedCredentialsFetchedAtABoundedPace) {
  ContainerCredentials(120s);
  ASSERT_FALSE(HasFatalFailure());
  auto& agent = StartAws();
  ASSERT_TRUE(WaitFor([&] { return Read() >= 1; }, kStateWait)) << agent.Output();
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return Read() >= 15; }, kStateWait)) << agent.Output();
  const auto span = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - first);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
  ExpectAllSigned();
  ExpectNoRoleAsked();
  // The parameter store's session once; CloudWatch's at +0, +1, +3, +7, +15, +31 s ...
  EXPECT_LE(ContainerFetches(), 9u) << span.count() << " s\n" << agent.Output();
}

// A container setting the agent refuses (a token to be sent in the clear to a host outside
// the machine) is that source's error, named by its variable, and never leads to the
// instance role: with the parameter store the start ends; without it, CloudWatch says so
// once as an error and nothing is sent.
TEST_F(AwsCredentials, RefusedContainerSettingIsThatSourcesError) {
  ContainerCredentials(3600s);
  ASSERT_FALSE(HasFatalFailure());
  env_edits_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://192.0.2.10/creds";
  for (bool parameter_store : {true, false}) {
    SCOPED_TRACE(parameter_store ? "with the parameter store" : "without the parameter store");
    if (!parameter_store) {
      env_edits_["QZ_PARAMETER_STORE_PREFIX"] = std::nullopt;
      env_edits_["QZ_API_TOKEN"] = kToken;
    }
    auto& agent = StartAws();
    if (parameter_store) {
      EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(1)) << agent.Output();
    } else {
      EXPECT_TRUE(WaitFor([&] { return agent.Output().find("CloudWatch cannot be read as set up") != std::string::npos; },
                          kStateWait))
          << agent.Output();
      agent.Signal(SIGTERM);
      EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
      const auto told = LinesWith(agent.Output(), "CloudWatch cannot be read as set up");
      ASSERT_EQ(told.size(), 1u) << agent.Output();
      EXPECT_NE(told[0].find("[ERROR]"), std::string::npos) << told[0];
      EXPECT_EQ(agent.Output().find("will keep retrying"), std::string::npos) << agent.Output();
    }
    EXPECT_NE(agent.Output().find("AWS_CONTAINER_CREDENTIALS_FULL_URI names the host \"192.0.2.10\""), std::string::npos)
        << agent.Output();
    EXPECT_EQ(AllAwsRequests(), 0u);
    ExpectNoRoleAsked();
    agent_.reset();
  }
}

// A service run as root without HOME, its region only in root's config file as `aws
// configure` writes it (the default profile, or the profile AWS_PROFILE names): it starts
// and reads the parameter store in that region.
TEST_F(AwsCredentials, RegionFromRootsConfigFile) {
  env_edits_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = std::nullopt;
  env_edits_["AWS_REGION"] = std::nullopt;
  struct Case {
    std::string name, config, credentials;
    std::optional<std::string> profile;
  };
  const std::string keys = std::string("aws_access_key_id = ") + kSharedKey + "\naws_secret_access_key = root/file/secret\n";
  const std::vector<Case> cases = {
      {"default profile", "[default]\nregion = us-east-1\n", "[default]\n" + keys, std::nullopt},
      {"named profile", "[default]\nregion = eu-west-3\n\n[profile ops]\noutput = json\nregion = us-east-1\n",
       "[ops]\n" + keys, "ops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_config_ = c.config;
    std::ofstream(dir_ + "/root-credentials", std::ios::trunc) << c.credentials;
    env_edits_["AWS_PROFILE"] = c.profile;
    const size_t checkins = Count("POST", "/checkin");
    const size_t read = ssm_->Requests("GetParametersByPath").size();
    auto& agent = StartAws();
    EXPECT_TRUE(WaitFor([&] { return Count("POST", "/checkin") > checkins; }, kStateWait)) << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
    EXPECT_GT(ssm_->Requests("GetParametersByPath").size(), read);
    // The stand-in refuses a signature scoped to another region.
    ExpectAllSigned();
    agent_.reset();
  }
}

}  // namespace
}  // namespace qz::e2e
