/*
 * Exercises the CloudWatch, RDS and CloudWatch Logs clients built on a Session against a local
 * fake AWS endpoint, checking both what each client parses from a reply and what the fake recorded
 * of the request it was sent. The AwsServices fixture starts the fake and creates one Session
 * pointed at it before each test. Each test then sets the fake's data or failures, calls a client
 * made from that session, and reads the fake's request log by action name. One test checks that
 * the fake refuses badly signed or scoped requests with the codes each protocol uses, and the last
 * covers ISO 8601 writing and reading.
 */
#include "platform/aws/cloudwatch.h"

#include <chrono>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakeaws/fakeaws.h"
#include "platform/aws/session.h"
#include "xnet/xnet.h"

namespace qz::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AwsServices : public ::testing::Test {
 protected:
  // Start must succeed before fake_.url() can be used as the endpoint. The transport gets an empty
  // proxy and an env lookup that always returns an empty string, so proxy variables set around the
  // test cannot redirect the loopback calls.
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    SessionOptions o;
    o.region = "us-east-1";
    o.endpoint = fake_.url();
    o.credentials = Credentials{"AKIDFAKE", "fake/secret/key", "", std::nullopt, "test"};
    o.client = http::Client(http::ClientOptions{
        xnet::MakeTransport({.proxy_uri = "", .env = [](const std::string&) { return std::string(); }}).value(), 5s, {},
        1 << 20});
    // The standard retries with short pauses.
    o.retry.base = 5ms;
    session_ = Session::Create(o).value();
  }
  // gtest builds a new fixture for each TEST_F, so each test gets its own fake, and request counts
  // below include only that test's calls.
  peers::FakeAws fake_;
  std::shared_ptr<Session> session_;
};

TEST_F(AwsServices, ListMetricsPagesWithSignedFilteredRequests) {
  // The trailing 1 is read here as one metric per page: the first page below holds a single metric
  // and carries a NextToken.
  fake_.SetMetrics({{"AWS/RDS", "CPUUtilization", {{"DBInstanceIdentifier", "mydb"}}},
                    {"AWS/RDS", "ReadIOPS", {{"DBInstanceIdentifier", "mydb"}}},
                    {"AWS/RDS", "CPUUtilization", {{"DBInstanceIdentifier", "other"}}}},
                   1);
  auto cw = NewCloudWatch(session_);
  // The dimension filter leaves out the "other" instance, so two metrics match and they arrive
  // over two pages.
  ListMetricsInput in{"AWS/RDS", {{"DBInstanceIdentifier", "mydb"}}, ""};
  auto p1 = cw->ListMetrics(in);
  ASSERT_TRUE(p1.ok()) << p1.error().message();
  ASSERT_EQ(p1->Metrics.size(), 1u);
  EXPECT_EQ(p1->Metrics[0], (Metric{"AWS/RDS", "CPUUtilization", {{"DBInstanceIdentifier", "mydb"}}}));
  ASSERT_FALSE(p1->NextToken.empty());
  // The token belongs to this listing: another filter may not page with it.
  auto other = cw->ListMetrics({"AWS/RDS", {{"DBInstanceIdentifier", "other"}}, p1->NextToken});
  ASSERT_FALSE(other.ok());
  EXPECT_THAT(other.error().message(), StartsWith("InvalidParameterValue: "));
  // A token the fake never issued is refused as well.
  EXPECT_FALSE(cw->ListMetrics({"AWS/RDS", {{"DBInstanceIdentifier", "mydb"}}, "forged"}).ok());
  in.NextToken = p1->NextToken;
  auto p2 = cw->ListMetrics(in);
  ASSERT_TRUE(p2.ok());
  EXPECT_EQ(p2->Metrics[0].MetricName, "ReadIOPS");
  EXPECT_EQ(p2->NextToken, "");

  // Four requests in order: page one, the other-filter call, the forged token, and page two.
  // Because there are exactly four, neither refused call was retried. reqs[3] is therefore the
  // page-two request carrying the token.
  auto reqs = fake_.Requests("ListMetrics");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(reqs[0].signature_ok) << reqs[0].signature_problem;
  EXPECT_EQ(reqs[0].service, "monitoring");
  auto params = reqs[3].params;
  // The query protocol flattens the dimension list into 1-based Dimensions.member.N.Name and Value
  // pairs and sends the API version with every call.
  EXPECT_EQ(params.find("Version")->second, "2010-08-01");
  EXPECT_EQ(params.find("Dimensions.member.1.Name")->second, "DBInstanceIdentifier");
  EXPECT_EQ(params.find("Dimensions.member.1.Value")->second, "mydb");
  EXPECT_EQ(params.find("NextToken")->second, p1->NextToken);
}

TEST_F(AwsServices, GetMetricStatisticsReadsDatapointsAndSendsTheWindow) {
  // The first datapoint has a whole-second timestamp and the second has milliseconds. The Sum is
  // written in exponent form, and each datapoint has only some statistics, so the rest must stay
  // nullopt.
  fake_.SetDatapoints("CPUUtilization", {{{"Timestamp", "2024-05-01T12:00:00Z"}, {"SampleCount", "1"}, {"Maximum", "7.5"}},
                                         {{"Timestamp", "2024-05-01T12:01:00.000Z"}, {"Sum", "1e3"}, {"Unit", "Percent"}}});
  auto cw = NewCloudWatch(session_);
  auto t0 = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 12h;
  // The window runs from ten minutes before t0 up to t0, with a 60-second period and four
  // statistics in a fixed order.
  GetMetricStatisticsInput in{"AWS/RDS", "CPUUtilization", {{"DBInstanceIdentifier", "mydb"}}, t0 - 600s, t0, 60,
                              {"SampleCount", "Sum", "Minimum", "Maximum"}};
  auto out = cw->GetMetricStatistics(in);
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->Datapoints.size(), 2u);
  EXPECT_EQ(out->Datapoints[0].Timestamp, t0);
  EXPECT_EQ(out->Datapoints[0].Maximum, 7.5);
  EXPECT_EQ(out->Datapoints[0].Sum, std::nullopt);
  // The ".000" fraction still parses to exactly one minute after t0.
  EXPECT_EQ(out->Datapoints[1].Timestamp, t0 + 60s);
  EXPECT_EQ(out->Datapoints[1].Sum, 1000);
  EXPECT_EQ(out->Datapoints[1].Unit, "Percent");
  auto p = fake_.Requests("GetMetricStatistics").at(0).params;
  // StartTime is t0 minus 600 s, written to whole seconds with a Z suffix.
  EXPECT_EQ(p.find("StartTime")->second, "2024-05-01T11:50:00Z");
  EXPECT_EQ(p.find("EndTime")->second, "2024-05-01T12:00:00Z");
  EXPECT_EQ(p.find("Period")->second, "60");
  // The fourth requested statistic is sent as member 4, so the list order is kept.
  EXPECT_EQ(p.find("Statistics.member.4")->second, "Maximum");
}

TEST_F(AwsServices, BadRepliesGiveClearErrors) {
  auto cw = NewCloudWatch(session_);
  // Each failure lasts for every attempt the call makes: three for what is tried again.
  struct Case {
    int status;
    std::string code, body, want;
    // How many requests one call is expected to send: 3 for the retried cases and 1 for replies
    // that fail to parse.
    size_t attempts;
  } cases[] = {
      {400, "Throttling", "", "Throttling: Rate exceeded; status code: 400, request id: fake-request-id", 3},
      {200, "", "<ListMetricsResponse><ListMetricsResult><Metrics>", "XML: the reply is not a well-formed document", 1},
      {200, "", "<Other/>", "SerializationError: unexpected ListMetrics reply <Other>", 1},
      {503, "", "Service Unavailable", "SerializationError: ; status code: 503, request id: fake-request-id", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Each case asks for three failures. The two parse cases below use only one of them before the
    // call gives up.
    fake_.FailAction("ListMetrics", c.status, c.code, "Rate exceeded", 3, c.body);
    // The request log accumulates across cases, so each case counts only the requests added since
    // this point.
    const size_t before = fake_.Requests("ListMetrics").size();
    auto r = cw->ListMetrics({"AWS/RDS", {}, ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(fake_.Requests("ListMetrics").size() - before, c.attempts);
  }
  // A single failing reply that is well-formed XML, but whose Sum is not a number; the error names
  // the element.
  fake_.FailAction("GetMetricStatistics", 200, "", "", 1,
                   "<GetMetricStatisticsResponse><GetMetricStatisticsResult><Datapoints><member><Sum>lots</Sum>"
                   "</member></Datapoints></GetMetricStatisticsResult></GetMetricStatisticsResponse>");
  // Start and end times are default-constructed; only the reply matters here.
  auto bad = cw->GetMetricStatistics({"AWS/RDS", "X", {}, {}, {}, 60, {"Sum"}});
  EXPECT_EQ(bad.error().message(), "SerializationError: bad number in <Sum>");
}

TEST_F(AwsServices, DescribeDBInstancesAndClusters) {
  fake_.SetDbInstances({{{"DBInstanceIdentifier", "mydb"},
                         {"DBInstanceClass", "db.t3.micro"},
                         {"Engine", "sqlserver-se"},
                         {"EngineVersion", "15.00"},
                         {"MonitoringInterval", "60"},
                         {"EnhancedMonitoringResourceArn", "arn:aws:logs:us-east-1:1:log-group:RDSOSMetrics:log-stream:db-ABC"}}});
  fake_.SetDbClusters({{{"DBClusterIdentifier", "c1"}, {"MultiAZ", "true"}}});
  auto rds = NewRds(session_);
  auto inst = rds->DescribeDBInstances("mydb");
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  ASSERT_EQ(inst->size(), 1u);
  EXPECT_EQ(inst->at(0).DBInstanceClass, "db.t3.micro");
  EXPECT_EQ(inst->at(0).MonitoringInterval, 60);
  // The instance data has no MultiAZ field, so it stays nullopt. The cluster's "true" below
  // becomes true.
  EXPECT_EQ(inst->at(0).MultiAZ, std::nullopt);
  auto cl = rds->DescribeDBClusters("c1");
  ASSERT_TRUE(cl.ok());
  EXPECT_EQ(cl->at(0).MultiAZ, true);
  EXPECT_EQ(fake_.Requests("DescribeDBInstances").at(0).params.find("DBInstanceIdentifier")->second, "mydb");
  EXPECT_EQ(fake_.Requests("DescribeDBClusters").at(0).service, "rds");

  // Replacing the instances with a non-integer interval makes the whole describe call fail, naming
  // the element.
  fake_.SetDbInstances({{{"MonitoringInterval", "sixty"}}});
  EXPECT_EQ(rds->DescribeDBInstances("mydb").error().message(), "SerializationError: bad integer in <MonitoringInterval>");
}

TEST_F(AwsServices, GetLogEventsSendsTheRequestAndReadsEvents) {
  // One event is queued. The first GetLogEvents call consumes it, and the repeat at the end of the
  // first block finds nothing.
  fake_.PushLogEvents({{{"{\"a\":1}", 1714564800123}}});
  auto logs = NewCloudWatchLogs(session_);
  GetLogEventsInput in{"RDSOSMetrics", "db-ABC", 1714564800000, false, 1};
  auto out = logs->GetLogEvents(in);
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->Events.size(), 1u);
  EXPECT_EQ(out->Events[0].Message, "{\"a\":1}");
  EXPECT_EQ(out->Events[0].Timestamp, 1714564800123);
  auto rec = fake_.Requests("GetLogEvents").at(0);
  EXPECT_TRUE(rec.signature_ok) << rec.signature_problem;
  EXPECT_EQ(rec.service, "logs");
  // The JSON protocol body is compared as parsed JSON, so key order and spacing do not matter.
  auto body = nlohmann::json::parse(rec.body);
  EXPECT_EQ(body, nlohmann::json::parse(R"({"logGroupName":"RDSOSMetrics","logStreamName":"db-ABC",
      "startTime":1714564800000,"startFromHead":false,"limit":1})"));

  EXPECT_TRUE(logs->GetLogEvents(in)->Events.empty());
  // Three throttling failures use up every attempt, so the final error keeps the code and message.
  fake_.FailAction("GetLogEvents", 400, "ThrottlingException", "Rate exceeded", 3);
  EXPECT_THAT(logs->GetLogEvents(in).error().message(), StartsWith("ThrottlingException: Rate exceeded"));
  // Valid JSON whose events field is not an array is refused apart from text that is not JSON at
  // all.
  fake_.FailAction("GetLogEvents", 200, "", "", 1, "{\"events\": 5}");
  EXPECT_EQ(logs->GetLogEvents(in).error().message(), "SerializationError: GetLogEvents reply: events is not a list");
  fake_.FailAction("GetLogEvents", 200, "", "", 1, "not json");
  EXPECT_EQ(logs->GetLogEvents(in).error().message(), "SerializationError: failed decoding the GetLogEvents reply");
}

// The stand-in refuses what AWS refuses, with the code AWS gives, in the reply shape of the
// request's protocol.
TEST(FakeAwsStrictness, RefusesWhatAwsRefuses) {
  // This fake requires the session token "tok", so a request without it is refused as an unknown
  // security token.
  peers::FakeAws fake({.session_token = "tok"});
  ASSERT_TRUE(fake.Start());
  struct Case {
    const char* name;
    std::string key, secret, token, region, service;
    std::chrono::minutes clock_off;
    std::string version;
    // An empty expectation means the call must succeed. The query and JSON protocols report the
    // same fault under different codes.
    std::string want_query, want_json;  // the error text up to its first line break
  };
  const std::string mismatch = "The request signature we calculated does not match the signature you provided.";
  const Case cases[] = {
      {"signed right", "AKIDFAKE", "fake/secret/key", "tok", "us-east-1", "", 0min, "", "", ""},
      {"wrong secret", "AKIDFAKE", "other", "tok", "us-east-1", "", 0min, "", "SignatureDoesNotMatch: " + mismatch,
       "InvalidSignatureException: " + mismatch},
      {"unknown key", "AKIDOTHER", "fake/secret/key", "tok", "us-east-1", "", 0min, "",
       "InvalidClientTokenId: The security token included in the request is invalid.",
       "UnrecognizedClientException: The security token included in the request is invalid."},
      {"no session token", "AKIDFAKE", "fake/secret/key", "", "us-east-1", "", 0min, "",
       "InvalidClientTokenId: The security token included in the request is invalid.",
       "UnrecognizedClientException: The security token included in the request is invalid."},
      {"another region", "AKIDFAKE", "fake/secret/key", "tok", "eu-west-1", "", 0min, "",
       "SignatureDoesNotMatch: Credential should be scoped to a valid region.",
       "InvalidSignatureException: Credential should be scoped to a valid region."},
      {"another service", "AKIDFAKE", "fake/secret/key", "tok", "us-east-1", "rds", 0min, "",
       "SignatureDoesNotMatch: Credential should be scoped to correct service: 'monitoring'.",
       "InvalidSignatureException: Credential should be scoped to correct service: 'logs'."},
      // Refused as expired, then sent again at once with the time of the reply's Date.
      {"clock 20 minutes behind", "AKIDFAKE", "fake/secret/key", "tok", "us-east-1", "", -20min, "", "", ""},
      {"unknown API version", "AKIDFAKE", "fake/secret/key", "tok", "us-east-1", "", 0min, "2009-01-01",
       "InvalidAction: Could not find operation ListMetrics for version 2009-01-01", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied so the now lambda captures it by value; each session's clock is shifted by that
    // case's offset.
    auto offset = c.clock_off;
    auto s = Session::Create({.region = c.region,
                              .endpoint = fake.url(),
                              .credentials = Credentials{c.key, c.secret, c.token, std::nullopt, "test"},
                              .client = http::Client(http::ClientOptions{
                                  xnet::MakeTransport({.proxy_uri = "", .env = [](const std::string&) { return std::string(); }}).value(),
                                  5s, {}, 1 << 20}),
                              .now = [offset] { return std::chrono::system_clock::now() + offset; }})
                 .value();
    // Only the text before the first line break is compared. When there is no break, find returns
    // npos and the whole message is kept.
    auto first_line = [](const kit::Error& e) {
      std::string m = e.message();
      return m.substr(0, m.find('\n'));
    };
    auto q = s->CallQuery(c.service.empty() ? "monitoring" : c.service, "ListMetrics",
                          c.version.empty() ? "2010-08-01" : c.version, {});
    // StartsWith with an empty string matches anything, so for cases expected to succeed the check
    // on the next line is the one that counts.
    EXPECT_THAT(q.ok() ? std::string() : first_line(q.error()), StartsWith(c.want_query));
    EXPECT_EQ(q.ok(), c.want_query.empty());
    // The unknown-version case applies only to the query call, so the JSON call is skipped for it.
    if (c.version.empty()) {
      auto j = s->CallJson(c.service.empty() ? "logs" : c.service, "Logs_20140328", "GetLogEvents",
                           R"({"logGroupName":"RDSOSMetrics","logStreamName":"s"})");
      EXPECT_THAT(j.ok() ? std::string() : first_line(j.error()), StartsWith(c.want_json));
      EXPECT_EQ(j.ok(), c.want_json.empty());
    }
  }
  auto recs = fake.Requests();
  ASSERT_FALSE(recs.empty());
  EXPECT_TRUE(recs[0].signature_ok);
  EXPECT_FALSE(recs.back().signature_ok);
  size_t expired = 0;
  // Each request whose problem is the date adds one, because the bool comparison is added as 0 or
  // 1.
  for (const auto& r : recs) expired += r.signature_problem == "date too far off";
  // The first try of the first call with the clock behind; the session keeps the service's
  // time for the next.
  EXPECT_EQ(expired, 1u);
}

TEST(Iso8601, WritesAndReads) {
  auto t = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 12h + 3min + 4s;
  // Writing truncates to whole seconds, so the 900 ms does not round the time up.
  EXPECT_EQ(Iso8601(t + 900ms), "2024-05-01T12:03:04Z");
  EXPECT_EQ(ParseIso8601("2024-05-01T12:03:04Z"), t);
  // A fractional part is accepted on reading and dropped, giving the same time point as the
  // whole-second form.
  EXPECT_EQ(ParseIso8601("2024-05-01T12:03:04.250Z"), t);
  // Each of these is refused: an empty string, a date alone, a time with no zone, an empty
  // fraction, and a numeric offset instead of Z.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T12:03:04", "2024-05-01T12:03:04.Z", "2024-05-01T12:03:04+02:00"}) {
    EXPECT_EQ(ParseIso8601(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qz::aws
