/*
 * Tests getVars, the poller that reads server properties and configuration values from the
 * simulated server. It publishes the whole set to a channel and to showall, and turns changed
 * values into events. Poll gives a fresh FakeSubscriber n ticks and runs getVars on the calling
 * thread until it returns; ticks left over mean it ended early. Published and Events drain the two
 * output channels, and restarts_ counts calls to the restart hook. showall keeps its variables
 * between tests, so SetUp resets them.
 */
#include "agents/qz-mssql-metrics/collectors/vars.h"

#include <gtest/gtest.h>

#include "agents/qz-mssql-metrics/showall/showall.h"
#include "fixture.h"

namespace qz::qz_mssql_metrics {
namespace {

using testing::FakeSubscriber;
using testing::FillTicks;
using testing::SimTest;
using tdssim::column;
using tdssim::Response;
using tdssim::Rule;

// Builds a sys.configurations reply with name and value_in_use columns, one row per inner vector.
Response Config(std::vector<std::vector<nlohmann::json>> rows) {
  return Response::rows({column("name", "nvarchar(128)"), column("value_in_use", "sql_variant")}, std::move(rows));
}

class GetVars : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    showall::ResetForTest();
  }
  // Runs the poller over n ticks (first at 1700000000); returns whether it ended before
  // taking them all.
  bool Poll(int n, int period = 1) {
    sub_ = std::make_unique<FakeSubscriber>();
    FillTicks(sub_->ch, n);
    // The last argument is the restart hook. Here it only counts its calls.
    getVars(env_, host_vars_, events_, *sub_, sub_->ch, period, state_, [this] { ++restarts_; });
    return sub_->ch.size() > 0;
  }
  std::vector<Vars> Published() {
    std::vector<Vars> out;
    while (auto v = host_vars_.try_recv()) out.push_back(std::move(*v));
    return out;
  }
  std::vector<api_client::Event> Events() {
    std::vector<api_client::Event> out;
    while (auto e = events_.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  std::unique_ptr<FakeSubscriber> sub_;
  VarsChannel host_vars_{64};
  // A capacity of 40 matters to FullEventChannelDropsTheEvent, which fills it completely.
  EventChannel events_{40};
  int restarts_ = 0;
};

TEST_F(GetVars, FirstPollPublishesEverythingWithoutEvents) {
  Start("mssql-busy.json");
  // Three ticks are all taken. Only the first publishes, because unchanged values are not
  // published again.
  EXPECT_FALSE(Poll(3));
  EXPECT_EQ(sub_->period, 1);
  EXPECT_EQ(sub_->phase, 0);
  auto pub = Published();
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0]["ProductVersion"], "15.0.2000.5");
  EXPECT_EQ(pub[0]["Edition"], "Developer Edition (64-bit)");
  EXPECT_EQ(pub[0]["HasRdsadminDatabase"], "0");
  EXPECT_EQ(pub[0]["max degree of parallelism"], "0");
  EXPECT_EQ(pub[0]["sqlserver_start_time_ms_ticks"], "4204");
  EXPECT_EQ(pub[0].count("InstanceName"), 0u);  // NULL properties are left out
  EXPECT_TRUE(Events().empty());
  auto cur = showall::GetVars();
  EXPECT_EQ(cur.Get("ProductMajorVersion"), "15");
  EXPECT_EQ(cur.All(), pub[0]);
  // Properties are read once, while the configuration is read on every tick.
  EXPECT_EQ(sim_->rule_hits("static-vars"), 1);
  EXPECT_EQ(sim_->rule_hits("config-vars"), 3);
  bool scoped = false;
  for (const auto& s : sim_->recorder().statements()) {
    if (s.find("FROM sys.configurations") != std::string::npos) {
      // Since scoped configurations exist in this reply set, the statement is built with true.
      EXPECT_EQ(s, ConfigVarsStatement(testing::kMarker, true));
      scoped = true;
    }
  }
  EXPECT_TRUE(scoped);
}

TEST_F(GetVars, StatementsAreTheFixedTexts) {
  std::string st = StaticVarsStatement("/*m*/ ");
  EXPECT_EQ(st.rfind("/*m*/ SELECT 'BuildClrVersion' AS Property, SERVERPROPERTY('BuildClrVersion') AS Value\nUNION "
                     "ALL\nSELECT 'Collation', SERVERPROPERTY('Collation')\nUNION ALL\n",
                     0),
            0u);
  EXPECT_NE(st.find("\nUNION ALL\nSELECT 'FilestreamEffectiveLevel', SERVERPROPERTY('FilestreamEffectiveLevel')\nUNION "
                    "ALL\nSELECT 'HasRdsadminDatabase', CASE WHEN DB_ID('rdsadmin') IS NULL THEN 0 ELSE 1 END\n"),
            std::string::npos);
  // Expects 89 newlines in all, that is 2*44+1.
  EXPECT_EQ(std::count(st.begin(), st.end(), '\n'), 2 * 44 + 1);
  // With false, the statement does not read the scoped view.
  EXPECT_EQ(ConfigVarsStatement("", false).find("database_scoped_configurations"), std::string::npos);
}

TEST_F(GetVars, WithoutScopedConfigurationsTheViewIsNotRead) {
  Start("mssql-slow-buffers.json");  // answers that sys.database_scoped_configurations does not exist
  Poll(1);
  for (const auto& s : sim_->recorder().statements()) {
    if (s.find("FROM sys.configurations") != std::string::npos) {
      EXPECT_EQ(s, ConfigVarsStatement(testing::kMarker, false));
    }
    if (s.find("OBJECT_ID") != std::string::npos) {
      EXPECT_EQ(s, std::string(testing::kMarker) +
                       "SELECT 1 WHERE OBJECT_ID(N'[sys].[database_scoped_configurations]') IS NOT NULL");
    }
  }
  EXPECT_EQ(Published().size(), 1u);
}

// A stepped sequence of polls: a change, a name that goes missing and comes back changed.
TEST_F(GetVars, ChangesRaiseOneEventEachAndRepublish) {
  Start("mssql-busy.json");
  // The replies go in order. Tick 0 is the baseline. Tick 1 changes 0 to 4 and raises an event. On
  // tick 2 the name is missing, with no event and no publish. On tick 3 it returns as 8, compared
  // with the last seen 4. The NULL value and the empty name are dropped.
  sim_->put_rule(Rule{.name = "config-vars",
                      .match = "FROM sys.configurations",
                      .responses = {Config({{"max degree of parallelism", 0}, {"sqlserver_start_time_ms_ticks", 4204}}),
                                    Config({{"max degree of parallelism", 4}, {"sqlserver_start_time_ms_ticks", 4204}}),
                                    Config({{"sqlserver_start_time_ms_ticks", 4204}}),
                                    Config({{"max degree of parallelism", 8}, {"sqlserver_start_time_ms_ticks", 4204},
                                            {"cost threshold", nullptr}, {"", 3}})}});
  EXPECT_FALSE(Poll(4));
  auto ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Type, "Database Configuration Change");
  EXPECT_EQ(ev[0].Level, "info");
  EXPECT_EQ(ev[0].Message, "max degree of parallelism: '0' -> '4'");
  EXPECT_EQ(ev[0].Start, 1700000001u);
  EXPECT_EQ(ev[0].Host, testing::kHost);
  // Each event gets its own 32-character UUID.
  EXPECT_EQ(ev[0].UUID.size(), 32u);
  EXPECT_EQ(ev[1].Message, "max degree of parallelism: '4' -> '8'");
  // Event Start is the time of the tick that saw the change: 1700000000 plus 3.
  EXPECT_EQ(ev[1].Start, 1700000003u);
  EXPECT_NE(ev[0].UUID, ev[1].UUID);
  auto pub = Published();
  ASSERT_EQ(pub.size(), 3u);
  EXPECT_EQ(pub[1]["max degree of parallelism"], "4");
  EXPECT_EQ(pub[1]["ProductVersion"], "15.0.2000.5");  // the whole set again
  EXPECT_EQ(pub[2]["max degree of parallelism"], "8");
  EXPECT_EQ(pub[2].count("cost threshold"), 0u);
  EXPECT_EQ(showall::GetVars().Get("max degree of parallelism"), "8");
  EXPECT_EQ(logs_->Count("variable max degree of parallelism: '0' -> '4'"), 1u);
  EXPECT_EQ(restarts_, 0);
}

// The restart comes with other changed values in the same poll: only the restart event,
// nothing published, the poller ends and the hook runs.
TEST_F(GetVars, RestartIsReportedAloneAndEndsThePoller) {
  Start("mssql-restart.json");
  // True means the poller ended before taking all five ticks.
  EXPECT_TRUE(Poll(5));
  auto ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Message, "max degree of parallelism: '0' -> '4'");
  EXPECT_EQ(ev[1].Type, "Database Server Restart");
  EXPECT_EQ(ev[1].Level, "warn");
  EXPECT_EQ(ev[1].Message, "MSSQL server restart or failover: uptime changed from 4204 to 99120");
  EXPECT_EQ(ev[1].Start, 1700000002u);
  EXPECT_EQ(restarts_, 1);
  // The initial set and the tick 1 change were published; the restart tick publishes nothing, so
  // showall keeps the values from before the restart.
  EXPECT_EQ(Published().size(), 2u);
  auto cur = showall::GetVars();
  EXPECT_EQ(cur.Get("max degree of parallelism"), "4");
  EXPECT_EQ(cur.Get("sqlserver_start_time_ms_ticks"), "4204");
  EXPECT_EQ(logs_->Count("MSSQL server restart or failover: uptime changed from 4204 to 99120"), 1u);
}

TEST_F(GetVars, FullEventChannelDropsTheEvent) {
  Start("mssql-busy.json");
  sim_->put_rule(Rule{.name = "config-vars",
                      .match = "FROM sys.configurations",
                      .responses = {Config({{"a", 1}}), Config({{"a", 2}})}});
  // The events channel is filled to capacity, so the single change event cannot be sent. The drop
  // is logged once, and the new values are still published.
  for (int i = 0; i < 40; ++i) events_.send({});
  Poll(2);
  EXPECT_EQ(logs_->Count("getVars: unable to send event to events channel"), 1u);
  EXPECT_EQ(Published().size(), 2u);
}

// Permission denied before anything was published: the properties alone are published and
// the poller ends, so that the tasks waiting for the variables go on.
TEST_F(GetVars, PermissionDeniedFallsBackToTheProperties) {
  // Each code is handled the same way. Start runs on every pass, so the pool is closed at the end
  // of each pass.
  for (int code : {229, 230, 262, 297, 300}) {
    SCOPED_TRACE(code);
    showall::ResetForTest();
    Start("mssql-busy.json");
    sim_->put_rule(Rule{.name = "config-vars",
                        .match = "FROM sys.configurations",
                        .responses = {Response::fail(code, 14, "permission was denied")}});
    EXPECT_TRUE(Poll(3));
    auto pub = Published();
    ASSERT_EQ(pub.size(), 1u);
    EXPECT_EQ(pub[0]["ProductVersion"], "15.0.2000.5");
    EXPECT_EQ(pub[0].count("max degree of parallelism"), 0u);
    // GetVarsUntil already has a value, so tasks waiting on the variables do not block.
    EXPECT_TRUE(showall::GetVarsUntil(std::chrono::steady_clock::now()).has_value());
    EXPECT_EQ(state_.Get(), "Error");
    pool_->Close();
  }
  EXPECT_EQ(logs_->Count("Cannot access sys.{dm_os_sys_info, configurations, database_scoped_configurations}, "
                         "disabling: Uptime Checker and Database Configuration Change events"),
            5u);
}

TEST_F(GetVars, PermissionDeniedAfterPublishingIsOnlyReported) {
  Start("mssql-busy.json");
  sim_->put_rule(Rule{.name = "config-vars",
                      .match = "FROM sys.configurations",
                      .responses = {Config({{"a", 1}}), Response::fail(300, 14, "denied"), Config({{"a", 2}})}});
  // A denial on tick 1 after the first publish does not end the poller. Tick 2 still sees a change
  // from 1 to 2, publishes it and raises one event.
  EXPECT_FALSE(Poll(3));
  EXPECT_EQ(Published().size(), 2u);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"getVars error (300): mssql: denied (error 300)"}));
  EXPECT_EQ(logs_->Count("Cannot access"), 0u);
}

TEST_F(GetVars, PropertiesAreRetriedUntilRead) {
  Start("mssql-busy.json");
  sim_->put_rule(Rule{.name = "static-fails",
                      .match = "SERVERPROPERTY('BuildClrVersion') AS Value",
                      .responses = {Response::fail(1222, 16, "Lock request time out period exceeded.")},
                      .times = 2});
  EXPECT_FALSE(Poll(3));
  EXPECT_EQ(state_.Words(), (std::vector<std::string>{"Error", "Error", "OK"}));
  EXPECT_EQ(sim_->rule_hits("config-vars"), 1);
  EXPECT_EQ(Published().size(), 1u);
}

TEST_F(GetVars, DisabledStillPublishesThePropertiesOnce) {
  Start("mssql-busy.json");
  // A period of 0 disables polling, yet the subscription still uses period 1. The properties are
  // published once and the poller ends.
  EXPECT_TRUE(Poll(3, 0));
  EXPECT_EQ(sub_->period, 1);
  EXPECT_EQ(logs_->Count("getVars is disabled"), 1u);
  EXPECT_EQ(sim_->rule_hits("config-vars"), 0);
  auto pub = Published();
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0]["Edition"], "Developer Edition (64-bit)");
  EXPECT_TRUE(showall::Published());
}

}  // namespace
}  // namespace qz::qz_mssql_metrics
