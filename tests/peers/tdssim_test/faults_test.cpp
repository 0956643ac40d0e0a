// Faults a scenario can inject, seen through FreeTDS ODBC: a connection dropped in
// the middle of a result, cancels (SQLCancel -> attention) of a slow result and of
// a delayed reply, a server that stops answering, and server restarts.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fixture.h"

namespace qz::tdssim::testing {
namespace {

using nlohmann::json;
using FaultTest = SimTest;

std::vector<std::vector<json>> numbers(int n) {
  std::vector<std::vector<json>> rows;
  for (int i = 0; i < n; ++i) rows.push_back({i});
  return rows;
}

TEST_F(FaultTest, DroppedConnectionMidResult) {
  start();
  Response r = Response::rows({column("n", "int")}, numbers(100));
  r.drop_after_rows = 10;
  server_->put_rule({.match = "select n", .responses = {r}});
  Conn c;
  ASSERT_TRUE(c.connect(cs())) << c.diag().text;
  EXPECT_FALSE(c.exec("select n from t"));
  // FreeTDS's first record is 01000 "Unexpected EOF from the server".
  EXPECT_TRUE(c.diag().state.rfind("08", 0) == 0 || c.diag().text.find("EOF") != std::string::npos)
      << c.diag().state << " " << c.diag().text;
  EXPECT_FALSE(c.exec("select @@spid"));  // the connection is gone for good
}

TEST_F(FaultTest, CancelOfALongResultSendsAttention) {
  start();
  Response r = Response::rows({column("n", "int")}, numbers(100000));
  r.row_delay_ms = 2;
  server_->put_rule({.match = "slow", .responses = {r}});
  Conn c;
  ASSERT_TRUE(c.connect(cs())) << c.diag().text;
  ASSERT_TRUE(c.exec_partial("select slow", 3)) << c.diag().text;
  EXPECT_EQ(c.rows().size(), 3u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.cancel()) << c.diag().text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(server_->recorder().attentions(), 1u);
  // The connection goes on after the cancel.
  ASSERT_TRUE(c.exec("select @@spid")) << c.diag().text;
  EXPECT_EQ(c.rows().size(), 1u);
}

TEST_F(FaultTest, CancelFromAnotherThreadCutsADelayShort) {
  start();
  Response r = Response::rows({column("n", "int")}, numbers(1));
  r.delay_ms = 20000;
  server_->put_rule({.match = "waitfor", .responses = {r}});
  Conn c;
  ASSERT_TRUE(c.connect(cs())) << c.diag().text;
  auto t0 = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return c.exec("waitfor delay '00:00:20'; select 1"); });
  ASSERT_TRUE(server_->recorder().wait_for(
      [](const std::vector<Event>& ev) { return !ev.empty() && ev.back().kind == EventKind::Batch; },
      std::chrono::seconds(5)));
  EXPECT_TRUE(c.cancel());
  EXPECT_FALSE(run.get());
  EXPECT_EQ(c.diag().state, "HY008") << c.diag().text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(server_->recorder().attentions(), 1u);
}

// A frozen server acknowledges nothing, a cancel included, and lets no login through; once
// it carries on, it answers what it was sent, in order.
TEST_F(FaultTest, FrozenServerAnswersNothingUntilItCarriesOn) {
  start();
  Response r = Response::rows({column("n", "int")}, numbers(1));
  r.freeze_ms = 1500;
  server_->put_rule({.match = "select frozen", .responses = {r}});
  Conn c;
  ASSERT_TRUE(c.connect(cs())) << c.diag().text;
  auto t0 = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return c.exec("select frozen"); });
  ASSERT_TRUE(server_->recorder().wait_for(
      [](const std::vector<Event>& ev) { return !ev.empty() && ev.back().kind == EventKind::Batch; },
      std::chrono::seconds(5)));
  EXPECT_TRUE(server_->frozen());
  EXPECT_TRUE(c.cancel());
  // A login meanwhile gets as far as the kernel's handshake and then waits.
  Conn late;
  auto login = std::async(std::launch::async, [&] { return late.connect(cs(), 10); });
  EXPECT_EQ(login.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(server_->recorder().attentions(), 0u);
  EXPECT_EQ(server_->recorder().logins().size(), 1u);
  // Then the reply, the cancel's acknowledgement and the login, in order.
  EXPECT_FALSE(run.get());
  EXPECT_EQ(c.diag().state, "HY008") << c.diag().text;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  EXPECT_EQ(server_->recorder().attentions(), 1u);
  EXPECT_TRUE(login.get()) << late.diag().text;
  ASSERT_TRUE(late.exec("select @@spid")) << late.diag().text;
  EXPECT_FALSE(server_->frozen());
}

TEST_F(FaultTest, StopEndsAFrozenServer) {
  start();
  Conn c;
  ASSERT_TRUE(c.connect(cs()));
  server_->freeze(std::chrono::minutes(5));
  auto run = std::async(std::launch::async, [&] { return c.exec("select 1"); });
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  server_->stop();  // must not wait for the freeze to end
  EXPECT_FALSE(run.get());
}

TEST_F(FaultTest, RestartClosesConnectionsAndMovesTheStartTime) {
  start();
  Conn c;
  ASSERT_TRUE(c.connect(cs())) << c.diag().text;
  ASSERT_TRUE(c.exec("select sqlserver_start_time from sys.dm_os_sys_info")) << c.diag().text;
  std::string before = c.rows().at(0).at(0).value();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server_->restart(std::chrono::milliseconds(0));
  EXPECT_EQ(server_->restarts(), 1);
  EXPECT_FALSE(c.exec("select @@spid"));
  Conn again;
  ASSERT_TRUE(again.connect(cs())) << again.diag().text;
  ASSERT_TRUE(again.exec("select sqlserver_start_time from sys.dm_os_sys_info")) << again.diag().text;
  EXPECT_GT(again.rows().at(0).at(0).value(), before);
}

TEST_F(FaultTest, RestartDownTimeRefusesConnections) {
  start();
  server_->restart(std::chrono::seconds(30));
  Conn c;
  EXPECT_FALSE(c.connect(cs(), 2));
}

TEST_F(FaultTest, ScenarioTimerRestarts) {
  ServerOptions o;
  o.scenario.server.restart_after_ms = 50;
  o.scenario.server.restart_every_ms = 50;
  start(std::move(o));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server_->restarts() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(server_->restarts(), 2);
}

TEST_F(FaultTest, StopEndsOpenConnections) {
  start();
  Conn a, b;
  ASSERT_TRUE(a.connect(cs()));
  ASSERT_TRUE(b.connect(cs()));
  EXPECT_EQ(server_->open_connections(), 2u);
  server_->stop();  // must not hang on the two idle sessions
  EXPECT_FALSE(a.exec("select 1"));
}

}  // namespace
}  // namespace qz::tdssim::testing
