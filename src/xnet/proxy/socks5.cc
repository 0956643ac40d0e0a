/*
 * Carries out the SOCKS5 dialer, the plain TCP dialer and the shared direct-dialer slot.
 * Socks5::Dial reaches the proxy through forward_, then Handshake runs in strict order: method
 * greeting, optional username/password exchange, CONNECT request, then reading and discarding the
 * bound address and port, so the socket is left at the first tunnelled byte. The direct slot is a
 * heap shared_ptr guarded by g_mu; Direct copies it and SetDirect replaces it. FromURL checks a
 * proxy URL, defaults its port and builds a Socks5 dialer.
 */
#include <arpa/inet.h>

#include <mutex>

#include <fmt/format.h>

#include "xnet/proxy/proxy.h"

namespace qz::proxy {
namespace {

class TcpDialer : public Dialer {
 public:
  kit::Result<Fd> Dial(const std::string& network, const std::string& address, const DialContext& ctx) const override {
    std::string host, port;
    if (auto e = SplitHostPort(address, host, port)) return kit::Error(fmt::format("dial {} {}: {}", network, address, e.message()));
    // Ports must be 1 to 5 decimal digits within 0 to 65535; service names such as "http" are
    // refused with "unknown port" and never looked up.
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    long p = digits ? std::stol(port) : -1;
    if (p < 0 || p > 65535) return kit::Error(fmt::format("dial {} {}: unknown port", network, address));
    return ConnectTcp(network, host, static_cast<uint16_t>(p), ctx);
  }
};

std::mutex g_mu;
std::shared_ptr<const Dialer>& DirectSlot() {
  // Allocated with new and never deleted, so the slot stays valid even during static destruction.
  static auto* d = new std::shared_ptr<const Dialer>(std::make_shared<TcpDialer>());
  return *d;
}

class Socks5 : public Dialer {
 public:
  Socks5(std::string addr, std::optional<Auth> auth, std::shared_ptr<const Dialer> forward)
      : addr_(std::move(addr)), auth_(std::move(auth)), forward_(std::move(forward)) {}

  kit::Result<Fd> Dial(const std::string& network, const std::string& address, const DialContext& ctx) const override;
  const std::string& addr() const { return addr_; }

 private:
  kit::Error Handshake(int fd, const std::string& address, Deadline dl, const std::stop_token& stop) const;
  std::string addr_;
  std::optional<Auth> auth_;
  // The dialer for the leg to addr_; the destination address goes only into the handshake.
  std::shared_ptr<const Dialer> forward_;
};

kit::Result<Fd> Socks5::Dial(const std::string& network, const std::string& address, const DialContext& ctx) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return kit::Error("proxy: no support for SOCKS5 proxy connections of type " + network);
  }
  // The whole dial, handshake included, is bounded even when the caller set no deadline.
  DialContext c = ctx;
  // The copy carries one deadline into both the forward dial and Handshake, so connect and
  // handshake share a single budget.
  if (!c.deadline) c.deadline = Clock::now() + kHandshakeLimit;
  // The leg to the proxy is always "tcp", whatever network the caller asked for.
  auto conn = forward_->Dial("tcp", addr_, c);
  if (!conn.ok()) return conn.error();
  if (auto e = Handshake(conn->get(), address, *c.deadline, c.stop)) return e;  // conn closes
  return std::move(*conn);
}

kit::Error Socks5::Handshake(int fd, const std::string& address, Deadline dl, const std::stop_token& stop) const {
  std::string host, portstr;
  if (auto e = SplitHostPort(address, host, portstr)) return e;
  // Atoi's rules: an optional sign, then decimal digits.
  std::string digits = portstr.empty() || (portstr[0] != '+' && portstr[0] != '-') ? portstr : portstr.substr(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return kit::Error("proxy: failed to parse port number: " + portstr);
  }
  // More than 9 digits become 0, which keeps stol from overflowing and fails the range check with
  // the out-of-range text.
  long port = digits.size() > 9 ? 0 : std::stol(digits);
  if (portstr[0] == '-') port = -port;
  if (port < 1 || port > 0xffff) return kit::Error("proxy: port number out of range: " + portstr);

  // Offers only no-auth (method 0), or method 2 with 0 when the credentials fit: a non-empty user
  // and both fields at most 255 bytes, since each goes behind a one-byte length. Otherwise
  // credentials are not offered.
  std::string buf = {5, 1, 0};
  if (auth_ && !auth_->User.empty() && auth_->User.size() <= 255 && auth_->Password.size() <= 255) {
    buf = {5, 2, 0, 2};
  }
  const std::string at = " SOCKS5 proxy at " + addr_;
  if (auto e = WriteAll(fd, buf.data(), buf.size(), dl, stop)) {
    return kit::Error("proxy: failed to write greeting to" + at + ": " + e.message());
  }
  // Reused for the greeting, authentication and connect replies; 4 bytes is the largest of them.
  unsigned char rep[4];
  if (auto e = ReadFull(fd, rep, 2, dl, stop)) {
    return kit::Error("proxy: failed to read greeting from" + at + ": " + e.message());
  }
  if (rep[0] != 5) return kit::Error(fmt::format("proxy:{} has unexpected version {}", at, rep[0]));
  if (rep[1] == 0xff) return kit::Error("proxy:" + at + " requires authentication");
  // A method we did not offer would leave the two ends speaking different protocols.
  bool offered = rep[1] == 0 || (rep[1] == 2 && buf.size() == 4);
  if (!offered) return kit::Error(fmt::format("proxy:{} chose method {}, which was not offered", at, rep[1]));
  if (rep[1] == 2) {
    // Version 1, then each field behind its one-byte length. This is reached only when method 2
    // was offered, so auth_ is set and within the 255-byte caps.
    std::string a = {1, static_cast<char>(auth_->User.size())};
    a += auth_->User;
    a += static_cast<char>(auth_->Password.size());
    a += auth_->Password;
    if (auto e = WriteAll(fd, a.data(), a.size(), dl, stop)) {
      return kit::Error("proxy: failed to write authentication request to" + at + ": " + e.message());
    }
    if (auto e = ReadFull(fd, rep, 2, dl, stop)) {
      return kit::Error("proxy: failed to read authentication reply from" + at + ": " + e.message());
    }
    // Any non-zero status byte counts as a rejection.
    if (rep[1] != 0) return kit::Error("proxy:" + at + " rejected username/password");
  }

  // Version 5, command 1 (CONNECT), reserved 0, then type 1 (IPv4), 4 (IPv6) or 3 (length-prefixed
  // name), then the port big-endian: 443 becomes 0x01 0xbb. Literals go as bytes; names are
  // resolved by the proxy.
  std::string req = {5, 1, 0};
  if (auto ip = ParseIP(host)) {
    req += static_cast<char>(ip->size() == 4 ? 1 : 4);
    req += *ip;
  } else {
    if (host.size() > 255) return kit::Error("proxy: destination hostname too long: " + host);
    req += static_cast<char>(3);
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (auto e = WriteAll(fd, req.data(), req.size(), dl, stop)) {
    return kit::Error("proxy: failed to write connect request to" + at + ": " + e.message());
  }
  if (auto e = ReadFull(fd, rep, 4, dl, stop)) {
    return kit::Error("proxy: failed to read connect reply from" + at + ": " + e.message());
  }
  // The reply code is in byte 1; ReplyText turns it into the error's text.
  if (rep[1] != 0) return kit::Error("proxy:" + at + " failed to connect: " + ReplyText(rep[1]));
  size_t n = 0;
  // The bound address must be consumed whatever its type, or the caller's first read would return
  // reply bytes; its value is discarded. Type 3 is preceded by its length byte.
  switch (rep[3]) {
    case 1: n = 4; break;
    case 4: n = 16; break;
    case 3: {
      unsigned char l;
      if (auto e = ReadFull(fd, &l, 1, dl, stop)) {
        return kit::Error("proxy: failed to read domain length from" + at + ": " + e.message());
      }
      n = l;
      break;
    }
    default:
      return kit::Error(fmt::format("proxy: got unknown address type {} from{}", rep[3], at));
  }
  std::string bound(n, '\0');
  if (n > 0) {
    if (auto e = ReadFull(fd, bound.data(), n, dl, stop)) {
      return kit::Error("proxy: failed to read address from" + at + ": " + e.message());
    }
  }
  // The last two bytes are the bound port, also discarded.
  if (auto e = ReadFull(fd, rep, 2, dl, stop)) {
    return kit::Error("proxy: failed to read port from" + at + ": " + e.message());
  }
  return kit::Error();
}

}  // namespace

std::shared_ptr<const Dialer> Direct() {
  std::lock_guard lk(g_mu);
  // A copy is returned under the lock, so the caller keeps its dialer alive even if SetDirect
  // replaces the slot.
  return DirectSlot();
}

void SetDirect(std::shared_ptr<const Dialer> d) {
  std::lock_guard lk(g_mu);
  // Null restores a plain TCP dialer.
  DirectSlot() = d ? std::move(d) : std::make_shared<TcpDialer>();
}

std::string ReplyText(int code) {
  static const char* const texts[] = {"",
                                      "general failure",
                                      "connection forbidden",
                                      "network unreachable",
                                      "host unreachable",
                                      "connection refused",
                                      "TTL expired",
                                      "command not supported",
                                      "address type not supported"};
  // Index 0 is success and is never returned; codes outside 1 to 8 read "unknown error".
  if (code >= 1 && code <= 8) return texts[code];
  return "unknown error";
}

std::shared_ptr<const Dialer> SOCKS5(const std::string& network, const std::string& addr, std::optional<Auth> auth,
                                     std::shared_ptr<const Dialer> forward) {
  (void)network;  // the leg to the proxy is always TCP
  // A null forward takes Direct() now, so a later SetDirect does not change this dialer.
  return std::make_shared<Socks5>(addr, std::move(auth), forward ? std::move(forward) : Direct());
}

kit::Result<std::shared_ptr<const Dialer>> FromURL(const http::Url& url, std::shared_ptr<const Dialer> forward) {
  if (url.host.empty() || url.scheme.empty()) return kit::Error("proxy: invalid URL");
  std::optional<Auth> auth;
  // A URL with a user but no password gets an empty password.
  if (url.has_user) auth = Auth{url.user, url.password.value_or("")};
  // The address as Go's URL.Host holds it: brackets around an IPv6 literal.
  std::string hostport = url.HostPort();
  std::string host, port;
  // With no port, ":1080" is appended and only the syntax is checked. An explicit port must lie in
  // 1 to 65535; 10 or more characters read as 0 and fail. The bracketed hostport, e.g.
  // "[::1]:1080", becomes the dialer's address.
  if (url.port.empty()) {
    hostport += ":1080";
    if (SplitHostPort(hostport, host, port)) return kit::Error("proxy: invalid Host " + url.HostPort());
  } else {
    if (SplitHostPort(hostport, host, port)) return kit::Error("proxy: invalid Host " + hostport);
    long p = port.size() < 10 ? std::stol(port) : 0;
    if (p < 1 || p > 65535) return kit::Error("proxy: invalid port in " + hostport);
  }
  // The scheme is checked last, so a bad host or port is reported before an unknown scheme.
  if (url.scheme == "socks5" || url.scheme == "socks") {
    return SOCKS5("tcp", hostport, std::move(auth), std::move(forward));
  }
  return kit::Error("proxy: unknown scheme: " + url.scheme);
}

}  // namespace qz::proxy
