#include "agents/aws/host/host.h"

#include <netdb.h>
#include <sys/socket.h>

#include <mutex>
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

// The part in front of suffix, or nullopt when candidate (less one trailing '.') is not in it.
std::optional<std::string> PrefixIn(std::string candidate, const std::string& suffix) {
  if (!candidate.empty() && candidate.back() == '.') candidate.pop_back();
  if (candidate.size() < suffix.size() || candidate.compare(candidate.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  return candidate.substr(0, candidate.size() - suffix.size());
}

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
  return "{" + AccountID + " " + Region + " " + Instance + " " + InstanceType + " " + CwNamespace + " " +
         (Cluster ? "true" : "false") + "}";
}

CnameLookup SetCnameLookup(CnameLookup lookup) {
  std::lock_guard lk(LookupMu());
  CnameLookup old = std::move(Lookup());
  Lookup() = lookup ? std::move(lookup) : CnameLookup(SystemCnameLookup);
  return old;
}

CnameResult SystemCnameLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    LookupError e;
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      e.message = "lookup " + name + ": no such host";
    } else {
      e.message = "lookup " + name + ": " + gai_strerror(rc);
      e.temporary = rc == EAI_AGAIN;
    }
    return CnameResult{"", e};
  }
  std::string cname = res && res->ai_canonname ? res->ai_canonname : name;
  freeaddrinfo(res);
  // The resolver's answer is fully qualified; write it as DNS does, with the root's dot.
  if (!cname.empty() && cname.back() != '.') cname += '.';
  return CnameResult{cname, std::nullopt};
}

bool ShouldLogLookupError(const LookupError& e) {
  if (e.message.find("no such host") != std::string::npos) return false;
  if (e.message.find("invalid domain name") != std::string::npos) return false;
  if (e.message.find("dnsquery:") != std::string::npos && !e.temporary) return false;
  return true;
}

std::string hostInDomain(const std::string& domain, const std::string& name) {
  const std::string suffix = "." + domain;
  std::string current = name;
  for (int hop = 0;; ++hop) {
    if (auto p = PrefixIn(current, suffix)) return *p;
    if (current.empty() || hop == kMaxAliasHops) return "";
    CnameResult r = DoLookup(current);
    if (r.error) {
      if (ShouldLogLookupError(*r.error)) log::Warnf("error resolving CNAME: {}", r.error->message);
      return "";
    }
    if (r.cname == current) return "";
    current = r.cname;
  }
}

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
  if (it == credentials.end() || validInstanceIdentifier(it->second)) return std::nullopt;
  AWSHostInfo info;
  info.Instance = it->second;
  info.CwNamespace = cw_namespace;
  info.Region = Get(credentials, "awsRegion");
  return info;
}

kit::Result<AWSHostInfo> GetRDSHostInfo(const Credentials& credentials) {
  const std::string host = Get(credentials, "host");
  std::string prefix = hostInDomain(kRDSEndpointDomain, host);
  if (!prefix.empty()) {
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
  if (auto info = awsHostFromCredentials(credentials, "awsRDSInstanceId", "AWS/RDS")) return *info;
  const std::string id = Get(credentials, "awsRDSInstanceId");
  return kit::Error(fmt::format("host {} in unrecognized domain and creds[awsRDSInstanceId]={}: {}", kit::quote(host),
                                kit::quote(id), validInstanceIdentifier(id).message()));
}

}  // namespace qz::host
