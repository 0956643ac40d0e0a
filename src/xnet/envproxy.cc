// The HTTP_PROXY / HTTPS_PROXY / NO_PROXY rule, as the common HTTP stacks read it.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "kit/text.h"
#include "xnet/xnet.h"

namespace qz::xnet {
namespace {

// Lowercases one byte at a time through unsigned char, so std::tolower never sees a negative
// value.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Trims only spaces and tabs; a string that is all blanks gives "".
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The upper-case variable wins; the lower-case one is read only when the first is unset or empty.
std::string Either(const proxy::Getenv& env, const char* upper, const char* lower) {
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

// Entries are comma-separated, trimmed and lowercased. "*" matches everything. An entry with '/'
// is a CIDR range, tested only for IP hosts. An IP entry matches only the same address, and a name
// entry matches only name hosts; either kind may be limited to one port.
bool NoProxyMatches(const std::string& list, const std::string& host_in, uint16_t port) {
  std::string host = Lower(host_in);
  auto ip = proxy::ParseIP(host);
  size_t pos = 0;
  // After the last entry pos becomes size()+1, which ends the loop; an empty list is read as one
  // empty entry and matches nothing.
  while (pos <= list.size()) {
    auto comma = list.find(',', pos);
    std::string item = Lower(Trim(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (item.empty()) continue;
    if (item == "*") return true;
    if (item.find('/') != std::string::npos) {
      if (!ip) continue;
      // A throwaway PerHost with no dialers is used only for its range test.
      proxy::PerHost probe(nullptr, nullptr);
      probe.AddNetwork(item);
      if (probe.Bypassed(host)) return true;
      continue;
    }
    // An optional port: "host:port", "[v6]:port".
    std::string h = item, p;
    // An entry without a port fails SplitHostPort and is then taken whole as the host.
    if (!proxy::SplitHostPort(item, h, p).ok()) {
      h = item;
      p.clear();
    }
    if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!p.empty() && p != std::to_string(port)) continue;
    if (auto hip = proxy::ParseIP(h)) {
      if (ip && *ip == *hip) return true;
      continue;
    }
    if (ip) continue;
    // Example: entry "example.com" becomes ".example.com" with match_host set, so it matches
    // "example.com" and "api.example.com" but not "badexample.com". Entry ".example.com" or
    // "*.example.com" matches "api.example.com" only.
    if (h.rfind("*.", 0) == 0) h.erase(0, 1);
    bool match_host = false;
    if (h.empty() || h[0] != '.') {
      match_host = true;
      h = std::string(1, '.').append(h);
    }
    if ((host.size() > h.size() && host.compare(host.size() - h.size(), h.size(), h) == 0) ||
        (match_host && host == h.substr(1))) {
      return true;
    }
  }
  return false;
}

}  // namespace

kit::Result<http::ProxyChoice> ProxyFromEnvironment(const http::Url& url, const proxy::Getenv& env) {
  // The variable follows the target's scheme: https targets use HTTPS_PROXY, every other scheme
  // HTTP_PROXY.
  std::string value = url.scheme == "https" ? Either(env, "HTTPS_PROXY", "https_proxy")
                                            : Either(env, "HTTP_PROXY", "http_proxy");
  if (value.empty()) return http::ProxyChoice::Direct();
  std::string host = Lower(url.host);
  if (host == "localhost") return http::ProxyChoice::Direct();
  if (auto ip = proxy::ParseIP(host)) {
    bool loopback = (ip->size() == 4 && static_cast<unsigned char>((*ip)[0]) == 127) ||
                    (ip->size() == 16 && *ip == std::string(15, '\0') + "\x01");
    if (loopback) return http::ProxyChoice::Direct();
  }
  // Passing the target's effective port lets an entry such as "host:8443" apply to that port only.
  if (NoProxyMatches(Either(env, "NO_PROXY", "no_proxy"), host, url.EffectivePort())) {
    return http::ProxyChoice::Direct();
  }
  auto pu = http::Url::Parse(value);
  if (!pu.ok() || pu->host.empty()) {
    auto again = http::Url::Parse("http://" + value);
    if (!again.ok()) return kit::Error(fmt::format("invalid proxy address: {}", pu.error().message()));
    pu = again;
  }
  if (pu->scheme == "socks5" || pu->scheme == "socks") {
    // The SOCKS dialer is built without a forward dialer. Each connection's descriptor is released
    // to the HTTP stack, which then owns it.
    auto d = proxy::FromURL(*pu, nullptr);
    if (!d.ok()) return d.error();
    auto dialer = *d;
    return http::ProxyChoice::Dialer([dialer](const std::string& h, uint16_t p, http::Deadline dl,
                                              std::stop_token stop) -> kit::Result<int> {
      auto fd = dialer->Dial("tcp", proxy::JoinHostPort(h, std::to_string(p)), proxy::DialContext{dl, stop});
      if (!fd.ok()) return fd.error();
      return fd->Release();
    });
  }
  // Only http and https remain; any other scheme is an error that names it.
  if (pu->scheme != "http" && pu->scheme != "https") {
    return kit::Error(fmt::format("invalid proxy address: unsupported scheme {}", kit::quote(pu->scheme)));
  }
  return http::ProxyChoice::HttpProxy(*pu);
}

}  // namespace qz::xnet
