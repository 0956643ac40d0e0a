// The simulator answers as the documented server of each scenario's version and edition:
// columns and functions a version lacks fail to compile, and with a scenario's permissions
// set, statements the login has no right to fail with the server's own errors.
#include <gtest/gtest.h>

#include "support/paths.h"
#include "tdssim/engine.h"
#include "tdssim/scenario.h"

namespace qz::tdssim {
namespace {

// Prepended to every statement that Ask and Names send to the engine.
constexpr const char* kMarker = "/* qz */ ";
// A read of a server-state view, used below as the probe for the server-state permissions.
const char* kWaits = "SELECT wait_type, waiting_tasks_count, wait_time_ms FROM sys.dm_os_wait_stats WHERE wait_type <> ''";
// Reads buffer_processed_count and total_bytes_generated from sys.dm_xe_sessions. The 2012 and
// 2016 scenarios reject this with two 207 errors, one per column.
const char* kStatusPositions =
    "SELECT d.event_session_id, COALESCE(s.buffer_processed_count, 0), COALESCE(s.total_bytes_generated, 0), "
    "CASE WHEN s.address = 0x0 AND s.buffer_processed_count = 0 THEN N'' ELSE COALESCE(t.target_data, N'') END "
    "FROM sys.server_event_sessions d LEFT JOIN sys.dm_xe_sessions s ON d.name = s.name "
    "LEFT JOIN sys.dm_xe_session_targets t ON s.address = t.event_session_address";
// Reads execution_count from the targets view and wraps the text in COMPRESS, which the 2012
// scenario rejects with 195.
const char* kStatusExecutions =
    "SELECT d.event_session_id, CAST(0 AS bigint), CAST(0 AS bigint), "
    "COMPRESS(CASE WHEN s.address = 0x0 AND t.execution_count = 0 THEN N'' ELSE COALESCE(t.target_data, N'') END) "
    "FROM sys.server_event_sessions d LEFT JOIN sys.dm_xe_sessions s ON d.name = s.name "
    "LEFT JOIN sys.dm_xe_session_targets t ON s.address = t.event_session_address";

// Error numbers and texts in the order the engine returned them, and the row count summed over all
// result sets.
struct Reply {
  std::vector<int32_t> errors;
  std::vector<std::string> texts;
  size_t rows = 0;
};

// Asks the Engine directly, as a batch with no parameters, so no client or network is involved.
Reply Ask(Engine& e, const std::string& statement) {
  auto r = e.reply_for(std::string(kMarker) + statement, StatementKind::Batch, {});
  Reply out;
  for (const auto& m : r->errors) {
    out.errors.push_back(m.number);
    out.texts.push_back(m.text);
  }
  for (const auto& rs : r->results) out.rows += rs.rows.size();
  return out;
}

// Reads the first column of the first result set. at() throws if the reply has no result set or a
// row has no cell.
std::vector<std::string> Names(Engine& e, const char* scope) {
  auto r = e.reply_for(std::string(kMarker) + "SELECT DISTINCT permission_name FROM sys.fn_my_permissions(NULL, '" +
                           scope + "') ORDER BY permission_name ASC",
                       StatementKind::Batch, {});
  std::vector<std::string> out;
  for (const auto& row : r->results.at(0).rows) out.push_back(row.at(0).get<std::string>());
  return out;
}

// ScenarioPath resolves the bare file name against the test scenarios.
Scenario Load(const char* file) { return load_scenario_file(testsupport::ScenarioPath(file)); }

TEST(Rights, VersionsRefuseWhatTheyLack) {
  struct Case {
    const char* file;
    const char* statement;
    std::vector<int32_t> errors;
  } cases[] = {
      {"mssql-2012.json", kStatusPositions, {207, 207}},
      {"mssql-2012.json", kStatusExecutions, {195}},  // COMPRESS arrived with 2016
      {"mssql-2016.json", kStatusPositions, {207, 207}},
      {"mssql-2016.json", kStatusExecutions, {}},
      {"mssql-busy.json", kStatusPositions, {}},
      {"mssql-azure.json", kStatusPositions, {}},
      {"mssql-managed-instance.json", kStatusPositions, {}},
  };
  for (const Case& c : cases) {
    // A fresh Engine for each case, so no state carries between scenarios.
    Engine e(Load(c.file));
    EXPECT_EQ(Ask(e, c.statement).errors, c.errors) << c.file << ": " << c.statement;
  }
}

TEST(Rights, LeastPrivilegeOf2022) {
  // As granted in the scenario: VIEW SERVER PERFORMANCE STATE and ALTER ANY EVENT SESSION.
  Scenario granted = Load("mssql-2022.json");
  // The checks below need the 2022 scenario to declare permissions.
  ASSERT_TRUE(granted.server.permissions.has_value());
  {
    Engine e(granted);
    EXPECT_EQ(Ask(e, kWaits).errors, std::vector<int32_t>{});
    // A second call to Ask, this time counting rows.
    EXPECT_GT(Ask(e, kWaits).rows, 0u);
    EXPECT_EQ(Ask(e, "DROP EVENT SESSION nortavel_jqx_deadlocks_42 ON SERVER").errors,
              std::vector<int32_t>{15151});  // the scenario's own answer: no such session
    // The query sorts ascending, so the expected names are listed in alphabetical order.
    EXPECT_EQ(Names(e, "SERVER"), (std::vector<std::string>{"ALTER ANY EVENT SESSION", "CONNECT SQL",
                                                            "VIEW ANY DATABASE", "VIEW SERVER PERFORMANCE STATE"}));
    EXPECT_EQ(Names(e, "DATABASE"), (std::vector<std::string>{"CONNECT", "VIEW DATABASE PERFORMANCE STATE"}));
  }

  // Without the grant every server-state view fails as a whole, naming the 2022 permission.
  Scenario bare = granted;
  bare.server.permissions->server = {"CONNECT SQL", "VIEW ANY DATABASE"};
  Engine e(bare);
  for (const char* statement :
       {kWaits, "SELECT committed_kb, committed_target_kb FROM sys.dm_os_sys_info",
        "SELECT io_type, SUM(io_pending) FROM sys.dm_io_pending_io_requests GROUP BY io_type",
        "SELECT object_name, counter_name, SUM(cntr_value) AS v, cntr_type FROM sys.dm_os_performance_counters",
        "SELECT GETDATE(), dmec.session_id FROM sys.dm_exec_connections AS dmec",
        "SELECT ISNULL(MAX(last_execution_time),GETDATE()) FROM sys.dm_exec_query_stats", kStatusPositions}) {
    Reply r = Ask(e, statement);
    // Each statement fails with 300 and then 297, and no rows, even where it joins several views.
    // The first text names the 2022 permission.
    EXPECT_EQ(r.errors, (std::vector<int32_t>{300, 297})) << statement;
    ASSERT_EQ(r.texts.size(), 2u);
    EXPECT_EQ(r.texts[0], "VIEW SERVER PERFORMANCE STATE permission was denied on object 'server', database 'master'.");
    EXPECT_EQ(r.rows, 0u);
  }
  // sys.configurations needs no server-state permission, so it still answers.
  EXPECT_EQ(Ask(e, "SELECT name, value_in_use FROM sys.configurations").errors, std::vector<int32_t>{})
      << "a public view";
  Reply create = Ask(e, "CREATE EVENT SESSION nortavel_jqx_deadlocks_42 ON SERVER ADD EVENT sqlserver.xml_deadlock_report");
  // Without ALTER ANY EVENT SESSION, CREATE fails with 15247. ALTER gives 15151 with a text that
  // does not tell a missing session from a missing right.
  EXPECT_EQ(create.errors, std::vector<int32_t>{15247});
  Reply start = Ask(e, "ALTER EVENT SESSION nortavel_jqx_deadlocks_42 ON SERVER STATE = START");
  EXPECT_EQ(start.errors, std::vector<int32_t>{15151});
  EXPECT_EQ(start.texts.at(0),
            "Cannot alter the event session 'nortavel_jqx_deadlocks_42', because it does not exist or you do not have "
            "permission.");

  // VIEW SERVER STATE implies the performance permission, and fn_my_permissions says so.
  Scenario older = granted;
  older.server.permissions->server = {"CONNECT SQL", "VIEW SERVER STATE"};
  Engine o(older);
  EXPECT_EQ(Ask(o, kWaits).errors, std::vector<int32_t>{});
  // VIEW SERVER STATE also yields the performance and security state permissions in the listing.
  EXPECT_EQ(Names(o, "SERVER"), (std::vector<std::string>{"CONNECT SQL", "VIEW SERVER PERFORMANCE STATE",
                                                          "VIEW SERVER SECURITY STATE", "VIEW SERVER STATE"}));
}

TEST(Rights, BeforeTheSplitOnlyViewServerStateOpensTheViews) {
  Scenario s = Load("mssql-2016.json");
  // Permissions here are server then database. The newer permission alone does not open the 2016
  // views.
  s.server.permissions = Permissions{{"CONNECT SQL", "VIEW SERVER PERFORMANCE STATE"}, {"CONNECT"}};
  Engine e(s);
  Reply r = Ask(e, kWaits);
  EXPECT_EQ(r.errors, (std::vector<int32_t>{300, 297}));
  EXPECT_EQ(r.texts.at(0), "VIEW SERVER STATE permission was denied on object 'server', database 'master'.");
  // Before the split nothing is implied: the listing holds only what was granted.
  EXPECT_EQ(Names(e, "SERVER"), (std::vector<std::string>{"CONNECT SQL", "VIEW SERVER PERFORMANCE STATE"}));
}

}  // namespace
}  // namespace qz::tdssim
