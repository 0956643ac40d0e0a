// The real agent binary against simulated servers that change, restart, lack permissions or
// answer slowly: what reaches the API and the aggregator, and how the agent ends.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "instance_fixture.h"
#include "platform/http/gzip.h"

namespace qz::e2e {
namespace {

// Poll 1 publishes, poll 2 changes max degree of parallelism, poll 3 brings a new start time
// together with another change of it.
TEST_F(InstanceE2E, ConfigurationChangeThenRestartEndsTheAgent) {
  auto& agent = StartOn("mssql-restart.json");
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/events", "Database Configuration Change") > 0; }, kStateWait))
      << agent.Output();
  // The API's JSON escapes '>' as the Go encoder does.
  EXPECT_EQ(Count("POST", "/events", "max degree of parallelism: '0' -\\u003e '4'"), 1u);

  // The restart makes the agent interrupt itself; the event is out before it ends.
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
  EXPECT_EQ(Count("POST", "/events", "Database Server Restart"), 1u) << agent.Output();
  EXPECT_EQ(Count("POST", "/events", "uptime changed from 4204 to 99120"), 1u);
  // The restart poll's own change of the same setting is not reported, nor published.
  EXPECT_EQ(Count("POST", "/events", "Database Configuration Change"), 1u);
  EXPECT_EQ(Count("PUT", "/hosts/42/variables", "99120"), 0u);
  EXPECT_NE(agent.Output().find("exiting on interrupt"), std::string::npos) << agent.Output();
  EXPECT_EQ(Count("POST", "/events", "Agent Shutdown"), 1u);
  EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
}

TEST_F(InstanceE2E, MissingPermissionsGiveTheFallbackAndThePrivilegeEvent) {
  auto& agent = StartOn("mssql-no-permissions.json");
  ASSERT_TRUE(agent.WaitForOutput("Cannot access sys.{dm_os_sys_info, configurations, database_scoped_configurations}, "
                                  "disabling: Uptime Checker and Database Configuration Change events",
                                  kStateWait))
      << agent.Output();
  EXPECT_TRUE(WaitFor([&] { return Count("POST", "/events", "MsSQL User Lacks Privileges") > 0; }, kStateWait))
      << agent.Output();
  // The static properties still go out as host variables.
  EXPECT_TRUE(WaitFor([&] { return Count("PUT", "/hosts/42/variables", "SQL_Latin1_General_CP1_CI_AS") > 0; }, kStateWait))
      << agent.Output();
  // Each collector reports its denied statement under its own name and keeps running.
  EXPECT_TRUE(agent.WaitForOutput("getIoPending error", kStateWait)) << agent.Output();
  EXPECT_TRUE(agent.WaitForOutput("getOsSysInfo error", kStateWait)) << agent.Output();
  EXPECT_TRUE(PointNames("mssql.io_pending").empty());
  ExpectCleanShutdown(agent);
  auto unknown = UnknownStatements();
  EXPECT_TRUE(unknown.empty()) << unknown.size() << " unknown, the first: " << unknown.front();
}

// SQL Server 2022 with the least privilege Microsoft documents for monitoring: every
// statement runs, deadlock capture included, and no privilege event goes out. The same
// server without VIEW SERVER PERFORMANCE STATE refuses the statements and gets the event.
TEST_F(InstanceE2E, SqlServer2022LeastPrivilegeIsEnough) {
  UseScenario("mssql-2022.json");
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--get-deadlocks-secs=1"});
  ASSERT_TRUE(agent.WaitForOutput("checkPrivileges: srvPerm=[ALTER ANY EVENT SESSION, CONNECT SQL, VIEW ANY "
                                  "DATABASE, VIEW SERVER PERFORMANCE STATE] dbPerm=[CONNECT, VIEW DATABASE "
                                  "PERFORMANCE STATE]",
                                  kStateWait))
      << agent.Output();
  ASSERT_TRUE(WaitFor([&] { return !PointNames("mssql.io_pending").empty() && db_->rule_hits("deadlock-status") > 0; },
                      kStateWait))
      << agent.Output();
  ExpectCleanShutdown(agent);
  EXPECT_EQ(Count("POST", "/events", "MsSQL User Lacks Privileges"), 0u) << agent.Output();
  auto refused = StatementsFailingWith({300, 297, 15247});
  EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first: " << refused.front();

  UseScenario("mssql-2022.json", [](tdssim::Scenario& s) {
    s.server.permissions->server = {"ALTER ANY EVENT SESSION", "CONNECT SQL", "VIEW ANY DATABASE"};
    s.server.permissions->database = {"CONNECT"};
  });
  WriteCredsFile();
  auto& bare = Start({"--credentials-file=" + dir_ + "/creds.json"}, {}, "bare.out");
  ASSERT_TRUE(WaitFor([&] { return Count("POST", "/events", "MsSQL User Lacks Privileges") > 0; }, kStateWait))
      << bare.Output();
  EXPECT_TRUE(bare.WaitForOutput("getIoPending error (297)", kStateWait)) << bare.Output();
  ExpectCleanShutdown(bare);
  EXPECT_FALSE(StatementsFailingWith({300}).empty());
}

TEST_F(InstanceE2E, SlowBufferDescriptorsSwitchThemselvesOff) {
  auto& agent = StartOn("mssql-slow-buffers.json", {"--monitor-os-buffer-descriptors=auto"});
  ASSERT_TRUE(agent.WaitForOutput("OS Buffer Descriptor metrics is taking too long", kStateWait)) << agent.Output();
  EXPECT_TRUE(agent.Output().find("; disabled") != std::string::npos) << agent.Output();
  // The other collectors go on.
  size_t before = sink_->PointCount();
  EXPECT_TRUE(WaitFor([&] { return sink_->PointCount() > before; }, kStateWait));
  EXPECT_GT(PointNames("mssql.io_pending").size(), 0u);
  ExpectCleanShutdown(agent);
}

// sys.dm_os_buffer_descriptors.page_type is nullable: a group without one costs its own
// count only, and the other groups reach the aggregator every second.
TEST_F(InstanceE2E, ABufferGroupWithoutAPageTypeCostsOnlyItsOwnRow) {
  db_->put_rule({.name = "buffer-descriptors",
                 .match = "FROM sys.dm_os_buffer_descriptors",
                 .responses = {tdssim::Response::rows(
                     {tdssim::column("page_type", "nvarchar(60)"), tdssim::column("", "int")},
                     {{"DATA_PAGE", 5}, {nullptr, 9}, {"INDEX_PAGE", 3}})}});
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  auto seconds = [&] {
    std::map<uint32_t, std::map<std::string, double>> by_second;
    for (const auto& p : sink_->Points()) {
      if (p.name.rfind("mssql.buffer_descriptors.", 0) == 0) by_second[p.ts][p.name] = p.value;
    }
    return by_second;
  };
  ASSERT_TRUE(WaitFor([&] { return seconds().size() >= 3; }, kStateWait)) << agent.Output();
  const std::map<std::string, double> want = {{"mssql.buffer_descriptors.data_page.count", 5},
                                              {"mssql.buffer_descriptors.index_page.count", 3}};
  for (const auto& [ts, points] : seconds()) EXPECT_EQ(points, want) << ts;
  EXPECT_EQ(agent.Output().find("getBufferDescriptors error"), std::string::npos) << agent.Output();
  ExpectCleanShutdown(agent);
}

// The scenario's statistics grow by the same amounts on every poll: the first poll only
// seeds, the second sends the growth. Expected values worked out from the scenario's first
// two responses: statement 1A2B... 100 -> 105 executions and 20000 -> 20900 us, DEADBEEF
// 40 -> 42 and 8000 -> 8300 us, the procedure 7 -> 8 and 3000 -> 3150 us.
TEST_F(InstanceE2E, QueryStatisticsComeFromTheirOwnPool) {
  // The server's times have no zone; the agent's host has one that is not UTC.
  auto& agent = StartOn("mssql-busy.json", {"--enable-offhost=query-cache"}, {{"TZ", "America/New_York"}});
  // The poller's points, apart from the session sampler's waits per query.
  static const RE2 kPollPoint(
      R"(host\.queries\.q\.[0-9a-f]{16}\.(tput|time_us)|host\.(totals\.queries|verbs\.\w+)\.(tput|time_us)|)"
      R"(agents\.qz_mssql_metrics\.qc\.\w+)");
  std::map<uint32_t, std::map<std::string, aggrsink::Point>> polls;  // by the tick's second
  auto collect = [&] {
    polls.clear();
    for (const auto& p : sink_->Points()) {
      if (RE2::FullMatch(p.name, kPollPoint)) polls[p.ts][p.name] = p;
    }
    std::erase_if(polls, [](const auto& kv) { return !kv.second.count("host.totals.queries.tput"); });
    return polls.size() >= 2;
  };
  ASSERT_TRUE(WaitFor(collect, kStateWait)) << agent.Output();
  // The statistics' statement texts are digested and queued like the sessions' ones.
  EXPECT_TRUE(WaitFor([&] { return Count("PUT", "/queries") >= 1; }, kStateWait));
  EXPECT_GE(db_->rule_hits("querystats-rows"), 2);
  ExpectCleanShutdown(agent);
  collect();  // a sample may span several datagrams: all of them are in once the agent ended

  // Each poll asks for the rows run since a minute before the watermark: the server's
  // start value first, then the latest last_execution_time of the statements read.
  std::vector<std::string> since;
  for (const auto& e : db_->recorder().events()) {
    if (e.kind != tdssim::EventKind::Rpc || e.text.find("WHERE last_execution_time > @") == std::string::npos) continue;
    std::string v;
    for (const auto& p : e.params) {
      v += p.name + "=" + (p.value.is_string() ? p.value.get<std::string>() : p.value.dump());
    }
    since.push_back(v);
  }
  // The same instant is bound for each of the statement's two parts.
  auto bound = [](const char* t) { return fmt::format("@P1={0}.0000000@P2={0}.0000000", t); };
  ASSERT_GE(since.size(), 2u);
  EXPECT_EQ(since[0], bound("2024-05-06 09:59:00"));
  EXPECT_EQ(since[1], bound("2024-05-06 09:59:10"));
  if (since.size() > 2) EXPECT_EQ(since[2], bound("2024-05-06 09:59:11"));

  auto id = [](const char* text) {
    return fmt::format("host.queries.q.{:016x}.", ident::IDFromString(mssql::Digest(text).digest));
  };
  const std::string select = id("SELECT o.id, o.total FROM dbo.orders AS o WHERE o.customer_id = @P1");
  const std::string update = id("UPDATE dbo.stock SET qty = qty - 1 WHERE sku = 'A-100'");
  const std::string proc = id("exec usp_OrderTotals");
  const std::string qc = "agents.qz_mssql_metrics.qc.";
  // Every row is read and gets an id, in both polls.
  std::map<std::string, double> counters = {{qc + "row_count", 3}, {qc + "valid_row_count", 3}};
  for (const char* zero : {"stale_row_count", "invalid_precond_row_count", "invalid_queryhash_row_count",
                           "invalid_stmttype_row_count", "invalid_queryid_row_count", "invalid_psqueryid_row_count"}) {
    counters[qc + zero] = 0;
  }
  std::map<std::string, double> first = counters, second = counters;
  first.insert({{"host.totals.queries.tput", 0}, {"host.totals.queries.time_us", 0}});
  second.insert({{"host.totals.queries.tput", 8},
                 {"host.totals.queries.time_us", 1350},
                 {select + "tput", 5},
                 {select + "time_us", 900},
                 {update + "tput", 2},
                 {update + "time_us", 300},
                 {proc + "tput", 1},
                 {proc + "time_us", 150},
                 {"host.verbs.select.tput", 5},
                 {"host.verbs.select.time_us", 900},
                 {"host.verbs.update.tput", 2},
                 {"host.verbs.update.time_us", 300},
                 {"host.verbs.exec.tput", 1},
                 {"host.verbs.exec.time_us", 150}});
  const std::map<std::string, double>* want[] = {&first, &second};
  auto poll = polls.begin();
  for (int i = 0; i < 2; ++i, ++poll) {
    std::map<std::string, double> got;
    for (const auto& [name, p] : poll->second) {
      if (name == qc + "time_us") continue;  // the poll's own duration
      EXPECT_EQ(p.type, 'g') << name;
      got[name] = p.value;
    }
    EXPECT_EQ(got, *want[i]) << "poll " << i + 1;
    EXPECT_TRUE(poll->second.count(qc + "time_us")) << "poll " << i + 1;
  }
}

// The scenario's ring buffer holds one report: two sessions updating dbo.accounts, the
// first the victim. The API gets it once, with the statements' ids, their texts and the
// report itself with every statement text digested.
TEST_F(InstanceE2E, DeadlocksAreCapturedAndSent) {
  auto unix_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const int64_t before = unix_now();
  auto& agent = StartOn("mssql-busy.json", {"--get-deadlocks-secs=1"});
  const char* text1 = "UPDATE [dbo].[accounts] SET [balance] = [balance]-@1 WHERE [id]=@2";
  const char* text2 = "UPDATE [dbo].[accounts] SET [balance] = [balance]+@1 WHERE [id]=@2";
  EXPECT_TRUE(WaitFor([&] { return Count("PUT", "/queries/deadlocks") > 0; }, kStateWait)) << agent.Output();
  // The statements' digests go out on the digest queue's next tick, which a shutdown before
  // it would drop: wait for them too.
  EXPECT_TRUE(WaitFor([&] { return Count("PUT", "/queries", mssql::Digest(text1).digest) > 0; }, kStateWait))
      << agent.Output();
  ExpectCleanShutdown(agent);
  const int64_t after = unix_now();

  std::vector<nlohmann::json> reports;
  for (const auto& r : api_->Requests()) {
    if (r.method != "PUT" || r.route != "/queries/deadlocks") continue;
    auto list = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(list.is_array()) << r.body;
    reports.insert(reports.end(), list.begin(), list.end());
  }
  ASSERT_EQ(reports.size(), 1u);
  const nlohmann::json& got = reports[0];
  auto id = [](const char* text) { return ident::IDFromString(mssql::Digest(text).digest); };
  EXPECT_EQ(got.value("id", uint64_t(0)), ident::IDFromString("2024-05-06 07:08:00.123process1a2b")) << got.dump();
  EXPECT_EQ(got.value("host", 0), kHost);
  // The scenario's timestamp has no zone, so it is no RFC 3339 time: the tick's time stands in.
  EXPECT_GE(got.value("ts", int64_t(0)), before);
  EXPECT_LE(got.value("ts", int64_t(0)), after);
  EXPECT_EQ(got.value("hostType", ""), "mssql");
  EXPECT_EQ(got.value("queries", nlohmann::json()), nlohmann::json({id(text1), id(text2)}));
  const auto samples = got.value("samples", nlohmann::json::array());
  ASSERT_EQ(samples.size(), 2u) << got.dump();
  EXPECT_EQ(samples[0].value("query", uint64_t(0)), id(text1));
  EXPECT_EQ(Base64Decode(samples[0].value("text", "")), text1);
  EXPECT_EQ(samples[1].value("query", uint64_t(0)), id(text2));
  EXPECT_EQ(Base64Decode(samples[1].value("text", "")), text2);
  auto details = http::Gunzip(Base64Decode(got.value("details", "")));
  ASSERT_TRUE(details.ok());
  EXPECT_EQ(details->rfind("<deadlock><victim-list><victimProcess id=\"process1a2b\"", 0), 0u) << *details;
  EXPECT_NE(details->find(">" + mssql::Digest(text1).digest + "<"), std::string::npos) << *details;
  EXPECT_NE(details->find(R"(objectname="shop.dbo.accounts")"), std::string::npos) << *details;
  EXPECT_EQ(details->find("balance - 10"), std::string::npos) << *details;
  // The statements' digests reached the API's queries once.
  EXPECT_EQ(Count("PUT", "/queries", mssql::Digest(text1).digest), 1u);
}

}  // namespace
}  // namespace qz::e2e
