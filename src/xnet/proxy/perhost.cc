/*
 * Carries out PerHost's bypass rules and the choice of proxy from the environment. AddFromString
 * sorts each comma-separated item by its shape into networks, exact IPs, zones or host names.
 * Bypassed checks IP destinations only against networks and IPs, and names only against zones and
 * hosts. Dial splits the address, asks Bypassed, and passes the unchanged address to the chosen
 * dialer. FromEnvironment builds the proxy dialer from the first usable variable and wraps it in a
 * PerHost only when a no-proxy list is set.
 */
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "xnet/proxy/proxy.h"

namespace qz::proxy {
namespace {

// All-blank input becomes the empty text.
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool HasSuffix(const std::string& s, const std::string& suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

}  // namespace

// Text without a colon can only be IPv4. The result is the raw network-order bytes, so == and
// memcmp compare addresses directly.
std::optional<std::string> ParseIP(const std::string& text) {
  unsigned char b[16];
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), b) == 1) return std::string(reinterpret_cast<char*>(b), 4);
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return std::nullopt;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) return std::string(reinterpret_cast<char*>(b + 12), 4);
  return std::string(reinterpret_cast<char*>(b), 16);
}

void PerHost::AddNetwork(const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return;
  std::string addr = cidr.substr(0, slash), bits = cidr.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return;
  int n = std::atoi(bits.c_str());
  // An IPv4 network must be written in IPv4 form; its mask is at most 32 bits.
  unsigned char b[16];
  std::string ip;
  if (inet_pton(AF_INET, addr.c_str(), b) == 1) {
    if (n > 32) return;
    ip.assign(reinterpret_cast<char*>(b), 4);
  } else if (inet_pton(AF_INET6, addr.c_str(), b) == 1) {
    if (n > 128) return;
    ip.assign(reinterpret_cast<char*>(b), 16);
  } else {
    return;
  }
  nets_.push_back({ip, n});
}

void PerHost::AddIP(const std::string& ip) {
  if (auto b = ParseIP(ip)) ips_.push_back(*b);
}

void PerHost::AddZone(std::string zone) {
  if (!zone.empty() && zone[0] == '*') zone.erase(0, 1);
  if (!zone.empty() && zone.back() == '.') zone.pop_back();
  // "*.example.com." and "example.com" both become ".example.com".
  if (zone.empty() || zone[0] != '.') zone.insert(0, ".");
  zones_.push_back(zone);
}

void PerHost::AddHost(std::string host) {
  // Removing the trailing dot makes "host." and "host" the same entry.
  if (!host.empty() && host.back() == '.') host.pop_back();
  hosts_.push_back(host);
}

void PerHost::AddFromString(const std::string& text) {
  size_t pos = 0;
  // pos can reach size() + 1, so the item after the last comma is visited; empty items, as from
  // ",,", are skipped.
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    std::string item = Trim(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    // Order matters: a slash means a network; then IP literals; then a "*." prefix means a zone. A
    // bare "example.com" becomes an exact host, not a zone.
    if (item.find('/') != std::string::npos) {
      AddNetwork(item);
    } else if (ParseIP(item)) {
      AddIP(item);
    } else if (item.rfind("*.", 0) == 0) {
      AddZone(item);
    } else {
      AddHost(item);
    }
  }
}

bool PerHost::Bypassed(const std::string& host) const {
  if (auto ip = ParseIP(host)) {
    for (const auto& n : nets_) {
      // IPv4 networks never match IPv6 destinations, and the other way round.
      if (n.ip.size() != ip->size()) continue;
      // Whole mask bytes are compared with memcmp, then the high bits of the next byte: bits 20
      // gives full 2, rest 4 and mask 0xf0 on byte 2. At 32 or 128 bits rest is 0, so no byte past
      // the end is read.
      int full = n.bits / 8, rest = n.bits % 8;
      if (std::memcmp(n.ip.data(), ip->data(), static_cast<size_t>(full)) != 0) continue;
      if (rest != 0) {
        unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
        if ((static_cast<unsigned char>(n.ip[full]) & mask) != (static_cast<unsigned char>((*ip)[full]) & mask)) continue;
      }
      return true;
    }
    for (const auto& b : ips_) {
      if (b == *ip) return true;
    }
    return false;
  }
  for (const auto& z : zones_) {
    // Zone ".example.com" matches "a.example.com" by suffix and "example.com" itself through
    // substr(1).
    if (HasSuffix(host, z) || host == z.substr(1)) return true;
  }
  for (const auto& h : hosts_) {
    if (h == host) return true;
  }
  return false;
}

kit::Result<Fd> PerHost::Dial(const std::string& network, const std::string& address, const DialContext& ctx) const {
  std::string host, port;
  if (auto e = SplitHostPort(address, host, port)) return e;
  // The original address is passed on, so the chosen dialer resolves the name itself.
  return (Bypassed(host) ? bypass_ : def_)->Dial(network, address, ctx);
}

Getenv OsGetenv() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
}

// Variables are tried in order until one yields a dialer; a value that fails to parse or build is
// skipped, so a later variable can still be used. NO_PROXY takes precedence over no_proxy.
std::shared_ptr<const Dialer> FromEnvironment(const Getenv& env, std::shared_ptr<const Dialer> direct) {
  if (!direct) direct = Direct();
  for (const char* var : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string v = env(var);
    if (v.empty()) continue;
    if (v.find("://") == std::string::npos) v = "socks://" + v;
    auto u = http::Url::Parse(v);
    if (!u.ok()) continue;
    auto d = FromURL(*u, direct);
    if (!d.ok()) continue;
    std::string no = env("NO_PROXY");
    if (no.empty()) no = env("no_proxy");
    if (no.empty()) return *d;
    auto ph = std::make_shared<PerHost>(*d, direct);
    ph->AddFromString(no);
    return ph;
  }
  return direct;
}

}  // namespace qz::proxy
