/*
 * Tests the wait-type exclusion collector and the edition-to-product mapping. Each fixture test
 * fills the fake subscriber's tick channel, runs getWaitTypeExclusions with a fetcher lambda that
 * records every request and returns `answer_`, and then checks the shared WaitTypeExclusions list
 * and the captured log. SetUp resets the showall variables and the list, so every test starts
 * unloaded, and captures debug-level logs. TearDown restores the log level and output.
 */
#include "agents/qz-mssql-metrics/collectors/waitexclusions.h"

#include <gtest/gtest.h>

#include "agents/qz-mssql-metrics/showall/showall.h"
#include "fixture.h"

namespace qz::qz_mssql_metrics {
namespace {

using testing::FakeSubscriber;
using testing::FillTicks;

class WaitExclusions : public ::testing::Test {
 protected:
  void SetUp() override {
    showall::ResetForTest();
    WaitTypeExclusions().ResetForTest();
    logs_ = std::make_shared<testing::LogCapture>();
    log::SetOutput(logs_, false);
    level_ = log::Level();
    log::SetLevel(log::DEBUG);
  }
  void TearDown() override {
    log::SetLevel(level_);
    log::SetOutput(std::shared_ptr<log::Output>());
  }
  // Runs the task over n ticks; the fetcher answers from `answer` and records the calls.
  void Run(int n) {
    FillTicks(sub_.ch, n);
    getWaitTypeExclusions(sub_, sub_.ch, 60, [this](const api_client::WaitTypeParams& p) {
      calls_.push_back(p);
      // The tick number comes from how many ticks are still queued, so only differences between
      // entries mean anything; RequestsAgainAfterTheAnsweredInterval expects them 60 apart.
      call_ticks_.push_back(int(64 - sub_.ch.size()));
      return answer_;
    });
  }
  FakeSubscriber sub_;
  WaitExclusionAnswer answer_;
  std::vector<api_client::WaitTypeParams> calls_;
  std::vector<int> call_ticks_;
  std::shared_ptr<testing::LogCapture> logs_;
  int level_ = 0;
};

TEST(WaitProduct, Names) {
  EXPECT_EQ(WaitProductName("Enterprise Edition (64-bit)"), "SQL Server");
  EXPECT_EQ(WaitProductName("Express Edition"), "SQL Server");
  EXPECT_EQ(WaitProductName("SQL Azure"), "Azure SQL Database");
  EXPECT_EQ(WaitProductName("Azure SQL Edge Developer"), "SQL Server");  // the first test wins
  EXPECT_EQ(WaitProductName("Azure SQL Edge"), "Azure SQL Database");
  EXPECT_EQ(WaitProductName("Something Else"), "Something Else");
}

TEST_F(WaitExclusions, RequestsAgainAfterTheAnsweredInterval) {
  showall::SetVars({{"Edition", "Enterprise Edition (64-bit)"}, {"ProductMajorVersion", "15"}});
  // Status 200 with a 3600 s interval; at the 60 s period that is 60 ticks, so 62 ticks hold
  // exactly two requests.
  answer_ = {{}, 200, {"CXPACKET", "SLEEP_TASK"}, 3600};
  // Before any load, every name counts as excluded.
  EXPECT_TRUE(WaitTypeExclusions().IsExcluded("WRITELOG"));  // unloaded: everything
  Run(62);
  EXPECT_EQ(sub_.period, 60);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].HostType, "mssql");
  EXPECT_EQ(calls_[0].DBName, "SQL Server");
  EXPECT_EQ(calls_[0].DBVersion, "15");
  // The first delivery asks; the 60th after it asks again (3600 s later).
  EXPECT_EQ(call_ticks_[1] - call_ticks_[0], 60);
  EXPECT_TRUE(WaitTypeExclusions().Loaded());
  EXPECT_TRUE(WaitTypeExclusions().IsExcluded("CXPACKET"));
  EXPECT_FALSE(WaitTypeExclusions().IsExcluded("WRITELOG"));
}

TEST_F(WaitExclusions, ZeroIntervalMeansADay) {
  showall::SetVars({{"Edition", "SQL Azure"}, {"ProductMajorVersion", "12"}});
  // An interval of 0 becomes 86400 s, or 1440 ticks at 60 s, so 63 ticks allow only the first
  // request.
  answer_ = {{}, 200, {"X"}, 0};
  Run(63);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].DBName, "Azure SQL Database");
  EXPECT_EQ(logs_->Count("wrong exclusion request interval received from the API; using default (86400 seconds)"), 1u);
}

TEST_F(WaitExclusions, FailedCallEmptiesTheListAndMarksItLoaded) {
  showall::SetVars({{"Edition", "Standard Edition"}, {"ProductMajorVersion", "16"}});
  WaitTypeExclusions().Replace({"OLD"});
  // A failed call empties the list and drops the earlier "OLD"; the returned names are not used.
  answer_ = {kit::Error("connection refused"), 0, {"IGNORED"}, 0};
  Run(1);
  EXPECT_TRUE(WaitTypeExclusions().Loaded());
  EXPECT_TRUE(WaitTypeExclusions().Copy().empty());
  EXPECT_EQ(logs_->Count("can't get the exclusion list of wait types from API: connection refused"), 1u);
  EXPECT_EQ(logs_->Count("using default (86400 seconds)"), 1u);
}

TEST_F(WaitExclusions, OddStatusIsLogged) {
  showall::SetVars({{"Edition", "Standard Edition"}, {"ProductMajorVersion", "16"}});
  // Any status other than 200 is logged; the expected text must match the message exactly,
  // spelling included.
  answer_ = {{}, 204, {}, 60};
  Run(1);
  EXPECT_EQ(logs_->Count("can't get the exclusion list of wait types from API for the given paramaters: 204"), 1u);
}

TEST_F(WaitExclusions, WithoutVersionNeverAsks) {
  // With no ProductMajorVersion there is nothing to ask for, so the list stays unloaded and
  // excludes everything.
  showall::SetVars({{"Edition", "Standard Edition"}});
  Run(3);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(WaitTypeExclusions().Loaded());
  EXPECT_TRUE(WaitTypeExclusions().IsExcluded("ANY"));
  EXPECT_EQ(logs_->Count("skipping requesting the exclusion list of wait types"), 1u);
}

}  // namespace
}  // namespace qz::qz_mssql_metrics
