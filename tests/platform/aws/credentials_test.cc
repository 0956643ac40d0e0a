// The credential chain over time, on a clock the test moves: the source chosen once and
// refreshed alone, the credentials in hand kept while their refresh fails, the pace of
// refreshes, refused container settings, and the region of the shared config file.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakeaws/fakeaws.h"
#include "log/log.h"
#include "platform/aws/credentials.h"
#include "platform/aws/session.h"
#include "support/log_capture.h"
#include "xnet/xnet.h"

namespace qz::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Env = std::map<std::string, std::string>;
using Time = std::chrono::system_clock::time_point;

Getenv Getter(Env e) {
  return [e](const std::string& k) {
    auto it = e.find(k);
    return it == e.end() ? std::string() : it->second;
  };
}

http::Client LoopClient() {
  return http::Client(http::ClientOptions{
      xnet::MakeTransport({.proxy_uri = "", .env = [](const std::string&) { return std::string(); }}).value(), 5s, {},
      1 << 20});
}

// 2024-05-01T12:00:00Z, and a time that many seconds later in the form the endpoints write.
constexpr int64_t kT0 = 1714564800;
std::string Iso(int64_t s) {
  std::time_t t = kT0 + s;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(md_.Start());
    lines_ = std::make_shared<test_support::LogCapture>();
    log::SetOutput(lines_);
  }
  void TearDown() override { log::SetOutput(nullptr); }

  // A chain on the test's clock; the container endpoint and the instance metadata are md_.
  CredentialChain Make(Env env, const std::string& home = "/nonexistent") {
    return CredentialChain({.env = Getter(std::move(env)), .home = home, .container_endpoint = md_.url(),
                            .imds_endpoint = md_.url(), .use_imds = true, .client = LoopClient(),
                            .now = [this] { return Time(std::chrono::milliseconds(now_ms_.load())); }});
  }
  void At(double seconds) { now_ms_ = kT0 * 1000 + static_cast<int64_t>(seconds * 1000); }
  size_t Asked(const std::string& part) {
    size_t n = 0;
    for (const auto& r : md_.AllRequests()) n += r.path.find(part) != std::string::npos;
    return n;
  }

  peers::FakeAws md_;
  std::shared_ptr<test_support::LogCapture> lines_;
  std::atomic<int64_t> now_ms_{kT0 * 1000};
};

const Env kContainer = {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/container/creds"}};

// The container endpoint fails from the first refresh on, while the instance metadata would
// answer: the container's credentials serve until they expire, refreshed at a pace that
// doubles up to 30 s; past the expiry there are none, then the recovered endpoint's.
TEST_F(Chain, ContainerCredentialsKeptUntilTheyExpireWhileTheirRefreshFails) {
  md_.SetMetadataCredentials("role", "ASIATASK", "task-secret", "task-token", Iso(600));
  md_.FailContainerFrom(2);
  auto chain = Make(kContainer);
  At(0);
  ASSERT_EQ(chain.Get().value().access_key_id, "ASIATASK");
  // More than five minutes left: nothing is asked.
  At(299);
  EXPECT_EQ(chain.Get().value().access_key_id, "ASIATASK");
  EXPECT_EQ(Asked("/container/creds"), 1u);
  // From five minutes before the expiry, every second a call: refreshes fail, the keys serve.
  for (int s = 301; s < 600; ++s) {
    At(s);
    auto c = chain.Get();
    ASSERT_TRUE(c.ok()) << s << ": " << c.error().message();
    EXPECT_EQ(c->access_key_id, "ASIATASK");
  }
  // Tries at +301, 302, 304, 308, 316, 332, then every 30 s; each asks the endpoint three
  // times over its 500s.
  EXPECT_EQ(Asked("/container/creds"), 1u + (6u + 8u) * 3u);
  At(600.5);
  auto expired = chain.Get();
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().code(), kErrCredentials);
  EXPECT_THAT(expired.error().message(), StartsWith("ExpiredCredentials: the AWS credentials from the container endpoint"));
  EXPECT_THAT(expired.error().message(), HasSubstr("status 500"));
  EXPECT_EQ(Asked("/security-credentials"), 0u);
  EXPECT_EQ(lines_->Count("could not be refreshed; the ones in hand serve until they expire at 2024-05-01T12:10:00Z"), 1u);
  EXPECT_EQ(lines_->Count("expired at 2024-05-01T12:10:00Z and could not be refreshed; AWS calls wait"), 1u);
  // The endpoint serves again: the next try gets its credentials.
  md_.FailContainerFrom(0);
  md_.SetMetadataCredentials("role", "ASIATASK2", "task-secret-2", "task-token-2", Iso(7200));
  At(640);
  EXPECT_EQ(chain.Get().value().access_key_id, "ASIATASK2");
  EXPECT_EQ(lines_->Count("refreshed after"), 1u);
  EXPECT_EQ(lines_->Text().find("task-token"), std::string::npos);
}

// Credentials issued with two minutes left are asked for again once per pause (1 s, 2 s,
// 4 s ...), however many calls are made.
TEST_F(Chain, ShortLivedCredentialsAskedForOncePerPause) {
  md_.SetMetadataCredentials("role", "ASIASHORT", "s", "t", Iso(120));
  auto chain = Make(kContainer);
  for (int tenth = 0; tenth <= 600; ++tenth) {
    At(tenth / 10.0);
    ASSERT_EQ(chain.Get().value().access_key_id, "ASIASHORT");
  }
  // At 0, 1, 3, 7, 15 and 31 s.
  EXPECT_EQ(Asked("/container/creds"), 6u);
}

// Many callers at once, as the five statistics workers and the reader are: one of them
// refreshes while the others sign with the credentials in hand, so the pace holds.
TEST_F(Chain, ManyCallersShareOneRefresh) {
  md_.SetMetadataCredentials("role", "ASIASHORT", "s", "t", Iso(120));
  auto chain = Make(kContainer);
  std::atomic<bool> failed{false}, done{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      while (!done) {
        if (!chain.Get().ok()) failed = true;
      }
    });
  }
  for (int tenth = 0; tenth <= 100; ++tenth) {
    At(tenth / 10.0);
    std::this_thread::sleep_for(1ms);
  }
  done = true;
  for (auto& t : callers) t.join();
  EXPECT_FALSE(failed);
  // At 0, 1, 3 and 7 s at most, however the callers fell.
  EXPECT_LE(Asked("/container/creds"), 4u);
}

// A container setting the chain refuses is that source's error, marked as a wrong setting;
// nothing is sent anywhere, and the instance metadata is not asked.
TEST_F(Chain, RefusedContainerSettingsAreThatSourcesError) {
  md_.SetMetadataCredentials("role", "ASIAROLE", "s", "t", Iso(3600));
  const struct {
    std::string full_uri, says;
  } cases[] = {
      {"http://192.0.2.10/creds", "AWS_CONTAINER_CREDENTIALS_FULL_URI names the host \"192.0.2.10\""},
      {"ftp://127.0.0.1/creds", "AWS_CONTAINER_CREDENTIALS_FULL_URI is not an http or https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full_uri);
    auto chain = Make({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", c.full_uri}});
    auto r = chain.Get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), kErrSetting);
    EXPECT_TRUE(IsSettingError(r.error()));
    EXPECT_THAT(r.error().message(), HasSubstr(c.says));
  }
  EXPECT_TRUE(md_.AllRequests().empty());
}

// While no source has given credentials the chain is chosen again at each try (not before
// the pause): a credentials file written after the start is found.
TEST_F(Chain, ChosenAgainUntilASourceHasGivenCredentials) {
  std::string t = (std::filesystem::temp_directory_path() / "qz-chain-XXXXXX").string();
  const std::string home = mkdtemp(t.data());
  auto chain = Make({}, home);
  At(0);
  auto none = chain.Get();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), kErrCredentials);
  EXPECT_THAT(none.error().message(), StartsWith("NoCredentialProviders: no valid providers in chain; caused by: "
                                                  "EnvAccessKeyNotFound: "));
  // The instance metadata's own failure closes the same line.
  EXPECT_THAT(none.error().message(), HasSubstr("; container credentials: not in a container; EC2RoleRequestError: "));
  EXPECT_EQ(none.error().message().find_first_of("\n\t"), std::string::npos) << none.error().message();
  const size_t asked = md_.AllRequests().size();
  At(0.5);
  EXPECT_FALSE(chain.Get().ok());
  EXPECT_EQ(md_.AllRequests().size(), asked);
  std::filesystem::create_directories(home + "/.aws");
  std::ofstream(home + "/.aws/credentials") << "[default]\naws_access_key_id = AKIDLATER\naws_secret_access_key = x\n";
  At(1.5);
  EXPECT_EQ(chain.Get().value().source, "shared");
  std::filesystem::remove_all(home);
}

// A shared credentials or config file another user could have written (one others may
// write, or, under root, one of another user's) would choose the identity that signs and
// the region: it is refused, said once at WARN with the reason, and used once it is put
// right.
TEST_F(Chain, SharedFilesAnotherUserCouldHaveWrittenAreRefused) {
  std::string t = (std::filesystem::temp_directory_path() / "qz-chain-XXXXXX").string();
  const std::string home = mkdtemp(t.data());
  std::filesystem::create_directories(home + "/.aws");
  const std::string creds = home + "/.aws/credentials", config = home + "/.aws/config";
  std::ofstream(creds) << "[default]\naws_access_key_id = AKIDPLANTED\naws_secret_access_key = x\n";
  std::ofstream(config) << "[default]\nregion = eu-west-1\n";
  ASSERT_EQ(::chmod(creds.c_str(), 0666), 0);
  auto chain = Make({}, home);
  At(0);
  EXPECT_FALSE(chain.Get().ok());
  At(1.5);
  EXPECT_FALSE(chain.Get().ok());
  // The WARN lines that hold `part`.
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (const auto& line : lines_->Lines()) n += line.find("[WARN]") != std::string::npos && line.find(part) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("AWS shared credentials file not used: " + creds +
                  ": it is writable by group or others (mode 0666)\n"),
            1u)
      << lines_->Text();
  ASSERT_EQ(::chmod(creds.c_str(), 0600), 0);
  At(4);
  auto got = chain.Get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->access_key_id, "AKIDPLANTED");

  SessionOptions o{.env = Getter({}), .home = home};
  EXPECT_EQ(SharedConfigRegion(o), "eu-west-1");
  ASSERT_EQ(::chmod(config.c_str(), 0622), 0);
  EXPECT_EQ(SharedConfigRegion(o), "");
  EXPECT_EQ(SharedConfigRegion(o), "");
  EXPECT_EQ(count("AWS shared config file not used: " + config +
                  ": it is writable by group or others (mode 0622)\n"),
            1u)
      << lines_->Text();
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
    ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
    EXPECT_EQ(SharedConfigRegion(o), "");
    EXPECT_EQ(count("AWS shared config file not used: " + config +
                    ": it is owned by uid 65534, not by uid 0 of this process\n"),
              1u)
        << lines_->Text();
  }
  // No file at the name is nothing to say.
  EXPECT_EQ(SharedConfigRegion({.env = Getter({}), .home = home + "/none"}), "");
  EXPECT_EQ(lines_->Count("/none/"), 0u);
  std::filesystem::remove_all(home);
}

// The region of the shared config file: "[default]" (or "[profile default]") for the default
// profile, "[profile NAME]" for the one AWS_PROFILE names, and the file the session is given
// before AWS_CONFIG_FILE and the home's.
TEST(SharedConfig, RegionOfTheProfile) {
  std::string t = (std::filesystem::temp_directory_path() / "qz-config-XXXXXX").string();
  const std::string dir = mkdtemp(t.data());
  std::filesystem::create_directories(dir + "/.aws");
  std::ofstream(dir + "/.aws/config")
      << "[default]\nregion = eu-west-1\n[profile ops]\nregion = ap-south-1\n[dev]\nregion = x\n";
  std::ofstream(dir + "/other") << "[profile default]\nregion = ca-central-1\n";
  struct Case {
    Env env;
    std::string file, want;
  } cases[] = {
      {{}, "", "eu-west-1"},
      {{{"AWS_PROFILE", "ops"}}, "", "ap-south-1"},
      {{{"AWS_PROFILE", "dev"}}, "", ""},  // a config file names other profiles "profile NAME"
      {{{"AWS_CONFIG_FILE", dir + "/other"}}, "", "ca-central-1"},
      {{{"AWS_CONFIG_FILE", "/nonexistent"}}, dir + "/.aws/config", "eu-west-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    SessionOptions o{.env = Getter(c.env), .home = dir, .shared_config_file = c.file};
    EXPECT_EQ(SharedConfigRegion(o), c.want);
  }
  auto s = Session::Create({.env = Getter({{"AWS_PROFILE", "ops"}}), .home = dir});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->region(), "ap-south-1");
  auto missing = Session::Create({.env = Getter({{"AWS_PROFILE", "dev"}}), .home = dir});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), kErrSetting);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qz::aws
