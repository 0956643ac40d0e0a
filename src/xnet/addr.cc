/*
 * Parses and writes address texts. Read splits "addr:port", "[addr]:port" and unbracketed IPv6
 * with a port into address bytes and a port number. GetIP turns an address text into bytes through
 * proxy::ParseIP, and Text writes bytes back in inet_ntop's canonical form. The public functions
 * combine these pieces; GetOrResolveBindStr falls back to a getaddrinfo lookup and runs each
 * result through GetIPStr.
 */
#include "xnet/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "xnet/proxy/proxy.h"

namespace qz::xnet {
namespace {

// Always returns at least one piece; a separator at the end gives an empty last piece, so ("a]:",
// "]:") gives {"a", ""}.
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    auto i = s.find(sep, pos);
    out.push_back(s.substr(pos, i == std::string::npos ? std::string::npos : i - pos));
    if (i == std::string::npos) return out;
    pos = i + sep.size();
  }
}

// At most five digits and no sign, so stol cannot overflow. Leading zeros pass ("00080" is 80), 0
// passes, and 65536 and up fail.
std::optional<uint16_t> Port(const std::string& s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  long v = std::stol(s);
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// ip must hold 4 or 16 bytes; any size other than 4 is written as IPv6.
std::string Text(const std::string& ip) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

// The address bytes and port of "addr:port" / "[addr]:port"; `zero` also allows "0:port".
std::optional<std::pair<std::string, uint16_t>> Read(const std::string& text, bool zero) {
  // Only with zero may a text be as short as three characters, as in "0:1".
  if (!(text.size() > 3 || (zero && text.size() == 3))) return std::nullopt;
  if (text[0] == '[') {
    // Example: "[::1]:1433" gives {"::1", "1433"}. An address of one character or less, or a
    // second "]:", is refused.
    auto parts = Split(text.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() <= 1) return std::nullopt;
    auto p = Port(parts[1]);
    auto ip = GetIP(parts[0]);
    if (!p || !ip) return std::nullopt;
    return std::make_pair(*ip, *p);
  }
  auto parts = Split(text, ":");
  if (parts.size() == 2 && parts[0].size() >= 7 && !parts[1].empty()) {
    auto p = Port(parts[1]);
    auto ip = GetIP(parts[0]);
    if (!p || !ip) return std::nullopt;
    return std::make_pair(*ip, *p);
  }
  if (zero && parts.size() == 2 && parts[0] == "0") {
    auto p = Port(parts[1]);
    if (!p) return std::nullopt;
    // Sixteen zero bytes are the IPv6 unspecified address, which Text writes as "::".
    return std::make_pair(std::string(16, '\0'), *p);
  }
  // With three or more colons the last colon starts the port: "fe80::1:1433" gives address fe80::1
  // and port 1433.
  if (parts.size() >= 3) {
    auto last = text.rfind(':');
    auto p = Port(text.substr(last + 1));
    auto ip = GetIP(text.substr(0, last));
    if (!p || !ip) return std::nullopt;
    return std::make_pair(*ip, *p);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> GetIP(const std::string& text) {
  // Brackets are removed only as a pair, so "[::1" is refused and "::1]" goes to ParseIP as it is.
  if (text.size() < 2) return std::nullopt;
  std::string t = text;
  if (t[0] == '[') {
    if (t.back() != ']') return std::nullopt;
    t = t.substr(1, t.size() - 2);
  }
  return proxy::ParseIP(t);
}

std::string GetIPStr(const std::string& text) {
  auto ip = GetIP(text);
  return ip ? Text(*ip) : "";
}

std::pair<std::string, uint16_t> GetIPandPortStr(const std::string& text) {
  auto r = Read(text, false);
  if (!r) return {"", 0};
  return {Text(r->first), r->second};
}

std::string GetBindStr(const std::string& text) {
  auto r = Read(text, true);
  if (!r) return "";
  // A 4-byte address is written bare and any other in brackets, so "0:1433" becomes "[::]:1433".
  if (r->first.size() == 4) return Text(r->first) + ":" + std::to_string(r->second);
  return "[" + Text(r->first) + "]:" + std::to_string(r->second);
}

std::pair<std::string, uint16_t> SplitHostAndPort(const std::string& text) {
  // Texts holding a space, a comma, '@' or '!' are refused before any split.
  if (text.find_first_of(" ,@!") != std::string::npos) return {"", 0};
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return {"", 0};
  auto p = Port(text.substr(colon + 1));
  if (!p) return {"", 0};
  std::string host = text.substr(0, colon);
  // One bracket is stripped from each end independently, and any bracket left over refuses the
  // text, so "[[::1]]:80" fails.
  if (!host.empty() && host.front() == '[') host.erase(0, 1);
  if (!host.empty() && host.back() == ']') host.pop_back();
  if (host.empty() || host.find_first_of("[]") != std::string::npos) return {"", 0};
  return {host, *p};
}

std::vector<std::string> GetOrResolveBindStr(const std::string& text) {
  if (auto b = GetBindStr(text); !b.empty()) return {b};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  addrinfo hints{};
  // Asking for stream sockets only keeps getaddrinfo from listing each address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // Passing each result through GetIPStr writes IPv4-mapped results as IPv4; IPv6 results are
    // bracketed. A failed lookup gives an empty list, and repeated addresses are kept.
    std::string t = GetIPStr(buf);
    if (t.empty()) continue;
    out.push_back(t.find(':') != std::string::npos ? "[" + t + "]:" + std::to_string(port)
                                                    : t + ":" + std::to_string(port));
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace qz::xnet
