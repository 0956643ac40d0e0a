// The real agent binary capturing deadlocks from servers that differ from the current one:
// Azure SQL Managed Instance (engine edition 8, server-scoped sessions, reporting major
// version 12), and SQL Server 2012 and 2016, whose session view has no buffer counts. What
// the simulator received, and the reports and positions the fake API received.
#include "deadlocks_fixture.h"

namespace qz::e2e {
namespace {

class DeadlockEditionsE2E : public DeadlocksE2E {
 protected:
  void ManagedInstanceCaptures(const std::function<void(tdssim::Scenario&)>& edit);

  std::vector<std::string> Statements(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& s : db_->recorder().statements()) {
      if (s.find(part) != std::string::npos) out.push_back(s);
    }
    return out;
  }

  // One change of the ring buffer after another: each must be read from the server once and
  // stored in the API once, however many ticks see it unchanged.
  void ReadsOncePerChange() {
    const auto now = std::chrono::system_clock::now();
    const Event first{Timestamp(now - 5s), 1, "process1a2b"};
    const Event second{Timestamp(now), 2, "process3c4d"};

    ServeSession(kAddress, 5, {first});
    auto& agent = StartCapture("agent.out");
    ASSERT_TRUE(WaitFor([&] { return StoredState() == State(5, 1) && Reports().size() == 1; }, kStateWait))
        << StoredState() << agent.Output();
    ASSERT_TRUE(WaitFor([&] { return db_->rule_hits("deadlock-unchanged") >= 2; }, kStateWait)) << agent.Output();
    EXPECT_EQ(db_->rule_hits("deadlock-status"), 1);

    ServeSession(kAddress, 6, {first, second});
    ASSERT_TRUE(WaitFor([&] { return Reports().size() == 2; }, kStateWait)) << agent.Output();
    ASSERT_TRUE(WaitFor([&] { return db_->rule_hits("deadlock-unchanged") >= 2; }, kStateWait)) << agent.Output();
    Stop(agent);
    EXPECT_EQ(db_->rule_hits("deadlock-status"), 1);
    EXPECT_EQ(StoredState(), State(6, 2));
    EXPECT_EQ(Count("PUT", std::string("/storage/") + kStateKey), 2u) << agent.Output();
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    ExpectReport(reports[0], first);
    ExpectReport(reports[1], second);
    // Every status query names a column the version has; the simulator refuses the others.
    for (const auto& s : Statements("FROM sys.server_event_sessions d")) {
      EXPECT_EQ(s.find("buffer_processed_count"), std::string::npos) << s;
      EXPECT_EQ(s.find("COMPRESS(") != std::string::npos, compressed_) << s;
    }
    EXPECT_EQ(agent.Output().find("getDeadlocks error"), std::string::npos) << agent.Output();
  }
};

// The deadlock capture on Managed Instance, with the scenario changed by `edit`.
void DeadlockEditionsE2E::ManagedInstanceCaptures(const std::function<void(tdssim::Scenario&)>& edit) {
  UseServer("mssql-managed-instance.json", "8", "12.0.2000.8", edit);
  const Event e{Timestamp(std::chrono::system_clock::now() - 5s), 1, "process1a2b"};
  // Not there at first: the agent creates and starts it.
  ServeSession(kAddress, 3, {e}, {NoSession()});
  auto& agent = StartCapture("agent.out");
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 1; }, kStateWait)) << agent.Output();
  ASSERT_TRUE(WaitFor([&] { return StoredState() == State(3, 1); }, kStateWait)) << StoredState() << agent.Output();
  Stop(agent);

  const std::string session = "nortavel_jqx_deadlocks_" + std::to_string(kHost);
  EXPECT_EQ(Statements("CREATE EVENT SESSION " + session + " ON SERVER\n\t\t"
                       "ADD EVENT sqlserver.xml_deadlock_report(ACTION(package0.event_sequence))")
                .size(),
            1u);
  EXPECT_EQ(Statements("ALTER EVENT SESSION " + session + " ON SERVER STATE = START").size(), 1u);
  EXPECT_TRUE(Statements("ON DATABASE").empty());
  EXPECT_TRUE(Statements("sys.database_event_sessions").empty());
  auto reads = Statements("FROM sys.server_event_sessions d");
  ASSERT_GE(reads.size(), 2u);  // absent, then running
  for (const auto& s : reads) {
    EXPECT_NE(s.find("LEFT JOIN sys.dm_xe_sessions s ON d.name = s.name"), std::string::npos) << s;
    EXPECT_NE(s.find("LEFT JOIN sys.dm_xe_session_targets t ON"), std::string::npos) << s;
    // It has the session's buffer count, whatever major version it reports.
    EXPECT_NE(s.find("COALESCE(s.buffer_processed_count, 0)"), std::string::npos) << s;
    EXPECT_EQ(s.find("COMPRESS("), std::string::npos) << s;
  }
  EXPECT_EQ(db_->rule_hits("deadlock-status"), 2);  // absent, then read once
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  ExpectReport(reports[0], e);
  EXPECT_NE(agent.Output().find("Deadlocks collection is enabled"), std::string::npos) << agent.Output();
  EXPECT_EQ(agent.Output().find("doesn't support Extended Events"), std::string::npos) << agent.Output();
}

// A 2012 server restarts while the agent runs: its new session has another address, a smaller
// execution count and numbers its events from 1 again. The new buffer is read once, its report
// arrives, and the position is stored once for it.
TEST_F(DeadlockEditionsE2E, SqlServer2012ReadsARestartedSessionOnce) {
  UseServer("mssql-2012.json", "SQL Server", "11.0.7001.0");
  const auto now = std::chrono::system_clock::now();
  const Event first{Timestamp(now - 5s), 3, "process1a2b"};
  const Event after_restart{Timestamp(now), 1, "process3c4d"};
  ServeSession(kAddress, 5, {first});
  auto& agent = StartCapture("agent.out");
  ASSERT_TRUE(WaitFor([&] { return StoredState() == State(5, 3) && Reports().size() == 1; }, kStateWait))
      << StoredState() << agent.Output();

  ServeSession(kRestartedAddress, 1, {after_restart});
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 2; }, kStateWait)) << agent.Output();
  ASSERT_TRUE(WaitFor([&] { return db_->rule_hits("deadlock-unchanged") >= 2; }, kStateWait)) << agent.Output();
  Stop(agent);
  EXPECT_EQ(db_->rule_hits("deadlock-status"), 1);
  EXPECT_EQ(StoredState(), State(1, 1, kRestartedAddress));
  EXPECT_EQ(Count("PUT", std::string("/storage/") + kStateKey), 2u) << agent.Output();
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  ExpectReport(reports[0], first);
  ExpectReport(reports[1], after_restart);
}

TEST_F(DeadlockEditionsE2E, ManagedInstanceUsesTheServerScopedSession) { ManagedInstanceCaptures({}); }

TEST_F(DeadlockEditionsE2E, ManagedInstanceLeastPrivilegeIsEnough) {
  // The rights Microsoft documents for monitoring a Managed Instance, checked by the
  // simulator as the instance checks them (VIEW SERVER PERFORMANCE STATE for every view).
  ManagedInstanceCaptures([](tdssim::Scenario& s) {
    s.server.permissions = tdssim::Permissions{
        {"ALTER ANY EVENT SESSION", "CONNECT SQL", "VIEW ANY DATABASE", "VIEW SERVER PERFORMANCE STATE"}, {"CONNECT"}};
  });
  EXPECT_EQ(Count("POST", "/events", "MsSQL User Lacks Privileges"), 0u);
  const auto refused = StatementsFailingWith({300, 297, 15247});
  EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first: " << refused.front();
}

TEST_F(DeadlockEditionsE2E, SqlServer2016ReadsOncePerChange) {
  UseServer("mssql-2016.json", "SQL Server", "13.0.6300.2");
  ReadsOncePerChange();
}

TEST_F(DeadlockEditionsE2E, SqlServer2012ReadsOncePerChange) {
  UseServer("mssql-2012.json", "SQL Server", "11.0.7001.0");
  ReadsOncePerChange();
}

}  // namespace
}  // namespace qz::e2e
