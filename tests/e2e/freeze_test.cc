// The real agent binary through a long freeze of its server: the server stops answering
// altogether for 40 s, then carries on. Every collector must come back, the buffer-
// descriptor collector, which times its scans and may switch itself off, included. And the
// case it must be told from: a server that goes on answering while one scan outruns its limit.
//
// Slow by nature (about a minute a case), so it has a suite of its own and runs only in the
// normal build.
#include <ctime>

#include "fixture.h"

namespace qz::e2e {
namespace {

class FreezeE2E : public AgentE2E {
 protected:
  // The seconds of the buffer-descriptor points that reached the sink.
  std::set<uint32_t> BufferSeconds() const {
    std::set<uint32_t> seconds;
    for (const auto& p : sink_->Points()) {
      if (p.name.rfind("mssql.buffer_descriptors.", 0) == 0) seconds.insert(p.ts);
    }
    return seconds;
  }

  // The latest second of the points that reached the sink and begin with prefix.
  uint32_t LastSecond(const std::string& prefix) const {
    uint32_t last = 0;
    for (const auto& p : sink_->Points()) {
      if (p.name.rfind(prefix, 0) == 0) last = std::max(last, p.ts);
    }
    return last;
  }
};

TEST_F(FreezeE2E, BufferDescriptorCountsComeBackAfterAFortySecondFreeze) {
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  // Past the collector's warm-up of ten timed scans.
  ASSERT_TRUE(WaitFor([&] { return BufferSeconds().size() >= 12; }, kStateWait)) << agent.Output();

  db_->freeze(40s);
  const auto frozen_at = uint32_t(std::time(nullptr));
  ASSERT_TRUE(WaitFor([&] { return !db_->frozen(); }, kStateWait));
  const auto thawed_at = uint32_t(std::time(nullptr));
  EXPECT_GE(thawed_at - frozen_at, 39u);

  // Counts of seconds after the freeze arrive: the collector survived it.
  ASSERT_TRUE(WaitFor([&] { return *BufferSeconds().rbegin() > thawed_at + 2; }, kStateWait)) << agent.Output();
  EXPECT_EQ(agent.Output().find("OS Buffer Descriptor metrics is taking too long"), std::string::npos) << agent.Output();
  // So did every other collector: each one's points of seconds after the freeze arrive.
  for (const char* prefix : {"mssql.status.", "mssql.io_pending.", "mssql.waiting_tasks.", "mssql.perf_counters.",
                             "host.dbs.", "mssql.processlist."}) {
    EXPECT_TRUE(WaitFor([&] { return LastSecond(prefix) > thawed_at + 2; }, kStateWait)) << prefix;
  }

  agent.Signal(SIGTERM);
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(agent.Output().find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos) << agent.Output();
}

// The other side of the scan's limit: a server that answers, but whose scan takes longer
// than the limit. It acknowledges the driver's cancel at once, or, loaded, 1.8 s late while it
// answers the other collectors all along: either way the scan counts as slow and switches the
// collector off after that one scan, instead of being sent again and again, each time
// holding the server for the whole limit.
TEST_F(FreezeE2E, AScanThatRunsPastTheLimitSwitchesTheCollectorOff) {
  struct Case {
    const char* name;
    int scan_ms;
    int ack_ms;
  } cases[] = {
      {"the cancel confirmed at once", 60000, 0},
      {"the cancel confirmed 1.8 s late", 40000, 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseScenario("mssql-busy.json");
    WriteCredsFile();
    tdssim::Response slow = tdssim::Response::rows(
        {tdssim::column("page_type", "nvarchar(60)"), tdssim::column("n", "int")}, {{"DATA_PAGE", 5}});
    slow.delay_ms = c.scan_ms;
    slow.attention_ack_ms = c.ack_ms;
    db_->put_rule({.name = "buffer-descriptors", .match = "FROM sys.dm_os_buffer_descriptors", .responses = {slow}});
    auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"}, {}, std::string("agent-") +
                                                                                std::to_string(c.ack_ms) + ".out");
    ASSERT_TRUE(agent.WaitForOutput("OS Buffer Descriptor metrics is taking too long (2", 45s)) << agent.Output();
    EXPECT_NE(agent.Output().find("s); disabled"), std::string::npos) << agent.Output();
    // Nothing more of it reaches the server; the other collectors go on.
    const size_t points = sink_->PointCount();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(WaitFor([&] { return sink_->PointCount() > points; }, kStateWait));
    EXPECT_EQ(db_->rule_hits("buffer-descriptors"), 1);
    EXPECT_EQ(db_->recorder().attentions(), 1u);

    agent.Signal(SIGTERM);
    auto status = agent.Wait(kExitWait);
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(agent.Output().find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos)
        << agent.Output();
  }
}

}  // namespace
}  // namespace qz::e2e
