// The CloudWatch collector: when the monitored server is an Amazon RDS instance or cluster,
// adds its CloudWatch metrics (the newest one-minute statistics of every metric of the
// host, fetched once a minute by five workers) and, when enhanced monitoring is on, its
// operating-system figures from the "RDSOSMetrics" log group to the agent's samples.
//
// MonitorCloudWatch returns at once; an initialization task identifies the host, tests that
// CloudWatch can be read, reports the host variables "awsRdsInstanceType" and
// "awsRdsEnhancedMonitoring" and sets the "CloudWatch Metrics" feature, then starts the
// collector task "GetCloudWatchMetrics" on the ticker. Values not refreshed for 6 minutes
// leave the samples.
//
// Thread-safety: the metric-list cache has its own mutex; the enhanced-monitoring settings
// are written by the initialization task before the collector starts (or, when that task
// could not learn them, by the collector's tasks before the reader starts) under a mutex of
// their own.
// The functions below other than MonitorCloudWatch are the collector's pieces, exposed for
// tests; each runs on the task that calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/aws/host/host.h"
#include "agents/common/errlogger.h"
#include "agents/features/features.h"
#include "agents/metricpool/metricpool.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "kit/channel.h"
#include "kit/error.h"
#include "platform/aws/cloudwatch.h"

namespace qz::aws {
class Session;
}

namespace qz::metricagent {

using SampleChannel = kit::Channel<telemetry::Sample>;
// The host-variable channel of sendstuff (name-to-value maps).
using HostVarsChannel = kit::Channel<std::map<std::string, std::string>>;
using MetricList = std::vector<aws::Metric>;

// What the collector reaches outside itself; the defaults are the real ones.
struct CloudWatchDeps {
  uint64_t host_id = 0;
  // A session for the region ("" when unknown) on the standard credential chain.
  std::function<kit::Result<std::shared_ptr<aws::Session>>(const std::string& region)> make_session;
  std::function<std::chrono::system_clock::time_point()> now;  // the system clock when empty
  std::function<std::string()> examine_env;                    // aws::ExamineEnvVars when empty
};

// Starts the initialization task and returns. enable_cloudwatch is "auto" or "true" ("true"
// makes failures to identify or reach the host errors). The channels must outlive the
// process's tasks (the main package's channels do). The host id is the process's `host-id`
// (link qz_agents_metricagent_cloudwatch_start for this one).
void MonitorCloudWatch(const std::string& enable_cloudwatch, const std::map<std::string, std::string>& credentials,
                       const std::shared_ptr<polytick::Ticker>& ticker, SampleChannel& samples,
                       HostVarsChannel& host_variables, const features::FeaturePtr& feature);
// The same with explicit dependencies (tests).
void MonitorCloudWatchWith(CloudWatchDeps deps, const std::string& enable_cloudwatch,
                           const std::map<std::string, std::string>& credentials,
                           const std::shared_ptr<polytick::Ticker>& ticker, SampleChannel& samples,
                           HostVarsChannel& host_variables, const features::FeaturePtr& feature);

// --- the pieces ------------------------------------------------------------------------------

// A failed ListMetrics: "unable to read cloudwatch metrics[, page N]: inner".
struct errCWListMetrics {
  kit::Error err;
  int pageNum = 1;
  std::string Error() const;
};

// The code the hourly error logger compares: the service's error code for an AWS service
// error, the text up to its first ':' otherwise; "" for no error.
std::string getCwPseudoErrCode(const kit::Error& err);
std::string getCwPseudoErrCode(const errCWListMetrics& err);
common::CodedError getCodedError(const kit::Error& err);
common::CodedError getCodedError(const errCWListMetrics& err);

// 0 reachable, 1 transient error, 2 metric list empty, 3 a setting is wrong (an endpoint
// variable, the region, the container credentials' URI, a certificate that cannot be
// trusted); with the text for the feature.
enum Reachability : int { kReachable = 0, kTransientError = 1, kMetricListEmpty = 2, kSettingWrong = 3 };
std::pair<int, std::string> CloudWatchReachable(const host::AWSHostInfo& info, HostVarsChannel& host_variables);
// The same in parts: what happened (empty when reachable) and the environment diagnostics.
// The text is the head, a line break and "Env diagnostics: " with the diagnostics; the log
// keeps that line break while it escapes the parts, which hold outside text.
struct ReachabilityReport {
  int code = kReachable;
  std::string head;
  std::string diagnostics;
  std::string Text() const;
};
ReachabilityReport CloudWatchReachability(const host::AWSHostInfo& info, HostVarsChannel& host_variables);

// Describe the instance (cluster), store its enhanced-monitoring settings and send its host
// variables; when they could not be sent, log why at WARN and return it (the service's error
// code, when there is one, is its code).
common::CodedError getRdsInstanceAttributes(aws::RdsAPI& rds, const std::string& identifier,
                                            HostVarsChannel& host_variables);
common::CodedError getRdsClusterAttributes(aws::RdsAPI& rds, const std::string& identifier,
                                           HostVarsChannel& host_variables);

// The host's metrics sorted by name, from the cache or by a paged ListMetrics (cached when
// not empty).
struct MetricListResult {
  MetricList list;
  std::optional<errCWListMetrics> err;
};
MetricListResult fetchCloudWatchMetricsList(aws::CloudWatchAPI& cw, const host::AWSHostInfo& info);

// The collector; returns when the subscriber's channel is closed. When the initialization
// could not list the metrics, the first listing that succeeds is followed by the look at the
// instance's attributes that the initialization would have made (host variables, enhanced
// monitoring). While that look has failed, the instance is described again every 60 ticks
// until its host variables arrive; enhanced monitoring then follows as after an early look.
void GetCloudWatchMetrics(SampleChannel& samples, const host::AWSHostInfo& info, polytick::Subscriber& subscriber,
                          const features::FeaturePtr& feature, HostVarsChannel& host_variables);

// The scheduler: one pass over the list at the first tick, then one a minute between 20 and
// 59 seconds past it; returns (after its five workers) when ticks closes. Every call of a
// pass, its retries included, ends by the time the next pass is due.
void collectCloudWatchMetrics(aws::CloudWatchAPI& cw, metricpool::Pool& pool, const MetricList& list,
                              polytick::TickChannel& ticks);
// A metric to fetch, and when the call for it must have ended.
struct StatsJob {
  aws::Metric metric;
  aws::CallLimits limits;
};
// One worker: the newest statistics of each metric received, into the pool. A failure is
// logged at WARN, but for a lack of credentials, which the credential chain tells itself.
void collectCloudWatchStats(aws::CloudWatchAPI& cw, metricpool::Pool& pool, kit::Channel<StatsJob>& metrics);

// The enhanced-monitoring reader: the newest "RDSOSMetrics" document every interval ticks,
// as gauges in the pool; returns when ticks closes. Each call ends within its interval; after
// a call that stayed throttled through its retries the next one waits twice as long each
// time (up to 60 ticks), and after a wrong setting 60 ticks.
void getEnhancedMetrics(aws::CloudWatchLogsAPI& logs, metricpool::Pool& pool, polytick::TickChannel& ticks);

// The enhanced-monitoring settings the initialization stored ("" / 0 when off).
std::string EnhancedMonitoringLogStream();
int64_t EnhancedMonitoringInterval();

// Forgets the cache, the session, the settings and the error logger's memory, and sets the
// dependencies the pieces use (tests).
void ResetCloudWatchForTest(CloudWatchDeps deps);

}  // namespace qz::metricagent
