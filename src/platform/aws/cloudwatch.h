// The AWS monitoring services the CloudWatch collector reads: CloudWatch ListMetrics and
// GetMetricStatistics (Query protocol, XML replies), CloudWatch Logs GetLogEvents (JSON 1.1)
// and RDS DescribeDBInstances / DescribeDBClusters (Query protocol).
//
// Each client is an interface so that callers can be tested with fakes; the implementations
// go through a shared Session (signing, credentials, endpoint, the standard retries, each
// call within its CallLimits) and are safe from several threads at once. A reply that
// cannot be read fails with an error starting "SerializationError: "; a service error reads
// "Code: message; status code: N, request id: ID" and carries the HTTP status as its
// code(), so the text before the first ':' is the service's error code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "platform/aws/retry.h"

namespace qz::aws {

class Session;

// --- CloudWatch ---------------------------------------------------------------------------

struct Dimension {
  std::string Name;
  std::string Value;
  bool operator==(const Dimension&) const = default;
};

struct Metric {
  std::string Namespace;
  std::string MetricName;
  std::vector<Dimension> Dimensions;
  bool operator==(const Metric&) const = default;
};

// "{Namespace: AWS/RDS, MetricName: CPUUtilization, Dimensions: [{Name: X, Value: Y}]}"
std::string MetricText(const Metric& m);
// "[{Name: X, Value: Y}]"
std::string DimensionsText(const std::vector<Dimension>& d);

struct ListMetricsInput {
  std::string Namespace;
  std::vector<Dimension> Dimensions;  // filters: name and value
  std::string NextToken;
};

struct ListMetricsOutput {
  std::vector<Metric> Metrics;
  std::string NextToken;  // empty on the last page
};

using TimePoint = std::chrono::system_clock::time_point;

struct GetMetricStatisticsInput {
  std::string Namespace;
  std::string MetricName;
  std::vector<Dimension> Dimensions;
  TimePoint StartTime;
  TimePoint EndTime;
  int Period = 60;
  std::vector<std::string> Statistics;
};

// A statistic the reply did not carry stays absent.
struct Datapoint {
  std::optional<TimePoint> Timestamp;
  std::optional<double> SampleCount, Sum, Minimum, Maximum, Average;
  std::string Unit;
};

struct GetMetricStatisticsOutput {
  std::string Label;
  std::vector<Datapoint> Datapoints;
};

class CloudWatchAPI {
 public:
  virtual ~CloudWatchAPI() = default;
  // One page.
  virtual kit::Result<ListMetricsOutput> ListMetrics(const ListMetricsInput& in) = 0;
  virtual kit::Result<GetMetricStatisticsOutput> GetMetricStatistics(const GetMetricStatisticsInput& in,
                                                                     const CallLimits& limits = {}) = 0;
};

std::shared_ptr<CloudWatchAPI> NewCloudWatch(std::shared_ptr<Session> session);

// --- CloudWatch Logs ----------------------------------------------------------------------

struct GetLogEventsInput {
  std::string LogGroupName;
  std::string LogStreamName;
  std::optional<int64_t> StartTime;  // Unix milliseconds
  bool StartFromHead = false;
  std::optional<int64_t> Limit;
};

struct OutputLogEvent {
  std::optional<std::string> Message;
  std::optional<int64_t> Timestamp;  // Unix milliseconds
  std::optional<int64_t> IngestionTime;
};

struct GetLogEventsOutput {
  std::vector<OutputLogEvent> Events;
  std::string NextForwardToken, NextBackwardToken;
  // The service's clock when it answered (the reply's Date header), when it said.
  std::optional<TimePoint> ReplyTime;
};

class CloudWatchLogsAPI {
 public:
  virtual ~CloudWatchLogsAPI() = default;
  virtual kit::Result<GetLogEventsOutput> GetLogEvents(const GetLogEventsInput& in, const CallLimits& limits = {}) = 0;
};

std::shared_ptr<CloudWatchLogsAPI> NewCloudWatchLogs(std::shared_ptr<Session> session);

// --- RDS ----------------------------------------------------------------------------------

// The fields of a DB instance the agent reads; absent ones stay absent.
struct DBInstance {
  std::optional<std::string> DBInstanceIdentifier, DBInstanceClass, Engine, EngineVersion,
      EnhancedMonitoringResourceArn, DBInstanceStatus, AvailabilityZone;
  std::optional<int64_t> MonitoringInterval;
  std::optional<bool> MultiAZ;

  static constexpr std::string_view kPrettyName = "rds.DBInstance";
  template <typename V>
  void PrettyFields(V&& field) const {
    field("AvailabilityZone", AvailabilityZone);
    field("DBInstanceClass", DBInstanceClass);
    field("DBInstanceIdentifier", DBInstanceIdentifier);
    field("DBInstanceStatus", DBInstanceStatus);
    field("EnhancedMonitoringResourceArn", EnhancedMonitoringResourceArn);
    field("Engine", Engine);
    field("EngineVersion", EngineVersion);
    field("MonitoringInterval", MonitoringInterval);
    field("MultiAZ", MultiAZ);
  }
};

struct DBCluster {
  std::optional<std::string> DBClusterIdentifier, Engine, EngineVersion, Status;
  std::optional<bool> MultiAZ;

  static constexpr std::string_view kPrettyName = "rds.DBCluster";
  template <typename V>
  void PrettyFields(V&& field) const {
    field("DBClusterIdentifier", DBClusterIdentifier);
    field("Engine", Engine);
    field("EngineVersion", EngineVersion);
    field("MultiAZ", MultiAZ);
    field("Status", Status);
  }
};

class RdsAPI {
 public:
  virtual ~RdsAPI() = default;
  virtual kit::Result<std::vector<DBInstance>> DescribeDBInstances(const std::string& identifier) = 0;
  virtual kit::Result<std::vector<DBCluster>> DescribeDBClusters(const std::string& identifier) = 0;
};

std::shared_ptr<RdsAPI> NewRds(std::shared_ptr<Session> session);

// ISO 8601 in UTC with whole seconds: "2024-05-01T12:00:00Z".
std::string Iso8601(TimePoint t);
// Reads "2024-05-01T12:00:00Z" and "2024-05-01T12:00:00.123Z" (fraction dropped).
std::optional<TimePoint> ParseIso8601(std::string_view text);

}  // namespace qz::aws
