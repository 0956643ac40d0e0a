/*
 * Checks whether the agent's login can read the server state it monitors. getRoles sends one
 * SELECT with an IS_SRVROLEMEMBER call per fixed server role and returns the sorted names whose
 * answer is nonzero. getPermissions lists the login's distinct permission names for the SERVER and
 * the DATABASE scope. checkPrivileges logs both lists and stops early for a sysadmin member.
 * Otherwise it searches sorted copies of the permission lists and sends one warning event when a
 * required permission is missing; every lookup failure is only logged.
 */
#include "agents/qz-mssql-metrics/collectors/privileges.h"

#include <algorithm>

#include <fmt/format.h>

#include "agents/qz-mssql-metrics/collectors/rowsloop.h"
#include "agents/qz-mssql-metrics/showall/showall.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "kit/text.h"
#include "log/log.h"
#include "platform/sql/pool.h"

namespace qz::qz_mssql_metrics {
namespace {

// Order matters: the query's i-th column answers for kRoles[i], and getRoles reads the columns
// back by that same index.
constexpr const char* kRoles[] = {"sysadmin",      "serveradmin", "dbcreator", "setupadmin",  "bulkadmin",
                                  "securityadmin", "diskadmin",   "public",    "processadmin"};

// Names as the server returned them, each bounded for the log.
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    // A separator goes before every name but the first, so three names give "a, b, c" and an empty
    // list gives the empty text.
    if (i > 0) s += ", ";
    s += kit::outside_text(v[i]);
  }
  return s;
}

}  // namespace

kit::Result<std::vector<std::string>> getRoles(const Env& env) {
  // The marker is put in front of the statement, and each role adds one column. With these nine
  // roles the query reads SELECT IS_SRVROLEMEMBER('sysadmin'), IS_SRVROLEMEMBER('serveradmin'),
  // ... with nine columns.
  std::string q = env.marker + "SELECT ";
  for (size_t i = 0; i < std::size(kRoles); ++i) {
    if (i > 0) q += ", ";
    q += fmt::format("IS_SRVROLEMEMBER('{}')", kRoles[i]);
  }
  // Every failure below gets the same prefix and keeps the underlying error's code.
  auto fail = [](const kit::Error& e) { return kit::Error("cannot determine conn roles: " + e.message(), e.code()); };
  auto row = env.pool->QueryRow(q);
  if (!row.ok()) return fail(row.error());
  // No column names are passed, so a scan error from this reader names its column as the empty
  // text.
  RowReader r(static_cast<const std::vector<std::string>*>(nullptr), *row);
  // The row must have exactly one column per role before any column is read by index.
  if (auto e = r.Expect(std::size(kRoles))) return fail(e);
  std::vector<roleMembership> members;
  for (size_t i = 0; i < std::size(kRoles); ++i) {
    auto v = r.OptInt(i);
    if (!v.ok()) return fail(v.error());
    roleMembership m{kRoles[i], std::nullopt};
    // A NULL answer leaves IsMember empty, and the filter below counts that as not a member. Any
    // nonzero answer counts as membership.
    if (v->has_value()) m.IsMember = **v != 0;
    members.push_back(std::move(m));
  }
  std::vector<std::string> roles;
  for (const auto& m : members) {
    if (m.IsMember.value_or(false)) roles.push_back(m.Name);
  }
  // Sorted so that checkPrivileges can binary-search the list for sysadmin.
  std::sort(roles.begin(), roles.end());
  return roles;
}

kit::Result<Permissions> getPermissions(const Env& env) {
  Permissions out;
  // The two scopes are queried in turn. The first failure returns at once and drops whatever was
  // already collected.
  for (const char* scope : {"SERVER", "DATABASE"}) {
    std::string q = env.marker + fmt::format(
                                     "SELECT DISTINCT permission_name FROM sys.fn_my_permissions(NULL, '{}') ORDER BY "
                                     "permission_name ASC",
                                     scope);
    auto rows = env.pool->Query(q);
    if (!rows.ok()) {
      return kit::Error(fmt::format("cannot query {} permissions: {}", kit::quote(scope), rows.error().message()),
                        rows.error().code());
    }
    // The output list is chosen by scope name. Rows arrive in the server's ORDER BY order, which
    // need not be byte order.
    std::vector<std::string>& list = std::string_view(scope) == "SERVER" ? out.server : out.database;
    for (const sql::Row& row : rows->rows) {
      RowReader r(*rows, row);
      kit::Error e = r.Expect(1);
      // A row with the wrong column count takes the same path as an unreadable text.
      auto name = e ? kit::Result<std::string>(e) : r.Text(0);
      if (!name.ok()) {
        // Unlike the query failure above, this error carries only the message and no code.
        return kit::Error(fmt::format("cannot parse {} permissions: {}", kit::quote(scope), name.error().message()));
      }
      list.push_back(*name);
    }
  }
  return out;
}

bool isPresentInSortedSlice(const std::vector<std::string>& sorted, const std::string& s) {
  // std::binary_search needs the list ascending under std::string's operator<, which is byte
  // order. On an unsorted list it can miss a name that is present.
  return std::binary_search(sorted.begin(), sorted.end(), s);
}

void checkPrivileges(const Env& env, EventChannel& events, bool deadlocks_on) {
  showall::CurVars vars = showall::GetVars();

  auto roles = getRoles(env);
  bool sysadmin = false;
  if (!roles.ok()) {
    log::Warnf("checkPrivileges: {}", roles.error().message());
  } else {
    // Reached only when the role lookup succeeded. A failed lookup leaves sysadmin false, so the
    // permission check still runs.
    sysadmin = isPresentInSortedSlice(*roles, "sysadmin");
    log::Printf("checkPrivileges: ProductVersion={} EditionID={} Edition={} isSysadmin={} roles=[{}]",
                kit::outside_text(vars.Get("ProductVersion")), kit::outside_text(vars.Get("EditionID")),
                kit::quote(kit::shorten(vars.Get("Edition"), kit::kOutsideTextLimit)),
                sysadmin ? "true" : "false", Join(*roles));
  }
  // A sysadmin member needs no permission check and gets no event.
  if (sysadmin) return;

  auto perms = getPermissions(env);
  if (!perms.ok()) {
    log::Warnf("checkPrivileges: {}", perms.error().message());
    return;
  }
  log::Printf("checkPrivileges: srvPerm=[{}] dbPerm=[{}]", Join(perms->server), Join(perms->database));
  // When the role lookup failed, the check ends here after logging the permissions and sends no
  // event.
  if (!roles.ok()) return;

  // The server answers in its own ascending order; search a copy sorted in byte order.
  std::vector<std::string> srv = perms->server, db = perms->database;
  std::sort(srv.begin(), srv.end());
  std::sort(db.begin(), db.end());
  // From SQL Server 2022 on the views the agent reads need only the performance-state
  // permissions, the least privilege Microsoft documents for monitoring.
  bool view = isPresentInSortedSlice(srv, "VIEW SERVER STATE") ||
              isPresentInSortedSlice(srv, "VIEW SERVER PERFORMANCE STATE") ||
              isPresentInSortedSlice(db, "VIEW DATABASE STATE") ||
              isPresentInSortedSlice(db, "VIEW DATABASE PERFORMANCE STATE");
  // With deadlock capture off, the event-session condition is met outright.
  bool sessions = !deadlocks_on || isPresentInSortedSlice(srv, "ALTER ANY EVENT SESSION") ||
                  isPresentInSortedSlice(srv, "ALTER ANY DATABASE EVENT SESSION") ||
                  isPresentInSortedSlice(db, "ALTER ANY DATABASE EVENT SESSION");
  // Example: VIEW SERVER STATE present with deadlocks off makes both flags true, so nothing is
  // sent.
  if (view && sessions) return;

  std::string msg = fmt::format("User requires the {} role OR {} server permission OR {} database permission",
                                kit::quote("sysadmin"), kit::quote("VIEW SERVER STATE"),
                                kit::quote("VIEW DATABASE STATE"));
  if (deadlocks_on) msg += " and ALTER ANY [DATABASE] EVENT SESSION permission";
  api_client::Event e;
  e.Type = "MsSQL User Lacks Privileges";
  e.Level = "warn";
  e.Start = ts::Now().value();
  e.UUID = uuid::Rand();
  e.Host = env.host_id;
  e.Message = std::move(msg);
  // Blocks while the event channel is full.
  events.send(std::move(e));
}

}  // namespace qz::qz_mssql_metrics
