// The real agent binary through a long freeze of its server: the server stops answering
// altogether for 40 s, then carries on. Every collector must come back, the buffer-
// descriptor collector, which times its scans and may switch itself off, included.
//
// Slow by nature (about a minute), so it has a suite of its own and runs only in the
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
};

TEST_F(FreezeE2E, BufferDescriptorCountsComeBackAfterAFortySecondFreeze) {
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  // Past the collector's warm-up of ten timed scans.
  ASSERT_TRUE(WaitFor([&] { return BufferSeconds().size() >= 12; }, 60s)) << agent.Output();

  db_->freeze(40s);
  const auto frozen_at = uint32_t(std::time(nullptr));
  ASSERT_TRUE(WaitFor([&] { return !db_->frozen(); }, 60s));
  const auto thawed_at = uint32_t(std::time(nullptr));
  EXPECT_GE(thawed_at - frozen_at, 39u);

  // Counts of seconds after the freeze arrive: the collector survived it.
  ASSERT_TRUE(WaitFor([&] { return *BufferSeconds().rbegin() > thawed_at + 2; }, 60s)) << agent.Output();
  EXPECT_EQ(agent.Output().find("OS Buffer Descriptor metrics is taking too long"), std::string::npos) << agent.Output();
  EXPECT_FALSE(PointNames("mssql.io_pending").empty());

  agent.Signal(SIGTERM);
  auto status = agent.Wait(10s);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(agent.Output().find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos) << agent.Output();
}

}  // namespace
}  // namespace qz::e2e
