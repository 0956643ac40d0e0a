#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "fakeaws/fakeaws.h"
#include "httpsorigin/httpsorigin.h"
#include "log/log.h"
#include "platform/aws/cloudwatch.h"
#include "platform/aws/session.h"
#include "platform/aws/sigv4.h"
#include "platform/aws/ssm.h"
#include "xnet/xnet.h"

namespace qz::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string>;

Getenv Getter(Env e) {
  return [e](const std::string& k) {
    auto it = e.find(k);
    return it == e.end() ? std::string() : it->second;
  };
}

std::chrono::system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

http::Client LoopClient() {
  return http::Client(http::ClientOptions{xnet::MakeTransport({.proxy_uri = "", .env = [](const std::string&) { return std::string(); }}).value(),
                                          5s, {}, 1 << 20});
}

TEST(SigV4, PublishedVectors) {
  Credentials suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", std::nullopt, ""};
  struct Case {
    const char* name;
    std::string method, url;
    std::string signature;
  };
  const Case cases[] = {
      {"get-vanilla", "GET", "https://example.amazonaws.com/",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", "https://example.amazonaws.com/",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case", "GET", "https://example.amazonaws.com/?Param2=value2&Param1=value1",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::Request req{tc.method, tc.url, {}, "", 0ns, {}};
    auto p = SignV4(req, suite, "us-east-1", "service", At(2015, 8, 30, 12, 36, 0)).value();
    EXPECT_EQ(p.signature, tc.signature);
    EXPECT_EQ(p.signed_headers, "host;x-amz-date");
    EXPECT_EQ(http::HeaderValue(req.headers, "X-Amz-Date"), "20150830T123600Z");
  }
  http::Request get{"GET", "https://example.amazonaws.com/", {}, "", 0ns, {}};
  auto p = SignV4(get, suite, "us-east-1", "service", At(2015, 8, 30, 12, 36, 0)).value();
  EXPECT_EQ(p.canonical_request,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(http::HeaderValue(get.headers, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");

  Credentials s3{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", std::nullopt, ""};
  http::Request obj{"GET", "https://examplebucket.s3.amazonaws.com/test.txt", {}, "", 0ns, {}};
  obj.headers.emplace("Range", "bytes=0-9");
  obj.headers.emplace("x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto ps3 = SignV4(obj, s3, "us-east-1", "s3", At(2013, 5, 24, 0, 0, 0)).value();
  EXPECT_EQ(ps3.signed_headers, "host;range;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(ps3.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  // A session token is sent and signed.
  Credentials temp = suite;
  temp.session_token = "tok";
  http::Request t{"GET", "https://example.amazonaws.com/", {}, "", 0ns, {}};
  EXPECT_EQ(SignV4(t, temp, "us-east-1", "service", At(2015, 8, 30, 12, 36, 0)).value().signed_headers,
            "host;x-amz-date;x-amz-security-token");
}

TEST(Region, ValidatedBeforeItNamesAHost) {
  for (const char* ok : {"us-east-1", "eu-central-2", "cn-north-1", "us-gov-west-1"}) EXPECT_TRUE(ValidateRegion(ok).ok()) << ok;
  for (const char* bad : {"", "US-EAST-1", "us-east-1.evil.com", "us east", "us-east-1/", "-x", "x-", "a@b"}) {
    EXPECT_FALSE(ValidateRegion(bad).ok()) << bad;
  }
  EXPECT_EQ(ValidateRegion("evil.com/x").message(), "invalid region \"evil.com/x\"");
  EXPECT_EQ(Endpoint("ssm", "eu-west-1", "").value(), "https://ssm.eu-west-1.amazonaws.com");
  EXPECT_EQ(Endpoint("ssm", "cn-north-1", "").value(), "https://ssm.cn-north-1.amazonaws.com.cn");
  EXPECT_EQ(Endpoint("ssm", "x", "http://127.0.0.1:9/").value(), "http://127.0.0.1:9");
  EXPECT_FALSE(Endpoint("ssm", "attacker.com#", "").ok());
  EXPECT_FALSE(Endpoint("ssm", "us-east-1", "ftp://h").ok());

  EXPECT_EQ(Session::Create({.env = Getter({{"AWS_REGION", "eu-west-3"}})}).value()->region(), "eu-west-3");
  EXPECT_EQ(Session::Create({.env = Getter({{"AWS_DEFAULT_REGION", "ap-south-1"}})}).value()->region(), "ap-south-1");
  EXPECT_EQ(Session::Create({.region = "us-west-2", .env = Getter({{"AWS_REGION", "eu-west-3"}})}).value()->region(),
            "us-west-2");
  EXPECT_EQ(Session::Create({.env = Getter({{"AWS_REGION", "x.evil"}})}).error().message(), "invalid region \"x.evil\"");
  EXPECT_THAT(Session::Create({.env = Getter({}), .home = "/nonexistent"}).error().message(), HasSubstr("MissingRegion"));
}

class TempHome {
 public:
  TempHome() {
    std::string t = (std::filesystem::temp_directory_path() / "qz-aws-XXXXXX").string();
    dir_ = mkdtemp(t.data());
    std::filesystem::create_directories(dir_ + "/.aws");
  }
  ~TempHome() { std::filesystem::remove_all(dir_); }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir_ + "/" + rel) << text; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(Credentials, ChainOrder) {
  peers::FakeAws md;
  ASSERT_TRUE(md.Start());
  md.SetMetadataCredentials("agent-role", "AKIDMETA", "meta-secret", "meta-token");
  md.RequireImdsToken(true);
  TempHome home;
  home.Write(".aws/credentials",
             "[default]\naws_access_key_id = AKIDSHARED\naws_secret_access_key = shared-secret\n"
             "[ops]\naws_access_key_id=AKIDOPS\naws_secret_access_key=ops-secret\naws_session_token=ops-token\n");
  const Env env_keys = {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}, {"AWS_SESSION_TOKEN", "env-tok"}};
  const Env container = {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/container/creds"}};
  struct Case {
    const char* name;
    Env env;
    std::string home;
    bool imds;
    std::string want_key, want_source, want_token;
  };
  auto merge = [](Env a, const Env& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"environment first", merge(env_keys, container), home.dir(), true, "AKIDENV", "env", "env-tok"},
      {"old variable names", {{"AWS_ACCESS_KEY", "AKIDOLD"}, {"AWS_SECRET_KEY", "s"}}, home.dir(), true, "AKIDOLD", "env", ""},
      {"shared file next", container, home.dir(), true, "AKIDSHARED", "shared", ""},
      {"shared profile", merge(container, {{"AWS_PROFILE", "ops"}}), home.dir(), true, "AKIDOPS", "shared", "ops-token"},
      {"container next", container, "/nonexistent", true, "AKIDMETA", "container", "meta-token"},
      {"instance metadata last", {}, "/nonexistent", true, "AKIDMETA", "imds", "meta-token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CredentialChain chain({.env = Getter(tc.env), .home = tc.home, .container_endpoint = md.url(),
                           .imds_endpoint = md.url(), .use_imds = tc.imds, .client = LoopClient()});
    auto c = chain.Get();
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->access_key_id, tc.want_key);
    EXPECT_EQ(c->source, tc.want_source);
    EXPECT_EQ(c->session_token, tc.want_token);
  }
  // IMDSv2: the session token was fetched and sent.
  bool sent_token = false;
  for (const auto& r : md.AllRequests()) sent_token |= r.Header("X-aws-ec2-metadata-token") == "imds-session-token";
  EXPECT_TRUE(sent_token);

  CredentialChain none({.env = Getter({}), .home = "/nonexistent", .use_imds = false, .client = LoopClient()});
  auto err = none.Get();
  ASSERT_FALSE(err.ok());
  // Every link's reason on the one line, since a log line escapes a line break in a value.
  EXPECT_EQ(err.error().message(),
            "NoCredentialProviders: no valid providers in chain; caused by: EnvAccessKeyNotFound: AWS_ACCESS_KEY_ID or "
            "AWS_ACCESS_KEY not found in environment; SharedCredsLoad: failed to load profile, default.; "
            "WebIdentityErr: AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are not both set; container credentials: "
            "not in a container; EC2RoleRequestError: instance metadata is turned off");
}

// The instance metadata without its session token, as the SDKs fall back to it: when the
// token's reply never comes (a container on an instance whose hop limit of 1 drops it), the
// role and its credentials are asked for without a token; where the service requires the
// token, that fails and says so.
TEST(Credentials, InstanceMetadataWithoutItsToken) {
  struct Case {
    const char* name;
    bool token_late, token_required, ok;
  } cases[] = {
      {"token answered", false, true, true},
      {"token's reply never comes", true, false, true},
      {"token's reply never comes, token required", true, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    peers::FakeAws md;
    ASSERT_TRUE(md.Start());
    md.SetMetadataCredentials("agent-role", "ASIAROLE", "role-secret", "role-token");
    md.RequireImdsToken(tc.token_required);
    if (tc.token_late) md.DelayImdsToken(1s);
    CredentialChain chain({.env = Getter({}), .home = "/nonexistent", .imds_endpoint = md.url(), .use_imds = true,
                           .metadata_timeout = 300ms, .client = LoopClient()});
    auto c = chain.Get();
    ASSERT_EQ(c.ok(), tc.ok) << (c.ok() ? c->access_key_id : c.error().message());
    if (tc.ok) {
      EXPECT_EQ(c->access_key_id, "ASIAROLE");
      EXPECT_EQ(c->source, "imds");
    } else {
      EXPECT_THAT(c.error().message(), HasSubstr("EC2RoleRequestError: no EC2 instance role found"));
    }
    // The token was asked for first; the role and its credentials after it (a GET refused
    // for want of a token asks for one again).
    auto reqs = md.AllRequests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].path, "/latest/api/token");
    for (size_t i = 1; i < reqs.size(); ++i) {
      if (reqs[i].method == "PUT") {
        EXPECT_FALSE(tc.ok);
        continue;
      }
      EXPECT_EQ(reqs[i].method, "GET");
      EXPECT_EQ(reqs[i].Header("X-aws-ec2-metadata-token"), tc.token_late ? "" : "imds-session-token");
    }
    md.Stop();
  }
}

// The SDKs' endpoint settings: AWS_ENDPOINT_URL_<SERVICE> before AWS_ENDPOINT_URL, both
// after an endpoint the code sets; each service reaches only the endpoint meant for it
// (each stand-in serves its own service, as a real endpoint does).
TEST(Endpoints, StandardVariablesChooseEachServicesEndpoint) {
  const Credentials keys{"AKIDFAKE", "fake/secret/key", "", std::nullopt, "test"};
  peers::FakeAws ssm({.services = {"ssm"}}), monitoring({.services = {"monitoring"}}), logs({.services = {"logs"}}),
      rds({.services = {"rds"}}), all;
  for (auto* f : {&ssm, &monitoring, &logs, &rds, &all}) ASSERT_TRUE(f->Start());
  // Which stand-in got a call of each service, or "error: ..." when the call could not be sent.
  auto reached = [&](const Env& env, const std::string& endpoint) {
    auto session = Session::Create({.region = "us-east-1", .endpoint = endpoint, .credentials = keys, .env = Getter(env),
                                    .use_imds = false, .client = LoopClient()})
                       .value();
    std::map<std::string, std::string> out;
    struct Call {
      std::string service;
      std::function<kit::Error()> call;
    } calls[] = {
        {"ssm", [&] { return session->CallJson("ssm", "AmazonSSM", "GetParametersByPath", R"({"Path":"/x/"})").error(); }},
        {"monitoring", [&] { return session->CallQuery("monitoring", "ListMetrics", "2010-08-01", {}).error(); }},
        {"logs", [&] { return session->CallJson("logs", "Logs_20140328", "GetLogEvents",
                                                R"({"logGroupName":"RDSOSMetrics","logStreamName":"s"})").error(); }},
        {"rds", [&] { return session->CallQuery("rds", "DescribeDBClusters", "2014-10-31", {}).error(); }},
    };
    for (const auto& c : calls) {
      std::vector<size_t> before;
      for (auto* f : {&ssm, &monitoring, &logs, &rds, &all}) before.push_back(f->Requests().size());
      kit::Error err = c.call();
      std::string who;
      const char* names[] = {"ssm", "monitoring", "logs", "rds", "all"};
      size_t i = 0;
      for (auto* f : {&ssm, &monitoring, &logs, &rds, &all}) {
        if (f->Requests().size() > before[i]) who += (who.empty() ? "" : "+") + std::string(names[i]);
        ++i;
      }
      if (err) who += " error: " + err.message().substr(0, err.message().find("; status code: "));
      out[c.service] = who;
    }
    return out;
  };
  using Want = std::map<std::string, std::string>;
  const Env specific = {{"AWS_ENDPOINT_URL_SSM", ssm.url()},
                        {"AWS_ENDPOINT_URL_CLOUDWATCH", monitoring.url()},
                        {"AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", logs.url() + "/"},
                        {"AWS_ENDPOINT_URL_RDS", rds.url()},
                        {"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}};
  EXPECT_EQ(reached(specific, ""), (Want{{"ssm", "ssm"}, {"monitoring", "monitoring"}, {"logs", "logs"}, {"rds", "rds"}}));
  EXPECT_EQ(reached({{"AWS_ENDPOINT_URL", all.url()}, {"AWS_ENDPOINT_URL_RDS", rds.url()}}, ""),
            (Want{{"ssm", "all"}, {"monitoring", "all"}, {"logs", "all"}, {"rds", "rds"}}));
  // An endpoint the code sets wins over the variables.
  EXPECT_EQ(reached(specific, all.url()), (Want{{"ssm", "all"}, {"monitoring", "all"}, {"logs", "all"}, {"rds", "all"}}));
  // A stand-in that serves another service refuses the call, as AWS would.
  EXPECT_EQ(reached({{"AWS_ENDPOINT_URL", ssm.url()}}, "")["monitoring"],
            "ssm error: InvalidAction: Unknown operation: this endpoint does not serve monitoring");
  // A bad value names its variable and sends nothing.
  EXPECT_EQ(reached({{"AWS_ENDPOINT_URL_SSM", "ftp://h"}}, "")["ssm"],
            " error: AWS_ENDPOINT_URL_SSM: invalid endpoint \"ftp://h\"");
  EXPECT_EQ(EndpointVariableId("monitoring"), "CLOUDWATCH");
  EXPECT_EQ(EndpointVariableId("logs"), "CLOUDWATCH_LOGS");
  EXPECT_EQ(EndpointVariableId("ssm"), "SSM");
  EXPECT_EQ(EndpointVariableId("rds"), "RDS");
}

struct Lines : log::Output {
  std::mutex mu;
  std::string all;
  void Write(std::string_view l) override {
    std::lock_guard lk(mu);
    all += l;
  }
};

class Ssm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    out_ = std::make_shared<Lines>();
    log::SetOutput(out_);
    old_level_ = log::Level();
    log::SetLevel(log::DEBUG);
  }
  void TearDown() override {
    log::SetOutput(nullptr);
    log::SetLevel(old_level_);
  }
  SessionOptions Opts(const std::string& secret = "fake/secret/key") {
    return SessionOptions{.region = "us-east-1",
                          .endpoint = fake_.url(),
                          .env = Getter({{"AWS_ACCESS_KEY_ID", "AKIDFAKE"},
                                         {"AWS_SECRET_ACCESS_KEY", secret},
                                         {"AWS_SESSION_TOKEN", "sess-token-123"}}),
                          .home = "/nonexistent",
                          .use_imds = false,
                          .client = LoopClient()};
  }
  peers::FakeAws fake_{{.access_key = "AKIDFAKE", .secret_key = "fake/secret/key", .session_token = "sess-token-123"}};
  std::shared_ptr<Lines> out_;
  int old_level_ = 0;
};

TEST_F(Ssm, ParameterStorePrefixPages) {
  fake_.SetSsmPages("/qz/agent/", {
                                      {"", {{"/qz/agent/alpha", "a-secret-1"}, {"/qz/agent/beta", "b2"}}, "t1", true},
                                      {"t1", {{"/qz/agent/gamma", "g3"}, {"/qz/agent/alpha", "dup"}}, "", false},
                                  });
  config::Config cfg;
  cfg.name = "test";
  cfg.env_prefix = "QZ";
  std::string alpha, beta, gamma;
  cfg.Init();
  cfg.Add(&alpha, "alpha", "a");
  cfg.Add(&beta, "beta", "b");
  cfg.Add(&gamma, "gamma", "c");
  cfg.SetEnvironment({});
  cfg.SetParameterStoreFactory(SsmFactory(Opts()));
  auto err = cfg.Parse({"-parameter-store-prefix=/qz/agent"});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(alpha, "a-secret-1");
  EXPECT_EQ(beta, "b2");
  EXPECT_EQ(gamma, "g3");
  EXPECT_EQ(cfg.Source("alpha"), "awsps");

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_TRUE(r.signature_ok) << r.signature_problem;
    EXPECT_EQ(r.target, "AmazonSSM.GetParametersByPath");
  }
  auto first = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(first["Path"], "/qz/agent/");
  EXPECT_EQ(first["WithDecryption"], true);
  EXPECT_EQ(first["Recursive"], false);
  EXPECT_FALSE(first.contains("NextToken"));
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["NextToken"], "t1");

  // No key, token or parameter value reaches the log.
  for (const char* secret : {"fake/secret/key", "sess-token-123", "a-secret-1", "g3"}) {
    EXPECT_THAT(out_->all, Not(HasSubstr(secret)));
  }
}

TEST_F(Ssm, ErrorsCarryCodeAndStatus) {
  SsmParameterStore good(Session::Create(Opts()).value());
  fake_.FailNext(400, "AccessDeniedException", "not allowed");
  auto denied = good.GetParametersByPath({"/x/", true, false, ""});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "AccessDeniedException: not allowed; status code: 400, request id: fake-request-id");

  SsmParameterStore wrong_key(Session::Create(Opts("not-the-secret")).value());
  auto bad = wrong_key.GetParametersByPath({"/x/", true, false, ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("InvalidSignatureException: The request signature we calculated does not match"));
  EXPECT_THAT(bad.error().message(), Not(HasSubstr("not-the-secret")));

  auto empty = good.GetParametersByPath({"/none/", true, false, ""});
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->parameters.empty());
  EXPECT_EQ((*empty)->next_token, "");
}

// Error replies whose fields have other types than AWS documents: an error of the call that
// reads "UnknownError", never an exception.
TEST_F(Ssm, ErrorRepliesOfUnexpectedTypesAreErrors) {
  auto logs = NewCloudWatchLogs(Session::Create(Opts()).value());
  const struct {
    std::string body, want;
  } cases[] = {
      {R"({"__type":5,"message":null})", "UnknownError: ; status code: 400"},
      {R"({"__type":"com.amazon#ResourceNotFoundException","message":7})", "ResourceNotFoundException: ; status code: 400"},
      {R"({"__type":null,"Message":["x"]})", "UnknownError: ; status code: 400"},
      {R"([1,2,3])", "UnknownError: ; status code: 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.FailAction("GetLogEvents", 400, "", "", 1, c.body);
    auto r = logs->GetLogEvents({"RDSOSMetrics", "db-A", 0, false, 1});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }
}

// A host clock ten minutes behind AWS's: the refusal of the signature as expired is answered
// at once with the time of the reply's Date, told once at INFO, and kept for later calls.
TEST_F(Ssm, ClockSkewCorrectedFromTheReplysDate) {
  SessionOptions o = Opts();
  o.now = [] { return std::chrono::system_clock::now() - 10min; };
  SsmParameterStore store(Session::Create(o).value());
  auto r = store.GetParametersByPath({"/x/", true, false, ""});
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].signature_ok);
  EXPECT_EQ(reqs[0].signature_problem, "date too far off");
  EXPECT_TRUE(reqs[1].signature_ok) << reqs[1].signature_problem;
  ASSERT_TRUE(store.GetParametersByPath({"/y/", true, false, ""}).ok());
  EXPECT_EQ(fake_.Requests().size(), 3u);
  EXPECT_THAT(out_->all, HasSubstr("AWS ssm refused the request's time as off its clock by 10m"));
  EXPECT_THAT(out_->all, HasSubstr("[INFO]"));
  // Within the minutes a service allows, nothing is corrected.
  SessionOptions near = Opts();
  near.now = [] { return std::chrono::system_clock::now() - 2min; };
  SsmParameterStore near_store(Session::Create(near).value());
  ASSERT_TRUE(near_store.GetParametersByPath({"/z/", true, false, ""}).ok());
  EXPECT_EQ(fake_.Requests().size(), 4u);
}

// Credentials the service refuses as expired are dropped: new ones are fetched and the call
// sent once more with them; a second refusal is the call's error. Credentials that are
// already expired when fetched are never used to sign.
TEST_F(Ssm, ExpiredTokenFetchesNewCredentialsAndRetriesOnce) {
  auto container_fetches = [&] {
    size_t n = 0;
    for (const auto& r : fake_.AllRequests()) n += r.path == "/container/creds";
    return n;
  };
  SessionOptions o = Opts();
  o.env = Getter({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_.url() + "/container/creds"}});
  fake_.SetMetadataCredentials("task", "AKIDFAKE", "fake/secret/key", "sess-token-123");
  SsmParameterStore store(Session::Create(o).value());
  ASSERT_TRUE(store.GetParametersByPath({"/a/", true, false, ""}).ok());
  EXPECT_EQ(container_fetches(), 1u);
  fake_.FailNext(400, "ExpiredTokenException", "The security token included in the request is expired");
  auto again = store.GetParametersByPath({"/a/", true, false, ""});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(container_fetches(), 2u);
  EXPECT_EQ(fake_.Requests().size(), 3u);
  fake_.FailNext(400, "ExpiredTokenException", "The security token included in the request is expired", 5);
  auto refused = store.GetParametersByPath({"/a/", true, false, ""});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("ExpiredTokenException"));
  EXPECT_EQ(container_fetches(), 3u);
  EXPECT_EQ(fake_.Requests().size(), 5u);
  fake_.FailNext(0, "", "", 0);

  // Handed out already expired: nothing is signed with them.
  peers::FakeAws stale({.access_key = "AKIDSTALE", .secret_key = "x"});
  ASSERT_TRUE(stale.Start());
  stale.SetMetadataCredentials("task", "AKIDSTALE", "x", "t", "2001-01-01T00:00:00Z");
  SessionOptions so = Opts();
  so.endpoint = stale.url();
  so.env = Getter({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", stale.url() + "/container/creds"}});
  SsmParameterStore stale_store(Session::Create(so).value());
  for (int i = 0; i < 3; ++i) {
    auto r = stale_store.GetParametersByPath({"/a/", true, false, ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), kErrCredentials) << r.error().message();
  }
  EXPECT_TRUE(stale.Requests().empty());
}

TEST(Query, FormBodyXmlReplyAndErrors) {
  peers::Origin origin([](const peers::OriginRequest& r) {
    peers::OriginReply out;
    out.content_type = "text/xml";
    if (r.body.find("Action=Fail") != std::string::npos) {
      out.status = 400;
      out.body = "<ErrorResponse xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\"><Error><Type>Sender</Type>"
                 "<Code>Throttling</Code><Message>Rate exceeded</Message></Error><RequestId>req-1</RequestId></ErrorResponse>";
      return out;
    }
    std::string echo;
    for (char c : r.body) echo += c == '&' ? std::string("&amp;") : std::string(1, c);
    out.body = "<ListMetricsResponse xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\"><ListMetricsResult>"
               "<Metrics><member><MetricName>CPUUtilization</MetricName></member></Metrics></ListMetricsResult>"
               "<Echo>" + echo + "</Echo></ListMetricsResponse>";
    return out;
  });
  ASSERT_TRUE(origin.Start());
  auto s = Session::Create({.region = "us-east-1", .endpoint = "http://127.0.0.1:" + std::to_string(origin.port()),
                            .credentials = Credentials{"AK", "SK", "", std::nullopt, "fixed"}, .client = LoopClient()})
               .value();
  auto ok = s->CallQuery("monitoring", "ListMetrics", "2010-08-01", {{"Namespace", "AWS/RDS"}});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->Text("ListMetricsResult/Metrics/member/MetricName"), "CPUUtilization");
  EXPECT_EQ(ok->Text("Echo"), "Action=ListMetrics&Namespace=AWS%2FRDS&Version=2010-08-01");
  EXPECT_THAT(origin.Requests()[0].Header("Authorization"), HasSubstr("/us-east-1/monitoring/aws4_request"));
  auto fail = s->CallQuery("monitoring", "Fail", "2010-08-01", {});
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().message(), "Throttling: Rate exceeded; status code: 400, request id: req-1");
}

TEST(Xml, NoExternalEntities) {
  auto doc = ParseXml("<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>[&x;]</a>");
  if (doc.ok()) {
    EXPECT_THAT(doc->text, Not(HasSubstr("root:")));
  }
  EXPECT_FALSE(ParseXml("<a><b></a>").ok());
}

// The tree of a reply: elements in order under their parents by local name, each with the
// text and CDATA directly inside it; comments and processing instructions carry nothing.
TEST(Xml, TreeOfAReply) {
  auto doc = ParseXml(
      "<?xml version=\"1.0\"?><R xmlns=\"urn:x\" xmlns:p=\"urn:p\"><a>1</a><!-- note --><b><c>x<![CDATA[&y]]>"
      "</c><p:c>z<?pi data?></p:c></b><a>2 &amp; 3</a></R>");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->name, "R");
  ASSERT_EQ(doc->children.size(), 3u);
  EXPECT_EQ(doc->children[0].text, "1");
  EXPECT_EQ(doc->children[2].text, "2 & 3");
  EXPECT_EQ(doc->Text("b/c"), "x&y");
  ASSERT_EQ(doc->children[1].children.size(), 2u);
  EXPECT_EQ(doc->children[1].children[1].name, "c");
  EXPECT_EQ(doc->children[1].children[1].text, "z");
  for (const char* bad : {"", "text only", "<a/><b/>", "<a>", "<a></b>"}) {
    EXPECT_FALSE(ParseXml(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qz::aws
