/*
 * Tests the CloudWatch side of the metric agent against the fixture's fake service (fake),
 * checking feature state, check-in words, host variables, log lines and samples. Most tests start
 * monitoring through MonitorCloudWatchWith with a manual ticker. They then wait for the
 * CloudWatchInitialization subscription to go away and for the GetCloudWatchMetrics collector to
 * subscribe. Other tests drive the collector directly through a HandOverSubscriber, whose channel
 * passes one tick at a time. The lower-level tests call the metric listing, the statistics
 * scheduler and the RDS attribute readers on clients built from the fixture's Session.
 * Table-driven tests reset check-in, feature and CloudWatch state at the start of each case,
 * because all the cases share one fixture.
 */
#include "agents/metricagent/cloudwatch.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "kit/task.h"

namespace qz::metricagent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Vars = std::map<std::string, std::string>;
using Time = polytick::Time;

// Builds a polytick time from whole seconds; the tests add an offset to kNow so that each tick is
// one second after the one before.
Time At(int64_t s) { return Time(std::chrono::seconds(s)); }

// A host in the RDS domain whose first label names the instance; the end-to-end test expects it to
// be read as instance mydb in region us-east-1.
const std::map<std::string, std::string> kRdsHost = {{"host", "mydb.abc123xyz.us-east-1.rds.amazonaws.com"}};
// Enhanced-monitoring resource ARN; the end-to-end test expects the log stream to be taken from
// the part after "log-stream:", giving "db-ABCDEF".
const char* kArn = "arn:aws:logs:us-east-1:123456789012:log-group:RDSOSMetrics:log-stream:db-ABCDEF";

// A fake AWS/RDS metric with the DBInstanceIdentifier dimension set to mydb, the instance named by
// kRdsHost.
peers::FakeMetric Rds(const std::string& name) { return {"AWS/RDS", name, {{"DBInstanceIdentifier", "mydb"}}}; }

TEST_F(CloudWatchTest, HostOutsideRdsIsUnsupported) {
  // With "auto" a host outside RDS is quietly Unsupported at info level; with "true" it warns with
  // the reason and checks in Error. In neither case does a collector start or a request reach the
  // fake.
  struct Case {
    std::string enable, state, severity, extra, checkin;
  } cases[] = {
      {"auto", "Unsupported", "info", "", ""},
      {"true", "Unsupported", "warn",
       R"(CloudWatch enabled but failed to initialize: host "db.local" in unrecognized domain and creds[awsRDSInstanceId]="": InstanceIdentifier is blank)",
       "Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enable);
    // The cases share the fixture, so check-in words and feature state are cleared; otherwise the
    // second case would read the first one's results.
    checkin::ResetForTest();
    feature->SetState(features::Initializing);
    auto ticker = polytick::NewManual();
    MonitorCloudWatchWith(Deps(), c.enable, {{"host", "db.local"}}, ticker, samples, vars, feature);
    // Initialization unsubscribes when it is done, so waiting for that makes sure the feature
    // state read next is final.
    ASSERT_TRUE(WaitFor([&] { return !ticker->IsSubscribed("CloudWatchInitialization"); }));
    auto f = FeatureNow();
    EXPECT_EQ(f.State, c.state);
    EXPECT_EQ(f.Severity, c.severity);
    EXPECT_EQ(f.StateExtra, c.extra);
    EXPECT_EQ(CheckinWord("GetCloudWatchMetrics"), c.checkin);
    EXPECT_FALSE(ticker->IsSubscribed("GetCloudWatchMetrics"));
    // The host is rejected before any service call, so the fake's request log stays empty.
    EXPECT_TRUE(fake.Requests().empty());
  }
}

TEST_F(CloudWatchTest, EmptyOrFailingListingAtStartUp) {
  // An empty listing is Failed, with the severity raised from warn to error when enablement is
  // "true"; a throttled listing is only a TemporaryFailure, and the collector still starts.
  struct Case {
    std::string enable;
    bool fail;  // else the list is empty
    std::string state, severity, extra, checkin;
    // Whether the GetCloudWatchMetrics collector is expected to be subscribed after
    // initialization.
    bool collector;
  } cases[] = {
      {"auto", false, "Failed", "warn", "CloudWatch unreachable: metrics list empty\nEnv diagnostics: ENV", "Warn", false},
      {"true", false, "Failed", "error", "CloudWatch enabled but unreachable: metrics list empty\nEnv diagnostics: ENV",
       "Error", false},
      {"auto", true, "TemporaryFailure", "warn",
       "transient error trying to list metrics: unable to read cloudwatch metrics: Throttling: Rate exceeded; status "
       "code: 400, request id: fake-request-id\nEnv diagnostics: ENV",
       "Started", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // Resets CloudWatch module state so that one case's start-up outcome does not carry into the
    // next.
    ResetCloudWatchForTest(Deps());
    checkin::ResetForTest();
    feature->SetState(features::Initializing);
    // Fails two calls: the start-up check and the collector's own first listing both meet
    // Throttling, which is why the wait below expects listed + 2 requests.
    if (c.fail) fake.FailAction("ListMetrics", 400, "Throttling", "Rate exceeded", 2);
    // The fake's request log grows across cases, so listings are counted relative to this start
    // value.
    const size_t listed = fake.Requests("ListMetrics").size();
    auto ticker = polytick::NewManual();
    MonitorCloudWatchWith(Deps(), c.enable, kRdsHost, ticker, samples, vars, feature);
    ASSERT_TRUE(WaitFor([&] { return !ticker->IsSubscribed("CloudWatchInitialization"); }));
    auto f = FeatureNow();
    EXPECT_EQ(f.State, c.state);
    EXPECT_EQ(f.Severity, c.severity);
    EXPECT_EQ(f.StateExtra, c.extra);
    if (c.collector) {
      // Waits for the collector's own listing after the start-up one, so that the check-in and the
      // log reflect that retry.
      ASSERT_TRUE(WaitFor([&] { return fake.Requests("ListMetrics").size() >= listed + 2; }));
    }
    EXPECT_EQ(CheckinWord("GetCloudWatchMetrics"), c.checkin);
    EXPECT_EQ(ticker->IsSubscribed("GetCloudWatchMetrics"), c.collector);
    // Stopping the ticker ends the collector; it unsubscribes and, if it had started, checks in
    // ExitedOK.
    ticker->Stop();
    ASSERT_TRUE(WaitFor([&] { return !ticker->IsSubscribed("GetCloudWatchMetrics"); }));
    if (c.collector) {
      EXPECT_TRUE(WaitFor([&] { return CheckinWord("GetCloudWatchMetrics") == "ExitedOK"; }));
    }
  }
  // The collector's own retry met the failure remembered at start-up: no second line.
  EXPECT_THAT(lines->Text(), Not(HasSubstr("] unable to read cloudwatch metrics")));
  // The log keeps the line break before the diagnostics; the reply's text, the service's
  // own line breaks included, stays escaped on its line.
  EXPECT_THAT(lines->Text(), HasSubstr("] CloudWatch unreachable: metrics list empty\nEnv diagnostics: ENV\n"));
  EXPECT_THAT(lines->Text(), HasSubstr("] CloudWatch enabled but unreachable: metrics list empty\nEnv diagnostics: ENV\n"));
  // The transient case is logged once as non-fatal, with the full message from the service and the
  // diagnostics.
  EXPECT_THAT(lines->Text(), HasSubstr("] CloudWatch non-fatal error, will keep retrying: transient error trying to list "
                                       "metrics: unable to read cloudwatch metrics: Throttling: Rate exceeded; status "
                                       "code: 400, request id: fake-request-id\nEnv diagnostics: ENV\n"));
}

// The instance is described, its host variables are sent and logged, and ticks then drive a
// statistics pass whose result is one sample of eight gauge points; stopping the ticker ends every
// routine.
TEST_F(CloudWatchTest, RdsInstanceEndToEnd) {
  fake.SetMetrics({Rds("FreeStorageSpace"), Rds("CPUUtilization")});
  // The expected CPU figures (count 2, sum 9, min 4, max 5) all come from the later datapoint, so
  // only the latest datapoint feeds the sample.
  fake.SetDatapoints("CPUUtilization", {{{"Timestamp", "2024-05-01T11:58:00Z"}, {"SampleCount", "1"}, {"Maximum", "10"}},
                                        {{"Timestamp", "2024-05-01T11:59:00Z"}, {"SampleCount", "2"}, {"Sum", "9"},
                                         {"Minimum", "4"}, {"Maximum", "5"}}});
  // Only Maximum is given, so count, sum and min for FreeStorageSpace come out as 0 in the sample.
  fake.SetDatapoints("FreeStorageSpace", {{{"Timestamp", "2024-05-01T11:59:00Z"}, {"Maximum", "1e9"}}});
  // The class is padded with spaces, and the sent variable expects it trimmed to "db.m5.large"; an
  // interval of 60 gives "ON [60 secs]".
  fake.SetDbInstances({{{"DBInstanceIdentifier", "mydb"}, {"DBInstanceClass", " db.m5.large "},
                        {"Engine", "sqlserver-se"}, {"EngineVersion", "15.00.4236.7.v1"},
                        {"MonitoringInterval", "60"}, {"EnhancedMonitoringResourceArn", kArn}}});
  auto ticker = polytick::NewManual();
  MonitorCloudWatchWith(Deps(), "auto", kRdsHost, ticker, samples, vars, feature);
  ASSERT_TRUE(WaitFor([&] { return ticker->IsSubscribed("GetCloudWatchMetrics"); }));
  // By the time the collector subscribes, the host variables have already been sent, so a
  // non-blocking read finds them.
  EXPECT_EQ(vars.try_recv(), (Vars{{"awsRdsInstanceType", "db.m5.large"}, {"awsRdsEnhancedMonitoring", "ON [60 secs]"}}));
  EXPECT_EQ(EnhancedMonitoringLogStream(), "db-ABCDEF");
  EXPECT_THAT(lines->Text(), HasSubstr("RDS instance mydb at region us-east-1"));
  EXPECT_THAT(lines->Text(), HasSubstr("AWS RDS sqlserver-se 15.00.4236.7.v1; instance type db.m5.large; enhanced monitoring ON [60 secs]"));
  EXPECT_THAT(lines->Text(), HasSubstr("CloudWatch connected; Env diagnostics: ENV"));
  // The metrics were set in the other order, but the log lists them sorted by name; the braces
  // print the host info, empty fields included.
  EXPECT_THAT(lines->Text(), HasSubstr("fetchCloudWatchMetricsList found 2 metrics in 1 pages for { us-east-1 mydb  AWS/RDS false}: CPUUtilization FreeStorageSpace "));
  ASSERT_TRUE(WaitFor([&] { return CheckinWord("GetCloudWatchMetrics") == "Started"; }));

  std::optional<telemetry::Sample> got;
  // Ticks one second at a time and polls 5 ms after each tick until a full eight-point sample
  // arrives; the cap of 20000 ticks makes a missing sample fail the assertion instead of hanging.
  for (int i = 0; i < 20000 && !(got && got->Points.size() == 8); ++i) {
    ticker->Tick(At(kNow + i));
    got = samples.recv_until(kit::Deadline::clock::now() + std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Points.size(), 8u);
  EXPECT_EQ(got->Host, 42u);
  EXPECT_GE(got->Timestamp, kNow);
  // Each metric gives count, sum, min and max under the lower-cased namespace and metric name,
  // with "/" becoming "_" and the camel case split, so CPUUtilization becomes cpu_utilization.
  std::map<std::string, double> want = {
      {"aws.aws_rds.cpu_utilization.count", 2},        {"aws.aws_rds.cpu_utilization.sum", 9},
      {"aws.aws_rds.cpu_utilization.min", 4},          {"aws.aws_rds.cpu_utilization.max", 5},
      {"aws.aws_rds.free_storage_space.count", 0},     {"aws.aws_rds.free_storage_space.sum", 0},
      {"aws.aws_rds.free_storage_space.min", 0},       {"aws.aws_rds.free_storage_space.max", 1e9}};
  for (const auto& [name, value] : want) {
    ASSERT_TRUE(got->Has(name)) << name;
    EXPECT_EQ(got->Points.at(name).Value, value) << name;
    EXPECT_EQ(got->Points.at(name).Type, 'g');
  }
  // Feature state becomes Ok only after the sample is sent, so it is waited for rather than read
  // at once.
  EXPECT_TRUE(WaitFor([&] { return FeatureNow().State == "Ok"; }));  // set right after the send
  ticker->Stop();
  ASSERT_TRUE(WaitFor([&] { return CheckinWord("GetCloudWatchMetrics") == "ExitedOK"; }));
  EXPECT_THAT(lines->Text(), HasSubstr("cloudwatch routines have finished"));
}

// After a failed start-up listing, the collector lists again straight away and then once more on
// its 60th tick, which succeeds and produces a sample.
TEST_F(CloudWatchTest, CollectorRetriesTheListingEverySixtyTicks) {
  fake.SetMetrics({Rds("CPUUtilization")});
  fake.SetDatapoints("CPUUtilization", {{{"Timestamp", "2024-05-01T11:59:00Z"}, {"Maximum", "3"}}});
  // Two calls get a 200 reply whose body does not parse: the reachability check below and the
  // collector's first listing.
  fake.FailAction("ListMetrics", 200, "", "", 2, "garbage");  // not XML
  host::AWSHostInfo info{"", "us-east-1", "mydb", "", "AWS/RDS", false};
  // A reply that does not parse counts as a transient error, not a failure, and the diagnostics
  // are added to the text.
  auto [code, text] = CloudWatchReachable(info, vars);
  EXPECT_EQ(code, kTransientError);
  EXPECT_EQ(text, "transient error trying to list metrics: unable to read cloudwatch metrics: XML: the reply is not a "
                  "well-formed document\nEnv diagnostics: ENV");

  HandOverSubscriber sub;
  kit::Task collector = kit::spawn("collector", [&] { GetCloudWatchMetrics(samples, info, sub, feature, vars); });
  // Each tick is handed over, so once the 59th is taken the collector cannot have listed
  // again: it lists right after taking the 60th.
  for (int i = 0; i < 59; ++i) ASSERT_TRUE(sub.ch.send(At(kNow + i)));
  // Two listings so far: the reachability check and the collector's immediate one, both failing.
  EXPECT_EQ(fake.Requests("ListMetrics").size(), 2u);
  // The 60th tick lists again; then the first pass's statistics reach a sample. The test
  // hands over one tick at a time and waits for that state on the wall clock, however slowly
  // a loaded machine answers the calls.
  std::optional<telemetry::Sample> got;
  // A wall-clock limit ends the loop even if the sample never comes, so the test fails instead of
  // hanging.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (int i = 59; !(got && got->Has("aws.aws_rds.cpu_utilization.max")) && std::chrono::steady_clock::now() < until;
       ++i) {
    ASSERT_TRUE(sub.ch.send(At(kNow + i)));
    got = samples.try_recv();
    // Sleeps only while still waiting, which gives the collector time to finish its statistics
    // pass before the next tick is handed over.
    if (!(got && got->Has("aws.aws_rds.cpu_utilization.max"))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exactly one more listing, the 60th tick's; it succeeded, so no other retry happened before the
  // sample.
  EXPECT_EQ(fake.Requests("ListMetrics").size(), 3u);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Points.at("aws.aws_rds.cpu_utilization.max").Value, 3);
  // Closing the tick channel ends the collector's loop, so the join returns.
  sub.ch.close();
  collector.join();
  // The start-up check remembered the failure, so the collector's retry stayed quiet.
  EXPECT_THAT(lines->Text(), Not(HasSubstr("XML:")));
}

// Whether the first look at CloudWatch is refused (an IAM policy fixed a moment later) or
// not, the instance is described once, its host variables arrive and, with enhanced
// monitoring on, its figures reach the samples.
TEST_F(CloudWatchTest, LateFirstLookGivesWhatAnEarlyOneGives) {
  // An interval of 1 gives "ON [1 secs]", and the ARN names the log stream that the
  // enhanced-monitoring reader fetches.
  fake.SetMetrics({Rds("CPUUtilization")});
  fake.SetDbInstances({{{"DBInstanceIdentifier", "mydb"}, {"DBInstanceClass", "db.m5.large"},
                        {"MonitoringInterval", "1"}, {"EnhancedMonitoringResourceArn", kArn}}});
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "first look refused" : "first look answered");
    ResetCloudWatchForTest(Deps());
    checkin::ResetForTest();
    feature->SetState(features::Initializing);
    // Counted before each run so the check at the end proves exactly one description per run.
    const size_t described = fake.Requests("DescribeDBInstances").size();
    if (refused) {
      // Only the first listing, the start-up check, is refused; the collector lists again later
      // and succeeds.
      fake.FailAction("ListMetrics", 403, "AccessDenied",
                      "User: arn:aws:iam::123456789012:user/qz is not authorized to perform: cloudwatch:ListMetrics", 1);
    }
    auto ticker = polytick::NewManual();
    MonitorCloudWatchWith(Deps(), "auto", kRdsHost, ticker, samples, vars, feature);
    auto got_vars = vars.recv_until(kit::Deadline::clock::now() + std::chrono::seconds(10));
    EXPECT_EQ(got_vars, (Vars{{"awsRdsInstanceType", "db.m5.large"}, {"awsRdsEnhancedMonitoring", "ON [1 secs]"}}));
    ASSERT_TRUE(WaitFor([&] { return CheckinWord("GetCloudWatchMetrics") == "Started"; }));
    // One log event five seconds before kNow, given in milliseconds; its cpuUtilization.idle field
    // is expected to come out as aws.aws_rds_os.cpu.idle.
    fake.PushLogEvents({{{R"({"cpuUtilization":{"idle":90}})", (kNow - 5) * 1000}}});
    std::optional<telemetry::Sample> got;
    for (int i = 0; i < 2000 && !(got && got->Has("aws.aws_rds_os.cpu.idle")); ++i) {
      ticker->Tick(At(kNow + i));
      got = samples.recv_until(kit::Deadline::clock::now() + std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(got && got->Has("aws.aws_rds_os.cpu.idle"));
    EXPECT_EQ(got->Points.at("aws.aws_rds_os.cpu.idle").Value, 90);
    ticker->Stop();
    ASSERT_TRUE(WaitFor([&] { return CheckinWord("GetCloudWatchMetrics") == "ExitedOK"; }));
    // Described once, even when the first look was refused and the instance was looked at later.
    EXPECT_EQ(fake.Requests("DescribeDBInstances").size(), described + 1);
    // Drains samples left over from this run so that the next run reads only its own.
    while (samples.try_recv()) {
    }
  }
}

// A description throttled, failing or refused when first made is made again every 60 ticks
// while the host variables are missing, each kind of failure logged once; once it is
// answered, the host variables and (when on) the enhanced-monitoring figures arrive as after
// an early answer, and nothing is described again.
TEST_F(CloudWatchTest, DescriptionRetriedEverySixtyTicksUntilTheHostVariablesArrive) {
  // Host variables expected from an answered description with monitoring on at an interval of 1.
  const Vars kOn{{"awsRdsInstanceType", "db.m5.large"}, {"awsRdsEnhancedMonitoring", "ON [1 secs]"}};
  struct Fail {
    int status;
    std::string code;
  };
  struct Case {
    std::string name;
    std::vector<Fail> fails;  // the first calls, one each
    bool stays = false;       // the last failure is the answer from then on
    // Describes through DescribeDBClusters, with cluster id aurora1, instead of as an instance.
    bool cluster = false;
    bool not_found = false;   // the instance is not there
    // An interval of "0" turns enhanced monitoring OFF.
    std::string interval = "1";
    // The host variables expected, or nullopt when the description is never answered.
    std::optional<Vars> vars;
    size_t lines = 0;         // failure lines logged
  } cases[] = {
      {"answered at once", {}, false, false, false, "1", kOn, 0},
      {"throttled, then a server error, then answered", {{400, "Throttling"}, {500, "InternalFailure"}}, false, false,
       false, "1", kOn, 2},
      {"throttled twice, then answered", {{400, "Throttling"}, {400, "Throttling"}}, false, false, false, "1", kOn, 1},
      {"refused, then answered without enhanced monitoring", {{403, "AccessDenied"}}, false, false, false, "0",
       Vars{{"awsRdsInstanceType", "db.m5.large"}, {"awsRdsEnhancedMonitoring", "OFF"}}, 1},
      {"a cluster throttled, then answered", {{400, "Throttling"}}, false, true, false, "1",
       Vars{{"awsRdsInstanceType", ""}, {"awsRdsEnhancedMonitoring", "OFF"}}, 1},
      {"refused for ever", {{403, "AccessDenied"}}, true, false, false, "1", std::nullopt, 1},
      {"not found", {}, false, false, true, "1", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCloudWatchForTest(Deps());
    lines->Clear();
    const std::string id = c.cluster ? "aurora1" : "mydb";
    const std::string action = c.cluster ? "DescribeDBClusters" : "DescribeDBInstances";
    fake.SetMetrics({{"AWS/RDS", "CPUUtilization", {{c.cluster ? "DBClusterIdentifier" : "DBInstanceIdentifier", id}}}});
    // In the not-found case the only instance is otherdb, so looking up mydb finds nothing.
    fake.SetDbInstances({{{"DBInstanceIdentifier", c.not_found ? "otherdb" : "mydb"}, {"DBInstanceClass", "db.m5.large"},
                          {"MonitoringInterval", c.interval}, {"EnhancedMonitoringResourceArn", kArn}}});
    fake.SetDbClusters({{{"DBClusterIdentifier", "aurora1"}, {"Engine", "aurora-mysql"}}});
    // This log event is read only when enhanced monitoring ends up on, which the GetLogEvents
    // count checks at the end.
    fake.PushLogEvents({{{R"({"cpuUtilization":{"idle":90}})", (kNow - 5) * 1000}}});
    const size_t described = fake.Requests(action).size();
    const size_t read = fake.Requests("GetLogEvents").size();
    // Scripts failure k for one call; when the case stays failed and k is the last failure, 100000
    // calls fail so that failure is the answer from then on.
    auto fail = [&](size_t k) {
      const Fail& f = c.fails[k];
      fake.FailAction(action, f.status, f.code, "no", c.stays && k + 1 == c.fails.size() ? 100000 : 1);
    };
    // The first failure has to be in place before CloudWatchReachable, because that call makes the
    // first description.
    if (!c.fails.empty()) fail(0);
    host::AWSHostInfo info{"", "us-east-1", id, "", "AWS/RDS", c.cluster};
    auto [code, text] = CloudWatchReachable(info, vars);
    // A failed description does not make CloudWatch unreachable; reachability depends only on the
    // listing.
    ASSERT_EQ(code, kReachable) << text;
    // The second failure is scripted only now, after the first one has been used up by the
    // start-up description.
    if (c.fails.size() > 1) fail(1);

    HandOverSubscriber sub;
    kit::Task collector = kit::spawn("collector", [&] { GetCloudWatchMetrics(samples, info, sub, feature, vars); });
    // Ticks until the case has shown itself (a tick that finds the retry busy is dropped, as
    // the reader's are), then 150 more.
    const bool monitoring = c.vars && !c.cluster && c.interval != "0";
    std::optional<Vars> got_vars;
    bool enhanced = false;
    // Starts at 1 for the description already made during CloudWatchReachable.
    size_t seen = 1;
    int ticks = 0, stop = -1;
    // Runs until 151 ticks after the case has shown itself, with 50000 ticks as an upper bound.
    for (; ticks != stop && ticks < 50000; ++ticks) {
      ASSERT_TRUE(sub.ch.send(At(kNow + ticks)));
      const size_t made = fake.Requests(action).size() - described;
      if (made > seen) {
        // Never sooner than 60 ticks after the one before.
        EXPECT_GE(ticks + 1, static_cast<int>(60 * (made - 1))) << made;
        seen = made;
        // The next failure is scripted once the one before it was met.
        if (made < c.fails.size()) fail(made);
      }
      if (auto v = vars.try_recv()) {
        EXPECT_FALSE(got_vars) << "host variables sent twice";
        got_vars = v;
      }
      while (auto s = samples.try_recv()) enhanced = enhanced || s->Has("aws.aws_rds_os.cpu.idle");
      // An answered case has shown itself once the variables arrive and, if monitoring is
      // expected, an enhanced figure too; an unanswered one needs three descriptions, which means
      // two retries.
      const bool shown = c.vars ? got_vars && (enhanced || !monitoring) : made >= 3;
      // The extra ticks give time for any further description, or a second send of the variables,
      // to show up and fail the checks.
      if (shown && stop < 0) stop = ticks + 151;
    }
    sub.ch.close();
    collector.join();
    while (auto s = samples.try_recv()) enhanced = enhanced || s->Has("aws.aws_rds_os.cpu.idle");
    // The variables may arrive after the last tick, so they are read once more after the join.
    if (!got_vars) got_vars = vars.try_recv();
    EXPECT_EQ(got_vars, c.vars);
    const size_t made = fake.Requests(action).size() - described;
    if (c.vars) {
      // Described until answered, then no more.
      EXPECT_EQ(made, c.fails.size() + 1);
    } else {
      // At most once a minute: the first look, then one a 60 ticks.
      EXPECT_GE(made, 3u);
      // For example, after 200 ticks at most 1 + 200 / 60 = 4 descriptions are allowed.
      EXPECT_LE(made, 1u + ticks / 60);
    }
    EXPECT_EQ(enhanced, monitoring);
    EXPECT_EQ(fake.Requests("GetLogEvents").size() > read, monitoring);
    // Each kind of failure is logged once: throttled twice gives one line, while throttled and
    // then a server error give two.
    EXPECT_EQ(lines->Count(action + "[" + id + "] failed"), c.lines) << lines->Text();
    if (c.vars) {
      // The success line is logged only once, however many retries came before it.
      EXPECT_EQ(lines->Count("AWS RDS "), 1u) << lines->Text();
    }
  }
}

// Empty lists are not cached, so each call lists again. A failure returns an error with its code.
// A success is sorted by name and cached. Clusters filter on their own dimension, and a failure on
// a later page names that page.
TEST_F(CloudWatchTest, MetricListPagesSortsAndCachesOnlyNonEmptyLists) {
  auto cw = aws::NewCloudWatch(Session());
  host::AWSHostInfo info{"", "us-east-1", "mydb", "", "AWS/RDS", false};
  EXPECT_TRUE(fetchCloudWatchMetricsList(*cw, info).list.empty());
  EXPECT_TRUE(fetchCloudWatchMetricsList(*cw, info).list.empty());
  EXPECT_EQ(fake.Requests("ListMetrics").size(), 2u);

  // Five metrics at two per page make three pages, and they are given out of order so the sorting
  // can be checked.
  fake.SetMetrics({Rds("WriteIOPS"), Rds("CPUUtilization"), Rds("ReadIOPS"), Rds("DiskQueueDepth"), Rds("BinLogDiskUsage")}, 2);
  fake.FailAction("ListMetrics", 400, "Throttling", "Rate exceeded", 1);
  auto first = fetchCloudWatchMetricsList(*cw, info);
  ASSERT_TRUE(first.err);
  EXPECT_EQ(first.err->Error(), "unable to read cloudwatch metrics: Throttling: Rate exceeded; status code: 400, request id: fake-request-id");
  EXPECT_EQ(getCwPseudoErrCode(*first.err), "Throttling");

  // The failure was not cached, so this call lists afresh and succeeds.
  auto r = fetchCloudWatchMetricsList(*cw, info);
  ASSERT_FALSE(r.err);
  std::vector<std::string> names;
  for (const auto& m : r.list) names.push_back(m.MetricName);
  EXPECT_EQ(names, (std::vector<std::string>{"BinLogDiskUsage", "CPUUtilization", "DiskQueueDepth", "ReadIOPS", "WriteIOPS"}));
  size_t before = fake.Requests("ListMetrics").size();
  // The cached list comes back without any new request.
  EXPECT_EQ(fetchCloudWatchMetricsList(*cw, info).list, r.list);
  EXPECT_EQ(fake.Requests("ListMetrics").size(), before);

  // Clusters filter on their own dimension; a failure on a later page names the page.
  host::AWSHostInfo cluster{"", "us-east-1", "aurora1", "", "AWS/RDS", true};
  fake.SetMetrics({{"AWS/RDS", "A", {{"DBClusterIdentifier", "aurora1"}}}, {"AWS/RDS", "B", {{"DBClusterIdentifier", "aurora1"}}}}, 1);
  // Fails one call on the second page, which the error reports as page 2.
  fake.FailAction("ListMetrics", 500, "InternalFailure", "oops", 1, "", 1);
  auto failed = fetchCloudWatchMetricsList(*cw, cluster);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->pageNum, 2);
  EXPECT_EQ(failed.err->Error(), "unable to read cloudwatch metrics, page 2: InternalFailure: oops; status code: 500, request id: fake-request-id");
  EXPECT_EQ(getCodedError(*failed.err).Code(), "InternalFailure");
  // That failure covered only one call and was not cached, so a fresh listing returns both
  // metrics.
  auto ok = fetchCloudWatchMetricsList(*cw, cluster);
  EXPECT_EQ(ok.list.size(), 2u);
  // The last request filters on the cluster's own dimension name.
  EXPECT_EQ(fake.Requests("ListMetrics").back().params.find("Dimensions.member.1.Name")->second, "DBClusterIdentifier");
}

// Thirty good metrics and one broken one go through the scheduler; while replies are held, exactly
// five statistics requests are in flight at once. The 101 ticks give two passes, and the broken
// metric's error is logged without stopping the others.
TEST_F(CloudWatchTest, SchedulerRunsFiveWorkersAndPassesOncePerMinute) {
  std::vector<peers::FakeMetric> metrics;
  MetricList list;
  for (int i = 0; i < 30; ++i) {
    std::string name = "Metric" + std::to_string(i);
    metrics.push_back(Rds(name));
    list.push_back({"AWS/RDS", name, {{"DBInstanceIdentifier", "mydb"}}});
    fake.SetDatapoints(name, {{{"Timestamp", "2024-05-01T11:59:00Z"}, {"Sum", std::to_string(i)}}});
  }
  list.push_back({"AWS/RDS", "Broken", {{"DBInstanceIdentifier", "mydb"}}});
  // A timestamp that cannot be parsed makes this metric's fetch fail with SerializationError.
  fake.SetDatapoints("Broken", {{{"Timestamp", "yesterday"}}});
  fake.SetMetrics(metrics);
  auto cw = aws::NewCloudWatch(Session());
  // The pool reads its time from now_s, so sample timing follows the test's clock.
  auto pool = metricpool::New({42, std::chrono::minutes(6), [this] { return At(now_s.load()); }});
  // A zero-capacity channel, so each send waits for the scheduler to take the tick.
  polytick::TickChannel ticks(0);
  // Holding the replies keeps requests in flight so the test can see the concurrency reach five.
  fake.HoldStatistics(true);
  kit::Task sched = kit::spawn("sched", [&] { collectCloudWatchMetrics(*cw, *pool, list, ticks); });
  // Starting off a whole minute checks that a pass waits for its place in the minute instead of
  // following a fixed step from the first tick.
  const int64_t s0 = kNow + 7;  // not a whole minute
  kit::Task feeder = kit::spawn("feeder", [&] {
    for (int64_t s = s0; s <= s0 + 100; ++s) ticks.send(At(s));
    ticks.close();
  });
  // Five requests waiting together show that five workers run at the same time.
  EXPECT_TRUE(fake.WaitStatisticsInFlight(5, testsupport::kStateWait));
  fake.HoldStatistics(false);
  feeder.join();
  sched.join();
  // The peak stays at five, never more, while all 62 requests go out.
  EXPECT_EQ(fake.MaxStatisticsInFlight(), 5u);
  // Two passes: the first tick, then one between 20 and 59 seconds past the next minute.
  EXPECT_EQ(fake.Requests("GetMetricStatistics").size(), 2 * list.size());
  auto sample = pool->Sample();
  // 30 metrics times four statistics make 120 points; the broken metric adds none.
  EXPECT_EQ(sample.Points.size(), 120u);
  EXPECT_EQ(sample.Points.at("aws.aws_rds.metric29.sum").Value, 29);
  EXPECT_THAT(lines->Text(), HasSubstr("error fetching cloudwatch stats for {Namespace: AWS/RDS, MetricName: Broken, "
                                       "Dimensions: [{Name: DBInstanceIdentifier, Value: mydb}]}, dimensions "
                                       "[{Name: DBInstanceIdentifier, Value: mydb}]: SerializationError: bad time in <Timestamp>"));
  auto p = fake.Requests("GetMetricStatistics").front().params;
  // The first request asks for a ten-minute window that ends on a whole minute.
  EXPECT_EQ(p.find("StartTime")->second, "2024-05-01T11:50:00Z");
  EXPECT_EQ(p.find("EndTime")->second, "2024-05-01T12:00:00Z");
}

// An interval of 60 gives ON; 0 or 61 give OFF. A blank class or two results send no variables but
// log why, and a refused call is logged with its code. A cluster always sends an empty instance
// type and OFF.
TEST_F(CloudWatchTest, InstanceAndClusterAttributes) {
  auto rds = aws::NewRds(Session());
  struct Case {
    std::vector<peers::FakeRecord> instances;
    std::optional<Vars> vars;
    std::string log;
  } cases[] = {
      {{{{"DBInstanceClass", "db.t3.micro"}, {"MonitoringInterval", "60"}, {"EnhancedMonitoringResourceArn", kArn}}},
       Vars{{"awsRdsInstanceType", "db.t3.micro"}, {"awsRdsEnhancedMonitoring", "ON [60 secs]"}},
       "AWS RDS unknown; instance type db.t3.micro; enhanced monitoring ON [60 secs]"},
      {{{{"DBInstanceClass", "db.t3.micro"}, {"MonitoringInterval", "0"}, {"EnhancedMonitoringResourceArn", kArn}}},
       Vars{{"awsRdsInstanceType", "db.t3.micro"}, {"awsRdsEnhancedMonitoring", "OFF"}}, "enhanced monitoring OFF"},
      {{{{"DBInstanceClass", "db.t3.micro"}, {"MonitoringInterval", "61"}, {"EnhancedMonitoringResourceArn", kArn}}},
       Vars{{"awsRdsInstanceType", "db.t3.micro"}, {"awsRdsEnhancedMonitoring", "OFF"}}, "enhanced monitoring OFF"},
      {{{{"DBInstanceClass", "  "}}}, std::nullopt, "DescribeDBInstances[mydb] returned a nil or blank DBInstanceClass"},
      {{{{"DBInstanceClass", "a"}}, {{"DBInstanceClass", "b"}}}, std::nullopt, "DescribeDBInstances[mydb] failed [res len 2]: <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    fake.SetDbInstances(c.instances);
    getRdsInstanceAttributes(*rds, "mydb", vars);
    EXPECT_EQ(vars.try_recv(), c.vars);
    EXPECT_THAT(lines->Text(), HasSubstr(c.log));
  }
  // With no failure count given, the refusal applies to the next call, and the log shows an empty
  // result length along with the code.
  fake.FailAction("DescribeDBInstances", 403, "AccessDenied", "not allowed");
  getRdsInstanceAttributes(*rds, "mydb", vars);
  EXPECT_THAT(lines->Text(), HasSubstr("DescribeDBInstances[mydb] failed [res len 0]: AccessDenied: not allowed"));

  // A cluster with MultiAZ set is logged as a MultiAZ cluster, with its engine and version.
  fake.SetDbClusters({{{"Engine", "aurora-mysql"}, {"EngineVersion", "8.0"}, {"MultiAZ", "true"}}});
  getRdsClusterAttributes(*rds, "aurora1", vars);
  EXPECT_EQ(vars.try_recv(), (Vars{{"awsRdsInstanceType", ""}, {"awsRdsEnhancedMonitoring", "OFF"}}));
  EXPECT_THAT(lines->Text(), HasSubstr("AWS RDS aurora-mysql 8.0 MultiAZ cluster"));
}

}  // namespace
}  // namespace qz::metricagent
