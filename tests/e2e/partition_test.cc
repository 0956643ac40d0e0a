// A partition of 70 s between the agent and its server, and the other side of the bounds
// that make it short: a server that is slow, but answers, keeps its connection however long
// its statement runs.
//
// Slow by nature (over two minutes), so the suite runs only in the normal build.
#include "partition_fixture.h"

namespace qz::e2e {
namespace {

TEST_F(PartitionE2E, EveryCollectorIsBackWithinTwentySecondsOfASeventySecondPartition) {
  EveryFamilyIsBackSoonAfter(70s);
}

// The pending-I/O statement takes 40 s, far past the bounds on a silent connection, while the
// server goes on answering everything else: it completes, and its sample arrives.
TEST_F(PartitionE2E, AStatementTheServerTakesFortySecondsOverCompletes) {
  tdssim::Response slow = tdssim::Response::rows(
      {tdssim::column("io_type", "nvarchar(60)"), tdssim::column("n", "int")}, {{"disk", 777}});
  slow.delay_ms = 40000;
  tdssim::Response usual = tdssim::Response::rows(
      {tdssim::column("io_type", "nvarchar(60)"), tdssim::column("n", "int")}, {{"disk", 1}});
  db_->put_rule({.name = "io-pending", .match = "FROM sys.dm_io_pending_io_requests", .responses = {slow, usual}});
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  ASSERT_TRUE(WaitFor([&] { return db_->rule_hits("io-pending") >= 1; }, kStateWait)) << agent.Output();
  const auto sent = std::chrono::steady_clock::now();
  const auto sent_second = uint32_t(std::time(nullptr));
  auto slow_point = [&]() -> std::optional<aggrsink::Point> {
    for (const auto& p : sink_->Points()) {
      if (p.name == "mssql.io_pending.disk.count" && p.value == 777) return p;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitFor([&] { return slow_point().has_value(); }, kStateWait)) << agent.Output();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 39s);
  // Stamped with the tick it was sent for.
  EXPECT_LE(slow_point()->ts, sent_second);
  // Other statements went on meanwhile, and the collector goes on after it.
  EXPECT_GT(LastSecond("mssql.status."), sent_second + 30);
  EXPECT_TRUE(WaitFor([&] { return db_->rule_hits("io-pending") >= 2; }, kStateWait));
  EXPECT_EQ(agent.Output().find("connection to 127.0.0.1:" + std::to_string(db_->port()) + " lost"), std::string::npos)
      << agent.Output();

  agent.Signal(SIGTERM);
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace qz::e2e
