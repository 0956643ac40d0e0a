// The real agent binary through a network partition: the server's port black-holed (nothing
// arrives either way, nothing is refused or reset) for a while, then open again. The
// connections caught in it must be given up, so that every collector is back soon after the
// heal, not only when the kernel next retransmits what it sent before.
#pragma once

#include <ctime>

#include "fixture.h"
#include "netfault.h"

namespace qz::e2e {

// One family per collector: the database's own points, each from its own statement.
inline const std::vector<std::string> kFamilies = {
    "mssql.status.",   "mssql.io_pending.",   "mssql.waiting_tasks.",      "mssql.perf_counters.",
    "host.dbs.",       "mssql.processlist.",  "mssql.buffer_descriptors.",
};

class PartitionE2E : public AgentE2E {
 protected:
  void SetUp() override {
    // Before the peers start, so that they, the agent and the rules share the namespace.
    std::string why;
    if (!EnterOwnNetNamespace(&why)) GTEST_SKIP() << why;
    AgentE2E::SetUp();
  }

  // The latest second of the points that reached the sink and begin with prefix.
  uint32_t LastSecond(const std::string& prefix) const {
    uint32_t last = 0;
    for (const auto& p : sink_->Points()) {
      if (p.name.rfind(prefix, 0) == 0) last = std::max(last, p.ts);
    }
    return last;
  }

  // Black-holes the server's port for `length` once every family flows, then opens it: each
  // family has points of a second after the heal within 20 s of it. A dial the partition
  // held is told as timed out; the agent then stops cleanly.
  void EveryFamilyIsBackSoonAfter(std::chrono::seconds length) {
    WriteCredsFile();
    auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
    for (const auto& family : kFamilies) {
      ASSERT_TRUE(WaitFor([&] { return LastSecond(family) > 0; }, 60s)) << family << "\n" << agent.Output();
    }

    BlackHole hole(dir_);
    ASSERT_EQ(hole.Start(db_->port()), "");
    std::this_thread::sleep_for(length);
    hole.Lift();
    const auto healed = std::chrono::steady_clock::now();
    const auto healed_second = uint32_t(std::time(nullptr));

    std::string missing;
    for (const auto& family : kFamilies) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(healed + 20s - std::chrono::steady_clock::now());
      if (!WaitFor([&] { return LastSecond(family) > healed_second; }, left)) {
        missing += " " + family;
        continue;
      }
      // When each family was seen back (all of them are often back at once).
      RecordProperty(family + "back_ms",
                     int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healed)
                             .count()));
    }
    const std::string out = agent.Output();
    EXPECT_EQ(missing, "") << "no point of a second after the heal within 20 s of it\n" << out;
    const std::string dial = "dial tcp 127.0.0.1:" + std::to_string(db_->port()) + ": ";
    EXPECT_NE(out.find(dial + "timed out after 15s"), std::string::npos) << out;
    EXPECT_EQ(out.find(dial + "connection refused"), std::string::npos) << out;

    const auto t0 = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    auto status = agent.Wait(kExitWait);
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_NE(agent.Output().find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos)
        << agent.Output();
  }
};

}  // namespace qz::e2e
