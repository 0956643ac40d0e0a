// Whether the monitored database server is an Amazon RDS instance or cluster and, if so,
// which one and in which region: from the server's host name (following DNS aliases down
// to an RDS endpoint name) or, failing that, from the credential keys "awsRDSInstanceId"
// and "awsRegion".
//
// Host names compare as DNS compares them: without regard to letter case, with or without
// the root's trailing dot. The alias chain is walked one alias at a time through a
// process-wide lookup seam (the system resolver by default), so that tests need no DNS;
// replace it only while no lookup runs. Everything else is pure.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/error.h"

namespace qz::host {

using Credentials = std::map<std::string, std::string>;

// AccountID and InstanceType are never filled. Compared by value (all six fields); the
// CloudWatch collector keys its metric-list cache by it.
struct AWSHostInfo {
  std::string AccountID;
  std::string Region;
  std::string Instance;
  std::string InstanceType;
  std::string CwNamespace;
  bool Cluster = false;

  auto operator<=>(const AWSHostInfo&) const = default;
  // The fields in order, blank-separated in braces: "{ eu-west-1 mydb  AWS/RDS false}".
  std::string String() const;
};

// The DNS domain of RDS instance and cluster endpoint names.
inline constexpr const char* kRDSEndpointDomain = "rds.amazonaws.com";
// ... and in the China partition.
inline constexpr const char* kRDSEndpointDomainChina = "rds.amazonaws.com.cn";

// The RDS host the credentials point at, or the error why they point at none.
kit::Result<AWSHostInfo> GetRDSHostInfo(const Credentials& credentials);

// The part of `name` in front of "." + domain (one trailing '.' ignored), in lower case,
// following the aliases of `name` one at a time when it is not in the domain itself; "" when
// no name of the chain is in the domain, a lookup fails or the chain goes on past 16 names.
std::string hostInDomain(const std::string& domain, const std::string& name);
// The same for the first of several domains that a name of the chain is in.
std::string HostInDomains(const std::vector<std::string>& domains, const std::string& name);

// The rules of RDS instance identifiers; no error when `identifier` follows them.
kit::Error validInstanceIdentifier(const std::string& identifier);

// A record from credentials[key] when that is a valid identifier.
std::optional<AWSHostInfo> awsHostFromCredentials(const Credentials& credentials, const std::string& key,
                                                  const std::string& cw_namespace);

// --- the resolver seam ---------------------------------------------------------------------

// A failed lookup: its text and whether the resolver called it temporary.
struct LookupError {
  std::string message;
  bool temporary = false;
};
// One step along an alias chain: the name `name` is an alias of, or `name` itself when it is
// no alias.
struct CnameResult {
  std::string cname;  // valid when no error
  std::optional<LookupError> error;
};
using CnameLookup = std::function<CnameResult(const std::string& name)>;

// Replaces the lookup (null restores the system resolver) and returns the previous one.
CnameLookup SetCnameLookup(CnameLookup lookup);

// The system resolver's answer for one alias: addresses are their own names; a name the
// hosts file lists gets the canonical name of its line there, without asking DNS; any other
// name is asked for its CNAME record through the C library's resolver (res_nsearch, or
// res_nquery for a name ending in the root's dot), and a target comes back with that dot.
// Errors read "lookup NAME: no such host" when the name does not exist. Safe from any thread.
CnameResult SystemCnameLookup(const std::string& name);

// Whether a failed lookup deserves a WARN line: not for names that do not exist, not for
// invalid names, and not for non-temporary "dnsquery:" errors.
bool ShouldLogLookupError(const LookupError& e);

}  // namespace qz::host
