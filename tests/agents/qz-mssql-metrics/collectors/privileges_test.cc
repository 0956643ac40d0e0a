/*
 * Tests checkPrivileges, which looks up the login's server roles and, unless it is sysadmin, its
 * server and database permissions. It logs what it found and sends one warning event when
 * monitoring rights are lacking. The fixture starts a scenario and sets the version variables that
 * the log line repeats. Each test overrides the role and permission answers with named rules, and
 * Check runs the check once and drains every event it sent.
 */
#include "agents/qz-mssql-metrics/collectors/privileges.h"

#include <gtest/gtest.h>

#include "agents/qz-mssql-metrics/showall/showall.h"
#include "fixture.h"

namespace qz::qz_mssql_metrics {
namespace {

using testing::SimTest;
using tdssim::column;
using tdssim::Response;
using tdssim::Rule;

// Column order of the role query's single row; the flags given to Roles follow it.
const char* kRoleNames[] = {"sysadmin",      "serveradmin", "dbcreator", "setupadmin",  "bulkadmin",
                            "securityadmin", "diskadmin",   "public",    "processadmin"};

class Privileges : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    showall::ResetForTest();
    showall::SetVars({{"ProductVersion", "15.0.2000.5"}, {"EditionID", "-2117995310"}, {"Edition", "Developer Edition (64-bit)"}});
    Start("mssql-busy.json");
  }
  // Answers the role query with one row whose columns are the role names, taking flags in
  // kRoleNames order; a null flag is a NULL answer.
  void Roles(std::vector<nlohmann::json> flags) {
    std::vector<tdssim::ColumnSpec> cols;
    for (const char* r : kRoleNames) cols.push_back(column(r, "int"));
    sim_->put_rule(Rule{.name = "roles", .match = "IS_SRVROLEMEMBER('sysadmin')", .responses = {Response::rows(cols, {flags})}});
  }
  // Answers fn_my_permissions at one scope with one row per name, in the order given; the rule is
  // named after the scope.
  void Perms(const char* scope, std::vector<std::string> names) {
    std::vector<std::vector<nlohmann::json>> rows;
    for (auto& n : names) rows.push_back({n});
    sim_->put_rule(Rule{.name = std::string(scope) + "-perms",
                        .match = std::string("fn_my_permissions(NULL, '") + scope + "')",
                        .responses = {Response::rows({column("permission_name", "nvarchar(128)")}, rows)}});
  }
  std::vector<api_client::Event> Check(bool deadlocks) {
    checkPrivileges(env_, events_, deadlocks);
    std::vector<api_client::Event> out;
    while (auto e = events_.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  EventChannel events_{40};
};

constexpr const char* kLacks =
    "User requires the \"sysadmin\" role OR \"VIEW SERVER STATE\" server permission OR \"VIEW DATABASE STATE\" "
    "database permission";

// Only sysadmin and public are set. The logged roles come out sorted, no event is sent, and no
// permission query is issued.
TEST_F(Privileges, SysadminLogsOneLineAndAsksNoMore) {
  Roles({1, 0, 0, 0, 0, 0, 0, 1, 0});
  EXPECT_TRUE(Check(true).empty());
  EXPECT_EQ(logs_->Count("checkPrivileges: ProductVersion=15.0.2000.5 EditionID=-2117995310 Edition=\"Developer "
                         "Edition (64-bit)\" isSysadmin=true roles=[public, sysadmin]"),
            1u);
  for (const auto& s : sim_->recorder().statements()) EXPECT_EQ(s.find("fn_my_permissions"), std::string::npos);
}

TEST_F(Privileges, PermissionTable) {
  struct Case {
    const char* name;
    std::vector<std::string> server, database;
    bool deadlocks;
    std::string event;  // empty: none
  };
  // In these cases a view-state permission at server or database scope is enough. When deadlocks
  // are asked for, an event-session permission at either scope is needed as well. Each missing
  // right shows in the event message, and the security-state permissions count for nothing.
  std::vector<Case> cases{
      {"view server state", {"CONNECT SQL", "VIEW SERVER STATE"}, {"CONNECT"}, false, ""},
      {"view server state, deadlocks", {"CONNECT SQL", "VIEW SERVER STATE"}, {"CONNECT"}, true,
       std::string(kLacks) + " and ALTER ANY [DATABASE] EVENT SESSION permission"},
      {"azure", {}, {"ALTER ANY DATABASE EVENT SESSION", "CONNECT", "VIEW DATABASE STATE"}, true, ""},
      {"server sessions", {"ALTER ANY EVENT SESSION", "VIEW SERVER STATE"}, {}, true, ""},
      {"nothing", {"CONNECT SQL"}, {"CONNECT"}, false, kLacks},
      // SQL Server 2022's least privilege for monitoring, at server and at database scope.
      {"2022 performance state", {"ALTER ANY EVENT SESSION", "CONNECT SQL", "VIEW SERVER PERFORMANCE STATE"},
       {"CONNECT"}, true, ""},
      {"2022 azure", {}, {"ALTER ANY DATABASE EVENT SESSION", "CONNECT", "VIEW DATABASE PERFORMANCE STATE"}, true, ""},
      {"2022 performance state, no sessions", {"CONNECT SQL", "VIEW SERVER PERFORMANCE STATE"}, {"CONNECT"}, true,
       std::string(kLacks) + " and ALTER ANY [DATABASE] EVENT SESSION permission"},
      {"security state opens no view", {"CONNECT SQL", "VIEW SERVER SECURITY STATE"},
       {"CONNECT", "VIEW DATABASE SECURITY STATE"}, false, kLacks},
      // The server's own order is not byte order; a case-insensitive collation sorts so.
      {"collation order", {"ALTER ANY EVENT SESSION", "view any database", "VIEW SERVER STATE"}, {}, true, ""},
  };
  // One role answer serves every case: only public is set, and serveradmin is NULL.
  Roles({0, nullptr, 0, 0, 0, 0, 0, 1, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Perms("SERVER", c.server);
    Perms("DATABASE", c.database);
    // Each check reads the permission rules just put for this case.
    auto ev = Check(c.deadlocks);
    if (c.event.empty()) {
      EXPECT_TRUE(ev.empty());
    } else {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].Type, "MsSQL User Lacks Privileges");
      EXPECT_EQ(ev[0].Level, "warn");
      EXPECT_EQ(ev[0].Message, c.event);
      EXPECT_EQ(ev[0].Host, testing::kHost);
      // The UUID is 32 characters, and Start is only checked to be past a fixed bound.
      EXPECT_EQ(ev[0].UUID.size(), 32u);
      EXPECT_GT(ev[0].Start, 1600000000u);
    }
  }
  // A NULL answer (serveradmin) leaves the role out.
  EXPECT_EQ(logs_->Count("isSysadmin=false roles=[public]"), cases.size());
  // Only the first two cases have exactly these lists, so the line appears twice.
  EXPECT_EQ(logs_->Count("checkPrivileges: srvPerm=[CONNECT SQL, VIEW SERVER STATE] dbPerm=[CONNECT]"), 2u);
}

// Each step breaks one query and checks that the failure is logged with the server's error text
// and number, and that no event follows.
TEST_F(Privileges, FailuresAreLoggedAndSendNoEvent) {
  Perms("SERVER", {"CONNECT SQL"});
  Perms("DATABASE", {"CONNECT"});
  sim_->put_rule(Rule{.name = "roles", .match = "IS_SRVROLEMEMBER", .responses = {Response::fail(229, 14, "denied")}});
  EXPECT_TRUE(Check(false).empty());
  EXPECT_EQ(logs_->Count("checkPrivileges: cannot determine conn roles: mssql: denied (error 229)"), 1u);
  // A failed role query does not stop the permission queries, which are still logged.
  EXPECT_EQ(logs_->Count("srvPerm=[CONNECT SQL]"), 1u);

  Roles({0, 0, 0, 0, 0, 0, 0, 1, 0});
  // Uses the rule name Perms gives the server scope.
  sim_->put_rule(Rule{.name = "SERVER-perms", .match = "fn_my_permissions(NULL, 'SERVER')",
                      .responses = {Response::fail(297, 16, "no permission")}});
  EXPECT_TRUE(Check(false).empty());
  EXPECT_EQ(logs_->Count("checkPrivileges: cannot query \"SERVER\" permissions: mssql: no permission (error 297)"), 1u);

  sim_->put_rule(Rule{.name = "SERVER-perms", .match = "fn_my_permissions(NULL, 'SERVER')",
                      .responses = {Response::rows({column("permission_name", "nvarchar(128)")}, {{nullptr}})}});
  EXPECT_TRUE(Check(false).empty());
  EXPECT_EQ(logs_->Count("checkPrivileges: cannot parse \"SERVER\" permissions: "), 1u);
}

TEST_F(Privileges, BusyScenarioLoginPasses) {
  // Whole scenario files answer every query; only the one without permissions yields an event.
  Start("mssql-busy.json");
  EXPECT_TRUE(Check(false).empty());
  Start("mssql-2022.json");
  EXPECT_TRUE(Check(true).empty());
  Start("mssql-no-permissions.json");
  EXPECT_EQ(Check(false).size(), 1u);
}

// Matches are whole and case-sensitive, never prefixes, and an empty list holds nothing.
TEST(SortedSlice, ExactMatchesOnly) {
  std::vector<std::string> v{"ALTER", "CONNECT", "VIEW SERVER STATE"};
  EXPECT_TRUE(isPresentInSortedSlice(v, "CONNECT"));
  EXPECT_FALSE(isPresentInSortedSlice(v, "connect"));
  EXPECT_FALSE(isPresentInSortedSlice(v, "VIEW SERVER"));
  EXPECT_FALSE(isPresentInSortedSlice({}, "x"));
}

}  // namespace
}  // namespace qz::qz_mssql_metrics
