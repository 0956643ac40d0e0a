/*
 * Implements the CloudWatch, CloudWatch Logs and RDS clients over a shared Session. The
 * Query-protocol calls build a multimap of parameters and call CallQuery. ResultOf checks that the
 * XML reply belongs to the action, and the code then walks the result's children. GetLogEvents
 * builds a JSON body, calls CallJson, and parses the reply without exceptions. The field readers
 * leave an absent element empty, but a malformed number fails the whole call with a
 * SerializationError. The file also holds the UTC time formatting and parsing helpers and the
 * factories that wrap a session in a client.
 */
#include "platform/aws/cloudwatch.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/aws/session.h"

namespace qz::aws {
namespace {

using json = nlohmann::json;
using Params = std::multimap<std::string, std::string>;

constexpr const char* kCloudWatchVersion = "2010-08-01";
constexpr const char* kRdsVersion = "2014-10-31";

// Every unreadable reply carries this prefix, so callers can tell it from a service error.
kit::Error Serialization(std::string_view what) { return kit::Error("SerializationError: " + std::string(what)); }

// The reply document must be the operation's own; anything else is a reply we cannot read.
kit::Result<const XmlNode*> ResultOf(const XmlNode& doc, const std::string& action) {
  // For "ListMetrics", the root must be <ListMetricsResponse> and must hold a <ListMetricsResult>
  // child.
  if (doc.name != action + "Response") return Serialization("unexpected " + action + " reply <" + doc.name + ">");
  const XmlNode* r = doc.Child(action + "Result");
  if (!r) return Serialization(action + " reply without " + action + "Result");
  return r;
}

// An absent element is fine and yields an empty optional. Empty text, trailing characters or an
// out-of-range value is an error: "12.5" reads as 12.5, but "12.5x" leaves end at 'x' and fails.
// errno is cleared first because strtod sets it only on failure.
kit::Result<std::optional<double>> Number(const XmlNode& parent, const std::string& name) {
  const XmlNode* n = parent.Child(name);
  if (!n) return std::optional<double>();
  const std::string& s = n->text;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) {
    return Serialization("bad number in <" + name + ">");
  }
  return std::optional<double>(v);
}

// A missing element gives nullopt, while an empty element gives an empty string.
std::optional<std::string> Text(const XmlNode& parent, const std::string& name) {
  const XmlNode* n = parent.Child(name);
  if (!n) return std::nullopt;
  return n->text;
}

// Reads in base 10 with the same checks as Number, so "0x10" stops at 'x' and is refused.
kit::Result<std::optional<int64_t>> Integer(const XmlNode& parent, const std::string& name) {
  const XmlNode* n = parent.Child(name);
  if (!n) return std::optional<int64_t>();
  const std::string& s = n->text;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) return Serialization("bad integer in <" + name + ">");
  return std::optional<int64_t>(v);
}

std::optional<bool> Bool(const XmlNode& parent, const std::string& name) {
  const XmlNode* n = parent.Child(name);
  if (!n) return std::nullopt;
  // Only the exact text "true" is true; any other text, "True" included, reads as false rather
  // than as an error.
  return n->text == "true";
}

// Query lists count from 1: two dimensions give Dimensions.member.1.Name,
// Dimensions.member.1.Value, Dimensions.member.2.Name and Dimensions.member.2.Value.
void AddDimensions(Params& p, const std::vector<Dimension>& dims) {
  for (size_t i = 0; i < dims.size(); ++i) {
    std::string k = "Dimensions.member." + std::to_string(i + 1);
    p.emplace(k + ".Name", dims[i].Name);
    p.emplace(k + ".Value", dims[i].Value);
  }
}

std::vector<Dimension> ReadDimensions(const XmlNode& metric) {
  std::vector<Dimension> out;
  if (const XmlNode* ds = metric.Child("Dimensions")) {
    for (const auto& m : ds->children) {
      // Only children named member are taken; any other element under Dimensions is skipped.
      if (m.name == "member") out.push_back(Dimension{m.Text("Name"), m.Text("Value")});
    }
  }
  return out;
}

class CloudWatchClient final : public CloudWatchAPI {
 public:
  explicit CloudWatchClient(std::shared_ptr<Session> s) : s_(std::move(s)) {}

  kit::Result<ListMetricsOutput> ListMetrics(const ListMetricsInput& in) override {
    Params p;
    // An empty Namespace or NextToken is left out of the request, so a first-page request carries
    // no token.
    if (!in.Namespace.empty()) p.emplace("Namespace", in.Namespace);
    AddDimensions(p, in.Dimensions);
    if (!in.NextToken.empty()) p.emplace("NextToken", in.NextToken);
    auto doc = s_->CallQuery("monitoring", "ListMetrics", kCloudWatchVersion, p);
    if (!doc.ok()) return doc.error();
    auto r = ResultOf(*doc, "ListMetrics");
    if (!r.ok()) return r.error();
    ListMetricsOutput out;
    if (const XmlNode* ms = (*r)->Child("Metrics")) {
      for (const auto& m : ms->children) {
        if (m.name != "member") continue;
        out.Metrics.push_back(Metric{m.Text("Namespace"), m.Text("MetricName"), ReadDimensions(m)});
      }
    }
    out.NextToken = (*r)->Text("NextToken");
    return out;
  }

  kit::Result<GetMetricStatisticsOutput> GetMetricStatistics(const GetMetricStatisticsInput& in,
                                                             const CallLimits& limits) override {
    Params p;
    p.emplace("Namespace", in.Namespace);
    p.emplace("MetricName", in.MetricName);
    AddDimensions(p, in.Dimensions);
    // Whole seconds in UTC; Iso8601 drops any fraction.
    p.emplace("StartTime", Iso8601(in.StartTime));
    p.emplace("EndTime", Iso8601(in.EndTime));
    p.emplace("Period", std::to_string(in.Period));
    // Statistics are numbered from 1, like the dimensions.
    for (size_t i = 0; i < in.Statistics.size(); ++i) p.emplace("Statistics.member." + std::to_string(i + 1), in.Statistics[i]);
    auto doc = s_->CallQuery("monitoring", "GetMetricStatistics", kCloudWatchVersion, p, limits);
    if (!doc.ok()) return doc.error();
    auto r = ResultOf(*doc, "GetMetricStatistics");
    if (!r.ok()) return r.error();
    GetMetricStatisticsOutput out;
    out.Label = (*r)->Text("Label");
    if (const XmlNode* dps = (*r)->Child("Datapoints")) {
      for (const auto& m : dps->children) {
        if (m.name != "member") continue;
        Datapoint d;
        // A missing Timestamp stays empty; one that is present but cannot be parsed fails the
        // whole reply.
        if (auto t = Text(m, "Timestamp")) {
          d.Timestamp = ParseIso8601(*t);
          if (!d.Timestamp) return Serialization("bad time in <Timestamp>");
        }
        // Pairs each statistic's element name with its field so one loop reads all five. Missing
        // statistics stay empty, and a single bad number fails the whole call.
        struct Field {
          const char* name;
          std::optional<double>* to;
        } fields[] = {{"SampleCount", &d.SampleCount}, {"Sum", &d.Sum}, {"Minimum", &d.Minimum},
                      {"Maximum", &d.Maximum},         {"Average", &d.Average}};
        for (const auto& f : fields) {
          auto v = Number(m, f.name);
          if (!v.ok()) return v.error();
          *f.to = *v;
        }
        d.Unit = m.Text("Unit");
        out.Datapoints.push_back(std::move(d));
      }
    }
    return out;
  }

 private:
  std::shared_ptr<Session> s_;
};

class LogsClient final : public CloudWatchLogsAPI {
 public:
  explicit LogsClient(std::shared_ptr<Session> s) : s_(std::move(s)) {}

  kit::Result<GetLogEventsOutput> GetLogEvents(const GetLogEventsInput& in, const CallLimits& limits) override {
    // startFromHead is always sent; startTime and limit are sent only when set.
    json body = {{"logGroupName", in.LogGroupName}, {"logStreamName", in.LogStreamName}, {"startFromHead", in.StartFromHead}};
    if (in.StartTime) body["startTime"] = *in.StartTime;
    if (in.Limit) body["limit"] = *in.Limit;
    // The stream's name comes from RDS's reply: bytes that are no UTF-8 are sent replaced.
    http::Headers headers;
    auto reply = s_->CallJson("logs", "Logs_20140328", "GetLogEvents",
                              body.dump(-1, ' ', false, json::error_handler_t::replace), limits, &headers);
    if (!reply.ok()) return reply.error();
    // With exceptions off, malformed JSON comes back as a discarded value, which is checked next.
    json j = json::parse(*reply, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Serialization("failed decoding the GetLogEvents reply");
    GetLogEventsOutput out;
    // A reply with no events key gives zero events; an events value that is not a list is an
    // error.
    if (auto ev = j.find("events"); ev != j.end()) {
      if (!ev->is_array()) return Serialization("GetLogEvents reply: events is not a list");
      for (const auto& e : *ev) {
        if (!e.is_object()) return Serialization("GetLogEvents reply: an event is not an object");
        OutputLogEvent o;
        // Each field is taken only when it has the expected type, so a wrong type leaves it empty
        // and the event is still kept.
        if (auto m = e.find("message"); m != e.end() && m->is_string()) o.Message = m->get<std::string>();
        if (auto t = e.find("timestamp"); t != e.end() && t->is_number_integer()) o.Timestamp = t->get<int64_t>();
        if (auto t = e.find("ingestionTime"); t != e.end() && t->is_number_integer()) o.IngestionTime = t->get<int64_t>();
        out.Events.push_back(std::move(o));
      }
    }
    if (auto t = j.find("nextForwardToken"); t != j.end() && t->is_string()) out.NextForwardToken = t->get<std::string>();
    if (auto t = j.find("nextBackwardToken"); t != j.end() && t->is_string()) out.NextBackwardToken = t->get<std::string>();
    // headers holds the reply headers that CallJson filled in.
    out.ReplyTime = ReplyDate(headers);
    return out;
  }

 private:
  std::shared_ptr<Session> s_;
};

class RdsClient final : public RdsAPI {
 public:
  explicit RdsClient(std::shared_ptr<Session> s) : s_(std::move(s)) {}

  kit::Result<std::vector<DBInstance>> DescribeDBInstances(const std::string& identifier) override {
    auto doc = s_->CallQuery("rds", "DescribeDBInstances", kRdsVersion, {{"DBInstanceIdentifier", identifier}});
    if (!doc.ok()) return doc.error();
    auto r = ResultOf(*doc, "DescribeDBInstances");
    if (!r.ok()) return r.error();
    std::vector<DBInstance> out;
    if (const XmlNode* list = (*r)->Child("DBInstances")) {
      for (const auto& n : list->children) {
        // Only DBInstance children are read; other elements in the list are skipped.
        if (n.name != "DBInstance") continue;
        DBInstance d;
        d.DBInstanceIdentifier = Text(n, "DBInstanceIdentifier");
        d.DBInstanceClass = Text(n, "DBInstanceClass");
        d.Engine = Text(n, "Engine");
        d.EngineVersion = Text(n, "EngineVersion");
        d.EnhancedMonitoringResourceArn = Text(n, "EnhancedMonitoringResourceArn");
        d.DBInstanceStatus = Text(n, "DBInstanceStatus");
        d.AvailabilityZone = Text(n, "AvailabilityZone");
        // A malformed MonitoringInterval fails the whole description, not just that instance.
        auto iv = Integer(n, "MonitoringInterval");
        if (!iv.ok()) return iv.error();
        d.MonitoringInterval = *iv;
        d.MultiAZ = Bool(n, "MultiAZ");
        out.push_back(std::move(d));
      }
    }
    return out;
  }

  kit::Result<std::vector<DBCluster>> DescribeDBClusters(const std::string& identifier) override {
    auto doc = s_->CallQuery("rds", "DescribeDBClusters", kRdsVersion, {{"DBClusterIdentifier", identifier}});
    if (!doc.ok()) return doc.error();
    auto r = ResultOf(*doc, "DescribeDBClusters");
    if (!r.ok()) return r.error();
    std::vector<DBCluster> out;
    if (const XmlNode* list = (*r)->Child("DBClusters")) {
      for (const auto& n : list->children) {
        if (n.name != "DBCluster") continue;
        DBCluster c;
        // Fields missing from the cluster element stay empty, as for instances; no cluster field
        // can fail the call.
        c.DBClusterIdentifier = Text(n, "DBClusterIdentifier");
        c.Engine = Text(n, "Engine");
        c.EngineVersion = Text(n, "EngineVersion");
        c.Status = Text(n, "Status");
        c.MultiAZ = Bool(n, "MultiAZ");
        out.push_back(std::move(c));
      }
    }
    return out;
  }

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace

// Two dimensions give "[{Name: A, Value: 1}, {Name: B, Value: 2}]"; none gives "[]".
std::string DimensionsText(const std::vector<Dimension>& d) {
  std::string out = "[";
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) out += ", ";
    out += "{Name: " + d[i].Name + ", Value: " + d[i].Value + "}";
  }
  return out + "]";
}

std::string MetricText(const Metric& m) {
  return "{Namespace: " + m.Namespace + ", MetricName: " + m.MetricName + ", Dimensions: " + DimensionsText(m.Dimensions) + "}";
}

std::string Iso8601(TimePoint t) {
  // floor drops the sub-second part, so 12:00:00.900 formats as "...T12:00:00Z", and a time before
  // the epoch goes to the earlier second.
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<TimePoint> ParseIso8601(std::string_view text) {
  std::tm tm{};
  std::istringstream in{std::string(text)};
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  std::string rest;
  std::getline(in, rest);
  // A '.' must be followed by at least one digit, and the digits are dropped: ".123Z" leaves "Z",
  // while ".Z" fails.
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == 1) return std::nullopt;
    rest = rest.substr(i);
  }
  // Only UTC suffixes pass, so "+01:00" or a missing zone is refused.
  if (rest != "Z" && rest != "+00:00") return std::nullopt;
  // timegm reads the broken-down time as UTC, matching the accepted suffix.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Each factory wraps the given session; several clients can share one session.
std::shared_ptr<CloudWatchAPI> NewCloudWatch(std::shared_ptr<Session> session) {
  return std::make_shared<CloudWatchClient>(std::move(session));
}
std::shared_ptr<CloudWatchLogsAPI> NewCloudWatchLogs(std::shared_ptr<Session> session) {
  return std::make_shared<LogsClient>(std::move(session));
}
std::shared_ptr<RdsAPI> NewRds(std::shared_ptr<Session> session) { return std::make_shared<RdsClient>(std::move(session)); }

}  // namespace qz::aws
