/*
 * Decides whether a database host is an RDS endpoint. It follows the host's DNS aliases one CNAME
 * at a time until a name falls under an RDS domain, then splits that name's prefix into instance,
 * cluster marker and region. When that fails, a valid awsRDSInstanceId credential is used instead.
 * Each alias step goes through a replaceable lookup held in a function-local static behind a
 * mutex; the default asks the hosts file first and then the C library's resolver. Every name
 * comparison ignores letter case and one trailing dot.
 */
#include "agents/aws/host/host.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "kit/text.h"
#include "log/log.h"

namespace qz::host {
namespace {

// An alias chain longer than this is a loop or a misconfiguration, not an RDS endpoint.
constexpr int kMaxAliasHops = 16;

std::mutex& LookupMu() {
  static std::mutex mu;
  return mu;
}
CnameLookup& Lookup() {
  static CnameLookup fn = SystemCnameLookup;
  return fn;
}

// The lookup is copied under the mutex and run outside it, so a slow DNS query does not hold the
// mutex and a concurrent SetCnameLookup cannot swap the function mid-call.
CnameResult DoLookup(const std::string& name) {
  CnameLookup fn;
  {
    std::lock_guard lk(LookupMu());
    fn = Lookup();
  }
  return fn(name);
}

std::string Get(const Credentials& c, const std::string& key) {
  auto it = c.find(key);
  return it == c.end() ? std::string() : it->second;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A name as DNS compares it: without letter case and without the root's trailing dot.
std::string Folded(const std::string& name) {
  std::string s = Lower(name);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The part in front of suffix (lower case), or nullopt when candidate (less one trailing '.')
// is not in it.
std::optional<std::string> PrefixIn(const std::string& candidate, const std::string& suffix) {
  // suffix already carries its leading '.', so the bare domain 'rds.amazonaws.com' yields nothing.
  // 'MyDB.x.eu-west-1.rds.amazonaws.com.' checked against '.rds.amazonaws.com' yields
  // 'mydb.x.eu-west-1'.
  std::string c = Folded(candidate);
  if (c.size() < suffix.size() || c.compare(c.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
  return c.substr(0, c.size() - suffix.size());
}

bool IsAddress(const std::string& name) {
  // The buffer is sized for the larger IPv6 form, so one buffer serves both parses.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The canonical name the hosts file gives `name` (the first name of the first line that
// lists it, as the C library's lookup answers), or nullopt when it does not list it.
std::optional<std::string> HostsFileName(const std::string& name) {
  // A missing or unreadable hosts file reads as no lines, so every name goes on to DNS.
  std::ifstream in("/etc/hosts");
  const std::string want = Folded(name);
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string address, canonical, alias;
    // A line that holds only an address has no names and is skipped.
    if (!(fields >> address >> canonical)) continue;
    if (Folded(canonical) == want) return canonical;
    while (fields >> alias) {
      if (Folded(alias) == want) return canonical;
    }
  }
  return std::nullopt;
}

// The target of the alias record of `name`, found in a reply to a CNAME query; "" when the
// reply holds none.
std::string CnameTarget(const unsigned char* reply, int len) {
  ns_msg msg;
  if (ns_initparse(reply, len, &msg) != 0) return "";
  ns_rr rr;
  // The owner of a CNAME record must match the question's name. Answers for other names or of
  // other types are passed over, and any record that fails to parse ends the search with no
  // target.
  if (ns_msg_count(msg, ns_s_qd) < 1 || ns_parserr(&msg, ns_s_qd, 0, &rr) != 0) return "";
  const std::string asked = Folded(ns_rr_name(rr));
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return "";
    if (ns_rr_type(rr) != ns_t_cname || Folded(ns_rr_name(rr)) != asked) continue;
    char target[NS_MAXDNAME];
    if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), target, sizeof target) < 0) return "";
    return target;
  }
  return "";
}

// Every separator yields a field, empty ones included: 'a..b' gives three fields and '' gives one
// empty field.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string AWSHostInfo::String() const {
  // Empty fields still leave their blanks, so an unfilled AccountID makes the text start with '{
  // '.
  return "{" + AccountID + " " + Region + " " + Instance + " " + InstanceType + " " + CwNamespace + " " +
         (Cluster ? "true" : "false") + "}";
}

CnameLookup SetCnameLookup(CnameLookup lookup) {
  std::lock_guard lk(LookupMu());
  CnameLookup old = std::move(Lookup());
  // A null lookup is replaced by the system one, so DoLookup always has something to call.
  Lookup() = lookup ? std::move(lookup) : CnameLookup(SystemCnameLookup);
  return old;
}

CnameResult SystemCnameLookup(const std::string& name) {
  // Addresses and the names the hosts file knows have no alias records: DNS is not asked.
  if (IsAddress(name)) return CnameResult{name, std::nullopt};
  if (auto canonical = HostsFileName(name)) return CnameResult{*canonical, std::nullopt};

  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  // Failing to read the resolver configuration is reported as temporary, and the state is closed
  // even then.
  if (res_ninit(&state) != 0) {
    res_nclose(&state);
    return CnameResult{"", LookupError{"lookup " + name + ": cannot read the resolver configuration", true}};
  }
  std::vector<unsigned char> reply(65535);
  const int size = static_cast<int>(reply.size());
  // A name without the root's dot goes through the search list, as any other lookup of it.
  int n = !name.empty() && name.back() == '.'
              ? res_nquery(&state, name.c_str(), ns_c_in, ns_t_cname, reply.data(), size)
              : res_nsearch(&state, name.c_str(), ns_c_in, ns_t_cname, reply.data(), size);
  const int herr = state.res_h_errno;
  res_nclose(&state);
  // With no reply, h_errno decides the outcome. NO_DATA means the name exists but is no alias, so
  // it maps to itself. Only TRY_AGAIN counts as temporary.
  if (n < 0) {
    switch (herr) {
      case NO_DATA:  // the name exists and is no alias
        return CnameResult{name, std::nullopt};
      case HOST_NOT_FOUND:
        return CnameResult{"", LookupError{"lookup " + name + ": no such host", false}};
      default:
        return CnameResult{"", LookupError{"lookup " + name + ": " + hstrerror(herr), herr == TRY_AGAIN}};
    }
  }
  // The returned length can exceed the buffer when the reply was cut short, so the parse is
  // bounded by the buffer size.
  std::string target = CnameTarget(reply.data(), std::min(n, size));
  // A reply with no matching alias record means the name is its own canonical name.
  if (target.empty()) return CnameResult{name, std::nullopt};
  // Alias targets are fully qualified; written as DNS does, with the root's dot, they are
  // never taken through the search list.
  return CnameResult{target + ".", std::nullopt};
}

bool ShouldLogLookupError(const LookupError& e) {
  // These are matched as substrings of the message, so an error's wording decides whether it is
  // logged.
  if (e.message.find("no such host") != std::string::npos) return false;
  if (e.message.find("invalid domain name") != std::string::npos) return false;
  if (e.message.find("dnsquery:") != std::string::npos && !e.temporary) return false;
  return true;
}

std::string hostInDomain(const std::string& domain, const std::string& name) { return HostInDomains({domain}, name); }

std::string HostInDomains(const std::vector<std::string>& domains, const std::string& name) {
  std::vector<std::string> suffixes;
  for (const auto& d : domains) suffixes.push_back("." + Folded(d));
  std::string current = name;
  // Each pass checks the current name against every suffix before looking it up, so a name already
  // in a domain costs no lookup. For example, 'db.corp' aliased to
  // 'mydb.c1.us-east-1.rds.amazonaws.com.' takes one lookup and returns 'mydb.c1.us-east-1'. At
  // most 16 lookups are made.
  for (int hop = 0;; ++hop) {
    for (const auto& suffix : suffixes) {
      if (auto p = PrefixIn(current, suffix)) return *p;
    }
    // An empty name, such as a missing host credential, ends here without any lookup.
    if (current.empty()) return "";
    if (hop == kMaxAliasHops) {
      log::Warnf("error resolving CNAME: the aliases of {} go on past {} names", kit::quote(name), kMaxAliasHops);
      return "";
    }
    CnameResult r = DoLookup(current);
    if (r.error) {
      if (ShouldLogLookupError(*r.error)) log::Warnf("error resolving CNAME: {}", r.error->message);
      return "";
    }
    // A result equal to the asked name ends the chain: that name is no alias and lies in none of
    // the domains.
    if (r.cname.empty() || Folded(r.cname) == Folded(current)) return "";
    current = r.cname;
  }
}

// The checks run in this order and the first failure is returned. An empty Error means the
// identifier passed.
kit::Error validInstanceIdentifier(const std::string& id) {
  if (id.empty()) return kit::Error("InstanceIdentifier is blank");
  if (id.size() > 63) return kit::Error(fmt::format("InstanceIdentifier={} too long, len={}>63", kit::quote(id), id.size()));
  if (!IsLetter(id.front())) return kit::Error(fmt::format("InstanceIdentifier={} does not start with a letter", kit::quote(id)));
  if (id.back() == '-') return kit::Error(fmt::format("InstanceIdentifier={} ends with a hyphen", kit::quote(id)));
  if (id.find("--") != std::string::npos) {
    return kit::Error(fmt::format("InstanceIdentifier={} contains two consecutive hyphens", kit::quote(id)));
  }
  for (char c : id) {
    if (!IsLetter(c) && !(c >= '0' && c <= '9') && c != '-') {
      return kit::Error(fmt::format("InstanceIdentifier={} contains invalid characters", kit::quote(id)));
    }
  }
  return kit::Error();
}

std::optional<AWSHostInfo> awsHostFromCredentials(const Credentials& credentials, const std::string& key,
                                                  const std::string& cw_namespace) {
  auto it = credentials.find(key);
  // A missing key, or an identifier that breaks the rules, gives no record. Region is '' when
  // awsRegion is absent.
  if (it == credentials.end() || validInstanceIdentifier(it->second)) return std::nullopt;
  AWSHostInfo info;
  info.Instance = it->second;
  info.CwNamespace = cw_namespace;
  info.Region = Get(credentials, "awsRegion");
  return info;
}

kit::Result<AWSHostInfo> GetRDSHostInfo(const Credentials& credentials) {
  const std::string host = Get(credentials, "host");
  std::string prefix = HostInDomains({kRDSEndpointDomain, kRDSEndpointDomainChina}, host);
  if (!prefix.empty()) {
    // An endpoint prefix has three parts: instance, a cluster or instance hash part, and region.
    // 'myc.cluster-abc.eu-west-1' gives instance 'myc', region 'eu-west-1' and Cluster true.
    auto parts = Split(prefix, '.');
    if (parts.size() != 3) {
      return kit::Error(fmt::format("unexpected RDS host name {} with prefix {} ({} parts)", kit::quote(host),
                                    kit::quote(prefix), parts.size()));
    }
    AWSHostInfo info;
    info.Instance = parts[0];
    info.Region = parts[2];
    info.CwNamespace = "AWS/RDS";
    info.Cluster = parts[1].rfind("cluster-", 0) == 0;
    return info;
  }
  // Reached when the host and its aliases lie in neither RDS domain, or when a lookup failed.
  if (auto info = awsHostFromCredentials(credentials, "awsRDSInstanceId", "AWS/RDS")) return *info;
  const std::string id = Get(credentials, "awsRDSInstanceId");
  // Here the identifier is missing or invalid, and the validation message says which; a missing
  // key reads 'InstanceIdentifier is blank'.
  return kit::Error(fmt::format("host {} in unrecognized domain and creds[awsRDSInstanceId]={}: {}", kit::quote(host),
                                kit::quote(id), validInstanceIdentifier(id).message()));
}

}  // namespace qz::host
