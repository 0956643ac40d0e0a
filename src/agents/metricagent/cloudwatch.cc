#include "agents/metricagent/cloudwatch.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "agents/aws/aws.h"
#include "agents/checkin/checkin.h"
#include "agents/common/prettyprint.h"
#include "agents/metricagent/cloudwatch_state.h"
#include "core/ts/ts.h"
#include "kit/scope.h"
#include "kit/task.h"
#include "log/log.h"
#include "platform/aws/session.h"

namespace qz::metricagent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCollectorName = "GetCloudWatchMetrics";
constexpr int kWorkers = 5;
constexpr int kRetryTicks = 60;

enum class Attributes { kNotAsked, kMissing, kKnown };

struct PackageState {
  std::mutex cache_mu;  // held for a whole paged listing
  std::map<host::AWSHostInfo, MetricList> cache;
  std::mutex deps_mu;
  CloudWatchDeps deps;
  // The session of each region, made once: its credentials are fetched, refreshed and told
  // once for the first look, the collector and its retries together.
  std::map<std::string, std::shared_ptr<aws::Session>> sessions;  // guarded by deps_mu
  // Written by the initialization task before the collector starts, or later by the
  // collector's tasks when the initialization could not learn them.
  mutable std::mutex settings_mu;
  std::string log_stream;
  int64_t interval = 0;
  // Whether the instance or cluster was described, and whether its host variables were sent:
  // by the initialization task, then by the collector, then by its retry of the description.
  Attributes attributes = Attributes::kNotAsked;
  // Used by the initialization task, then by the collector, never at the same time.
  common::ErrLogger errlog{"", 1h, false};
  // The same for the descriptions: a failure is told at once, its repeats once an hour.
  common::ErrLogger describe_log{"", 1h, false};
};

PackageState& Pkg() {
  static PackageState* p = new PackageState();
  return *p;
}

CloudWatchDeps Deps() {
  std::lock_guard lk(Pkg().deps_mu);
  return Pkg().deps;
}

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

kit::Result<std::shared_ptr<aws::Session>> NewSession(const CloudWatchDeps& deps, const std::string& region) {
  if (deps.make_session) return deps.make_session(region);
  aws::SessionOptions opts;
  opts.region = region;
  // Where the process names no shared files and has no home, the chain reads root's:
  // handed to it here, since changing the environment would race the running threads.
  opts.shared_credentials_file = aws::ForcedCredentialsFile(aws::ProcessEnv());
  opts.shared_config_file = aws::ForcedConfigFile(aws::ProcessEnv());
  return aws::Session::Create(std::move(opts));
}

kit::Result<std::shared_ptr<aws::Session>> MakeSession(const std::string& region) {
  {
    std::lock_guard lk(Pkg().deps_mu);
    if (auto it = Pkg().sessions.find(region); it != Pkg().sessions.end()) return it->second;
  }
  auto s = NewSession(Deps(), region);
  if (!s.ok()) return s;
  std::lock_guard lk(Pkg().deps_mu);
  return Pkg().sessions.emplace(region, *s).first->second;
}

std::string Engine(const std::optional<std::string>& engine, const std::optional<std::string>& version) {
  if (!engine || !version) return "unknown";
  return Trim(*engine + " " + *version);
}

void SendVars(HostVarsChannel& ch, std::map<std::string, std::string> vars) { ch.send(std::move(vars)); }

}  // namespace

std::chrono::system_clock::time_point CloudWatchNow() {
  auto deps = Deps();
  return deps.now ? deps.now() : std::chrono::system_clock::now();
}

uint64_t CloudWatchHostID() { return Deps().host_id; }

std::string errCWListMetrics::Error() const {
  std::string page = pageNum == 1 ? "" : fmt::format(", page {}", pageNum);
  return fmt::format("unable to read cloudwatch metrics{}: {}", page, err.message());
}

std::string getCwPseudoErrCode(const kit::Error& err) {
  if (!err) return "";
  // Service errors read "Code: message ...", so the code is the same cut.
  const std::string& m = err.message();
  return m.substr(0, m.find(':'));
}

std::string getCwPseudoErrCode(const errCWListMetrics& err) { return getCwPseudoErrCode(err.err); }

common::CodedError getCodedError(const kit::Error& err) { return common::GetCodedError(err, getCwPseudoErrCode(err)); }

common::CodedError getCodedError(const errCWListMetrics& err) {
  return common::GetCodedError(kit::Error(err.Error(), err.err.code()), getCwPseudoErrCode(err));
}

std::string EnhancedMonitoringLogStream() {
  std::lock_guard lk(Pkg().settings_mu);
  return Pkg().log_stream;
}
int64_t EnhancedMonitoringInterval() {
  std::lock_guard lk(Pkg().settings_mu);
  return Pkg().interval;
}

void ResetCloudWatchForTest(CloudWatchDeps deps) {
  {
    std::lock_guard lk(Pkg().cache_mu);
    Pkg().cache.clear();
  }
  {
    std::lock_guard lk(Pkg().deps_mu);
    Pkg().deps = std::move(deps);
    Pkg().sessions.clear();
  }
  {
    std::lock_guard lk(Pkg().settings_mu);
    Pkg().log_stream.clear();
    Pkg().interval = 0;
  }
  Pkg().attributes = Attributes::kNotAsked;
  Pkg().errlog = common::ErrLogger("", 1h, false);
  Pkg().describe_log = common::ErrLogger("", 1h, false);
}

MetricListResult fetchCloudWatchMetricsList(aws::CloudWatchAPI& cw, const host::AWSHostInfo& info) {
  std::lock_guard lk(Pkg().cache_mu);
  if (auto it = Pkg().cache.find(info); it != Pkg().cache.end()) return {it->second, std::nullopt};
  aws::ListMetricsInput in;
  in.Namespace = info.CwNamespace;
  in.Dimensions.push_back({info.Cluster ? "DBClusterIdentifier" : "DBInstanceIdentifier", info.Instance});
  MetricList list;
  int page = 1;
  for (;; ++page) {
    log::Debugf("fetching cloudwatch metrics, page {}", page);
    auto out = cw.ListMetrics(in);
    if (!out.ok()) return {{}, errCWListMetrics{out.error(), page}};
    list.insert(list.end(), out->Metrics.begin(), out->Metrics.end());
    if (out->NextToken.empty()) break;
    in.NextToken = out->NextToken;
  }
  std::stable_sort(list.begin(), list.end(), [](const aws::Metric& a, const aws::Metric& b) { return a.MetricName < b.MetricName; });
  std::string names;
  for (const auto& m : list) names += m.MetricName + " ";
  log::Printf("fetchCloudWatchMetricsList found {} metrics in {} pages for {}: {}", list.size(), page, info.String(), names);
  if (!list.empty()) Pkg().cache[info] = list;
  return {list, std::nullopt};
}

namespace {

// A description that gave no host variables: the line that tells it, with the service's
// error code as its kind where there is one (else the line itself).
common::CodedError DescribeFailed(const std::string& line, const kit::Error& err) {
  return common::GetCodedError(kit::Error(line), err ? getCwPseudoErrCode(err) : "");
}

// Describes the instance and sends its host variables, or returns why not, unlogged.
common::CodedError DescribeInstance(aws::RdsAPI& rds, const std::string& identifier, HostVarsChannel& host_variables) {
  auto res = rds.DescribeDBInstances(identifier);
  size_t n = res.ok() ? res->size() : 0;
  if (!res.ok() || n != 1) {
    kit::Error err = res.ok() ? kit::Error() : res.error();
    return DescribeFailed(fmt::format("DescribeDBInstances[{}] failed [res len {}]: {}", identifier, n,
                                      err ? err.message() : std::string("<nil>")),
                          err);
  }
  const aws::DBInstance& db = res->front();
  std::string cls = db.DBInstanceClass ? Trim(*db.DBInstanceClass) : "";
  if (cls.empty()) {
    return DescribeFailed(fmt::format("DescribeDBInstances[{}] returned a nil or blank DBInstanceClass", identifier),
                          {});
  }
  std::string engine = Engine(db.Engine, db.EngineVersion);
  std::string stream;
  int64_t interval = 0;
  {
    std::lock_guard lk(Pkg().settings_mu);
    if (db.EnhancedMonitoringResourceArn && db.MonitoringInterval) {
      Pkg().interval = *db.MonitoringInterval;
      const std::string& arn = *db.EnhancedMonitoringResourceArn;
      const std::string sep = "log-stream:";
      auto p = arn.find(sep);
      bool two = p != std::string::npos && arn.find(sep, p + sep.size()) == std::string::npos;
      if (two && *db.MonitoringInterval >= 1 && *db.MonitoringInterval <= 60) stream = Trim(arn.substr(p + sep.size()));
    }
    Pkg().log_stream = stream;
    interval = Pkg().interval;
  }
  std::string monitoring = stream.empty() ? "OFF" : fmt::format("ON [{} secs]", interval);
  SendVars(host_variables, {{"awsRdsInstanceType", cls}, {"awsRdsEnhancedMonitoring", monitoring}});
  log::Printf("AWS RDS {}; instance type {}; enhanced monitoring {}", engine, cls, monitoring);
  log::Debugf("DBInstance: {}", common::PrettyPrint(true, true, "", db));
  return {};
}

common::CodedError DescribeCluster(aws::RdsAPI& rds, const std::string& identifier, HostVarsChannel& host_variables) {
  auto res = rds.DescribeDBClusters(identifier);
  size_t n = res.ok() ? res->size() : 0;
  if (!res.ok() || n != 1) {
    kit::Error err = res.ok() ? kit::Error() : res.error();
    return DescribeFailed(fmt::format("DescribeDBClusters[{}] failed [res len {}]: {}", identifier, n,
                                      err ? err.message() : std::string("<nil>")),
                          err);
  }
  const aws::DBCluster& c = res->front();
  std::string kind = c.MultiAZ.value_or(false) ? "MultiAZ cluster" : "cluster";
  SendVars(host_variables, {{"awsRdsInstanceType", ""}, {"awsRdsEnhancedMonitoring", "OFF"}});
  log::Printf("AWS RDS {} {}", Engine(c.Engine, c.EngineVersion), kind);
  log::Debugf("DBCluster: {}", common::PrettyPrint(true, true, "", c));
  return {};
}

}  // namespace

common::CodedError getRdsInstanceAttributes(aws::RdsAPI& rds, const std::string& identifier,
                                            HostVarsChannel& host_variables) {
  common::CodedError failed = DescribeInstance(rds, identifier, host_variables);
  if (failed) log::Warnf("{}", failed.message());
  return failed;
}

common::CodedError getRdsClusterAttributes(aws::RdsAPI& rds, const std::string& identifier,
                                           HostVarsChannel& host_variables) {
  common::CodedError failed = DescribeCluster(rds, identifier, host_variables);
  if (failed) log::Warnf("{}", failed.message());
  return failed;
}

namespace {

// Describes the instance or cluster once the metrics could be listed. The first look logs
// its failure and remembers it, so that the retries below repeat it only once an hour.
void getRdsAttributes(const std::shared_ptr<aws::Session>& session, const host::AWSHostInfo& info,
                      HostVarsChannel& host_variables) {
  auto rds = aws::NewRds(session);
  common::CodedError failed = info.Cluster ? getRdsClusterAttributes(*rds, info.Instance, host_variables)
                                           : getRdsInstanceAttributes(*rds, info.Instance, host_variables);
  Pkg().describe_log.Set(failed);
  Pkg().attributes = failed ? Attributes::kMissing : Attributes::kKnown;
}

// While the host variables are missing (a description throttled, failing or refused when
// first made), describes the instance or cluster again every kRetryTicks ticks, as the
// listing is retried; a failure of another kind is logged at once, the same one once an
// hour. Once they arrive, and enhanced monitoring is on, reads its figures on the same ticks
// as the reader an early description starts. Returns when ticks closes or when there is
// nothing left to do.
void retryRdsAttributes(const std::shared_ptr<aws::Session>& session, const host::AWSHostInfo& info,
                        HostVarsChannel& host_variables, metricpool::Pool& pool, polytick::TickChannel& ticks) {
  auto rds = aws::NewRds(session);
  int waited = 0;
  while (ticks.recv()) {
    if (++waited < kRetryTicks) continue;
    waited = 0;
    common::CodedError failed = info.Cluster ? DescribeCluster(*rds, info.Instance, host_variables)
                                             : DescribeInstance(*rds, info.Instance, host_variables);
    Pkg().describe_log.Update(failed);
    if (failed) continue;
    Pkg().attributes = Attributes::kKnown;
    if (EnhancedMonitoringLogStream().empty()) return;
    auto logs = aws::NewCloudWatchLogs(session);
    getEnhancedMetrics(*logs, pool, ticks);
    return;
  }
}

}  // namespace

std::string ReachabilityReport::Text() const {
  if (head.empty()) return "Env diagnostics: " + diagnostics;
  return head + "\nEnv diagnostics: " + diagnostics;
}

ReachabilityReport CloudWatchReachability(const host::AWSHostInfo& info, HostVarsChannel& host_variables) {
  auto deps = Deps();
  std::string diagnostics = deps.examine_env ? deps.examine_env() : aws::ExamineEnvVars();
  auto session = MakeSession(info.Region);
  if (!session.ok()) {
    Pkg().errlog.Set(getCodedError(session.error()));
    if (aws::IsSettingError(session.error())) {
      return {kSettingWrong, "wrong setting for the session: " + Trim(session.error().message()), diagnostics};
    }
    return {kTransientError, "transient error trying to open session: " + Trim(session.error().message()), diagnostics};
  }
  auto cw = aws::NewCloudWatch(*session);
  auto res = fetchCloudWatchMetricsList(*cw, info);
  if (res.err) {
    Pkg().errlog.Set(getCodedError(*res.err));
    if (aws::IsSettingError(res.err->err)) {
      return {kSettingWrong, "wrong setting trying to list metrics: " + Trim(res.err->Error()), diagnostics};
    }
    return {kTransientError, "transient error trying to list metrics: " + Trim(res.err->Error()), diagnostics};
  }
  if (res.list.empty()) return {kMetricListEmpty, "metrics list empty", diagnostics};
  getRdsAttributes(*session, info, host_variables);
  return {kReachable, "", diagnostics};
}

std::pair<int, std::string> CloudWatchReachable(const host::AWSHostInfo& info, HostVarsChannel& host_variables) {
  ReachabilityReport r = CloudWatchReachability(info, host_variables);
  return {r.code, r.Text()};
}

void collectCloudWatchStats(aws::CloudWatchAPI& cw, metricpool::Pool& pool, kit::Channel<StatsJob>& jobs) {
  while (auto job = jobs.recv()) {
    const aws::Metric* m = &job->metric;
    auto now = CloudWatchNow();
    aws::GetMetricStatisticsInput in;
    in.Namespace = m->Namespace;
    in.MetricName = m->MetricName;
    in.Dimensions = m->Dimensions;
    in.StartTime = now - 600s;
    in.EndTime = now;
    in.Period = 60;
    in.Statistics = {"SampleCount", "Sum", "Minimum", "Maximum"};
    log::Debugf("fetching cloudwatch stats for {}", aws::MetricText(*m));
    auto out = cw.GetMetricStatistics(in, job->limits);
    if (!out.ok()) {
      if (out.error().code() == aws::kErrCredentials) continue;
      log::Warnf("error fetching cloudwatch stats for {}, dimensions {}: {}", aws::MetricText(*m),
                 aws::DimensionsText(m->Dimensions), out.error().message());
      continue;
    }
    if (out->Datapoints.empty()) continue;
    // Newest first; a datapoint without a time counts as the zero time.
    auto time_of = [](const aws::Datapoint& d) { return d.Timestamp.value_or(aws::TimePoint{}); };
    const aws::Datapoint* newest = &out->Datapoints.front();
    for (const auto& d : out->Datapoints) {
      if (time_of(d) > time_of(*newest)) newest = &d;
    }
    std::string base = aws::CwToQZMetricName("aws", m->Namespace, m->MetricName) + ".";
    pool.Update(base + "count", 'g', newest->SampleCount.value_or(0));
    pool.Update(base + "sum", 'g', newest->Sum.value_or(0));
    pool.Update(base + "min", 'g', newest->Minimum.value_or(0));
    pool.Update(base + "max", 'g', newest->Maximum.value_or(0));
  }
}

void collectCloudWatchMetrics(aws::CloudWatchAPI& cw, metricpool::Pool& pool, const MetricList& list,
                              polytick::TickChannel& ticks) {
  kit::Channel<StatsJob> metrics(0);
  std::vector<kit::Task> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(kit::spawn("cwStats", [&] { collectCloudWatchStats(cw, pool, metrics); }));
  }
  const uint32_t salt = static_cast<uint32_t>(CloudWatchHostID());
  ts::Ts due(0);
  while (auto t = ticks.recv()) {
    ts::Ts s = ts::FromTime(*t);
    if (s < due) continue;
    ts::Ts m = s.Ceil(60);
    due = m.Add(20).RandomlyWithinNext(40, salt);
    // The pass has until the next one is due, retries included, so that passes never pile up.
    const auto period = std::chrono::seconds(int64_t{due.value()} - int64_t{s.value()});
    const aws::CallLimits limits{std::chrono::steady_clock::now() + period};
    for (const auto& metric : list) metrics.send(StatsJob{metric, limits});
  }
  metrics.close();
  for (auto& w : workers) w.join();
}

void GetCloudWatchMetrics(SampleChannel& samples, const host::AWSHostInfo& info, polytick::Subscriber& subscriber,
                          const features::FeaturePtr& feature, HostVarsChannel& host_variables) {
  log::Printf("starting cloudwatch routines");
  polytick::TickChannel& ticks = subscriber.C();
  auto& errlog = Pkg().errlog;
  std::shared_ptr<aws::Session> session;
  std::shared_ptr<aws::CloudWatchAPI> cw;
  MetricList list;
  for (;;) {
    auto s = MakeSession(info.Region);
    if (!s.ok()) {
      errlog.Update(getCodedError(s.error()));
    } else {
      // A working session says nothing about the listing, so it does not clear the
      // remembered listing failure: that one stays quiet for its hour.
      session = *s;
      cw = aws::NewCloudWatch(session);
      auto res = fetchCloudWatchMetricsList(*cw, info);
      if (res.err) {
        errlog.Update(getCodedError(*res.err));
      } else {
        errlog.Update(common::CodedError());
        if (!res.list.empty()) {
          list = std::move(res.list);
          break;
        }
      }
    }
    for (int i = 0; i < kRetryTicks; ++i) {
      if (!ticks.recv()) {
        log::Printf("cloudwatch routines have finished");
        return;
      }
    }
  }
  // A late first success gives what an early one gives: the host variables and, with
  // enhanced monitoring on, its reader; so does a late first description (below).
  if (Pkg().attributes == Attributes::kNotAsked) getRdsAttributes(session, info, host_variables);

  const uint64_t host_id = CloudWatchHostID();
  std::shared_ptr<metricpool::Pool> pool = metricpool::New({host_id, 6min, [] { return CloudWatchNow(); }});
  polytick::TickChannel sched_ticks(1);
  std::shared_ptr<aws::CloudWatchLogsAPI> logs;
  std::optional<polytick::TickChannel> reader_ticks;
  kit::Task scheduler = kit::spawn("cwScheduler", [&] { collectCloudWatchMetrics(*cw, *pool, list, sched_ticks); });
  kit::Task reader;
  if (!EnhancedMonitoringLogStream().empty()) {
    reader_ticks.emplace(1);
    logs = aws::NewCloudWatchLogs(session);
    reader = kit::spawn("cwEnhanced", [&] { getEnhancedMetrics(*logs, *pool, *reader_ticks); });
  } else if (Pkg().attributes == Attributes::kMissing) {
    // Its ticks come as the reader's would: a slow description never holds back the samples.
    reader_ticks.emplace(1);
    reader = kit::spawn("cwAttributes",
                        [&] { retryRdsAttributes(session, info, host_variables, *pool, *reader_ticks); });
  }
  while (auto t = ticks.recv()) {
    sched_ticks.try_send(*t);
    if (reader_ticks) reader_ticks->try_send(*t);
    telemetry::Sample sample = pool->Sample();
    if (sample.Points.empty()) continue;
    sample.Host = host_id;
    sample.Timestamp = ts::FromTime(*t).value();
    samples.send(std::move(sample));
    feature->SetState(features::Ok);
  }
  if (reader_ticks) reader_ticks->close();
  sched_ticks.close();
  scheduler.join();
  reader.join();
  log::Printf("cloudwatch routines have finished");
}

void MonitorCloudWatchWith(CloudWatchDeps deps, const std::string& enable_cloudwatch,
                           const std::map<std::string, std::string>& credentials,
                           const std::shared_ptr<polytick::Ticker>& ticker, SampleChannel& samples,
                           HostVarsChannel& host_variables, const features::FeaturePtr& feature) {
  {
    std::lock_guard lk(Pkg().deps_mu);
    Pkg().deps = std::move(deps);
  }
  auto placeholder = ticker->DrySubscribe("CloudWatchInitialization");
  const bool forced = enable_cloudwatch == "true";
  kit::spawn("CloudWatchInit", [=, &samples, &host_variables] {
    kit::ScopeGuard leave([&] { placeholder->Unsubscribe(); });
    auto info = host::GetRDSHostInfo(credentials);
    if (!info.ok()) {
      if (forced) {
        checkin::Update(kCollectorName, checkin::kError, "");
        std::string text = "CloudWatch enabled but failed to initialize: " + info.error().message();
        log::Warnf("{}", text);
        feature->SetStateExtra(features::Unsupported, features::SeverityWarn, text);
      } else {
        feature->SetState(features::Unsupported);
      }
      return;
    }
    if (info->Region.empty()) {
      log::Printf("RDS instance {}", info->Instance);
    } else {
      log::Printf("RDS instance {} at region {}", info->Instance, info->Region);
    }
    ReachabilityReport reach = CloudWatchReachability(*info, host_variables);
    const std::string text = reach.Text();
    if (reach.code == kMetricListEmpty) {
      if (forced) {
        checkin::Update(kCollectorName, checkin::kError, "");
        log::Warnf("CloudWatch enabled but unreachable: {}\nEnv diagnostics: {}", reach.head, reach.diagnostics);
        feature->SetStateExtra(features::Failed, features::SeverityError, "CloudWatch enabled but unreachable: " + text);
      } else {
        checkin::Update(kCollectorName, checkin::kWarn, "");
        log::Printf("CloudWatch unreachable: {}\nEnv diagnostics: {}", reach.head, reach.diagnostics);
        feature->SetStateExtra(features::Failed, features::SeverityWarn, "CloudWatch unreachable: " + text);
      }
      return;
    }
    if (reach.code == kSettingWrong) {
      // Nothing mends itself here: said once as an error, and tried again only at the
      // collector's own pace of once a minute.
      log::Write(log::ERROR, "CloudWatch cannot be read as set up (tried again once a minute): {}\nEnv diagnostics: {}",
                 reach.head, reach.diagnostics);
      feature->SetStateExtra(features::Failed, features::SeverityError, text);
    } else if (reach.code == kTransientError) {
      log::Warnf("CloudWatch non-fatal error, will keep retrying: {}\nEnv diagnostics: {}", reach.head,
                 reach.diagnostics);
      feature->SetStateExtra(features::TemporaryFailure, features::SeverityWarn, text);
    } else {
      log::Printf("CloudWatch connected; Env diagnostics: {}", reach.diagnostics);
    }
    std::shared_ptr<polytick::Subscriber> sub = ticker->Subscribe(kCollectorName);
    host::AWSHostInfo host = *info;
    kit::spawn(kCollectorName, [sub, host, feature, &samples, &host_variables] {
      checkin::Update(kCollectorName, checkin::kStarted, "");
      kit::ScopeGuard done([&] {
        sub->Unsubscribe();
        checkin::Update(kCollectorName, checkin::kExited, "");
      });
      GetCloudWatchMetrics(samples, host, *sub, feature, host_variables);
    });
  });
}

}  // namespace qz::metricagent
