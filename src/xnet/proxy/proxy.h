// Dialers that reach the network through a SOCKS5 proxy (RFC 1928 CONNECT with the RFC 1929
// user/password method), a per-host dialer that sends some destinations past the proxy, and
// the choice of proxy from the environment (SOCKS_SERVER, ALL_PROXY, all_proxy; NO_PROXY or
// no_proxy for the bypass).
//
// Dialers are built once during set-up and then only read: any number of threads may dial
// through one at the same time. Every wait of a dial (connect and handshake) ends at the dial
// context's deadline, or after kHandshakeLimit when the caller gave none. Failures come back
// as errors with fixed texts; nothing here logs, and no text carries a proxy password.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/error.h"
#include "platform/http/url.h"
#include "xnet/proxy/netio.h"

namespace qz::proxy {

// The bound on a dial through a proxy when the caller set no deadline.
inline constexpr std::chrono::seconds kHandshakeLimit{30};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connection to `address` ("host:port") over `network` ("tcp", "tcp4", "tcp6").
  virtual kit::Result<Fd> Dial(const std::string& network, const std::string& address,
                               const DialContext& ctx = {}) const = 0;
};

// The package-wide leg to the proxy and to bypassed destinations. Starts as a plain TCP
// dialer; network set-up replaces it with its time-out dialer before building any proxy.
std::shared_ptr<const Dialer> Direct();
void SetDirect(std::shared_ptr<const Dialer> d);

struct Auth {
  std::string User;
  std::string Password;
};

// A SOCKS5 dialer that reaches the proxy at `addr` through `forward`.
std::shared_ptr<const Dialer> SOCKS5(const std::string& network, const std::string& addr,
                                     std::optional<Auth> auth, std::shared_ptr<const Dialer> forward);

// A SOCKS5 dialer for a "socks5://" or "socks://" URL; the port defaults to 1080. Errors:
// "proxy: invalid URL", "proxy: invalid Host X", "proxy: invalid port in X",
// "proxy: unknown scheme: X".
kit::Result<std::shared_ptr<const Dialer>> FromURL(const http::Url& url, std::shared_ptr<const Dialer> forward);

// Reads one environment variable; an unset one reads as the empty text.
using Getenv = std::function<std::string(const std::string& name)>;
Getenv OsGetenv();

// The SOCKS5 dialer the environment names (inside a PerHost when NO_PROXY/no_proxy is set),
// or `direct` (Direct() when null) when no variable gives a usable one. Unusable values are
// skipped silently. `direct` is also the leg to the proxy and the bypass.
std::shared_ptr<const Dialer> FromEnvironment(const Getenv& env = OsGetenv(),
                                              std::shared_ptr<const Dialer> direct = nullptr);

// Sends destinations that match its bypass lists to `bypass` and the rest to `def`.
// Fill it with AddFromString before sharing it; it is read-only afterwards.
class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<const Dialer> def, std::shared_ptr<const Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  kit::Result<Fd> Dial(const std::string& network, const std::string& address,
                       const DialContext& ctx = {}) const override;

  // Comma-separated items: "10.0.0.0/8" networks, "1.2.3.4" addresses, "*.example.com" zones
  // and plain host names.
  void AddFromString(const std::string& text);
  void AddNetwork(const std::string& cidr);
  void AddIP(const std::string& ip);
  void AddZone(std::string zone);
  void AddHost(std::string host);

  // The dialer `host` would use: true for the bypass.
  bool Bypassed(const std::string& host) const;
  const std::shared_ptr<const Dialer>& def() const { return def_; }

 private:
  struct Net {
    std::string ip;  // 4 or 16 bytes
    int bits;
  };
  std::shared_ptr<const Dialer> def_, bypass_;
  std::vector<Net> nets_;
  std::vector<std::string> ips_;
  std::vector<std::string> zones_;
  std::vector<std::string> hosts_;
};

// Go's net.ParseIP: 4 bytes for IPv4 (also when written as IPv4-mapped IPv6), 16 for IPv6,
// nothing for anything else (zones, brackets, host names).
std::optional<std::string> ParseIP(const std::string& text);

// The reply-code texts of SOCKS5: 1 "general failure" ... 8 "address type not supported",
// "unknown error" from 9 up.
std::string ReplyText(int code);

}  // namespace qz::proxy
