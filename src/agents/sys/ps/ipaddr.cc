/*
 * Reads address-and-port texts into a 16-byte Ip value and writes them back in canonical form.
 * ReadAddrPort chooses where the address ends by brackets and colon count, ParseIp and ParsePort
 * check the pieces, and JoinHostPort brackets IPv6 hosts. The public readers differ in whether
 * they accept the zero host. GetOrResolveBindStr tries the literal reading before the system
 * resolver.
 */
#include "agents/sys/ps/ipaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

namespace qz::ps {

namespace {

struct Ip {
  bool v4 = false;
  unsigned char b[16] = {};
};

std::optional<Ip> ParseIp(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b) == 1) {
    ip.v4 = true;
    return ip;
  }
  unsigned char b6[16];
  if (inet_pton(AF_INET6, s.c_str(), b6) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b6, kMapped, 12) == 0) {
      ip.v4 = true;
      std::memcpy(ip.b, b6 + 12, 4);
    } else {
      std::memcpy(ip.b, b6, 16);
    }
    return ip;
  }
  return std::nullopt;
}

std::string IpText(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.b, buf, sizeof buf);
  return buf;
}

// A non-empty run of decimal digits no larger than 65535.
std::optional<int> ParsePort(std::string_view s) {
  // Five digits keep v below 100000, so the sum cannot overflow before the range check; "65536"
  // passes the loop and is rejected below.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

std::optional<std::pair<Ip, int>> ReadAddrPort(std::string_view text, bool zero_host) {
  // Only the zero host may be as short as 3 characters, as in "0:5".
  if (!(text.size() > 3 || (text.size() == 3 && zero_host))) return std::nullopt;
  if (text.front() == '[') {
    auto rest = text.substr(1);
    auto sep = rest.find("]:");
    if (sep == std::string_view::npos || rest.find("]:", sep + 1) != std::string_view::npos) return std::nullopt;
    auto addr = rest.substr(0, sep);
    auto port = ParsePort(rest.substr(sep + 2));
    // "[]:80" ends here: the address between the brackets is empty.
    if (addr.size() <= 1 || !port) return std::nullopt;
    auto ip = ParseIp(addr);
    if (!ip) return std::nullopt;
    return std::pair{*ip, *port};
  }
  size_t colons = 0;
  for (char c : text) colons += c == ':';
  auto last = text.rfind(':');
  if (colons == 1) {
    auto addr = text.substr(0, last);
    auto port_text = text.substr(last + 1);
    if (addr.size() >= 7 && !port_text.empty()) {
      auto port = ParsePort(port_text);
      auto ip = ParseIp(addr);
      if (!port || !ip) return std::nullopt;
      return std::pair{*ip, *port};
    }
    if (zero_host && addr == "0") {
      auto port = ParsePort(port_text);
      if (!port) return std::nullopt;
      // All zero bytes with v4 false is the IPv6 unspecified address, so GetBindStr writes
      // "0:1433" as "[::]:1433".
      return std::pair{Ip{}, *port};
    }
    return std::nullopt;
  }
  if (colons >= 2) {
    // Unbracketed IPv6: the last colon starts the port, so "::1:1433" reads as ::1 and 1433.
    auto port = ParsePort(text.substr(last + 1));
    auto ip = ParseIp(text.substr(0, last));
    if (!port || !ip) return std::nullopt;
    return std::pair{*ip, *port};
  }
  return std::nullopt;
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

std::string GetIPStr(std::string_view text) {
  auto ip = ParseIp(text);
  return ip ? IpText(*ip) : std::string();
}

std::pair<std::string, int> GetIPandPortStr(std::string_view text) {
  auto r = ReadAddrPort(text, false);
  if (!r) return {"", 0};
  return {IpText(r->first), r->second};
}

std::string GetBindStr(std::string_view text) {
  auto r = ReadAddrPort(text, true);
  if (!r) return "";
  return JoinHostPort(IpText(r->first), r->second);
}

std::pair<std::string, int> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {"", 0};
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return {"", 0};
  auto port = ParsePort(text.substr(colon + 1));
  if (!port) return {"", 0};
  auto host = text.substr(0, colon);
  // One bracket is taken from each end; any bracket left inside rejects the text below.
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {"", 0};
  return {std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  auto literal = GetBindStr(text);
  if (!literal.empty()) return {literal};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // The lookup takes no service: the port from the text is joined to each address afterwards. A
  // failed lookup gives an empty list.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (auto* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // The text goes back through GetIPStr, so an IPv4-mapped result is written in dotted form.
    auto ip = GetIPStr(buf);
    if (ip.empty()) continue;
    out.push_back(JoinHostPort(ip, port));
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace qz::ps
