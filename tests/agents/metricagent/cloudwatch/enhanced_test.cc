/*
 * Tests the reader that turns RDS enhanced-monitoring log events into pool gauges. Each test has
 * the fake service describe the instance, so the collector learns its log stream, then drives
 * getEnhancedMetrics tick by tick over a hand-over channel. Afterwards it checks the GetLogEvents
 * request bodies the fake recorded, the points in the pool and the captured WARN lines. Every test
 * calls Enable before Run, and ResetCloudWatchForTest sits between phases so a later Enable starts
 * from a cleared collector while the fake's request log keeps growing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "kit/task.h"

namespace qz::metricagent {
namespace {

using ::testing::HasSubstr;
using Time = polytick::Time;

// Adds to the CloudWatch fixture a metric pool, a CloudWatch Logs client and helpers that enable
// monitoring, run the reader and read back the requests it sent.
class Enhanced : public CloudWatchTest {
 protected:
  // Enhanced monitoring as the instance's description reports it.
  void Enable(int interval) {
    // The padded stream name in the ARN checks that the stream is cut out with its spaces trimmed;
    // the log group named here, RDSOSMetrics, is the one later requests must name.
    fake.SetDbInstances({{{"DBInstanceClass", "db.t3.micro"},
                          {"MonitoringInterval", std::to_string(interval)},
                          {"EnhancedMonitoringResourceArn", "arn:aws:logs:us-east-1:1:log-group:RDSOSMetrics:log-stream: db-XYZ "}}});
    auto rds = aws::NewRds(Session());
    // The fetch records the stream and interval in the collector's state and also sends host
    // variables on vars.
    getRdsInstanceAttributes(*rds, "mydb", vars);
    // Takes back what the fetch sent on vars; the test only needs the fetch's effect on the
    // collector.
    vars.try_recv();
    ASSERT_EQ(EnhancedMonitoringLogStream(), "db-XYZ");
  }
  // Runs the reader over `n` ticks; each hand-over returns once the previous tick is done.
  void Run(int n) {
    // Built on first use and then reused, so every Run talks to the same client.
    if (!logs) logs = aws::NewCloudWatchLogs(Session());
    // Capacity zero makes each send a hand-over: it returns only once the reader has taken the
    // tick.
    polytick::TickChannel ticks(0);
    kit::Task reader = kit::spawn("reader", [&] { getEnhancedMetrics(*logs, *pool, ticks); });
    // Every tick carries the same second, because Run never moves now_s, so any interval here is
    // counted in ticks and not in elapsed time.
    for (int i = 0; i < n; ++i) ticks.send(Time(std::chrono::seconds(now_s.load())));
    // Closing ends the reader's loop, and the join makes sure every request from the last tick is
    // recorded before Calls reads them.
    ticks.close();
    reader.join();
  }
  // Returns every GetLogEvents body seen since the fake started, across resets, which is why tests
  // compare counts against a base taken beforehand.
  std::vector<nlohmann::json> Calls() {
    std::vector<nlohmann::json> out;
    for (const auto& r : fake.Requests("GetLogEvents")) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  std::shared_ptr<aws::CloudWatchLogsAPI> logs;  // made once fakeaws listens
  // The pool reads the same now_s as the fixture's clock, so stored points are timed by the test's
  // clock.
  std::shared_ptr<metricpool::Pool> pool =
      metricpool::New({42, std::chrono::minutes(6), [this] { return Time(std::chrono::seconds(now_s.load())); }});
  // Five seconds before kNow plus 250 ms, which passes both the past and the future limits; the
  // odd milliseconds show that the next startTime is exactly one millisecond after the event.
  const int64_t fresh_ms = (kNow - 5) * 1000 + 250;
};

TEST_F(Enhanced, ReadsEveryIntervalTicksAndOnceMoreAfterAnEmptyAnswer) {
  // With an interval of 1, every tick reads, so 3 ticks give 3 requests.
  Enable(1);
  Run(3);
  EXPECT_EQ(Calls().size(), 3u);

  ResetCloudWatchForTest(Deps());
  // With an interval of 60, no request is sent during the first 59 ticks.
  Enable(60);
  size_t base = Calls().size();
  Run(59);
  EXPECT_EQ(Calls().size(), base);
  // A productive read at the 60th tick, an empty answer at the 120th, asked again at the
  // 121st, then only every 60 ticks.
  fake.PushLogEvents({{{R"({"cpuUtilization":{"idle":90}})", fresh_ms}}});
  // Ticks are counted afresh by this new reader, so the earlier 59 do not count; within 182 ticks
  // the reads fall as the existing comment lists.
  Run(182);
  auto calls = Calls();
  EXPECT_EQ(calls.size() - base, 4u);  // ticks 60, 120, 121 and 181
  EXPECT_EQ(calls[base]["logStreamName"], "db-XYZ");
  EXPECT_EQ(calls[base]["logGroupName"], "RDSOSMetrics");
  // The first read asks only for the newest event (limit 1, not from the head), starting at the
  // clock's now in milliseconds, since no event has been seen yet.
  EXPECT_EQ(calls[base]["limit"], 1);
  EXPECT_EQ(calls[base]["startFromHead"], false);
  EXPECT_EQ(calls[base]["startTime"], kNow * 1000);
  // After an event is read, the next request starts one millisecond past its timestamp, so the
  // same event is not returned again.
  EXPECT_EQ(calls[base + 1]["startTime"], fresh_ms + 1);
}

// Checks how one document is flattened: groups are renamed (cpuUtilization to cpu,
// loadAverageMinute to loadavg) and camelCase keys become snake_case, for example readIOsPS to
// read_iosps.
TEST_F(Enhanced, DocumentFiguresBecomeGauges) {
  Enable(1);
  const char* doc = R"({
    "engine": "SQLSERVER", "instanceID": "mydb",
    "cpuUtilization": {"idle": 90.5, "user": 0, "kern": -1, "mode": "x"},
    "loadAverageMinute": {"one": 0.25},
    "memory": {"hugePagesFree": 3},
    "diskIO": [{"device": "rdsdev", "readIOsPS": 3, "avgQueueLen": 1}, {"readIOsPS": 4, "avgQueueLen": 2}, 7],
    "network": [{"interface": "eth0", "rx": 100, "tx": 5}, {"interface": "eth1", "rx": 1}],
    "fileSys": [{"name": "rdsfilesys", "used": 10, "usedPercent": 50}, {"used": 5, "usedPercent": 20}],
    "processList": [{"vss": 1}]
  })";
  // Worked totals for this document: non-numeric and negative figures are dropped (mode, kern),
  // per-device arrays are summed over their object entries (readIOsPS 3+4=7, rx 100+1=101, used
  // 10+5=15), the bare 7 and all strings are ignored, and usedPercent and processList produce
  // nothing.
  fake.PushLogEvents({{{doc, fresh_ms}}});
  Run(1);
  std::map<std::string, double> got;
  // Flattens the pool's sample into a name-to-value map so the whole result can be compared at
  // once.
  for (const auto& [k, v] : pool->Sample().Points) got[k] = v.Value;
  EXPECT_EQ(got, (std::map<std::string, double>{
                     {"aws.aws_rds_os.cpu.idle", 90.5},
                     {"aws.aws_rds_os.cpu.user", 0},
                     {"aws.aws_rds_os.loadavg.one", 0.25},
                     {"aws.aws_rds_os.memory.huge_pages_free", 3},
                     {"aws.aws_rds_os.diskio.read_iosps", 7},
                     {"aws.aws_rds_os.diskio.avg_queue_len", 3},
                     {"aws.aws_rds_os.network.rx", 101},
                     {"aws.aws_rds_os.network.tx", 5},
                     {"aws.aws_rds_os.filesys.used", 15},
                 }));
}

// Each refused event leaves the pool empty and logs a WARN line naming its reason; only events the
// clock rejects leave startTime where it was.
TEST_F(Enhanced, RefusedDocumentsStoreNothingAndGoToTheBackOffLogger) {
  struct Case {
    std::string message;
    int64_t ts_ms;
    std::string error;
    bool advances;  // the next request starts after this event
  } cases[] = {
      {R"({"memory":{"free":1}})", (kNow - 200) * 1000, "CW/GetLogEvents: remote timestamp in the past", false},
      {R"({"memory":{"free":1}})", (kNow + 2) * 1000, "CW/GetLogEvents: remote timestamp in the future", false},
      {"{}", fresh_ms, "CW/GetLogEvents: empty payload", true},
      {"{not json", fresh_ms, "CW/GetLogEvents: payload is not valid JSON", true},
      {"[1,2]", fresh_ms, "CW/GetLogEvents: payload is not a JSON object", true},
  };
  // Stale and future events keep the start at kNow*1000, so the same event is asked for again,
  // while unparsable payloads move past their event so a broken document is not re-read forever.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Resetting for each case keeps the previous case's start time and logger back-off from hiding
    // this case's WARN line.
    ResetCloudWatchForTest(Deps());
    Enable(1);
    size_t base = Calls().size();
    fake.PushLogEvents({{{c.message, c.ts_ms}}});
    // The first tick reads the pushed event and the second shows where the next request starts.
    Run(2);
    auto calls = Calls();
    ASSERT_EQ(calls.size() - base, 2u);
    EXPECT_EQ(calls[base + 1]["startTime"], c.advances ? c.ts_ms + 1 : kNow * 1000);
    EXPECT_TRUE(pool->Sample().Points.empty());
    // Warnings take the form "[WARN] pid[<pid>] <reason>".
    EXPECT_THAT(lines->Text(), HasSubstr("[WARN] pid[" + std::to_string(log::Pid()) + "] " + c.error));
  }
  // A service error reply is logged as "<code>: <message>" under the same prefix; the session
  // makes a single attempt per call, so this one read produces it.
  fake.FailAction("GetLogEvents", 400, "ResourceNotFoundException", "The specified log stream does not exist.");
  Run(1);
  EXPECT_THAT(lines->Text(), HasSubstr("CW/GetLogEvents: ResourceNotFoundException: The specified log stream does not exist."));
}

// The agent's clock three minutes behind RDS's: a document RDS wrote a moment ago is judged by
// the service's clock (its reply's Date) and stored. A document the service's clock refuses at
// every read is one WARN line, then lines after doubling pauses, not one at every read.
TEST_F(Enhanced, DocumentsJudgedByTheServicesClockAndRefusalsBackedOff) {
  // Here the service's clock runs 180 s ahead of the agent's clock.
  Enable(1);
  fake.SetClock([this] { return Time(std::chrono::seconds(now_s.load() + 180)); });
  // Written 178 s after the agent's now: in the future by the agent's clock but 2 s old by the
  // Date the service reports, so it is stored.
  fake.PushLogEvents({{{R"({"memory":{"free":7}})", (kNow + 178) * 1000}}});
  Run(1);
  auto sample = pool->Sample();
  ASSERT_TRUE(sample.Has("aws.aws_rds_os.memory.free")) << lines->Text();
  EXPECT_EQ(sample.Points.at("aws.aws_rds_os.memory.free").Value, 7);

  ResetCloudWatchForTest(Deps());
  Enable(1);
  // Both clocks agree again, so the 400-second-old events below are refused at every read.
  fake.SetClock([this] { return Time(std::chrono::seconds(now_s.load())); });
  std::vector<std::vector<std::pair<std::string, int64_t>>> stale;
  for (int i = 0; i < 40; ++i) stale.push_back({{R"({"memory":{"free":1}})", (kNow - 400) * 1000}});
  fake.PushLogEvents(stale);
  logs = aws::NewCloudWatchLogs(Session());
  const size_t base = Calls().size();
  polytick::TickChannel ticks(0);
  kit::Task reader = kit::spawn("reader", [&] { getEnhancedMetrics(*logs, *pool, ticks); });
  // Drives the ticks by hand so that now_s advances one second per tick, letting the back-off of
  // the warning log see time pass, which Run cannot do.
  for (int i = 0; i < 40; ++i) {
    ++now_s;
    ticks.send(Time(std::chrono::seconds(now_s.load())));
  }
  ticks.close();
  reader.join();
  // Reads still happen at every tick; the back-off limits only how often the refusal is logged.
  EXPECT_EQ(Calls().size() - base, 40u);
  // At +1, +3, +7, +15 and +31 s.
  const size_t told = lines->Count("CW/GetLogEvents: remote timestamp in the past");
  // A range rather than an exact count leaves room for where the doubling pauses fall relative to
  // the ticks.
  EXPECT_GE(told, 2u) << lines->Text();
  EXPECT_LE(told, 6u) << lines->Text();
}

}  // namespace
}  // namespace qz::metricagent
