/*
 * Builds and ranks the connection candidates a driver tries, and formats the log lines around
 * those attempts. EndpointVariations expands the configured host through the local spellings and
 * each binding's host and port, and keeps only the candidates that ReachesBoundServer accepts
 * against the bindings. credentialVariations multiplies each candidate by the extra logins.
 * PrioritizedEndpointVariations scores every candidate with endpointScoreAPI and, where the source
 * calls for it, endpointScoreBinding, then sorts them best first. While the attempts run,
 * PruneEndpoints blanks later candidates after a DNS or refused-connection failure, and the
 * logging helpers mask the password; calls share only fixed tables and a regex built once.
 */
#include "agents/common/variations.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "agents/sys/ps/ipaddr.h"
#include "kit/text.h"
#include "log/log.h"
#include "platform/sql/errors.h"

namespace qz::common {

namespace {

// Every spelling treated as local or wildcard; a host outside this set is scored and resolved as a
// remote one, and a configured host inside it gets no pass on the reach check.
const std::set<std::string>& AnyLocalHosts() {
  static const std::set<std::string> s = {"localhost", "127.0.0.1", "0.0.0.0", "%", "'%'", "[::]", "::1", "[::1]", "::", "0"};
  return s;
}
const std::set<std::string>& LoopbackHosts() {
  static const std::set<std::string> s = {"localhost", "127.0.0.1", "::1"};
  return s;
}
// The order here is the order the local spellings are tried; for a wildcard host hostVariations
// returns exactly this list.
const std::vector<std::string>& LocalHosts() {
  static const std::vector<std::string> v = {"127.0.0.1", "::1", "localhost"};
  return v;
}

// Always returns at least one piece: "" gives {""}, and "a,,b" gives "a", "", "b"; callers trim
// and skip the empty pieces or let them fail to parse.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto pos = s.find(',', start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// The port as a number when it is a decimal integer from 1 to 65535.
std::optional<int> ValidPort(const std::string& p) {
  // Six characters at most keeps the accumulated value small, so v cannot overflow; a sign is
  // accepted, so "+443" gives 443, while "-5", "0" and "65536" fail the range check.
  if (p.empty() || p.size() > 6) return std::nullopt;
  size_t i = (p[0] == '+' || p[0] == '-') ? 1 : 0;
  if (i == p.size()) return std::nullopt;
  long v = 0;
  for (; i < p.size(); ++i) {
    if (p[i] < '0' || p[i] > '9') return std::nullopt;
    v = v * 10 + (p[i] - '0');
  }
  if (p[0] == '-') v = -v;
  if (v < 1 || v > 65535) return std::nullopt;
  return int(v);
}

// A candidate with its rank; PrioritizedEndpointVariations sorts these by score, highest first.
struct endpoint {
  Credentials creds;
  uint32_t score = 0;
};

bool IsIPv6(const std::string& canonical) { return canonical.find(':') != std::string::npos; }

// Whether the bindings (the server's own listening addresses) take connections for the
// address `addr` (canonical) on `port`: a binding of that address, or of the wildcard of its
// family. The IPv6 wildcard is not taken to cover IPv4: a socket may be bound IPv6-only.
bool BindingsListenOn(const std::vector<std::pair<std::string, int>>& binds, const std::string& addr, int port) {
  for (const auto& [baddr, bport] : binds) {
    // Entries with an empty address match nothing, whatever their port.
    if (bport != port || baddr.empty()) continue;
    if (baddr == addr) return true;
    if (baddr == "0.0.0.0" && !IsIPv6(addr)) return true;
    if (baddr == "::" && IsIPv6(addr)) return true;
  }
  return false;
}

// Whether a variation on `host`:`port` reaches the bound server and nothing else: every
// address the host stands for (the literal itself, or what the name resolves to) is one the
// server listens on. A name the operator configured (other than the local spellings) keeps
// going where they sent it. Another family's loopback, or an address the server does not
// listen on, may be anyone's: any local user can listen there on an unprivileged port.
bool ReachesBoundServer(const std::vector<std::pair<std::string, int>>& binds, const std::string& configured_host,
                        const std::string& host, const std::string& port, const HostResolver& resolve) {
  const std::string literal = ps::GetIPStr(host);
  // This is checked before the port, so a configured non-local name is kept with any port text,
  // even one ValidPort rejects; an empty literal is read as the host being a name.
  if (literal.empty() && host == configured_host && !AnyLocalHosts().count(host)) return true;
  auto p = ValidPort(port);
  if (!p) return false;
  std::vector<std::string> addrs;
  if (!literal.empty()) {
    addrs.push_back(literal);
  } else if (!host.empty()) {
    // A name goes through the injected resolver; an empty host leaves addrs empty and fails below.
    addrs = resolve(host);
  }
  if (addrs.empty()) return false;
  for (const auto& a : addrs) {
    if (!BindingsListenOn(binds, a, *p)) return false;
  }
  return true;
}

}  // namespace

const HostResolver& SystemResolver() {
  // A fixed port is appended only to give the bind parser a host:port text; each result's port is
  // then dropped, and results without an address are skipped.
  static const HostResolver r = [](const std::string& host) {
    std::vector<std::string> out;
    for (const auto& item : ps::GetOrResolveBindStr(host + ":1")) {
      auto addr = ps::GetIPandPortStr(item).first;
      if (!addr.empty()) out.push_back(addr);
    }
    return out;
  };
  return r;
}

Credentials Variation(const Credentials& base, const Credentials& changes) {
  Credentials out = base;
  for (const auto& [k, v] : changes) out[k] = v;
  return out;
}

std::vector<hostport> parseBindings(const std::string& bindings) {
  // The greedy (.*) takes everything up to the last colon that is followed by digits, so
  // "[::1]:3306" splits into "[::1]" and "3306"; an item without a port is dropped.
  static const RE2 pattern("(.*):(\\d+)");
  std::vector<hostport> out;
  for (const auto& item : SplitComma(bindings)) {
    std::string host, port;
    if (RE2::PartialMatch(item, pattern, &host, &port)) out.push_back({host, port});
  }
  return out;
}

std::vector<std::string> hostVariations(const std::string& host) {
  if (host.empty()) return {};
  if (!AnyLocalHosts().count(host)) return {host};
  if (!LoopbackHosts().count(host)) return LocalHosts();
  std::vector<std::string> out = {host};
  for (const auto& h : LocalHosts()) {
    if (h != host) out.push_back(h);
  }
  return out;
}

std::vector<Credentials> EndpointVariations(const Credentials& c, const std::string& bindings,
                                            const HostResolver& resolve) {
  std::vector<Credentials> out;
  // Seeded with "" so an empty name is never tried; the configured host is added so its spellings
  // do not repeat the configured candidate.
  std::set<std::string> seen = {""};
  const std::string chost = Get(c, "host");
  const std::string cport = Get(c, "port");
  if (!chost.empty() && !cport.empty()) {
    // The configured candidate goes first and is not checked against the bindings.
    out.push_back(c);
    seen.insert(chost);
  }
  // Everything but the configured credentials themselves goes only where the server listens.
  std::vector<std::pair<std::string, int>> binds;
  for (const auto& raw : SplitComma(bindings)) {
    if (auto item = Trim(raw); !item.empty()) binds.push_back(ps::GetIPandPortStr(item));
  }
  // Memoised per host and port, so each name is resolved once however many variations share it.
  std::map<std::pair<std::string, std::string>, bool> reaches;  // resolved once per host and port
  auto add = [&](Credentials v) {
    const auto key = std::make_pair(Get(v, "host"), Get(v, "port"));
    auto it = reaches.find(key);
    if (it == reaches.end()) {
      it = reaches.emplace(key, ReachesBoundServer(binds, chost, key.first, key.second, resolve)).first;
    }
    if (it->second) out.push_back(std::move(v));
  };
  auto add_hosts = [&](const std::vector<std::string>& names, const std::string& p) {
    for (const auto& n : names) {
      // A name is used only at its first appearance, so it gets only the ports of the first
      // binding that brings it. Later bindings reach the configured host only through the
      // port-only variation below.
      if (seen.count(n)) continue;
      seen.insert(n);
      if (!cport.empty()) add(Variation(c, {{"host", n}}));
      if (!p.empty() && p != cport) add(Variation(c, {{"host", n}, {"port", p}}));
    }
  };
  const bool several = bindings.find(',') != std::string::npos;
  for (const auto& [h, p] : parseBindings(bindings)) {
    // Port 4567 is skipped only when the bindings text contains a comma; a single binding on that
    // port is still used.
    if (p == "4567" && several) continue;
    add_hosts(hostVariations(chost), p);
    // The configured host with the binding's port; for a configured non-local name this always
    // passes the reach check.
    if (!p.empty() && p != cport && !chost.empty()) add(Variation(c, {{"port", p}}));
    if (h != chost) add_hosts(hostVariations(h), p);
  }
  return out;
}

std::vector<Credentials> credentialVariations(const Credentials& v, const std::vector<std::string>& users,
                                              const std::vector<std::string>& passwords) {
  const std::string vuser = Get(v, "user");
  const std::string vpass = Get(v, "pass");
  std::vector<std::string> us, ps;
  // A configured login goes first in both lists and is not repeated from users or passwords;
  // duplicates inside users or passwords themselves are kept.
  const bool own = !vuser.empty() || !vpass.empty();
  if (own) {
    us.push_back(vuser);
    ps.push_back(vpass);
  }
  for (const auto& u : users) {
    if (!own || u != vuser) us.push_back(u);
  }
  for (const auto& p : passwords) {
    if (!own || p != vpass) ps.push_back(p);
  }
  // Every user is paired with every password: own u0/p0 with users {a} and passwords {x, y} gives
  // 2 x 3 = 6 candidates. With no own login and an empty users or passwords list, the product, and
  // so the endpoint's result, is empty.
  std::vector<Credentials> out;
  for (const auto& u : us) {
    for (const auto& p : ps) out.push_back(Variation(v, {{"user", u}, {"pass", p}}));
  }
  return out;
}

uint32_t endpointScoreAPI(const Credentials& c, const Credentials& v) {
  const bool local = AnyLocalHosts().count(Get(c, "host")) > 0;
  const std::string vhost = Get(v, "host");
  uint32_t score = 0;
  // The configured host scores highest, then a name without a dot, then a dotted name, and any
  // text with a colon scores nothing. For a remote configured host every host tier (64 and up)
  // outweighs the login tiers (at most 48 + 1); for a local one the login weighs more.
  if (vhost == Get(c, "host")) {
    score += local ? 8 : 256;
  } else if (vhost.find(':') != std::string::npos) {
    score += 0;
  } else if (vhost.find('.') == std::string::npos) {
    score += local ? 6 : 192;
  } else {
    score += local ? 2 : 64;
  }
  if (Get(v, "port") == Get(c, "port")) score += 1;
  const bool same_user = Get(v, "user") == Get(c, "user");
  const bool same_pass = Get(v, "pass") == Get(c, "pass");
  if (same_user && same_pass) {
    score += 48;
  } else if (same_user) {
    score += 32;
  } else if (Get(v, "pass").empty()) {
    score += 16;
  }
  return score;
}

BindingMatch hostPortMatchesBinding(const std::string& bindings, const std::string& host_in, const std::string& port) {
  auto valid = ValidPort(port);
  const std::string host = LoopbackHosts().count(host_in) ? "127.0.0.1" : host_in;
  BindingMatch m;
  bool both = false;
  for (const auto& raw : SplitComma(bindings)) {
    auto item = Trim(raw);
    if (item.empty()) continue;
    auto [addr, bport] = ps::GetIPandPortStr(item);
    if (AnyLocalHosts().count(addr)) addr = "127.0.0.1";
    bool h = addr == host;
    bool p = valid && bport == *valid;
    m.host = m.host || h;
    m.port = m.port || p;
    // The first item matching both ends the scan; the host and port flags may come from different
    // items.
    if (h && p) {
      both = true;
      break;
    }
  }
  // Without a valid port neither port nor both can hold, whatever matched.
  m.port = m.port && valid.has_value();
  m.both = both && valid.has_value();
  return m;
}

uint32_t endpointScoreBinding(const std::string& bindings, const Credentials& v) {
  auto m = hostPortMatchesBinding(bindings, Get(v, "host"), Get(v, "port"));
  uint32_t score = m.port ? 1 : 0;
  if (!m.host) return score;
  const std::string h = Get(v, "host");
  if (h == "127.0.0.1") {
    score += 16;
  } else if (h == "::1") {
    score += 8;
  } else if (h == "localhost") {
    score += 4;
  } else {
    score += 2;
  }
  if (m.both) score += 32;
  return score;
}

std::vector<Credentials> PrioritizedEndpointVariations(const Credentials& c, const std::string& bindings,
                                                       const std::vector<std::string>& users,
                                                       const std::vector<std::string>& passwords,
                                                       const HostResolver& resolve) {
  const bool file_set = Get(c, "source") == "file";
  // File-sourced credentials are never combined with other logins and always get a binding score;
  // otherwise only environment-sourced ones with non-empty bindings get one.
  const bool binding_scores = Get(c, "source") == "environment" && !bindings.empty();
  std::vector<endpoint> eps;
  for (const auto& v : EndpointVariations(c, bindings, resolve)) {
    if (file_set) {
      // The binding score is shifted by 65536 so it outranks every API score, which is at most 256
      // + 1 + 48 = 305; the largest binding score, 49, times 65536 still fits in 32 bits.
      eps.push_back({v, endpointScoreAPI(c, v) + endpointScoreBinding(bindings, v) * 65536});
      continue;
    }
    for (const auto& w : credentialVariations(v, users, passwords)) {
      uint32_t score = endpointScoreAPI(c, w);
      if (binding_scores) score += endpointScoreBinding(bindings, w) * 65536;
      eps.push_back({w, score});
    }
  }
  // With host, port, user and pass all empty, construction order is kept; otherwise the stable
  // sort keeps that order among equal scores.
  if (!(Get(c, "host").empty() && Get(c, "port").empty() && Get(c, "user").empty() && Get(c, "pass").empty())) {
    std::stable_sort(eps.begin(), eps.end(), [](const endpoint& a, const endpoint& b) { return a.score > b.score; });
  }
  std::vector<Credentials> out;
  out.reserve(eps.size());
  for (auto& e : eps) out.push_back(std::move(e.creds));
  return out;
}

void PruneEndpoints(std::vector<Credentials>& list, size_t i, const kit::Error& err) {
  // An index past the end changes nothing, and any error other than the two below prunes nothing.
  if (i >= list.size()) return;
  const std::string host = Get(list[i], "host");
  const std::string port = Get(list[i], "port");
  if (sql::IsDNSError(err)) {
    log::Debugf("DNS error trying to connect to {}", host);
    for (size_t j = i + 1; j < list.size(); ++j) {
      // A DNS failure prunes by host alone, whatever the port; entries that are already blank are
      // passed over.
      if (!list[j].empty() && Get(list[j], "host") == host) list[j].clear();
    }
  } else if (sql::IsConnRefused(err)) {
    log::Debugf("Connection refused trying to connect to {}:{}", host, port);
    for (size_t j = i + 1; j < list.size(); ++j) {
      if (!list[j].empty() && Get(list[j], "host") == host && Get(list[j], "port") == port) list[j].clear();
    }
  }
}

Credentials MaskPass(const Credentials& c) {
  Credentials out = c;
  auto it = out.find("pass");
  // A missing key stays missing; the two mask lengths tell an empty password from a set one
  // without showing either.
  if (it != out.end()) it->second = it->second.empty() ? "***" : "****";
  return out;
}

std::string LoggingDSN(const Credentials& c) {
  // Every field may come from a file or the API: each is bounded and escaped.
  return fmt::format("{}:{}@{}:{}/{}", kit::outside_text(Get(c, "user")), Get(c, "pass").empty() ? "***" : "****",
                     kit::outside_text(Get(c, "host")), kit::outside_text(Get(c, "port")),
                     kit::outside_text(Get(c, "db")));
}

std::string GoSyntaxMap(const Credentials& m) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : ", ") + kit::quote(kit::shorten(k, kit::kOutsideTextLimit)) + ":" +
           kit::quote(kit::shorten(v, kit::kOutsideTextLimit));
    first = false;
  }
  return out + "}";
}

void LogConnSuccess(const Credentials& v, size_t i, const std::string& requested_db, const std::string& suffix) {
  std::string tail = suffix;
  // The requested db is named only when the connected candidate uses another one, and an empty one
  // is shown as <empty>.
  if (Get(v, "db") != requested_db) {
    tail = " (original db was " + (requested_db.empty() ? std::string("<empty>") : requested_db) + ")" + suffix;
  }
  // Index 0 is the first candidate in the list and is logged without a variation number.
  if (i == 0) {
    log::Printf("authenticated with creds {}{}", LoggingDSN(v), tail);
  } else {
    log::Printf("(variation {}) authenticated with creds {}{}", i, LoggingDSN(v), tail);
  }
}

void LogConnFailure(const std::string& prefix, const std::string& suffix, const Credentials& v, const kit::Error& err) {
  log::Warnf("{}{} with {}: {}{}", prefix, LoggingDSN(v), sql::ErrorTypeName(err), kit::outside_text(err.message()),
             suffix);
}

}  // namespace qz::common
