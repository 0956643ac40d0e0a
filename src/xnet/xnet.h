// Network set-up of the process: the one HTTP transport and the default HTTP client that every
// HTTPS exchange uses, the proxy choice of `proxy-uri`, the TLS settings of `skip-certs` and
// `override-os-certs`, and the time-out dialer beneath it all.
//
// NetSetup runs once on the main task during start-up, before any request; what it installs
// is read-only afterwards and shared by every task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kit/error.h"
#include "platform/http/client.h"
#include "xnet/proxy/proxy.h"

namespace qz::xnet {

inline constexpr std::chrono::seconds kDialTimeout{30};
inline constexpr std::chrono::milliseconds kKeepAlive{22500};  // three quarters of the dial time-out
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{15};
inline constexpr std::chrono::seconds kResponseHeaderTimeout{30};
inline constexpr std::chrono::seconds kIdleConnTimeout{180};
inline constexpr std::chrono::seconds kClientTimeout{60};

struct NetSetupOptions {
  std::string proxy_uri{};         // "auto", "", or an http/https/socks5/socks URL
  bool override_os_certs = false;  // trust the embedded root bundle instead of the system's
  bool skip_certs = false;         // accept any certificate and any host name
  proxy::Getenv env{};             // empty: the process environment
  // Seams for tests: shorter time-outs, and a bundle other than the embedded one.
  std::optional<http::TransportTimeouts> timeouts{};
  std::optional<std::string> root_bundle{};
};

// Builds the transport NetSetup would install, without installing anything. The only error is
// a bad proxy setting: the URL parser's error, "unknown scheme X", or a "proxy: " error of the
// SOCKS5 URL. No error text carries the proxy's password.
kit::Result<std::shared_ptr<http::Transport>> MakeTransport(const NetSetupOptions& opts);

// How requests leave the process under a `proxy-uri`: a per-request proxy choice (HTTP
// proxies, the environment rule) and the dialer every connection goes through (`direct`, or
// a SOCKS5 dialer). Errors as for MakeTransport.
struct ProxyPlan {
  http::ProxyFunc proxy;                         // empty: every request direct
  std::shared_ptr<const proxy::Dialer> dialer;  // never null
};
kit::Result<ProxyPlan> PlanProxy(const std::string& proxy_uri, const proxy::Getenv& env,
                                 std::shared_ptr<const proxy::Dialer> direct);

// Makes the transport, installs it as the process-wide default transport, makes the proxy
// package's direct dialer the time-out dialer and installs a default client with a 60 s
// time-out. On error nothing is installed.
kit::Error NetSetup(const NetSetupOptions& opts);
inline kit::Error NetSetup(const std::string& proxy_uri, bool override_os_certs, bool skip_certs) {
  return NetSetup(NetSetupOptions{proxy_uri, override_os_certs, skip_certs, {}, {}, {}});
}

// The time-out dialer: a TCP connection within `dial_timeout`, keep-alive probes every three
// quarters of it, abandoned when `stop` fires. Failures are logged at the debug level as
// "Dial(true, tcp, host:port, 30s, 0s) failed: reason" and returned.
kit::Result<proxy::Fd> Dial(const std::stop_token* stop, const std::string& network, const std::string& address,
                            std::chrono::nanoseconds dial_timeout, std::chrono::nanoseconds rw_timeout,
                            std::optional<proxy::Deadline> deadline = std::nullopt);

class TimeoutCapableDialer : public proxy::Dialer {
 public:
  explicit TimeoutCapableDialer(std::chrono::nanoseconds dial_timeout = kDialTimeout) : dial_timeout_(dial_timeout) {}
  kit::Result<proxy::Fd> Dial(const std::string& network, const std::string& address,
                              const proxy::DialContext& ctx = {}) const override;

 private:
  std::chrono::nanoseconds dial_timeout_;
};

// The standard HTTP_PROXY / HTTPS_PROXY / NO_PROXY rule (upper case first, then lower case):
// the proxy for `url`, or Direct. Loopback hosts and "localhost" never use a proxy.
kit::Result<http::ProxyChoice> ProxyFromEnvironment(const http::Url& url, const proxy::Getenv& env);

// The PEM text of the root bundle embedded at build time (public root CAs, comment-free).
const std::string& RootBundle();

// The platform transport plus the warnings when a client's own time-out cancels a request:
// "Cancelling request with uri \"/path\"" and "Request with uri \"/path\" successfully
// cancelled after 35.2µs".
class LogTransport : public http::Transport {
 public:
  explicit LogTransport(std::shared_ptr<http::Transport> inner) : inner_(std::move(inner)) {}
  kit::Result<http::Response> RoundTrip(const http::Request& req, const http::RoundTripLimits& limits) override {
    return inner_->RoundTrip(req, limits);
  }
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }
  void CancelRequest(const http::Request& req) override;

 private:
  std::shared_ptr<http::Transport> inner_;
};

}  // namespace qz::xnet
