#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "connectproxy/connectproxy.h"
#include "connectproxy/tlsfront.h"
#include "httpsorigin/httpsorigin.h"
#include "log/log.h"
#include "socks5/socks5.h"
#include "testca/testca.h"
#include "xnet/addr.h"
#include "xnet/xnet.h"

namespace qz::xnet {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string>;

proxy::Getenv Getter(Env e) {
  return [e](const std::string& k) {
    auto it = e.find(k);
    return it == e.end() ? std::string() : it->second;
  };
}

struct Lines : log::Output {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view l) override {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  }
  int Count(const std::string& s) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(s) != std::string::npos;
    return n;
  }
};

struct CaptureLog {
  std::shared_ptr<Lines> out = std::make_shared<Lines>();
  int old_level = log::Level();
  CaptureLog() {
    log::SetOutput(out);
    log::SetLevel(log::DEBUG);
  }
  ~CaptureLog() {
    log::SetOutput(nullptr);
    log::SetLevel(old_level);
  }
};

// First in the file: the warning is once per process.
TEST(SkipCerts, WarnsOnce) {
  CaptureLog cap;
  ASSERT_TRUE(MakeTransport({.proxy_uri = "", .skip_certs = true}).ok());
  ASSERT_TRUE(MakeTransport({.proxy_uri = "", .skip_certs = true}).ok());
  EXPECT_EQ(cap.out->Count("skip-certs"), 1);
}

class Net : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = testca::Authority::Create().value().release();
    other_ = testca::Authority::Create("other").value().release();
    good_ = new testca::Cert(ca_->Issue({}, "good").value());
    testca::CertSpec wrong;
    wrong.dns_names = {"elsewhere.example"};
    wrong.ips = {};
    wrong_ = new testca::Cert(ca_->Issue(wrong, "wrong").value());
    unknown_ = new testca::Cert(other_->Issue({}, "unknown").value());
  }
  static void TearDownTestSuite() {
    delete good_;
    delete wrong_;
    delete unknown_;
    delete ca_;
    delete other_;
  }
  static peers::OriginReply Hello(const peers::OriginRequest& r) {
    return peers::OriginReply{200, {}, "hello " + r.path, "application/octet-stream", 0ms};
  }
  // The transport NetSetup would build, trusting the test CA as its "embedded" bundle.
  static kit::Result<http::Response> Get(NetSetupOptions o, const std::string& url, bool trust_test_ca = true) {
    if (trust_test_ca && !o.root_bundle) {
      o.override_os_certs = true;
      o.root_bundle = ca_->ca_pem();
    }
    if (!o.env) o.env = Getter({});
    auto t = MakeTransport(o);
    if (!t.ok()) return t.error();
    http::Client c(http::ClientOptions{*t, 5s, {}, 1 << 20});
    return c.Do(http::Request{"GET", url, {}, "", 0ns, {}});
  }
  static testca::Authority *ca_, *other_;
  static testca::Cert *good_, *wrong_, *unknown_;
};
testca::Authority *Net::ca_, *Net::other_;
testca::Cert *Net::good_, *Net::wrong_, *Net::unknown_;

TEST_F(Net, HttpsDirectAndThroughEachProxy) {
  peers::Origin origin(Hello, good_->cert_path, good_->key_path);
  ASSERT_TRUE(origin.Start());
  peers::ConnectProxy connect;
  ASSERT_TRUE(connect.Start());
  peers::Socks5Proxy socks;
  ASSERT_TRUE(socks.Start());
  peers::Socks5Proxy socks_auth({.user = "bob", .password = "s3cret"});
  ASSERT_TRUE(socks_auth.Start());

  auto direct = Get({.proxy_uri = ""}, origin.url("/direct"));
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(direct->body, "hello /direct");

  auto via_connect = Get({.proxy_uri = connect.url()}, origin.url("/connect"));
  ASSERT_TRUE(via_connect.ok()) << via_connect.error().message();
  EXPECT_EQ(via_connect->body, "hello /connect");
  ASSERT_EQ(connect.Heads().size(), 1u);
  EXPECT_THAT(connect.Heads()[0], HasSubstr("CONNECT 127.0.0.1:" + std::to_string(origin.port())));

  // An https:// proxy: TLS to the proxy, CONNECT inside it, TLS to the origin inside that.
  peers::TlsFront front(good_->cert_path, good_->key_path, connect.port());
  ASSERT_TRUE(front.Start());
  auto via_tls_proxy = Get({.proxy_uri = "https://127.0.0.1:" + std::to_string(front.port())}, origin.url("/tls-proxy"));
  ASSERT_TRUE(via_tls_proxy.ok()) << via_tls_proxy.error().message();
  EXPECT_EQ(via_tls_proxy->body, "hello /tls-proxy");
  EXPECT_EQ(connect.Heads().size(), 2u);

  auto via_socks = Get({.proxy_uri = "socks5://" + socks.address()}, origin.url("/socks"));
  ASSERT_TRUE(via_socks.ok()) << via_socks.error().message();
  EXPECT_EQ(socks.Destinations().at(0), "127.0.0.1:" + std::to_string(origin.port()));

  auto via_auth = Get({.proxy_uri = "socks5://bob:s3cret@" + socks_auth.address()}, origin.url("/auth"));
  ASSERT_TRUE(via_auth.ok()) << via_auth.error().message();
  EXPECT_EQ(via_auth->body, "hello /auth");

  auto bad_pw = Get({.proxy_uri = "socks5://bob:wrong@" + socks_auth.address()}, origin.url("/auth"));
  ASSERT_FALSE(bad_pw.ok());
  EXPECT_THAT(bad_pw.error().message(), HasSubstr("rejected username/password"));
  EXPECT_THAT(bad_pw.error().message(), Not(HasSubstr("wrong")));

  // "auto" with SOCKS_SERVER dials through the SOCKS5 proxy; NO_PROXY sends the host past it.
  auto via_env = Get({.proxy_uri = "auto", .env = Getter({{"SOCKS_SERVER", socks.address()}})}, origin.url("/env"));
  ASSERT_TRUE(via_env.ok()) << via_env.error().message();
  EXPECT_EQ(socks.Destinations().size(), 2u);
  auto bypassed = Get({.proxy_uri = "auto", .env = Getter({{"SOCKS_SERVER", socks.address()}, {"NO_PROXY", "127.0.0.1"}})},
                      origin.url("/bypass"));
  ASSERT_TRUE(bypassed.ok()) << bypassed.error().message();
  EXPECT_EQ(socks.Destinations().size(), 2u);
}

TEST_F(Net, TlsMatrix) {
  struct Case {
    const char* name;
    bool embedded, skip;
    const testca::Cert* cert;
    bool ok;
  };
  const Case cases[] = {
      {"embedded/good", true, false, good_, true},     {"embedded/wrong name", true, false, wrong_, false},
      {"embedded/unknown CA", true, false, unknown_, false}, {"skip/good", false, true, good_, true},
      {"skip/wrong name", false, true, wrong_, true},   {"skip/unknown CA", false, true, unknown_, true},
      {"neither/good", false, false, good_, false},     {"neither/wrong name", false, false, wrong_, false},
      {"neither/unknown CA", false, false, unknown_, false}, {"both/wrong name", true, true, wrong_, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    peers::Origin origin(Hello, tc.cert->cert_path, tc.cert->key_path);
    ASSERT_TRUE(origin.Start());
    NetSetupOptions o{.proxy_uri = "", .override_os_certs = tc.embedded, .skip_certs = tc.skip};
    if (tc.embedded) o.root_bundle = ca_->ca_pem();
    auto r = Get(o, origin.url("/"), false);
    EXPECT_EQ(r.ok(), tc.ok) << (r.ok() ? "" : r.error().message());
    if (!tc.ok) {
      EXPECT_THAT(r.error().message(), HasSubstr("tls: failed to verify certificate"));
    }
  }
}

TEST_F(Net, EmbeddedBundleReplacesSystemRoots) {
  const std::string& pem = RootBundle();
  size_t n = 0;
  for (size_t p = 0; (p = pem.find("-----BEGIN CERTIFICATE-----", p)) != std::string::npos; ++p) ++n;
  EXPECT_GT(n, 100u);
  EXPECT_EQ(pem.find('#'), std::string::npos) << "comment lines are dropped";
  peers::Origin origin(Hello, good_->cert_path, good_->key_path);
  ASSERT_TRUE(origin.Start());
  auto r = Get({.proxy_uri = "", .override_os_certs = true}, origin.url("/"), false);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("tls: failed to verify certificate"));
  auto skipped = Get({.proxy_uri = "", .override_os_certs = true, .skip_certs = true}, origin.url("/"), false);
  EXPECT_TRUE(skipped.ok());
}

TEST(PlanProxy, EachProxyUriForm) {
  auto direct = std::make_shared<TimeoutCapableDialer>();
  auto target = http::Url::Parse("https://api.example.com/v2").value();
  auto metadata = http::Url::Parse("http://169.254.169.254/latest").value();
  struct Case {
    std::string uri;
    Env env;
    std::string error;           // non-empty: PlanProxy fails with it
    int kind;                    // the choice for `target`, -1 when there is no proxy function
    std::string proxy_host;      // for kHttpProxy
    bool socks_dialer;
  };
  const Case cases[] = {
      {"", {}, "", -1, "", false},
      {"http://proxy.corp:3128", {}, "", http::ProxyChoice::kHttpProxy, "proxy.corp", false},
      {"https://proxy.corp:3129", {}, "", http::ProxyChoice::kHttpProxy, "proxy.corp", false},
      {"socks5://u:p@sock.corp", {}, "", -1, "", true},
      {"socks://sock.corp:1081", {}, "", -1, "", true},
      {"ftp://u:secretpw@files", {}, "unknown scheme ftp", 0, "", false},
      {"socks5://h:0", {}, "proxy: invalid port in h:0", 0, "", false},
      {"http://u:secretpw@h:x/", {}, "parse \"http://xxxxx@h:x/\": invalid port after host", 0, "", false},
      // Passwords with an unescaped '/', '?' or '#': the parser takes part of them for the
      // host and port, so no piece of the authority may be quoted and none may be dialled.
      {"http://u:secretpw/x@h:3128", {}, "parse \"http://xxxxx@h:3128\": invalid port after host", 0, "", false},
      {"http://u:12/secretpw@h:3128", {},
       "parse \"http://xxxxx@h:3128\": '/', '?' and '#' in the user information must be escaped", 0, "", false},
      {"https://u:1?secretpw@h:3128", {},
       "parse \"https://xxxxx@h:3128\": '/', '?' and '#' in the user information must be escaped", 0, "", false},
      {"socks5://u:9#secretpw@h:1080", {},
       "parse \"socks5://xxxxx@h:1080\": '/', '?' and '#' in the user information must be escaped", 0, "", false},
      {"socks5://u:secret pw@h:1080", {}, "", -1, "", true},
      {"http://h:70000", {}, "proxy: invalid port in h:70000", 0, "", false},
      {"http://h:0", {}, "proxy: invalid port in h:0", 0, "", false},
      {"auto", {}, "", http::ProxyChoice::kDirect, "", false},
      {"auto", {{"HTTPS_PROXY", "envproxy:8080"}}, "", http::ProxyChoice::kHttpProxy, "envproxy", false},
      {"auto", {{"https_proxy", "http://lower:1"}}, "", http::ProxyChoice::kHttpProxy, "lower", false},
      {"auto", {{"HTTP_PROXY", "http://plain:1"}}, "", http::ProxyChoice::kDirect, "", false},
      {"auto", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "", http::ProxyChoice::kDirect, "", false},
      {"auto", {{"HTTPS_PROXY", "p:1"}, {"no_proxy", ".example.com"}}, "", http::ProxyChoice::kDirect, "", false},
      {"auto", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "other.com"}}, "", http::ProxyChoice::kHttpProxy, "p", false},
      {"auto", {{"HTTPS_PROXY", "p:1"}, {"SOCKS_SERVER", "s:1"}}, "", -1, "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.uri + " " + std::to_string(tc.env.size()));
    auto plan = PlanProxy(tc.uri, Getter(tc.env), direct);
    if (!tc.error.empty()) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().message(), tc.error);
      EXPECT_THAT(plan.error().message(), Not(HasSubstr("secretpw")));
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan->dialer != direct, tc.socks_dialer);
    if (tc.kind < 0) {
      EXPECT_FALSE(plan->proxy);
      continue;
    }
    ASSERT_TRUE(plan->proxy);
    auto choice = plan->proxy(target).value();
    EXPECT_EQ(choice.kind, tc.kind);
    if (tc.kind == http::ProxyChoice::kHttpProxy) {
      EXPECT_EQ(choice.proxy.host, tc.proxy_host);
      if (tc.uri != "auto") {
        EXPECT_EQ(plan->proxy(metadata).value().kind, http::ProxyChoice::kDirect);
      }
    }
  }
  // The environment rule never proxies loopback.
  auto plan = PlanProxy("auto", Getter({{"HTTPS_PROXY", "p:1"}}), direct).value();
  EXPECT_EQ(plan.proxy(http::Url::Parse("https://127.0.0.1:9/").value()).value().kind, http::ProxyChoice::kDirect);
  EXPECT_EQ(plan.proxy(http::Url::Parse("https://localhost:9/").value()).value().kind, http::ProxyChoice::kDirect);
}

TEST(NetSetup, BadProxyInstallsNothing) {
  auto before = http::DefaultTransport();
  EXPECT_EQ(NetSetup("ftp://x", false, false).message(), "unknown scheme ftp");
  EXPECT_EQ(http::DefaultTransport(), before);
  ASSERT_TRUE(NetSetup("", false, false).ok());
  EXPECT_NE(http::DefaultTransport(), before);
  EXPECT_EQ(http::DefaultClient().options().timeout, std::chrono::seconds(60));
}

TEST(Dial, FailureLoggedAtDebug) {
  CaptureLog cap;
  tcppeer::Server gone([](int) {});
  ASSERT_TRUE(gone.Start());
  std::string addr = gone.address();
  gone.Stop();
  std::stop_source s;
  auto st = s.get_token();
  auto r = Dial(&st, "tcp", addr, 30s, 0s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(cap.out->Count("Dial(true, tcp, " + addr + ", 30s, 0s) failed: dial tcp " + addr +
                           ": connect: connection refused"),
            1);
}

TEST(CancelRequest, LogsBothWarnings) {
  CaptureLog cap;
  peers::Origin slow([](const peers::OriginRequest&) {
    return peers::OriginReply{200, {}, "late", "application/octet-stream", 3000ms};
  });
  ASSERT_TRUE(slow.Start());
  auto t = MakeTransport({.proxy_uri = "", .env = Getter({})}).value();
  http::Client c(http::ClientOptions{t, 150ms, {}, 1 << 20});
  auto r = c.Do(http::Request{"GET", slow.url("/slow?x=1"), {}, "", 0ns, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(cap.out->Count("Cancelling request with uri \"/slow?x=1\""), 1);
  EXPECT_EQ(cap.out->Count("Request with uri \"/slow?x=1\" successfully cancelled after "), 1);
}

TEST(Addr, Helpers) {
  EXPECT_EQ(GetIPStr("::ffff:10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(GetIPStr("[::1]"), "::1");
  EXPECT_EQ(GetIPStr("[::1"), "");
  EXPECT_EQ(GetIPStr("1"), "");
  EXPECT_EQ(GetIPStr("host"), "");
  EXPECT_EQ(GetIP("1.2.3.4")->size(), 4u);
  EXPECT_EQ(GetIP("2001:db8::1")->size(), 16u);

  const std::pair<std::string, std::string> binds[] = {
      {"10.0.0.5:1433", "10.0.0.5:1433"}, {"[::1]:1433", "[::1]:1433"}, {"::1:1433", "[::1]:1433"},
      {"0:1433", "[::]:1433"},            {"db.example:1433", ""},      {"::ffff:1.2.3.4:5", "1.2.3.4:5"},
      {"1.2.3.4:65536", ""},              {"1.2.3.4:", ""},             {"0:1", "[::]:1"},
      {"[::1]:", ""},                     {"abc", ""},
  };
  for (const auto& [in, want] : binds) EXPECT_EQ(GetBindStr(in), want) << in;

  EXPECT_EQ(GetIPandPortStr("1.2.3.4:0"), std::make_pair(std::string("1.2.3.4"), uint16_t{0}));
  EXPECT_EQ(GetIPandPortStr("0:1433"), std::make_pair(std::string(), uint16_t{0}));
  EXPECT_EQ(GetIPandPortStr("[fe80::1]:99"), std::make_pair(std::string("fe80::1"), uint16_t{99}));

  EXPECT_EQ(SplitHostAndPort("[fe80::1]:1433"), std::make_pair(std::string("fe80::1"), uint16_t{1433}));
  EXPECT_EQ(SplitHostAndPort("db.example:1433"), std::make_pair(std::string("db.example"), uint16_t{1433}));
  for (const char* bad : {"a,b:1", "a b:1", "a:", ":1", "a:65536", "u@h:1", "h!:1", "[a]]:1", "[]:1"}) {
    EXPECT_EQ(SplitHostAndPort(bad).first, "") << bad;
  }
  EXPECT_EQ(GetOrResolveBindStr("10.0.0.5:1433"), std::vector<std::string>{"10.0.0.5:1433"});
  auto local = GetOrResolveBindStr("localhost:1433");
  EXPECT_FALSE(local.empty());
  for (const auto& l : local) EXPECT_TRUE(l == "127.0.0.1:1433" || l == "[::1]:1433") << l;
  EXPECT_TRUE(GetOrResolveBindStr("bad,name:1").empty());
}

}  // namespace
}  // namespace qz::xnet
