// The post-parse clamp of deadlocks-session-memory and its warnings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/qz-mssql-metrics/options.h"
#include "log/log.h"

namespace qz::qz_mssql_metrics {
namespace {

// Keeps every line the log writes, so the exact warning text can be compared.
struct Capture : log::Output {
  std::vector<std::string> lines;
  void Write(std::string_view line) override { lines.emplace_back(line); }
};

TEST(Options, DeadlockSessionMemoryClamp) {
  struct Row {
    int64_t value;
    int64_t want;
    std::string warning;  // empty: none
  };
  // The rows show an allowed range of 64 to 524288 KB: 10 is raised to 64 and 1000000 lowered to
  // 524288, each with one WARN line. 2048 is kept with no line.
  const Row rows[] = {
      {10, 64, "[WARN] pid[PID] deadlocks: deadlocks-session-memory 10 KB was reset to the min allowed 64 KB\n"},
      {1000000, 524288,
       "[WARN] pid[PID] deadlocks: deadlocks-session-memory 1000000 KB was reset to the max allowed 524288 KB\n"},
      {2048, 2048, ""},
  };
  for (const Row& row : rows) {
    // A fresh capture per row keeps one row's warning from counting against the next.
    auto cap = std::make_shared<Capture>();
    log::SetOutput(cap, false);
    log::SetLevel(log::INFO);
    Options o;
    o.deadlocks_session_memory = row.value;
    ClampOptions(o);
    EXPECT_EQ(o.deadlocks_session_memory, row.want);
    if (row.warning.empty()) {
      EXPECT_TRUE(cap->lines.empty());
    } else {
      ASSERT_EQ(cap->lines.size(), 1u);
      std::string want = row.warning;
      // The line carries the process id, so the expected text's PID placeholder is replaced with
      // getpid() before comparing.
      want.replace(want.find("PID"), 3, std::to_string(::getpid()));
      EXPECT_EQ(cap->lines[0], want);
    }
  }
}

}  // namespace
}  // namespace qz::qz_mssql_metrics
