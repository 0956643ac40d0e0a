// The credential chain over a fake environment, fake files and a scripted transport: one row
// per way a deployment hands out credentials or an endpoint answers badly, each checked by
// what the endpoints were sent and what the chain gave.
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "platform/aws/credentials.h"
#include "platform/aws/session.h"
#include "support/log_capture.h"

namespace qz::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Env = std::map<std::string, std::string>;

// One scripted answer: a reply, or no reply within the request's time.
struct Answer {
  int status = 200;
  std::string body;
  bool timeout = false;
};

// Answers each "METHOD URL" with its script in order (the last answer stays), 404 where there
// is none; refuses a request no real transport could write, as the real one does.
class ScriptedTransport : public http::Transport {
 public:
  struct Seen {
    std::string method, url, body;
    http::Headers headers;
  };
  void Script(const std::string& key, std::vector<Answer> answers) {
    std::lock_guard lk(mu_);
    scripts_[key] = std::deque<Answer>(answers.begin(), answers.end());
  }
  kit::Result<http::Response> RoundTrip(const http::Request& req, const http::RoundTripLimits&) override {
    std::lock_guard lk(mu_);
    for (const auto& [name, value] : req.headers) {
      if (!http::SendableHeaderValue(value)) return kit::Error("net/http: header too long", http::kErrBadRequest);
    }
    seen_.push_back({req.method, req.url, req.body, req.headers});
    auto it = scripts_.find(req.method + " " + req.url);
    if (it == scripts_.end() || it->second.empty()) return http::Response{404, "Not Found", {}, "", req.url, {}, ""};
    Answer a = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    if (a.timeout) return kit::Error("net/http: timeout awaiting response headers", http::kErrTimeout);
    return http::Response{a.status, "", {}, a.body, req.url, a.body.size(), ""};
  }
  void CloseIdleConnections() override {}
  std::vector<Seen> SeenOf(const std::string& method, const std::string& url) const {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.method == method && s.url == url) out.push_back(s);
    }
    return out;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::vector<Seen> seen_;
};

const std::string kContainerUrl = "http://169.254.170.2/v2/credentials/task";
const std::string kPodIdentityUrl = "http://169.254.170.23/v1/credentials";
const std::string kImds = "http://169.254.169.254";
const std::string kToken = "PUT " + kImds + "/latest/api/token";
const std::string kRoles = "GET " + kImds + "/latest/meta-data/iam/security-credentials/";
const std::string kRole = "GET " + kImds + "/latest/meta-data/iam/security-credentials/node-role";
const std::string kSts = "http://sts.test:8443";

std::string Creds(const std::string& key, const std::string& extra = R"("Token":"tok","Expiration":"2099-01-01T00:00:00Z")") {
  return R"({"AccessKeyId":")" + key + R"(","SecretAccessKey":"s",)" + extra + "}";
}

struct Row {
  std::string name;
  Env env;                                    // "$DIR" stands for the row's directory
  std::map<std::string, std::string> files;   // in the row's directory
  std::map<std::string, std::vector<Answer>> script;
  std::string want_key;                       // the key id given, or "" for an error
  std::string want_error;                     // a part of the error
  std::function<void(const ScriptedTransport&, const std::string& dir)> check{};
  std::map<std::string, std::vector<std::string>> resolve{};
};

class ChainTable : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_ = std::make_shared<test_support::LogCapture>();
    log::SetOutput(lines_);
  }
  void TearDown() override { log::SetOutput(nullptr); }
  std::shared_ptr<test_support::LogCapture> lines_;
};

TEST_F(ChainTable, EachSourceAndEachBadAnswer) {
  const std::string node_role = "node-role\n";
  const std::vector<Row> rows = {
      // Replies gone wrong: an error of that fetch, never an exception or a hung chain.
      {"container session token of 70 kB", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", kContainerUrl}}, {},
       {{"GET " + kContainerUrl, {{200, Creds("ASIABIG", R"("Token":")" + std::string(70000, 't') + R"(")")}}}},
       "", "Token of 70000 bytes that cannot be sent"},
      {"IMDSv2 token of 1 MiB", {}, {},
       {{kToken, {{200, std::string(1 << 20, 'm')}}}, {kRoles, {{200, node_role}}}, {kRole, {{200, Creds("ASIANODE")}}}},
       "", "EC2RoleRequestError"},
      {"AccessKeyId a number", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", kContainerUrl}}, {},
       {{"GET " + kContainerUrl, {{200, R"({"AccessKeyId":1,"SecretAccessKey":"s","Token":"t"})"}}}},
       "", "credentials reply lacks AccessKeyId"},
      {"Expiration a number", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", kContainerUrl}}, {},
       {{"GET " + kContainerUrl, {{200, Creds("ASIAX", R"("Token":"t","Expiration":5)")}}}},
       "", "UnknownError: credentials reply lacks Expiration"},
      {"Expiration null: no expiry", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", kContainerUrl}}, {},
       {{"GET " + kContainerUrl, {{200, Creds("ASIANULL", R"("Token":"t","Expiration":null)")}}}}, "ASIANULL", ""},
      {"reply no JSON object", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", kContainerUrl}}, {},
       {{"GET " + kContainerUrl, {{200, "[1,2]"}}}}, "", "credentials reply is not a JSON object"},
      // The token file of EKS Pod Identity wins over the token in the environment.
      {"container token file",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", kPodIdentityUrl},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "env-token"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "$DIR/token"}},
       {{"token", "file-token\n"}},
       {{"GET " + kPodIdentityUrl, {{200, Creds("ASIAPOD")}}}},
       "ASIAPOD", "",
       [](const ScriptedTransport& t, const std::string&) {
         auto seen = t.SeenOf("GET", kPodIdentityUrl);
         ASSERT_EQ(seen.size(), 1u);
         EXPECT_EQ(http::HeaderValue(seen[0].headers, "Authorization"), "file-token");
       }},
      {"container token file missing",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", kPodIdentityUrl}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "$DIR/none"}},
       {}, {{"GET " + kPodIdentityUrl, {{200, Creds("ASIAPOD")}}}}, "", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"},
      // Web identity comes after the shared files and before the container endpoint.
      {"web identity",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "$DIR/wi"},
        {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/qz"},
        {"AWS_ROLE_SESSION_NAME", "qz-pod"},
        {"AWS_ENDPOINT_URL_STS", kSts},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", kContainerUrl}},
       {{"wi", "eyJ.web.identity\n"}},
       {{"POST " + kSts + "/",
         {{200, "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
                "<AccessKeyId>ASIAWEB</AccessKeyId><SecretAccessKey>w</SecretAccessKey><SessionToken>wt</SessionToken>"
                "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleWithWebIdentityResult>"
                "</AssumeRoleWithWebIdentityResponse>"}}},
        {"GET " + kContainerUrl, {{200, Creds("ASIACONTAINER")}}}},
       "ASIAWEB", "",
       [](const ScriptedTransport& t, const std::string&) {
         auto seen = t.SeenOf("POST", kSts + "/");
         ASSERT_EQ(seen.size(), 1u);
         EXPECT_THAT(seen[0].body, HasSubstr("Action=AssumeRoleWithWebIdentity"));
         EXPECT_THAT(seen[0].body, HasSubstr("RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fqz"));
         EXPECT_THAT(seen[0].body, HasSubstr("RoleSessionName=qz-pod"));
         EXPECT_THAT(seen[0].body, HasSubstr("WebIdentityToken=eyJ.web.identity"));
         EXPECT_THAT(seen[0].body, ::testing::Not(HasSubstr("%0A")));
         EXPECT_EQ(http::HeaderValue(seen[0].headers, "Authorization"), "");
         EXPECT_TRUE(t.SeenOf("GET", kContainerUrl).empty());
       }},
      {"web identity refused",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "$DIR/wi"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/x"}, {"AWS_ENDPOINT_URL_STS", kSts}},
       {{"wi", "bad"}},
       {{"POST " + kSts + "/",
         {{400, "<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>no</Message></Error></ErrorResponse>"}}}},
       "", "WebIdentityErr: failed to retrieve credentials: InvalidIdentityToken: no"},
      // Static keys of a profile in the shared config file; the credentials file wins.
      {"config file profile",
       {{"AWS_PROFILE", "prod"}, {"AWS_CONFIG_FILE", "$DIR/config"}, {"AWS_SHARED_CREDENTIALS_FILE", "$DIR/none"}},
       {{"config", "[profile prod]\nregion = eu-west-1\naws_access_key_id = AKIDCONFIG\naws_secret_access_key = c\n"}},
       {}, "AKIDCONFIG", ""},
      {"credentials file wins over the config file",
       {{"AWS_PROFILE", "prod"}, {"AWS_CONFIG_FILE", "$DIR/config"}, {"AWS_SHARED_CREDENTIALS_FILE", "$DIR/credentials"}},
       {{"config", "[profile prod]\naws_access_key_id = AKIDCONFIG\naws_secret_access_key = c\n"},
        {"credentials", "[prod]\naws_access_key_id = AKIDCREDS\naws_secret_access_key = k\n"}},
       {}, "AKIDCREDS", ""},
      {"named profile with no keys: said, then the next source",
       {{"AWS_PROFILE", "ghost"}, {"AWS_CONFIG_FILE", "$DIR/config"}, {"AWS_SHARED_CREDENTIALS_FILE", "$DIR/none"}},
       {{"config", "[profile ghost]\nregion = eu-west-1\n"}},
       {{kToken, {{200, "v2"}}}, {kRoles, {{200, node_role}}}, {kRole, {{200, Creds("ASIANODE")}}}},
       "ASIANODE", ""},
      // Credential fetches are tried again over passing failures.
      {"one 500 from the container endpoint", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", kContainerUrl}}, {},
       {{"GET " + kContainerUrl, {{500, "{}"}, {200, Creds("ASIAAGAIN")}}}}, "ASIAAGAIN", ""},
      {"one 500 on the IMDSv2 token request: tried again, no IMDSv1", {}, {},
       {{kToken, {{500, "oops-not-a-token"}, {200, "v2"}}}, {kRoles, {{200, node_role}}}, {kRole, {{200, Creds("ASIANODE")}}}},
       "ASIANODE", "",
       [](const ScriptedTransport& t, const std::string&) {
         EXPECT_EQ(t.SeenOf("PUT", kImds + "/latest/api/token").size(), 2u);
         for (const auto& s : t.SeenOf("GET", kImds + "/latest/meta-data/iam/security-credentials/node-role")) {
           EXPECT_EQ(http::HeaderValue(s.headers, "X-aws-ec2-metadata-token"), "v2");
         }
       }},
      {"the token is never taken from an error reply", {}, {},
       {{kToken, {{500, "oops-not-a-token"}}}, {kRoles, {{200, node_role}}}, {kRole, {{200, Creds("ASIANODE")}}}},
       "", "EC2RoleRequestError",
       [](const ScriptedTransport& t, const std::string&) {
         EXPECT_EQ(t.SeenOf("PUT", kImds + "/latest/api/token").size(), 3u);
         EXPECT_TRUE(t.SeenOf("GET", kImds + "/latest/meta-data/iam/security-credentials/").empty());
       }},
      {"token request refused as unknown (403): IMDSv1", {}, {},
       {{kToken, {{403, ""}}}, {kRoles, {{200, node_role}}}, {kRole, {{200, Creds("ASIAV1")}}}}, "ASIAV1", "",
       [](const ScriptedTransport& t, const std::string&) {
         for (const auto& s : t.SeenOf("GET", kImds + "/latest/meta-data/iam/security-credentials/node-role")) {
           EXPECT_EQ(http::HeaderValue(s.headers, "X-aws-ec2-metadata-token"), "");
         }
       }},
      {"token request never answered: IMDSv1", {}, {},
       {{kToken, {{0, "", true}}}, {kRoles, {{200, node_role}}}, {kRole, {{200, Creds("ASIAV1")}}}}, "ASIAV1", ""},
      {"one 401 on a metadata GET: a new token", {}, {},
       {{kToken, {{200, "v2-old"}, {200, "v2-new"}}}, {kRoles, {{401, ""}, {200, node_role}}}, {kRole, {{200, Creds("ASIANODE")}}}},
       "ASIANODE", "",
       [](const ScriptedTransport& t, const std::string&) {
         auto seen = t.SeenOf("GET", kImds + "/latest/meta-data/iam/security-credentials/node-role");
         ASSERT_EQ(seen.size(), 1u);
         EXPECT_EQ(http::HeaderValue(seen[0].headers, "X-aws-ec2-metadata-token"), "v2-new");
       }},
      {"instance metadata disabled", {{"AWS_EC2_METADATA_DISABLED", "True"}}, {},
       {{kToken, {{200, "v2"}}}, {kRoles, {{200, node_role}}}, {kRole, {{200, Creds("ASIANODE")}}}},
       "", "instance metadata is turned off",
       [](const ScriptedTransport& t, const std::string&) { EXPECT_EQ(t.Count(), 0u); }},
      {"credentials already expired", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", kContainerUrl}}, {},
       {{"GET " + kContainerUrl, {{200, Creds("ASIAOLD", R"("Token":"t","Expiration":"2001-01-01T00:00:00Z")")}}}},
       "", "had expired"},
      // The clear-text rule tests addresses, never the text of a name.
      {"plain HTTP to a name that only looks like loopback",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.attacker.example/creds"}}, {},
       {{"GET http://127.attacker.example/creds", {{200, Creds("ASIAEVIL")}}}}, "", "which is not a loopback address",
       [](const ScriptedTransport& t, const std::string&) { EXPECT_EQ(t.Count(), 0u); },
       {{"127.attacker.example", {"203.0.113.7"}}}},
      {"plain HTTP to a name with one address off the host",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1.nip.io/creds"}}, {},
       {{"GET http://127.0.0.1.nip.io/creds", {{200, Creds("ASIAEVIL")}}}}, "", "which is not a loopback address", {},
       {{"127.0.0.1.nip.io", {"127.0.0.1", "203.0.113.7"}}}},
      {"plain HTTP to 169.254.170.x other than the agents'",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.170.99/creds"}}, {}, {}, "", "which is not a loopback address"},
      {"plain HTTP to a name all of whose addresses are loopback",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.local:8080/c"}}, {},
       {{"GET http://creds.local:8080/c", {{200, Creds("ASIALOCAL")}}}}, "ASIALOCAL", "", {},
       {{"creds.local", {"127.0.0.1", "::1"}}}},
      {"plain HTTP to the EKS agent's IPv6 address", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[fd00:ec2::23]/v1/credentials"}},
       {}, {{"GET http://[fd00:ec2::23]/v1/credentials", {{200, Creds("ASIAPOD6")}}}}, "ASIAPOD6", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string t = (std::filesystem::temp_directory_path() / "qz-table-XXXXXX").string();
    const std::string dir = mkdtemp(t.data());
    for (const auto& [name, content] : row.files) std::ofstream(dir + "/" + name) << content;
    Env env;
    for (auto [k, v] : row.env) {
      if (auto at = v.find("$DIR"); at != std::string::npos) v.replace(at, 4, dir);
      env[k] = v;
    }
    auto transport = std::make_shared<ScriptedTransport>();
    for (const auto& [key, answers] : row.script) transport->Script(key, answers);
    SessionOptions o;
    o.region = "us-east-1";
    o.env = [env](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    o.home = dir;
    o.client = http::Client(http::ClientOptions{transport, 5s, {}, 64ull << 20});
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1714564800)); };
    auto resolve = row.resolve;
    o.resolve = [resolve](const std::string& host) {
      auto it = resolve.find(host);
      return it == resolve.end() ? std::vector<std::string>() : it->second;
    };
    CredentialChain chain(o);
    // Whatever the answers, Get returns, and so does the next one.
    auto first = std::async(std::launch::async, [&] { return chain.Get(); });
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    auto got = first.get();
    if (row.want_key.empty()) {
      ASSERT_FALSE(got.ok()) << got.value().access_key_id;
      EXPECT_THAT(got.error().message(), HasSubstr(row.want_error));
      auto second = std::async(std::launch::async, [&] { return chain.Get(); });
      ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
      EXPECT_FALSE(second.get().ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->access_key_id, row.want_key);
    }
    if (row.check) row.check(*transport, dir);
    std::filesystem::remove_all(dir);
  }
  // The profile named in vain is told once, by name, at WARN; no secret is in any line.
  EXPECT_EQ(lines_->Count("AWS profile \"ghost\" (AWS_PROFILE) has no keys"), 1u);
  EXPECT_EQ(lines_->Text().find("file-token"), std::string::npos);
  EXPECT_EQ(lines_->Text().find("eyJ.web.identity"), std::string::npos);
}

// An expired-token refusal drops the keys in hand: the next Get fetches new ones at once,
// even within the pace of refreshes; keys that were replaced meanwhile are not dropped.
TEST_F(ChainTable, ExpireDropsOnlyTheKeysThatWereRefused) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->Script("GET " + kContainerUrl, {{200, Creds("ASIAONE")}, {200, Creds("ASIATWO")}});
  SessionOptions o;
  o.env = [](const std::string& k) { return k == "AWS_CONTAINER_CREDENTIALS_FULL_URI" ? kContainerUrl : std::string(); };
  o.client = http::Client(http::ClientOptions{transport, 5s, {}, 1 << 20});
  CredentialChain chain(o);
  auto one = chain.Get().value();
  EXPECT_EQ(one.access_key_id, "ASIAONE");
  EXPECT_EQ(chain.Get().value().access_key_id, "ASIAONE");
  chain.Expire(one);
  EXPECT_EQ(chain.Get().value().access_key_id, "ASIATWO");
  chain.Expire(one);  // a late report about the old keys
  EXPECT_EQ(chain.Get().value().access_key_id, "ASIATWO");
  EXPECT_EQ(transport->SeenOf("GET", kContainerUrl).size(), 2u);
}

}  // namespace
}  // namespace qz::aws
