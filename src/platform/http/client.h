// HTTP/1.1 client over a replaceable transport.
//
// A `Transport` sends one request and reads one response over a connection that it gets from
// the caller's dial function (it never opens a socket itself), optionally through an HTTP
// proxy (plain requests in absolute form, HTTPS through CONNECT) or through a dial function
// of the proxy's own (SOCKS5). It speaks TLS with replaceable roots, keeps idle connections
// for reuse and bounds every wait with a time-out. A `Client` adds the overall time-out,
// redirects (with a hook that may refuse them) and the cap on the reply size.
//
// Everything here is synchronous: Do() returns when the whole final reply has been read or
// the request failed. Interim (1xx) replies are skipped; a body shorter than it declared, a
// chunked body without its last chunk or a reset inside the body fail the request, unless the
// request says its status is the whole answer (Request::head_is_answer). A request
// goes a second time, on a new connection, only when a kept connection turned out closed
// and the server cannot have acted on it: none of it was written, or it is a GET or HEAD. Transports and clients are safe to use from several threads at once; a
// request is cancelled from another thread through its stop token.
//
// Failures are kit::Error values whose code() is one of ErrorCode below when the kind
// matters to a caller (time-out, cancellation, reply too large, refused redirect, a request
// that cannot be written). Nothing a request or its reply holds makes Do() throw.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "platform/http/url.h"

namespace qz::http {

using kit::Error;
using kit::Result;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// Codes carried by kit::Error::code() for failures a caller may want to tell apart.
enum ErrorCode : int64_t {
  kErrTimeout = 1001,       // a time-out of the transport or the client's overall one
  kErrCanceled = 1002,      // the request's stop token was triggered
  kErrBodyTooLarge = 1003,  // the reply (after decompression) passed the client's cap
  kErrRedirect = 1004,      // the redirect hook refused a redirect
  kErrTls = 1005,           // TLS handshake or certificate check failed
  kErrDial = 1006,          // the dial function failed
  kErrProxy = 1007,         // the HTTP proxy refused CONNECT or answered badly
  // The request could not be written as HTTP/1.1 (a header name or value, or the target,
  // longer than a field may be, or a value holding a line break): nothing was sent.
  kErrBadRequest = 1008,
};

// The longest header name or value a request may carry; a longer one fails the request with
// kErrBadRequest.
inline constexpr size_t kMaxHeaderFieldBytes = 65535 - 2;

// Whether a text can be sent as a header value: within the bound, and no control byte but
// the tab (a line break would end the field early).
bool SendableHeaderValue(std::string_view v);

// The statuses the client treats as redirects.
inline bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Header names compare without regard to case; the order of insertion is kept for equal names.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

// The first value of a header, or the empty text.
std::string HeaderValue(const Headers& h, const std::string& name);
// Replaces every value of `name` with one value.
void SetHeader(Headers& h, const std::string& name, std::string value);

struct Request {
  std::string method = "GET";
  std::string url;    // absolute: "https://host:port/path?query"
  Headers headers;    // "Host" and "Content-Length" are set by the transport
  std::string body;   // bytes; a gzipped body carries its own "Content-Encoding: gzip" header
  // Overall limit for this request on top of the client's time-out; zero means none.
  Duration timeout{0};
  // Cancels the request from another thread; Do() then returns within a fraction of a second
  // with kErrCanceled.
  std::stop_token stop;
  // The caller reads nothing of the reply but its status. Once the head of the final reply
  // has arrived, the body is still read within the request's time, but a body that breaks
  // off, runs past the cap, does not inflate or is cut by the time-out or the stop token no
  // longer fails the request: the Response holds what arrived, says why in `body_cut`, and
  // its connection is closed.
  bool head_is_answer = false;
};

struct Response {
  int status = 0;           // 200
  std::string reason;       // "OK"
  Headers headers;
  // Decoded when the reply carried "Content-Encoding: gzip" in answer to the transport's own
  // "Accept-Encoding: gzip" (the header is then removed); a caller that sets Accept-Encoding
  // itself gets the bytes as sent.
  std::string body;
  std::string final_url;    // the URL of the request that gave this reply (after redirects)
  // The length the reply declared (Content-Length), absent when unknown (chunked or until-close).
  // A body that ends before its declared end is an error of the request, never a Response,
  // except for a request whose head is the answer.
  std::optional<uint64_t> content_length;
  // Only for a request whose head is the answer: why its body is not whole ("" when it is).
  std::string body_cut;

  // "404 Not Found"
  std::string StatusText() const;
};

// Connects a TCP socket to host:port before the deadline and returns its file descriptor,
// owned by the caller from then on. `host` is a name or an address literal (no brackets).
using DialFunc =
    std::function<Result<int>(const std::string& host, uint16_t port, Deadline deadline, std::stop_token stop)>;

// How one request reaches its origin.
struct ProxyChoice {
  enum Kind {
    kDirect,     // dial the origin
    kHttpProxy,  // dial `proxy` (TLS to it for an https:// proxy): http:// requests in absolute
                 // form, https:// ones through CONNECT
    kDialer,     // dial the origin with `dial` (a SOCKS5 dialer), in place of the transport's
  };
  Kind kind = kDirect;
  Url proxy;      // kHttpProxy: user/password become Proxy-Authorization (Basic)
  DialFunc dial;  // kDialer

  static ProxyChoice Direct() { return {}; }
  static ProxyChoice HttpProxy(Url u) { return {kHttpProxy, std::move(u), {}}; }
  static ProxyChoice Dialer(DialFunc d) { return {kDialer, {}, std::move(d)}; }
};
// Chooses the route of a request by its URL. An error fails the request with that error.
using ProxyFunc = std::function<Result<ProxyChoice>(const Url& url)>;

struct TlsSettings {
  // PEM text of the trusted roots; when empty the system's default store is used.
  std::string root_pem;
  // Accept any certificate and any host name. Only for tests and explicit operator choice.
  bool insecure_skip_verify = false;
  // Name checked against the certificate and sent as SNI; empty means the URL's host.
  std::string server_name;
};

struct TransportTimeouts {
  Duration dial = std::chrono::seconds(30);
  Duration tls_handshake = std::chrono::seconds(15);
  // From the request written to the response head read (also bounds the CONNECT exchange).
  Duration response_header = std::chrono::seconds(30);
  // How long an idle connection stays in the pool.
  Duration idle_conn = std::chrono::seconds(180);
  // Each write of a request and the read of a body (when no overall deadline is nearer).
  Duration io = std::chrono::seconds(60);
};

struct TransportOptions {
  DialFunc dial;       // required: the transport fails every request without one
  ProxyFunc proxy;     // empty means every request direct
  TlsSettings tls;
  TransportTimeouts timeouts;
  size_t max_idle_per_host = 4;
  bool keep_alive = true;
};

// Per-call limits the client hands down to the transport.
struct RoundTripLimits {
  std::optional<Deadline> deadline;  // overall
  uint64_t max_body = 64ull << 20;   // cap of the body after decompression
};

// Sends one request, reads one reply; follows no redirects.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Request& req, const RoundTripLimits& limits) = 0;
  virtual void CloseIdleConnections() = 0;
  // Told when a client's own overall time-out ended `req`; wrappers log it.
  virtual void CancelRequest(const Request& req) {}
};

// The Beast/Asio/OpenSSL transport. Fails with an error when the TLS settings hold no
// readable certificate.
Result<std::shared_ptr<Transport>> NewTransport(TransportOptions opts);

// The process-wide transport used by clients that have none of their own. Replaceable at any
// time; a request takes the transport current when it starts. Starts out as a transport that
// fails every request (the process installs the real one during set-up).
void SetDefaultTransport(std::shared_ptr<Transport> t);
std::shared_ptr<Transport> DefaultTransport();

// Decides whether to follow a redirect to `next`; `via` holds the requests made so far, oldest
// first. A returned error ends Do() with that error (wrapped as `Get "url": error`).
using RedirectHook = std::function<Error(const Request& next, const std::vector<Request>& via)>;

struct ClientOptions {
  std::shared_ptr<Transport> transport;  // empty: DefaultTransport() at the time of each request
  Duration timeout{0};                   // overall, redirects included; zero means none
  RedirectHook redirect;                 // empty: follow up to 10 redirects
  uint64_t max_body = 64ull << 20;       // cap of a reply after decompression
};

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}

  // Sends the request and reads the whole reply. A reply of any status is a Response, not an
  // error; errors are failures to get a reply. Error texts read `Post "url": reason` with any
  // password in the URL written as "xxxxx".
  Result<Response> Do(Request req) const;

  const ClientOptions& options() const { return opts_; }

 private:
  ClientOptions opts_;
};

// The process-wide default client (overall time-out 60 s, default transport).
void SetDefaultClient(Client c);
Client DefaultClient();

}  // namespace qz::http
