// The real agent binary, deadlock capture on, for a login that is no sysadmin: whether its
// permissions let it manage event sessions decides the privilege event the API receives
// and whether the simulated server is asked to create the capture's session.
#include "fixture.h"

namespace qz::e2e {
namespace {

struct Perms {
  const char* name;
  std::vector<std::string> server, database;
  bool enough;
};
void PrintTo(const Perms& p, std::ostream* os) { *os << p.name; }

class SessionPermissions : public AgentE2E, public ::testing::WithParamInterface<Perms> {
 protected:
  void Serve(const char* scope, const std::vector<std::string>& names) {
    const std::string rule = std::string(scope) == "SERVER" ? "server-perms" : "database-perms";
    for (const auto& r : tdssim::load_scenario_file(scenario_file_).rules) {
      if (r.name != rule) continue;
      std::vector<std::vector<nlohmann::json>> rows;
      for (const auto& n : names) rows.push_back({n});
      db_->put_rule({.name = rule, .match = r.match, .responses = {tdssim::Response::rows(
                                                          r.responses.at(0).results.at(0).columns, rows)}});
    }
  }
};

TEST_P(SessionPermissions, DecideTheEventAndTheSession) {
  const Perms& p = GetParam();
  UseScenario("mssql-busy.json");
  Serve("SERVER", p.server);
  Serve("DATABASE", p.database);
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--get-deadlocks-secs=1"});
  ASSERT_TRUE(agent.WaitForOutput("checkPrivileges: srvPerm=[", kStateWait)) << agent.Output();
  auto creates = [&] {
    size_t n = 0;
    for (const auto& s : db_->recorder().statements()) n += s.find("CREATE EVENT SESSION") != std::string::npos;
    return n;
  };
  // What the permissions lead to, then a second for anything that would follow it.
  if (p.enough) {
    ASSERT_TRUE(WaitFor([&] { return creates() > 0; }, kStateWait)) << agent.Output();
  } else {
    ASSERT_TRUE(WaitFor([&] { return Count("POST", "/events", "MsSQL User Lacks Privileges") > 0; }, kStateWait))
        << agent.Output();
  }
  std::this_thread::sleep_for(1s);
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();

  const size_t lacks = Count("POST", "/events", "MsSQL User Lacks Privileges");
  if (p.enough) {
    EXPECT_EQ(lacks, 0u) << agent.Output();
    EXPECT_GE(creates(), 1u) << agent.Output();
  } else {
    EXPECT_EQ(Count("POST", "/events", "and ALTER ANY [DATABASE] EVENT SESSION permission"), 1u) << agent.Output();
    EXPECT_EQ(lacks, 1u);
    EXPECT_EQ(creates(), 0u) << agent.Output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Logins, SessionPermissions,
    ::testing::Values(Perms{"database_sessions_on_the_server",
                            {"ALTER ANY DATABASE EVENT SESSION", "CONNECT SQL", "VIEW SERVER STATE"},
                            {"CONNECT"},
                            true},
                      Perms{"no_session_permission", {"CONNECT SQL", "VIEW SERVER STATE"}, {"CONNECT"}, false}),
    [](const ::testing::TestParamInfo<Perms>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qz::e2e
