#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "socks5/socks5.h"
#include "tcppeer/tcppeer.h"
#include "xnet/proxy/proxy.h"

namespace qz::proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records what it was asked to dial and refuses.
struct Recorder : Dialer {
  mutable std::mutex mu;
  mutable std::vector<std::string> seen;
  kit::Result<Fd> Dial(const std::string& network, const std::string& address, const DialContext&) const override {
    std::lock_guard lk(mu);
    seen.push_back(network + " " + address);
    return kit::Error("recorder: refused");
  }
  std::string Last() const {
    std::lock_guard lk(mu);
    return seen.empty() ? "" : seen.back();
  }
};

struct Echo {
  tcppeer::Server srv{[](int fd) {
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) tcppeer::WriteAll(fd, buf, static_cast<size_t>(n));
  }};
  Echo() { EXPECT_TRUE(srv.Start()); }
};

// Dialed sockets are non-blocking: use the bounded helpers.
std::string RoundTrip(int fd) {
  auto dl = Clock::now() + 2s;
  if (WriteAll(fd, "ping", 4, dl, {})) return "";
  char buf[4];
  if (ReadFull(fd, buf, 4, dl, {})) return "";
  return std::string(buf, 4);
}

std::shared_ptr<const Dialer> Through(const peers::Socks5Proxy& p, std::optional<Auth> auth = std::nullopt) {
  return SOCKS5("tcp", p.address(), std::move(auth), Direct());
}

TEST(Socks5, RelaysWithAndWithoutAuthentication) {
  Echo echo;
  peers::Socks5Proxy open;
  ASSERT_TRUE(open.Start());
  auto c = Through(open)->Dial("tcp", echo.srv.address());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(RoundTrip(c->get()), "ping");
  std::string want = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
  want += static_cast<char>(echo.srv.port() >> 8);
  want += static_cast<char>(echo.srv.port() & 0xff);
  EXPECT_EQ(open.Handshakes().at(0), want);

  peers::Socks5Proxy locked({.user = "bob", .password = "pw"});
  ASSERT_TRUE(locked.Start());
  auto a = Through(locked, Auth{"bob", "pw"})->Dial("tcp", "localhost:" + std::to_string(echo.srv.port()));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(RoundTrip(a->get()), "ping");
  std::string hs = locked.Handshakes().at(0);
  EXPECT_EQ(hs.substr(0, 4), std::string({5, 2, 0, 2}));
  EXPECT_EQ(hs.substr(4, 8), std::string({1, 3, 'b', 'o', 'b', 2, 'p', 'w'}));
  EXPECT_EQ(hs.substr(12, 5), std::string({5, 1, 0, 3, 9}) );  // a host name, 9 bytes
  EXPECT_EQ(locked.Destinations().at(0), "localhost:" + std::to_string(echo.srv.port()));

  auto wrong = Through(locked, Auth{"bob", "nope"})->Dial("tcp", echo.srv.address());
  EXPECT_EQ(wrong.error().message(), "proxy: SOCKS5 proxy at " + locked.address() + " rejected username/password");
  auto none = Through(locked)->Dial("tcp", echo.srv.address());
  EXPECT_EQ(none.error().message(), "proxy: SOCKS5 proxy at " + locked.address() + " requires authentication");
}

TEST(Socks5, ReplyCodes) {
  const std::map<int, std::string> texts = {
      {1, "general failure"},      {2, "connection forbidden"},  {3, "network unreachable"},
      {4, "host unreachable"},     {5, "connection refused"},    {6, "TTL expired"},
      {7, "command not supported"}, {8, "address type not supported"}, {9, "unknown error"},
      {12, "unknown error"}};
  for (const auto& [code, text] : texts) {
    peers::Socks5Proxy p({.reply_code = code});
    ASSERT_TRUE(p.Start());
    auto r = Through(p)->Dial("tcp", "127.0.0.1:9");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "proxy: SOCKS5 proxy at " + p.address() + " failed to connect: " + text);
  }
}

TEST(Socks5, MisbehavingProxies) {
  Echo echo;
  struct Case {
    const char* name;
    peers::Socks5Script script;
    std::string want;  // after "proxy: "
  };
  const Case cases[] = {
      {"version 4", {.greeting_version = 4}, "SOCKS5 proxy at {} has unexpected version 4"},
      {"method not offered", {.force_method = 1}, "SOCKS5 proxy at {} chose method 1, which was not offered"},
      {"auth not offered", {.force_method = 2}, "SOCKS5 proxy at {} chose method 2, which was not offered"},
      {"closes early", {.close_after_greeting = true}, "failed to read greeting from SOCKS5 proxy at {}: EOF"},
      {"odd address type", {.bound_atyp = 7}, "got unknown address type 7 from SOCKS5 proxy at {}"},
      {"slow greeting", {.greeting_delay = 3000ms}, "failed to read greeting from SOCKS5 proxy at {}: i/o timeout"},
      {"slow connect", {.connect_delay = 3000ms}, "failed to read connect reply from SOCKS5 proxy at {}: i/o timeout"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    peers::Socks5Proxy p(tc.script);
    ASSERT_TRUE(p.Start());
    auto start = Clock::now();
    auto r = Through(p)->Dial("tcp", echo.srv.address(), DialContext{Clock::now() + 800ms, {}});
    ASSERT_FALSE(r.ok());
    std::string want = "proxy: " + tc.want;
    want.replace(want.find("{}"), 2, p.address());
    EXPECT_EQ(r.error().message(), want);
    EXPECT_LT(Clock::now() - start, 2500ms);
  }
  // Other bound address forms are read and skipped.
  for (int atyp : {3, 4}) {
    peers::Socks5Proxy p({.bound_atyp = atyp});
    ASSERT_TRUE(p.Start());
    auto r = Through(p)->Dial("tcp", echo.srv.address());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(RoundTrip(r->get()), "ping");
  }
}

TEST(Socks5, StopTokenEndsAHandshake) {
  peers::Socks5Proxy p({.greeting_delay = 5000ms});
  ASSERT_TRUE(p.Start());
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  auto r = Through(p)->Dial("tcp", "127.0.0.1:9", DialContext{std::nullopt, stop.get_token()});
  t.join();
  EXPECT_THAT(r.error().message(), HasSubstr("operation was canceled"));
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Socks5, RequestChecksBeforeSending) {
  peers::Socks5Proxy p;
  ASSERT_TRUE(p.Start());
  auto d = Through(p);
  EXPECT_EQ(d->Dial("udp", "h:1").error().message(), "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_EQ(d->Dial("tcp", "h:abc").error().message(), "proxy: failed to parse port number: abc");
  EXPECT_EQ(d->Dial("tcp", "h:0").error().message(), "proxy: port number out of range: 0");
  EXPECT_EQ(d->Dial("tcp", "h:65536").error().message(), "proxy: port number out of range: 65536");
  EXPECT_EQ(d->Dial("tcp", "h:-1").error().message(), "proxy: port number out of range: -1");
  EXPECT_EQ(d->Dial("tcp", "h:99999999999").error().message(), "proxy: port number out of range: 99999999999");
  EXPECT_EQ(d->Dial("tcp", "nocolon").error().message(), "address nocolon: missing port in address");

  peers::Socks5Proxy fresh;
  ASSERT_TRUE(fresh.Start());
  std::string long_host(300, 'h');
  auto r = Through(fresh)->Dial("tcp", long_host + ":80");
  EXPECT_EQ(r.error().message(), "proxy: destination hostname too long: " + long_host);
  // Nothing of the connect request was sent: the handshake holds only the greeting.
  EXPECT_EQ(fresh.Handshakes(), std::vector<std::string>{std::string({5, 1, 0})});

  // A user name over 255 bytes is not offered at all.
  peers::Socks5Proxy other;
  ASSERT_TRUE(other.Start());
  auto big = SOCKS5("tcp", other.address(), Auth{std::string(256, 'u'), "pw"}, Direct());
  Echo echo;
  ASSERT_TRUE(big->Dial("tcp", echo.srv.address()).ok());
  EXPECT_EQ(other.Handshakes().at(0).substr(0, 4), std::string({5, 1, 0, 5}));

  // An unreachable proxy: the forward dialer's error, unchanged.
  tcppeer::Server gone([](int) {});
  ASSERT_TRUE(gone.Start());
  std::string addr = gone.address();
  gone.Stop();
  auto unreachable = SOCKS5("tcp", addr, std::nullopt, Direct())->Dial("tcp", echo.srv.address());
  EXPECT_EQ(unreachable.error().message(), "dial tcp " + addr + ": connect: connection refused");
}

TEST(FromURL, AddressesAndErrors) {
  auto rec = std::make_shared<Recorder>();
  struct Case {
    std::string url, want_dial, want_error;
  };
  const Case cases[] = {
      {"socks5://proxy.local", "tcp proxy.local:1080", ""},
      {"socks://u:p@proxy.local:1081", "tcp proxy.local:1081", ""},
      {"socks5://[::1]:1082", "tcp [::1]:1082", ""},
      {"socks5://h:0", "", "proxy: invalid port in h:0"},
      {"socks5://h:70000", "", "proxy: invalid port in h:70000"},
      {"http://h:1", "", "proxy: unknown scheme: http"},
      {"socks5://", "", "proxy: invalid URL"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto u = http::Url::Parse(tc.url).value();
    auto d = FromURL(u, rec);
    if (!tc.want_error.empty()) {
      EXPECT_EQ(d.error().message(), tc.want_error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ((*d)->Dial("tcp", "dest:80").error().message(), "recorder: refused");
    EXPECT_EQ(rec->Last(), tc.want_dial);
  }
}

TEST(FromEnvironment, VariablesInOrderAndBypass) {
  auto rec = std::make_shared<Recorder>();
  using Env = std::map<std::string, std::string>;
  auto getter = [](Env e) { return [e](const std::string& k) { auto it = e.find(k); return it == e.end() ? std::string() : it->second; }; };
  struct Case {
    const char* name;
    Env env;
    std::string want_dial;  // empty: the direct dialer comes back
  };
  const Case cases[] = {
      {"nothing", {}, ""},
      {"no scheme", {{"SOCKS_SERVER", "proxy.local:1081"}}, "tcp proxy.local:1081"},
      {"order", {{"SOCKS_SERVER", "a:1"}, {"ALL_PROXY", "socks5://b:2"}}, "tcp a:1"},
      {"http skipped", {{"ALL_PROXY", "http://b:2"}, {"all_proxy", "socks5://c:3"}}, "tcp c:3"},
      {"bad port skipped", {{"SOCKS_SERVER", "a:0"}, {"all_proxy", "c:3"}}, "tcp c:3"},
      {"all unusable", {{"ALL_PROXY", "ftp://b:2"}}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = FromEnvironment(getter(tc.env), rec);
    if (tc.want_dial.empty()) {
      EXPECT_EQ(d, rec);
      continue;
    }
    ASSERT_NE(d, rec);
    rec->seen.clear();
    (void)d->Dial("tcp", "dest:80");
    EXPECT_EQ(rec->Last(), tc.want_dial);
  }

  auto ph = std::dynamic_pointer_cast<const PerHost>(
      FromEnvironment(getter({{"SOCKS_SERVER", "p:1"}, {"NO_PROXY", "10.0.0.0/8, *.corp.example., db1"}}), rec));
  ASSERT_NE(ph, nullptr);
  for (const char* h : {"10.1.2.3", "x.corp.example", "corp.example", "db1"}) EXPECT_TRUE(ph->Bypassed(h)) << h;
  for (const char* h : {"db2", "11.0.0.1", "DB1", "xcorp.example"}) EXPECT_FALSE(ph->Bypassed(h)) << h;
  auto lower = std::dynamic_pointer_cast<const PerHost>(
      FromEnvironment(getter({{"SOCKS_SERVER", "p:1"}, {"no_proxy", "db9"}}), rec));
  ASSERT_NE(lower, nullptr);
  EXPECT_TRUE(lower->Bypassed("db9"));
}

TEST(PerHost, ListsAndDialChoice) {
  auto def = std::make_shared<Recorder>();
  auto bypass = std::make_shared<Recorder>();
  PerHost p(def, bypass);
  p.AddFromString(" 192.168.0.0/16 ,,fe80::/10, 1.2.3.4, ::1, *.zone.test, .dot.test, host.test., bad/99 ");
  for (const char* h : {"192.168.7.7", "fe80::9", "1.2.3.4", "::1", "a.zone.test", "zone.test", ".dot.test", "host.test", "::ffff:1.2.3.4"}) {
    EXPECT_TRUE(p.Bypassed(h)) << h;
  }
  for (const char* h : {"192.169.0.1", "1.2.3.5", "a.host.test", "zone.test.com", "Host.test", "b.dot.test", "dot.test"}) {
    EXPECT_FALSE(p.Bypassed(h)) << h;
  }
  (void)p.Dial("tcp", "a.zone.test:80");
  (void)p.Dial("tcp", "other:80");
  EXPECT_EQ(bypass->Last(), "tcp a.zone.test:80");
  EXPECT_EQ(def->Last(), "tcp other:80");
  EXPECT_EQ(p.Dial("tcp", "noport").error().message(), "address noport: missing port in address");
}

TEST(Netio, DialTimeoutAgainstAFullBacklog) {
  // A listener that never accepts, with its queue filled, leaves further connects pending.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  std::vector<Fd> fillers;
  for (int i = 0; i < 8; ++i) {
    auto f = ConnectTcp("tcp", "127.0.0.1", port, DialContext{Clock::now() + 50ms, {}});
    if (f.ok()) fillers.push_back(std::move(*f));
  }
  auto start = Clock::now();
  auto r = ConnectTcp("tcp", "127.0.0.1", port, DialContext{Clock::now() + 800ms, {}});
  ::close(l);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Netio, SplitHostPortLikeGo) {
  std::string h, p;
  ASSERT_TRUE(SplitHostPort("[::1]:80", h, p).ok());
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "80");
  EXPECT_EQ(SplitHostPort("::1:80", h, p).message(), "address ::1:80: too many colons in address");
  EXPECT_EQ(SplitHostPort("[::1]", h, p).message(), "address [::1]: missing port in address");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

}  // namespace
}  // namespace qz::proxy
