// The Beast transport: one io_context per connection, driven by the calling thread, so that a
// request needs no background thread and every wait is a bounded run of that context.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/http/client.h"
#include "platform/http/gzip.h"
#include "kit/text.h"

namespace qz::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

Deadline Earliest(Deadline a, const std::optional<Deadline>& b) { return b && *b < a ? *b : a; }

// More interim replies than any server sends before a final one.
constexpr int kMaxInterimReplies = 10;

// The bytes of a header name: the token characters.
bool TokenByte(unsigned char c) {
  return (c < 0x80 && std::isalnum(c) != 0) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// The longest header name or value one field of the request may hold (Beast keeps a field's
// offsets in 16 bits), and the longest request target, which no server takes longer.
constexpr size_t kMaxFieldBytes = kMaxHeaderFieldBytes;
constexpr size_t kMaxTargetBytes = 65535 - 2;

// The name of a header as an error may show it: shortened, since it may be the outside text
// that made the request fail.
std::string ShownName(const std::string& name) {
  return kit::quote(name.size() > 64 ? name.substr(0, 64) + "..." : name);
}

// A header name is a token; a value holds no control byte but the tab. A value with a line
// break, a NUL or DEL would end its line early on the wire (and could start another header),
// so such a request is refused before anything is dialled; so is a field longer than one may
// be (a session token or a metadata token of a reply gone wrong). The error names the header
// but never shows its value, which may be a secret (a bearer token).
Error CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    auto token = [](char c) { return TokenByte(static_cast<unsigned char>(c)); };
    if (name.empty() || name.size() > kMaxFieldBytes || !std::all_of(name.begin(), name.end(), token)) {
      return Error(fmt::format("net/http: invalid header field name {}", ShownName(name)), kErrBadRequest);
    }
    if (value.size() > kMaxFieldBytes) {
      return Error(fmt::format("net/http: header field value for {} too long ({} bytes, at most {})", ShownName(name),
                               value.size(), kMaxFieldBytes),
                   kErrBadRequest);
    }
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return Error(fmt::format("net/http: invalid header field value for {}", ShownName(name)), kErrBadRequest);
      }
    }
  }
  return Error();
}

Error TooLarge(const RoundTripLimits& limits) {
  return Error(fmt::format("http: response body exceeds {} bytes", limits.max_body), kErrBodyTooLarge);
}

bool IsIpLiteral(const std::string& h) {
  beast::error_code ec;
  asio::ip::make_address(h, ec);
  return !ec;
}

std::string Base64(std::string_view s) {
  std::string out(beast::detail::base64::encoded_size(s.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), s.data(), s.size()));
  return out;
}

struct Conn {
  asio::io_context ioc{1};
  tcp::socket sock{ioc};
  // TLS to an https:// proxy, when the route has one.
  std::unique_ptr<ssl::stream<tcp::socket&>> proxy_tls;
  // TLS to the origin: straight over the socket, or inside the proxy's TLS.
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  std::unique_ptr<ssl::stream<ssl::stream<tcp::socket&>&>> tls_over;
  beast::flat_buffer buf;
  Clock::time_point idle_since;
  bool reused = false;

  ~Conn() {
    beast::error_code ec;
    sock.close(ec);
  }

  // The peer closed an idle connection (or sent bytes nobody asked for): not reusable.
  bool Stale() {
    if (!sock.is_open()) return true;
    pollfd p{sock.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }
};

// Runs the connection's context until the operation started before the call has set `done`,
// the deadline passes or the stop token fires. On the last two the socket is closed so the
// operation ends, its handler runs, and the connection is left unusable.
Error Wait(Conn& c, const bool& done, Deadline dl, const std::stop_token& st, std::string_view timeout_text) {
  c.ioc.restart();
  Error result;
  while (!done) {
    if (st.stop_requested()) {
      result = Error("context canceled", kErrCanceled);
      break;
    }
    auto now = Clock::now();
    if (now >= dl) {
      result = Error(std::string(timeout_text), kErrTimeout);
      break;
    }
    c.ioc.run_one_for(std::min<Clock::duration>(dl - now, 50ms));
  }
  if (!done) {
    beast::error_code ec;
    c.sock.cancel(ec);
    c.sock.close(ec);
    while (!done && c.ioc.run_one() > 0) {
    }
  }
  return result;
}

// Runs fn on the outermost stream of the connection.
template <typename Fn>
auto WithStream(Conn& c, Fn&& fn) {
  if (c.tls_over) return fn(*c.tls_over);
  if (c.tls) return fn(*c.tls);
  if (c.proxy_tls) return fn(*c.proxy_tls);
  return fn(c.sock);
}

class BeastTransport : public Transport {
 public:
  BeastTransport(TransportOptions opts, std::unique_ptr<ssl::context> ctx)
      : opts_(std::move(opts)), ctx_(std::move(ctx)) {}

  Result<Response> RoundTrip(const Request& req, const RoundTripLimits& limits) override;
  // RoundTrip, which may throw where a request cannot be built.
  Result<Response> Send(const Request& req, const RoundTripLimits& limits);
  void CloseIdleConnections() override {
    std::lock_guard lk(mu_);
    idle_.clear();
  }

 private:
  struct Route {
    Url url;
    ProxyChoice choice;
    std::string key;
  };

  Result<std::unique_ptr<Conn>> Connect(const Route& r, const Request& req, const RoundTripLimits& limits);
  template <typename Stream>
  Error ConnectTunnel(Conn& c, Stream& s, const Route& r, const Request& req, const RoundTripLimits& limits);
  template <typename Stream>
  Error Handshake(Conn& c, Stream& s, const std::string& name, const Request& req, const RoundTripLimits& limits);
  // What a failed exchange left behind, for the choice of sending the request again.
  struct Attempt {
    bool nothing_written = false;  // the connection took no byte of the request
    bool no_reply = false;         // the connection ended before any byte of a reply
    bool reusable = false;         // a whole reply was read and the connection may be kept
  };
  // Sends the request and reads the final reply, skipping interim (1xx) ones.
  Result<Response> Exchange(Conn& c, const Route& r, const Request& req, const RoundTripLimits& limits,
                            Attempt& at);

  std::unique_ptr<Conn> TakeIdle(const std::string& key);
  void PutIdle(const std::string& key, std::unique_ptr<Conn> c);

  TransportOptions opts_;
  std::unique_ptr<ssl::context> ctx_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle_;
};

std::unique_ptr<Conn> BeastTransport::TakeIdle(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& q = it->second;
  auto now = Clock::now();
  while (!q.empty()) {
    auto c = std::move(q.back());
    q.pop_back();
    if (now - c->idle_since < opts_.timeouts.idle_conn && !c->Stale()) {
      c->reused = true;
      return c;
    }
  }
  return nullptr;
}

void BeastTransport::PutIdle(const std::string& key, std::unique_ptr<Conn> c) {
  std::lock_guard lk(mu_);
  auto& q = idle_[key];
  auto now = Clock::now();
  c->idle_since = now;
  while (!q.empty() && (q.size() >= opts_.max_idle_per_host || now - q.front()->idle_since >= opts_.timeouts.idle_conn)) {
    q.pop_front();
  }
  q.push_back(std::move(c));
}

Result<std::unique_ptr<Conn>> BeastTransport::Connect(const Route& r, const Request& req,
                                                      const RoundTripLimits& limits) {
  auto c = std::make_unique<Conn>();
  std::string host = r.url.host;
  uint16_t port = r.url.EffectivePort();
  const DialFunc* dial = &opts_.dial;
  if (r.choice.kind == ProxyChoice::kHttpProxy) {
    host = r.choice.proxy.host;
    port = r.choice.proxy.PortOr(r.choice.proxy.scheme == "https" ? 443 : 80);
  } else if (r.choice.kind == ProxyChoice::kDialer) {
    dial = &r.choice.dial;
  }
  if (!*dial) return Error("http: transport has no dial function", kErrDial);
  auto dl = Earliest(Clock::now() + opts_.timeouts.dial, limits.deadline);
  auto fd = (*dial)(host, port, dl, req.stop);
  if (!fd.ok()) {
    if (r.choice.kind == ProxyChoice::kHttpProxy) return Error("proxyconnect tcp: " + fd.error().message(), fd.error().code() ? fd.error().code() : kErrDial);
    Error e = fd.error();
    return e.code() ? e : Error(e.message(), kErrDial);
  }
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) {
    ::close(*fd);
    return Error("http: dial returned an unusable socket", kErrDial);
  }
  beast::error_code ec;
  c->sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Error("http: dial returned an unusable socket: " + ec.message(), kErrDial);
  }
  bool via_proxy = r.choice.kind == ProxyChoice::kHttpProxy;
  if (via_proxy && r.choice.proxy.scheme == "https") {
    c->proxy_tls = std::make_unique<ssl::stream<tcp::socket&>>(c->sock, *ctx_);
    if (auto e = Handshake(*c, *c->proxy_tls, r.choice.proxy.host, req, limits)) {
      return Error("proxyconnect tcp: " + e.message(), e.code());
    }
  }
  if (r.url.scheme != "https") return c;
  // The name checked against the origin's certificate (and sent as SNI).
  const std::string& origin_name = opts_.tls.server_name.empty() ? r.url.host : opts_.tls.server_name;
  if (c->proxy_tls) {
    if (auto e = ConnectTunnel(*c, *c->proxy_tls, r, req, limits)) return e;
    c->tls_over = std::make_unique<ssl::stream<ssl::stream<tcp::socket&>&>>(*c->proxy_tls, *ctx_);
    if (auto e = Handshake(*c, *c->tls_over, origin_name, req, limits)) return e;
    return c;
  }
  if (via_proxy) {
    if (auto e = ConnectTunnel(*c, c->sock, r, req, limits)) return e;
  }
  c->tls = std::make_unique<ssl::stream<tcp::socket&>>(c->sock, *ctx_);
  if (auto e = Handshake(*c, *c->tls, origin_name, req, limits)) return e;
  return c;
}

template <typename Stream>
Error BeastTransport::ConnectTunnel(Conn& c, Stream& s, const Route& r, const Request& req, const RoundTripLimits& limits) {
  std::string target = r.url.host.find(':') != std::string::npos ? "[" + r.url.host + "]" : r.url.host;
  target += ":" + std::to_string(r.url.EffectivePort());
  bhttp::request<bhttp::empty_body> creq{bhttp::verb::connect, target, 11};
  creq.set(bhttp::field::host, target);
  if (r.choice.proxy.has_user) {
    creq.set(bhttp::field::proxy_authorization,
             "Basic " + Base64(r.choice.proxy.user + ":" + r.choice.proxy.password.value_or("")));
  }
  auto dl = Earliest(Clock::now() + opts_.timeouts.response_header, limits.deadline);
  bool done = false;
  beast::error_code ec;
  bhttp::async_write(s, creq, [&](beast::error_code e, size_t) { ec = e; done = true; });
  if (auto e = Wait(c, done, dl, req.stop, "proxyconnect: timeout awaiting the proxy's reply")) return e;
  if (ec) return Error("proxyconnect tcp: " + ec.message(), kErrProxy);
  bhttp::response_parser<bhttp::empty_body> p;
  p.skip(true);  // a reply to CONNECT has no body; the tunnel starts after the head
  done = false;
  bhttp::async_read_header(s, c.buf, p, [&](beast::error_code e, size_t) { ec = e; done = true; });
  if (auto e = Wait(c, done, dl, req.stop, "proxyconnect: timeout awaiting the proxy's reply")) return e;
  if (ec) return Error("proxyconnect tcp: " + ec.message(), kErrProxy);
  auto& m = p.get();
  if (m.result_int() != 200) {
    std::string reason(m.reason());
    return Error(reason.empty() ? fmt::format("proxyconnect: status {}", m.result_int()) : reason, kErrProxy);
  }
  if (c.buf.size() != 0) return Error("proxyconnect: proxy sent bytes before the tunnel was used", kErrProxy);
  return Error();
}

template <typename Stream>
Error BeastTransport::Handshake(Conn& c, Stream& stream, const std::string& name, const Request& req,
                                const RoundTripLimits& limits) {
  SSL* s = stream.native_handle();
  bool ip = IsIpLiteral(name);
  if (!ip) SSL_set_tlsext_host_name(s, name.c_str());
  if (!opts_.tls.insecure_skip_verify) {
    X509_VERIFY_PARAM* vp = SSL_get0_param(s);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(vp, name.c_str(), name.size());
    }
  }
  auto dl = Earliest(Clock::now() + opts_.timeouts.tls_handshake, limits.deadline);
  bool done = false;
  beast::error_code ec;
  stream.async_handshake(ssl::stream_base::client, [&](beast::error_code e) { ec = e; done = true; });
  if (auto e = Wait(c, done, dl, req.stop, "net/http: TLS handshake timeout")) return e;
  if (ec) {
    long v = SSL_get_verify_result(s);
    if (v != X509_V_OK && !opts_.tls.insecure_skip_verify) {
      return Error(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v), kErrTls);
    }
    return Error("tls: handshake failed: " + ec.message(), kErrTls);
  }
  return Error();
}

Result<Response> BeastTransport::Exchange(Conn& c, const Route& r, const Request& req, const RoundTripLimits& limits,
                                          Attempt& at) {
  at = Attempt{};
  bool absolute = r.choice.kind == ProxyChoice::kHttpProxy && r.url.scheme == "http";
  Url shown = r.url;
  shown.has_user = false;
  shown.password.reset();
  shown.fragment.clear();
  std::string target = absolute ? shown.String() : r.url.RequestUri();
  if (absolute && r.url.path.empty()) target += "/";
  bhttp::request<bhttp::string_body> breq;
  breq.method_string(req.method);
  breq.target(target);
  breq.version(11);
  bool own_gzip = false;
  for (const auto& [k, v] : req.headers) {
    if (strcasecmp(k.c_str(), "Host") == 0 || strcasecmp(k.c_str(), "Content-Length") == 0) continue;
    breq.insert(k, v);
  }
  breq.set(bhttp::field::host, r.url.HostPort());
  if (breq.find(bhttp::field::accept_encoding) == breq.end() && req.method != "HEAD") {
    breq.set(bhttp::field::accept_encoding, "gzip");
    own_gzip = true;
  }
  if (absolute && r.choice.proxy.has_user) {
    breq.set(bhttp::field::proxy_authorization,
             "Basic " + Base64(r.choice.proxy.user + ":" + r.choice.proxy.password.value_or("")));
  }
  if (!opts_.keep_alive) breq.set(bhttp::field::connection, "close");
  breq.body() = req.body;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    breq.content_length(req.body.size());
  }

  bool done = false;
  beast::error_code ec;
  size_t written = 0;
  auto wdl = Earliest(Clock::now() + opts_.timeouts.io, limits.deadline);
  WithStream(c, [&](auto& s) {
    bhttp::async_write(s, breq, [&](beast::error_code e, size_t n) {
      ec = e;
      written = n;
      done = true;
    });
    return 0;
  });
  if (auto e = Wait(c, done, wdl, req.stop, "net/http: timeout writing the request")) return e;
  if (ec) {
    at.nothing_written = written == 0;
    return Error("write: " + ec.message());
  }

  // Interim replies (100 Continue, 103 Early Hints) come before the final one and are
  // dropped; all of them together share the wait for the response head.
  std::optional<bhttp::response_parser<bhttp::string_body>> p;
  auto hdl = Earliest(Clock::now() + opts_.timeouts.response_header, limits.deadline);
  for (int interim = 0;; ++interim) {
    p.emplace();
    p->header_limit(64 * 1024);
    p->body_limit(limits.max_body);
    if (req.method == "HEAD") p->skip(true);
    done = false;
    WithStream(c, [&](auto& s) {
      bhttp::async_read_header(s, c.buf, *p, [&](beast::error_code e, size_t) { ec = e; done = true; });
      return 0;
    });
    if (auto e = Wait(c, done, hdl, req.stop, "net/http: timeout awaiting response headers")) return e;
    if (ec == bhttp::error::body_limit) return TooLarge(limits);
    if (ec) {
      bool closed = ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                    ec == asio::error::connection_reset || ec == ssl::error::stream_truncated;
      if (closed && interim == 0 && !p->got_some()) {
        at.no_reply = true;
        return Error("EOF: the server closed the connection without replying");
      }
      if (closed) return Error("unexpected EOF in the response head");
      return Error("malformed HTTP response: " + ec.message());
    }
    int status = p->get().result_int();
    if (status < 100 || status > 199) break;
    // Never asked for: a switch of protocols would leave the connection speaking another one.
    if (status == 101) return Error("http: unexpected reply 101 Switching Protocols");
    if (interim + 1 >= kMaxInterimReplies) return Error("http: too many 1xx informational replies");
  }

  Response resp;
  Error cut;  // why the body is not whole
  if (!p->is_done()) {
    auto bdl = Earliest(Clock::now() + opts_.timeouts.io, limits.deadline);
    done = false;
    WithStream(c, [&](auto& s) {
      bhttp::async_read(s, c.buf, *p, [&](beast::error_code e, size_t) { ec = e; done = true; });
      return 0;
    });
    cut = Wait(c, done, bdl, req.stop, "net/http: timeout reading the response body");
    if (!cut && ec == bhttp::error::body_limit) cut = TooLarge(limits);
    // A body that ends before its declared end is no reply: the caller must not take part of
    // it for the whole.
    if (!cut && ec) {
      auto got = p->get().body().size();
      if (auto cl = p->content_length()) {
        cut = Error(fmt::format("reply body cut short: {} of {} bytes arrived ({})", got, *cl, ec.message()));
      } else if (p->chunked()) {
        cut = Error(fmt::format("reply body cut short: chunked body ended before its last chunk after {} bytes ({})",
                                got, ec.message()));
      } else {
        cut = Error(fmt::format("reply body cut short after {} bytes: {}", got, ec.message()));
      }
    }
    // For a caller that reads only the status, the head that arrived is the answer; the
    // connection, its body unfinished, is not kept.
    if (cut && !req.head_is_answer) return cut;
  }
  auto& m = p->get();
  resp.status = m.result_int();
  resp.reason = std::string(m.reason());
  for (const auto& f : m) resp.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  if (auto cl = p->content_length(); cl && req.method != "HEAD") resp.content_length = *cl;
  if (req.method == "HEAD") {
    if (auto it = m.find(bhttp::field::content_length); it != m.end()) {
      resp.content_length = std::strtoull(std::string(it->value()).c_str(), nullptr, 10);
    }
  }
  resp.body = std::move(m.body());
  if (own_gzip && strcasecmp(HeaderValue(resp.headers, "Content-Encoding").c_str(), "gzip") == 0) {
    resp.headers.erase("Content-Encoding");
    resp.headers.erase("Content-Length");
    resp.content_length.reset();
    if (cut) {
      resp.body.clear();  // part of a compressed body is no text
    } else if (!resp.body.empty()) {
      auto plain = Gunzip(resp.body, limits.max_body);
      if (!plain.ok()) {
        Error bad = plain.error().message().find("exceeds") != std::string::npos
                        ? TooLarge(limits)
                        : Error("reply body: " + plain.error().message());
        if (!req.head_is_answer) return bad;
        cut = bad;
        resp.body.clear();
      } else {
        resp.body = std::move(*plain);
      }
    }
  }
  if (cut) {
    resp.body_cut = cut.message();
    at.reusable = false;
    return resp;
  }
  at.reusable = opts_.keep_alive && p->keep_alive() && c.buf.size() == 0;
  return resp;
}

Result<Response> BeastTransport::RoundTrip(const Request& req, const RoundTripLimits& limits) {
  // What a request holds comes from outside (tokens, names in replies): a request that Beast
  // or the allocator refuses to build is that request's error, never the process's end.
  try {
    return Send(req, limits);
  } catch (const std::bad_alloc&) {
    return Error("http: the request or its reply does not fit in memory", kErrBadRequest);
  } catch (const std::exception& e) {
    return Error(std::string("http: the request cannot be written: ") + e.what(), kErrBadRequest);
  }
}

Result<Response> BeastTransport::Send(const Request& req, const RoundTripLimits& limits) {
  auto u = Url::Parse(req.url);
  if (!u.ok()) return u.error();
  if (u->scheme != "http" && u->scheme != "https") {
    return Error(fmt::format("unsupported protocol scheme \"{}\"", u->scheme));
  }
  if (auto e = CheckHeaders(req.headers)) return e;
  if (u->host.empty()) return Error("http: no Host in request URL");
  if (u->RequestUri().size() > kMaxTargetBytes || u->HostPort().size() > kMaxFieldBytes) {
    return Error(fmt::format("http: request target too long ({} bytes, at most {})", u->RequestUri().size(),
                             kMaxTargetBytes),
                 kErrBadRequest);
  }
  if (req.stop.stop_requested()) return Error("context canceled", kErrCanceled);
  if (limits.deadline && Clock::now() >= *limits.deadline) return Error("context deadline exceeded", kErrTimeout);
  Route r{*u, ProxyChoice::Direct(), ""};
  if (opts_.proxy) {
    auto pc = opts_.proxy(*u);
    if (!pc.ok()) return pc.error();
    r.choice = std::move(*pc);
  }
  r.key = fmt::format("{}|{}|{}", u->scheme, u->host, u->EffectivePort());
  if (r.choice.kind == ProxyChoice::kHttpProxy) {
    r.key += "|http:" + r.choice.proxy.String();
  } else if (r.choice.kind == ProxyChoice::kDialer) {
    r.key += "|dialer";
  }
  const bool replayable = req.method == "GET" || req.method == "HEAD";
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> c = TakeIdle(r.key);
    if (!c) {
      auto nc = Connect(r, req, limits);
      if (!nc.ok()) return nc.error();
      c = std::move(*nc);
    }
    Attempt at;
    auto resp = Exchange(*c, r, req, limits, at);
    if (!resp.ok()) {
      // A kept connection that the server closed meanwhile. The request goes once more on a
      // new one only when the server cannot have acted on it: none of it was written, or it
      // is a read. A POST or PUT that was written may have been taken, so the caller gets the
      // error rather than a duplicate event or sample.
      bool retry = c->reused && attempt == 0 && resp.error().code() == 0 &&
                   (at.nothing_written || (replayable && at.no_reply));
      if (retry) continue;
      return resp.error();
    }
    if (at.reusable) PutIdle(r.key, std::move(c));
    return resp;
  }
}

Result<std::unique_ptr<ssl::context>> MakeContext(const TlsSettings& tls) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  if (!tls.root_pem.empty()) {
    X509_STORE* store = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(tls.root_pem.data(), static_cast<int>(tls.root_pem.size()));
    int n = 0;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, x) == 1) ++n;
      X509_free(x);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (n == 0) {
      X509_STORE_free(store);
      return Error("tls: no certificate could be read from the root PEM");
    }
    SSL_CTX_set_cert_store(raw, store);
  } else {
    beast::error_code ec;
    ctx->set_default_verify_paths(ec);
  }
  ctx->set_verify_mode(tls.insecure_skip_verify ? ssl::verify_none : ssl::verify_peer);
  return ctx;
}

}  // namespace

Result<std::shared_ptr<Transport>> NewTransport(TransportOptions opts) {
  auto ctx = MakeContext(opts.tls);
  if (!ctx.ok()) return ctx.error();
  return std::shared_ptr<Transport>(std::make_shared<BeastTransport>(std::move(opts), std::move(*ctx)));
}

}  // namespace qz::http
