#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectproxy/connectproxy.h"
#include "httpsorigin/httpsorigin.h"
#include "platform/http/client.h"
#include "platform/http/gzip.h"
#include "tcppeer/rawhttp.h"
#include "tcppeer/tcppeer.h"
#include "support/waits.h"
#include "testca/testca.h"

namespace qz::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using peers::OriginReply;
using peers::OriginRequest;

std::atomic<int> g_dials{0};

Result<int> LoopDial(const std::string& host, uint16_t port, Deadline, std::stop_token) {
  ++g_dials;
  int fd = tcppeer::ConnectTcp(host, port);
  if (fd < 0) return Error("dial tcp " + host + ": connect: connection refused");
  return fd;
}

OriginReply Hello(const OriginRequest&) { return OriginReply{200, {}, "hello", "text/plain", 0ms}; }

class Pki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = testca::Authority::Create().value().release();
    other_ca_ = testca::Authority::Create("other CA").value().release();
    good_ = new testca::Cert(ca_->Issue({}, "good").value());
    testca::CertSpec wrong;
    wrong.dns_names = {"elsewhere.example"};
    wrong.ips = {"10.9.9.9"};
    wrong.common_name = "elsewhere.example";
    wrong_name_ = new testca::Cert(ca_->Issue(wrong, "wrong").value());
    unknown_ = new testca::Cert(other_ca_->Issue({}, "unknown").value());
    testca::CertSpec old;
    old.not_before = -48h;
    old.not_after = -24h;
    expired_ = new testca::Cert(ca_->Issue(old, "expired").value());
  }
  static void TearDownTestSuite() {
    delete good_;
    delete wrong_name_;
    delete unknown_;
    delete expired_;
    delete ca_;
    delete other_ca_;
  }

  std::shared_ptr<Transport> MakeTransport(TransportOptions o = {}) {
    if (!o.dial) o.dial = LoopDial;
    if (o.tls.root_pem.empty() && !o.tls.insecure_skip_verify) o.tls.root_pem = ca_->ca_pem();
    return NewTransport(std::move(o)).value();
  }

  static testca::Authority* ca_;
  static testca::Authority* other_ca_;
  static testca::Cert *good_, *wrong_name_, *unknown_, *expired_;
};
testca::Authority* Pki::ca_;
testca::Authority* Pki::other_ca_;
testca::Cert *Pki::good_, *Pki::wrong_name_, *Pki::unknown_, *Pki::expired_;

TEST_F(Pki, HttpsDirectRecordsRequestAndReusesTheConnection) {
  peers::Origin origin([](const OriginRequest& r) { return OriginReply{201, {{"X-Reply", "yes"}}, "got " + r.body}; },
                       good_->cert_path, good_->key_path);
  ASSERT_TRUE(origin.Start());
  Client c(ClientOptions{MakeTransport(), 5s, {}, 1 << 20});
  int before = g_dials;
  for (int i = 0; i < 3; ++i) {
    Request r;
    r.method = "POST";
    r.url = origin.url("/v2/things?a=1");
    r.body = "payload";
    r.headers.emplace("Content-Type", "text/plain");
    auto resp = c.Do(r);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->StatusText(), "201 Created");
    EXPECT_EQ(resp->body, "got payload");
    EXPECT_EQ(HeaderValue(resp->headers, "x-reply"), "yes");
    EXPECT_EQ(resp->final_url, r.url);
  }
  EXPECT_EQ(g_dials - before, 1) << "idle connections are reused";
  auto reqs = origin.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v2/things");
  EXPECT_EQ(reqs[0].query, "a=1");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "7");
}

TEST_F(Pki, TlsMatrix) {
  struct Case {
    const char* name;
    bool skip;
    bool custom_roots;  // the test CA as the root store (otherwise the system's)
    const testca::Cert* cert;
    const char* want_error;  // nullptr: success
  };
  const Case cases[] = {
      {"roots/good", false, true, good_, nullptr},
      {"roots/wrong name", false, true, wrong_name_, "tls: failed to verify certificate"},
      {"roots/unknown CA", false, true, unknown_, "tls: failed to verify certificate"},
      {"roots/expired", false, true, expired_, "certificate has expired"},
      {"skip/good", true, true, good_, nullptr},
      {"skip/wrong name", true, true, wrong_name_, nullptr},
      {"skip/unknown CA", true, false, unknown_, nullptr},
      {"system/good", false, false, good_, "tls: failed to verify certificate"},
      {"system/unknown CA", false, false, unknown_, "tls: failed to verify certificate"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    peers::Origin origin(Hello, tc.cert->cert_path, tc.cert->key_path);
    ASSERT_TRUE(origin.Start());
    TransportOptions o;
    o.dial = LoopDial;
    o.tls.insecure_skip_verify = tc.skip;
    if (tc.custom_roots) o.tls.root_pem = ca_->ca_pem();
    Client c(ClientOptions{NewTransport(o).value(), 5s, {}, 1 << 20});
    auto resp = c.Do(Request{"GET", origin.url("/"), {}, "", 0ns, {}});
    if (tc.want_error == nullptr) {
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(resp->body, "hello");
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_THAT(resp.error().message(), HasSubstr(tc.want_error));
      EXPECT_EQ(resp.error().code(), kErrTls);
    }
  }
}

TEST_F(Pki, ServerNameOverrideIsChecked) {
  peers::Origin origin(Hello, wrong_name_->cert_path, wrong_name_->key_path);
  ASSERT_TRUE(origin.Start());
  TransportOptions o;
  o.tls.server_name = "elsewhere.example";
  Client c(ClientOptions{MakeTransport(o), 5s, {}, 1 << 20});
  auto resp = c.Do(Request{"GET", origin.url("/"), {}, "", 0ns, {}});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
}

TEST(Roots, UnreadablePemIsAnError) {
  TransportOptions o;
  o.dial = LoopDial;
  o.tls.root_pem = "not a certificate";
  EXPECT_FALSE(NewTransport(o).ok());
}

TEST_F(Pki, ThroughConnectProxyWithAuthentication) {
  peers::Origin origin(Hello, good_->cert_path, good_->key_path);
  ASSERT_TRUE(origin.Start());
  peers::ConnectProxy proxy({"bob", "s3cret", 200, 0ms});
  ASSERT_TRUE(proxy.Start());
  auto with = Url::Parse("http://bob:s3cret@127.0.0.1:" + std::to_string(proxy.port())).value();
  auto without = Url::Parse(proxy.url()).value();

  TransportOptions o;
  o.proxy = [&](const Url&) -> Result<ProxyChoice> { return ProxyChoice::HttpProxy(with); };
  Client c(ClientOptions{MakeTransport(o), 5s, {}, 1 << 20});
  auto resp = c.Do(Request{"GET", origin.url("/x"), {}, "", 0ns, {}});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "hello");
  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0], HasSubstr("CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n"));

  TransportOptions o2;
  o2.proxy = [&](const Url&) -> Result<ProxyChoice> { return ProxyChoice::HttpProxy(without); };
  Client c2(ClientOptions{MakeTransport(o2), 5s, {}, 1 << 20});
  auto refused = c2.Do(Request{"GET", origin.url("/x"), {}, "", 0ns, {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("Proxy Authentication Required"));
}

TEST(Plain, HttpProxyGetsAbsoluteFormWithCredentials) {
  peers::Origin origin(Hello);
  ASSERT_TRUE(origin.Start());
  peers::ConnectProxy proxy({"bob", "pw", 200, 0ms});
  ASSERT_TRUE(proxy.Start());
  auto pu = Url::Parse("http://bob:pw@127.0.0.1:" + std::to_string(proxy.port())).value();
  TransportOptions o;
  o.dial = LoopDial;
  o.proxy = [&](const Url&) -> Result<ProxyChoice> { return ProxyChoice::HttpProxy(pu); };
  Client c(ClientOptions{NewTransport(o).value(), 5s, {}, 1 << 20});
  auto resp = c.Do(Request{"GET", origin.url("/abs?q=1"), {}, "", 0ns, {}});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "hello");
  ASSERT_EQ(proxy.Heads().size(), 1u);
  EXPECT_THAT(proxy.Heads()[0], HasSubstr("GET " + origin.url("/abs?q=1") + " HTTP/1.1"));
}

// A listener that accepts and then says nothing, for the handshake and header time-outs.
struct Silent {
  tcppeer::Server srv{[](int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  }};
  Silent() { EXPECT_TRUE(srv.Start()); }
};

TEST(Timeouts, EachWaitIsBounded) {
  Silent silent;
  peers::Origin slow([](const OriginRequest&) { return OriginReply{200, {}, "late", "text/plain", 3000ms}; });
  ASSERT_TRUE(slow.Start());
  // Sends a head promising 100 bytes, then 10, then stalls.
  tcppeer::Server stall([](int fd) {
    std::string head;
    if (!tcppeer::ReadHead(fd, head)) return;
    tcppeer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  ASSERT_TRUE(stall.Start());

  TransportOptions o;
  o.dial = LoopDial;
  o.timeouts.tls_handshake = 200ms;
  o.timeouts.response_header = 200ms;
  o.timeouts.io = 200ms;
  auto t = NewTransport(o).value();
  struct Case {
    std::string url;
    Duration client_timeout;
    std::string want;
  };
  const Case cases[] = {
      {"https://127.0.0.1:" + std::to_string(silent.srv.port()) + "/", 10s, "TLS handshake timeout"},
      {"http://127.0.0.1:" + std::to_string(silent.srv.port()) + "/", 10s, "timeout awaiting response headers"},
      {slow.url("/"), 10s, "timeout awaiting response headers"},
      {"http://127.0.0.1:" + std::to_string(stall.port()) + "/", 10s, "timeout reading the response body"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto start = Clock::now();
    auto r = Client(ClientOptions{t, tc.client_timeout, {}, 1 << 20}).Do(Request{"GET", tc.url, {}, "", 0ns, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(tc.want));
    EXPECT_EQ(r.error().code(), kErrTimeout);
    EXPECT_LT(Clock::now() - start, 2s);
  }

  // The client's overall time-out, shorter than the transport's, tells the transport.
  struct Recorder : Transport {
    std::shared_ptr<Transport> inner;
    std::atomic<int> cancels{0};
    Result<Response> RoundTrip(const Request& q, const RoundTripLimits& l) override { return inner->RoundTrip(q, l); }
    void CloseIdleConnections() override {}
    void CancelRequest(const Request&) override { ++cancels; }
  };
  TransportOptions slow_o = o;
  slow_o.timeouts.response_header = 10s;
  auto rec = std::make_shared<Recorder>();
  rec->inner = NewTransport(slow_o).value();
  auto start = Clock::now();
  auto r = Client(ClientOptions{rec, 150ms, {}, 1 << 20}).Do(Request{"GET", slow.url("/"), {}, "", 0ns, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("Client.Timeout exceeded"));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(rec->cancels, 1);
}

TEST(Cancel, StopTokenEndsARequestWithinASecond) {
  peers::Origin slow([](const OriginRequest&) { return OriginReply{200, {}, "late", "text/plain", 5000ms}; });
  ASSERT_TRUE(slow.Start());
  TransportOptions o;
  o.dial = LoopDial;
  Client c(ClientOptions{NewTransport(o).value(), 60s, {}, 1 << 20});
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  auto r = c.Do(Request{"GET", slow.url("/slow"), {}, "", 0ns, stop.get_token()});
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kErrCanceled);
  EXPECT_EQ(r.error().message(), "Get \"" + slow.url("/slow") + "\": context canceled");
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Gzip, RepliesAreDecodedAndCapped) {
  std::string big(4 << 20, 'a');
  peers::Origin origin([&](const OriginRequest& r) {
    std::string body = r.path == "/bomb" ? big : "compressed hello";
    return OriginReply{200, {{"Content-Encoding", "gzip"}}, Gzip(body).value(), "application/octet-stream", 0ms};
  });
  ASSERT_TRUE(origin.Start());
  TransportOptions o;
  o.dial = LoopDial;
  auto t = NewTransport(o).value();
  auto ok = Client(ClientOptions{t, 5s, {}, 1 << 20}).Do(Request{"GET", origin.url("/small"), {}, "", 0ns, {}});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->body, "compressed hello");
  EXPECT_EQ(HeaderValue(ok->headers, "Content-Encoding"), "");
  EXPECT_EQ(origin.Requests()[0].Header("Accept-Encoding"), "gzip");

  // 4 MiB that compress to a few KiB must not pass a 1 MiB cap.
  auto bomb = Client(ClientOptions{t, 5s, {}, 1 << 20}).Do(Request{"GET", origin.url("/bomb"), {}, "", 0ns, {}});
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.error().code(), kErrBodyTooLarge);

  peers::Origin plain([&](const OriginRequest&) { return OriginReply{200, {}, big, "application/octet-stream", 0ms}; });
  ASSERT_TRUE(plain.Start());
  auto raw = Client(ClientOptions{t, 5s, {}, 1 << 20}).Do(Request{"GET", plain.url("/"), {}, "", 0ns, {}});
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().code(), kErrBodyTooLarge);
}

TEST(GzipHelpers, RoundTripAndBadInput) {
  std::string text(100000, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  auto z = Gzip(text).value();
  EXPECT_LT(z.size(), text.size());
  EXPECT_EQ(Gunzip(z).value(), text);
  EXPECT_EQ(Gunzip(z + Gzip("tail").value()).value(), text + "tail");
  EXPECT_THAT(Gunzip(z, 1000).error().message(), HasSubstr("exceeds 1000 bytes"));
  EXPECT_FALSE(Gunzip(z.substr(0, z.size() / 2)).ok());
  EXPECT_FALSE(Gunzip("plain text").ok());
  EXPECT_FALSE(Gzip("x", 42).ok());
}

TEST(Redirects, HookRefusesAndDefaultFollows) {
  peers::Origin origin([](const OriginRequest& r) {
    if (r.path == "/old") return OriginReply{301, {{"Location", "/new"}}, "", "text/plain", 0ms};
    return OriginReply{200, {}, "at " + r.path + " by " + r.method, "text/plain", 0ms};
  });
  ASSERT_TRUE(origin.Start());
  TransportOptions o;
  o.dial = LoopDial;
  auto t = NewTransport(o).value();
  auto followed = Client(ClientOptions{t, 5s, {}, 1 << 20}).Do(Request{"POST", origin.url("/old"), {}, "b", 0ns, {}});
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->body, "at /new by GET");
  EXPECT_EQ(followed->final_url, origin.url("/new"));

  RedirectHook refuse = [](const Request&, const std::vector<Request>&) {
    return Error("api-client does not follow HTTP redirects");
  };
  auto refused = Client(ClientOptions{t, 5s, refuse, 1 << 20}).Do(Request{"GET", origin.url("/old"), {}, "", 0ns, {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), kErrRedirect);
  // Named by the request sent, with the answer and where it pointed.
  EXPECT_EQ(refused.error().message(), "Get \"" + origin.url("/old") +
                                           "\": api-client does not follow HTTP redirects (301 Moved Permanently, "
                                           "Location \"" +
                                           origin.url("/new") + "\")");
}

// Without a hook the client follows a chain of redirects up to its tenth: a chain of nine
// ends at its target, and an endless one costs the server ten requests, not one more.
TEST(Redirects, TheDefaultFollowsAtMostTenInAChain) {
  std::atomic<int> requests{0};
  peers::Origin origin([&](const OriginRequest& r) {
    ++requests;
    const int n = std::stoi(r.path.substr(1));
    if (n > 0) return OriginReply{302, {{"Location", "/" + std::to_string(n - 1)}}, "", "text/plain", 0ms};
    return OriginReply{200, {}, "arrived", "text/plain", 0ms};
  });
  ASSERT_TRUE(origin.Start());
  TransportOptions o;
  o.dial = LoopDial;
  auto t = NewTransport(o).value();
  Client client(ClientOptions{t, 30s, {}, 1 << 20});

  auto nine = client.Do(Request{"GET", origin.url("/9"), {}, "", 0ns, {}});
  ASSERT_TRUE(nine.ok()) << nine.error().message();
  EXPECT_EQ(nine->body, "arrived");
  EXPECT_EQ(nine->final_url, origin.url("/0"));
  EXPECT_EQ(requests.load(), 10);

  requests = 0;
  auto endless = client.Do(Request{"GET", origin.url("/1000"), {}, "", 0ns, {}});
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().code(), kErrRedirect);
  EXPECT_THAT(endless.error().message(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(requests.load(), 10);
}

using tcppeer::RawAnswer;
using tcppeer::RawHttp;
using tcppeer::RawReply;
using tcppeer::RawRequest;

Client PlainClient() {
  TransportOptions o;
  o.dial = LoopDial;
  return Client(ClientOptions{NewTransport(o).value(), 10s, {}, 1 << 20});
}

size_t Seen(const RawHttp& srv, const std::string& target) {
  size_t n = 0;
  for (const auto& r : srv.Requests()) n += r.target == target ? 1 : 0;
  return n;
}

// A kept connection that the server closes after reading a request in full, without a reply:
// the server may have acted on a POST or PUT, so it is not sent again and the caller gets the
// error; a GET goes once more on a new connection.
TEST(Resend, AWrittenRequestGoesAgainOnlyWhenItIsARead) {
  struct Case {
    std::string method;
    bool want_ok;
    size_t want_seen;
    int want_conns;
  };
  const Case cases[] = {
      {"POST", false, 1, 1},
      {"PUT", false, 1, 1},
      {"GET", true, 2, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    RawHttp srv([](const RawRequest& r) {
      if (r.on_conn == 1) return RawReply{RawAnswer("200 OK", "fine")};
      return RawReply{"", RawReply::kClose};
    });
    ASSERT_TRUE(srv.Start());
    Client c = PlainClient();
    ASSERT_TRUE(c.Do(Request{"GET", srv.url("/warm"), {}, "", 0ns, {}}).ok());
    std::string body = tc.method == "GET" ? "" : R"({"type":"Agent Startup"})";
    auto r = c.Do(Request{tc.method, srv.url("/api/v2/events"), {}, body, 0ns, {}});
    EXPECT_EQ(r.ok(), tc.want_ok) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) {
      EXPECT_THAT(r.error().message(), HasSubstr("EOF: the server closed the connection without replying"));
    }
    EXPECT_EQ(Seen(srv, "/api/v2/events"), tc.want_seen);
    EXPECT_EQ(srv.Connections(), tc.want_conns);
  }
}

// The server closed the kept connection while it was idle, before any byte of the next
// request: the request goes on a new connection and succeeds, once.
TEST(Resend, AnIdleConnectionClosedBeforeTheRequestIsReplaced) {
  RawHttp srv([](const RawRequest& r) {
    if (r.conn == 1) return RawReply{RawAnswer("200 OK", "fine"), RawReply::kClose};
    return RawReply{RawAnswer("201 Created")};
  });
  ASSERT_TRUE(srv.Start());
  Client c = PlainClient();
  ASSERT_TRUE(c.Do(Request{"GET", srv.url("/warm"), {}, "", 0ns, {}}).ok());
  ASSERT_TRUE(srv.WaitClosed(1, testsupport::kStateWait));
  std::this_thread::sleep_for(100ms);  // lets the close reach the client's socket
  for (int i = 0; i < 2; ++i) {
    auto r = c.Do(Request{"POST", srv.url("/api/v2/events"), {}, "e", 0ns, {}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 201);
  }
  EXPECT_EQ(Seen(srv, "/api/v2/events"), 2u);
}

// A header value with a control byte other than the tab (a token read with its line end, a
// CR LF that would start a header of its own, a NUL, DEL) or a name that is no token: the
// request is refused before any dial, and the error names the header but not the value. The
// neighbours that stay valid go out, with leading and trailing blanks dropped from the value.
TEST(Headers, AControlByteInAValueRefusesTheRequestBeforeAnyDial) {
  RawHttp srv([](const RawRequest&) { return RawReply{RawAnswer("200 OK", "fine")}; });
  ASSERT_TRUE(srv.Start());
  Client c = PlainClient();
  const std::string secret = "tok-5ecret";
  const std::string nul(1, '\0');
  struct Refused {
    std::string name, value, want;
  };
  const Refused refused[] = {
      {"Authorization", "Bearer " + secret + "\n", "invalid header field value for \"Authorization\""},
      {"Authorization", "Bearer " + secret + "\r\nX-Added: 1", "invalid header field value for \"Authorization\""},
      {"Authorization", "Bearer " + secret + "\r", "invalid header field value for \"Authorization\""},
      {"Authorization", "Bearer " + secret + nul + "x", "invalid header field value for \"Authorization\""},
      {"X-Token", secret + "\x7f", "invalid header field value for \"X-Token\""},
      {"X-Token", secret + "\x01", "invalid header field value for \"X-Token\""},
      {"X-Token", secret + "\x1f", "invalid header field value for \"X-Token\""},
      {"X Token", secret, "invalid header field name \"X Token\""},
      {"X-Token\r\nX-Added", secret, "invalid header field name \"X-Token\\r\\nX-Added\""},
      {"", secret, "invalid header field name \"\""},
  };
  const int dials = g_dials;
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.want);
    Request req{"POST", srv.url("/api/v2/events"), {}, "{}", 0ns, {}};
    SetHeader(req.headers, tc.name, tc.value);
    auto r = c.Do(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Post \"" + srv.url("/api/v2/events") + "\": net/http: " + tc.want);
    EXPECT_EQ(r.error().message().find(secret), std::string::npos);
  }
  EXPECT_EQ(g_dials, dials);
  EXPECT_EQ(srv.Connections(), 0);

  const std::pair<std::string, std::string> taken[] = {
      {"Bearer " + secret + "\t", "Bearer " + secret},
      {"Bearer " + secret + " ", "Bearer " + secret},
      {"Bearer\t" + secret, "Bearer\t" + secret},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [value, sent] : taken) {
    Request req{"GET", srv.url("/ok"), {}, "", 0ns, {}};
    SetHeader(req.headers, "Authorization", value);
    auto r = c.Do(req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    ASSERT_FALSE(srv.Requests().empty());
    EXPECT_THAT(srv.Requests().back().head, HasSubstr("\r\nAuthorization: " + sent + "\r\n"));
  }
}

// A request that cannot be written (a header field or a target longer than HTTP/1.1 fields
// may be, as a token from a reply gone wrong makes it) is that request's error, with nothing
// dialled; the next request on the same client goes out as usual. Fields just within the
// bound are sent.
TEST(Headers, ARequestThatCannotBeWrittenIsThatRequestsError) {
  RawHttp srv([](const RawRequest&) { return RawReply{RawAnswer("200 OK", "fine")}; });
  ASSERT_TRUE(srv.Start());
  Client c = PlainClient();
  struct Case {
    const char* name;
    std::string header, value, path;
  } cases[] = {
      {"a 70 kB session token", "X-Amz-Security-Token", std::string(70000, 't'), "/ok"},
      {"a 1 MiB metadata token", "X-aws-ec2-metadata-token", std::string(1 << 20, 'm'), "/ok"},
      {"a 70 kB header name", std::string(70000, 'N'), "v", "/ok"},
      {"a 70 kB target", "X-Ok", "v", "/" + std::string(70000, 'p')},
  };
  const int dials = g_dials;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req{"GET", srv.url(tc.path), {}, "", 0ns, {}};
    SetHeader(req.headers, tc.header, tc.value);
    auto r = c.Do(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), kErrBadRequest) << r.error().message();
    EXPECT_LT(r.error().message().size(), 3000u);
  }
  EXPECT_EQ(g_dials, dials);
  EXPECT_EQ(srv.Connections(), 0);
  Request fits{"GET", srv.url("/ok"), {}, "", 0ns, {}};
  SetHeader(fits.headers, "X-Amz-Security-Token", std::string(60000, 't'));
  auto r = c.Do(fits);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST(Interim, RepliesBeforeTheFinalOneAreSkipped) {
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  std::string many;
  for (int i = 0; i < 11; ++i) many += hints;
  struct Case {
    const char* name;
    std::string bytes;
    int want_status;  // 0: an error
    std::string want;  // the body, or a part of the error
  };
  const Case cases[] = {
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n" + RawAnswer("200 OK", "done"), 200, "done"},
      {"103 then 503", hints + RawAnswer("503 Service Unavailable", "busy"), 503, "busy"},
      {"100, 103 then 204", "HTTP/1.1 100 Continue\r\n\r\n" + hints + "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"101 never asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n", 0,
       "unexpected reply 101 Switching Protocols"},
      {"interim replies without end", many + RawAnswer("200 OK"), 0, "too many 1xx informational replies"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawHttp srv([&](const RawRequest& r) {
      return r.target == "/next" ? RawReply{RawAnswer("200 OK", "next")} : RawReply{tc.bytes};
    });
    ASSERT_TRUE(srv.Start());
    Client c = PlainClient();
    auto r = c.Do(Request{"POST", srv.url("/api/v2/events"), {}, "{}", 0ns, {}});
    EXPECT_EQ(Seen(srv, "/api/v2/events"), 1u);
    if (tc.want_status == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), HasSubstr(tc.want));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, tc.want_status);
    EXPECT_EQ(r->body, tc.want);
    // The whole exchange was consumed: the connection serves the next request.
    auto next = c.Do(Request{"GET", srv.url("/next"), {}, "", 0ns, {}});
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->body, "next");
    EXPECT_EQ(srv.Connections(), 1);
  }
}

TEST(Body, AReplyCutShortIsAnErrorAndIsNotSentAgain) {
  const std::string thousand(1000, 'x');
  struct Case {
    const char* name;
    RawReply reply;
    std::string want_error;  // empty: success with want_body
    std::string want_body;
  };
  const Case cases[] = {
      {"declared 2000, 1000 came", {"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + thousand, RawReply::kClose},
       "reply body cut short: 1000 of 2000 bytes arrived", ""},
      {"declared, none came", {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", RawReply::kClose},
       "reply body cut short: 0 of 20 bytes arrived", ""},
      {"chunked without its last chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", RawReply::kClose},
       "chunked body ended before its last chunk", ""},
      {"reset in the body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", RawReply::kReset, 200ms}, "reply body cut short", ""},
      {"gzip that does not inflate",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\nnot gzip!"}, "reply body: gzip: ", ""},
      {"until close", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close", RawReply::kClose}, "", "until close"},
      {"chunked, whole", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, "", "hello"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawHttp srv([&](const RawRequest&) { return tc.reply; });
    ASSERT_TRUE(srv.Start());
    auto r = PlainClient().Do(Request{"POST", srv.url("/api/v2/checkin"), {}, "{}", 0ns, {}});
    EXPECT_EQ(Seen(srv, "/api/v2/checkin"), 1u);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, tc.want_body);
    } else {
      ASSERT_FALSE(r.ok()) << r->body;
      EXPECT_THAT(r.error().message(), HasSubstr(tc.want_error));
      EXPECT_THAT(r.error().message(), HasSubstr("Post \"" + srv.url("/api/v2/checkin") + "\": "));
    }
  }
}

// A caller that reads only the status takes the head of the reply for the answer: the same
// broken bodies give the reply, with what arrived and why it is not whole, once, and the
// connection is not kept; a whole body is whole.
TEST(Body, ACutBodyIsNoFailureWhenTheHeadIsTheAnswer) {
  const std::string thousand(1000, 'x');
  struct Case {
    const char* name;
    RawReply reply;
    int want_status;
    std::string want_cut;  // empty: the body came whole
    std::string want_body;
  };
  const Case cases[] = {
      {"declared 60, 2 came", {"HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\nok", RawReply::kClose}, 200,
       "reply body cut short: 2 of 60 bytes arrived", "ok"},
      {"chunked without its last chunk",
       {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", RawReply::kClose}, 201,
       "chunked body ended before its last chunk", "hello"},
      {"reset in the body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", RawReply::kReset, 200ms}, 200,
       "reply body cut short", "0123456789"},
      {"gzip cut short",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 90\r\n\r\n\x1f\x8b", RawReply::kClose}, 200,
       "reply body cut short: 2 of 90 bytes arrived", ""},
      {"gzip that does not inflate",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\nnot gzip!"}, 200, "reply body: gzip: ",
       ""},
      {"an error status cut short", {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2000\r\n\r\n" + thousand,
                                     RawReply::kClose}, 503, "1000 of 2000 bytes", thousand},
      {"chunked, whole", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, 200, "",
       "hello"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawHttp srv([&](const RawRequest& r) {
      return r.target == "/next" ? RawReply{RawAnswer("200 OK", "next")} : tc.reply;
    });
    ASSERT_TRUE(srv.Start());
    Client c = PlainClient();
    Request req{"POST", srv.url("/api/v2/events"), {}, "{}", 0ns, {}};
    req.head_is_answer = true;
    auto r = c.Do(req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, tc.want_status);
    EXPECT_EQ(r->body, tc.want_body);
    EXPECT_EQ(Seen(srv, "/api/v2/events"), 1u);
    if (tc.want_cut.empty()) {
      EXPECT_EQ(r->body_cut, "");
    } else {
      EXPECT_THAT(r->body_cut, HasSubstr(tc.want_cut));
    }
    // The next request finds a connection it can use: the broken one was not kept.
    auto next = c.Do(Request{"GET", srv.url("/next"), {}, "", 0ns, {}});
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->body, "next");
    EXPECT_EQ(srv.Connections(), tc.want_cut.empty() ? 1 : 2);
  }
}

TEST(Errors, UrlPasswordNeverShows) {
  TransportOptions o;
  o.dial = [](const std::string&, uint16_t, Deadline, std::stop_token) -> Result<int> {
    return Error("dial tcp: connect: connection refused");
  };
  Client c(ClientOptions{NewTransport(o).value(), 5s, {}, 1 << 20});
  auto r = c.Do(Request{"PUT", "https://user:hunter2@127.0.0.1:1/p", {}, "", 0ns, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Put \"https://user:xxxxx@127.0.0.1:1/p\": dial tcp: connect: connection refused");
  auto bad = Url::Parse("http://user:hunter2@host:port/");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), ::testing::Not(HasSubstr("hunter2")));
}

TEST(Urls, ParseAndEncode) {
  auto u = Url::Parse("HTTPS://a%20b:p%40ss@[::1]:8443/x/y?k=v#f").value();
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.user, "a b");
  EXPECT_EQ(u.password, "p@ss");
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.EffectivePort(), 8443);
  EXPECT_EQ(u.RequestUri(), "/x/y?k=v");
  EXPECT_EQ(u.HostPort(), "[::1]:8443");
  EXPECT_EQ(u.Redacted(), "https://a%20b:xxxxx@[::1]:8443/x/y?k=v#f");
  EXPECT_EQ(Url::Parse("http://h").value().EffectivePort(), 80);
  EXPECT_FALSE(Url::Parse("no scheme").ok());
  EXPECT_FALSE(Url::Parse("http://h:12a/").ok());
  EXPECT_EQ(EncodeQuery({{"b", "2 3"}, {"a", "x/y&z"}}), "a=x%2Fy%26z&b=2+3");
  EXPECT_EQ(UriEscape("a b/c~"), "a%20b%2Fc~");
  auto q = ParseQuery("x=1&y=a+b&z=%2F");
  EXPECT_EQ(q.find("y")->second, "a b");
  EXPECT_EQ(q.find("z")->second, "/");
}

}  // namespace
}  // namespace qz::http
