// The privilege check, run once per process start after the first server variables are
// known: it logs the login's fixed server roles and permissions and raises one
// "MsSQL User Lacks Privileges" event when the login cannot read the server's state (or,
// with deadlock capture on, cannot manage event sessions). It never stops the agent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/qz-mssql-metrics/collectors/vars.h"

namespace qz::qz_mssql_metrics {

struct roleMembership {
  std::string Name;
  std::optional<bool> IsMember;
};

// The fixed server roles the login is a member of, sorted in byte order; a role the
// server answers NULL for is left out. Errors read "cannot determine conn roles: ...".
kit::Result<std::vector<std::string>> getRoles(const Env& env);

struct Permissions {
  std::vector<std::string> server;
  std::vector<std::string> database;
};
kit::Result<Permissions> getPermissions(const Env& env);

// Binary search in a list sorted in byte order; exact matches only.
bool isPresentInSortedSlice(const std::vector<std::string>& sorted, const std::string& s);

// Waits for the server variables, then checks. The event is sent waiting while the channel
// is full.
void checkPrivileges(const Env& env, EventChannel& events, bool deadlocks_on);

}  // namespace qz::qz_mssql_metrics
