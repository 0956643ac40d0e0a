// The RDS enhanced-monitoring reader: RDS writes one JSON document of operating-system
// figures per monitoring interval into the log group "RDSOSMetrics"; the newest one is read
// every interval ticks and its figures become gauges of the collector's pool.
#include <nlohmann/json.hpp>

#include "agents/aws/aws.h"
#include "agents/metricagent/cloudwatch.h"
#include "agents/metricagent/cloudwatch_state.h"
#include "agents/sys/explogger/explogger.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace qz::metricagent {
namespace {

using json = nlohmann::json;

constexpr int64_t kMaxAgeSeconds = 180;
// The pace of a reader whose calls cannot work as set up, and the longest pause after
// throttled calls.
constexpr int64_t kSlowTicks = 60;

// A call that AWS still throttled after its retries: a service's reply (its HTTP status is
// the error's code) whose error code is one of throttling.
bool Throttled(const kit::Error& e) {
  if (e.code() < 400 || e.code() >= 600) return false;
  return aws::ClassifyReply(static_cast<int>(e.code()), getCwPseudoErrCode(e)) == aws::RetryKind::kThrottle;
}

struct Group {
  const char* key;
  const char* prefix;
};
constexpr Group kGroups[] = {
    {"cpuUtilization", "aws.aws_rds_os.cpu"},    {"diskIO", "aws.aws_rds_os.diskio"},
    {"fileSys", "aws.aws_rds_os.filesys"},       {"loadAverageMinute", "aws.aws_rds_os.loadavg"},
    {"memory", "aws.aws_rds_os.memory"},         {"network", "aws.aws_rds_os.network"},
    {"swap", "aws.aws_rds_os.swap"},             {"tasks", "aws.aws_rds_os.tasks"},
};

bool Figure(const json& v) { return v.is_number() && v.get<double>() >= 0; }

// The document's figures by metric name; list groups (devices, file systems, interfaces)
// are summed, leaving out percentages, which do not add up.
std::map<std::string, double> Figures(const json& doc) {
  std::map<std::string, double> out;
  for (const auto& g : kGroups) {
    auto it = doc.find(g.key);
    if (it == doc.end()) continue;
    if (it->is_object()) {
      for (const auto& [k, v] : it->items()) {
        if (Figure(v)) out[aws::CwToQZMetricName(g.prefix, "", k)] = v.get<double>();
      }
    } else if (it->is_array()) {
      for (const auto& elem : *it) {
        if (!elem.is_object()) continue;
        for (const auto& [k, v] : elem.items()) {
          if (!Figure(v)) continue;
          std::string name = aws::CwToQZMetricName(g.prefix, "", k);
          if (name.find("percent") != std::string::npos) continue;
          out[name] += v.get<double>();
        }
      }
    }
  }
  return out;
}

}  // namespace

void getEnhancedMetrics(aws::CloudWatchLogsAPI& logs, metricpool::Pool& pool, polytick::TickChannel& ticks) {
  const int64_t interval = EnhancedMonitoringInterval();
  auto backoff = explogger::NewExpLogger(10, [](const std::string& line) { log::Warnf("{}", line); }, "CW/GetLogEvents:");
  aws::GetLogEventsInput req;
  req.LogGroupName = "RDSOSMetrics";
  req.LogStreamName = EnhancedMonitoringLogStream();
  req.StartTime = static_cast<int64_t>(ts::FromTime(CloudWatchNow()).value()) * 1000;
  req.StartFromHead = false;
  req.Limit = 1;

  int64_t countdown = interval - 1;
  bool productive = true;
  int throttled = 0;  // calls in a row that stayed throttled
  while (ticks.recv()) {
    if (countdown >= 1) {
      --countdown;
      continue;
    }
    countdown = interval;
    // A call, its retries included, ends before the next one is due.
    const aws::CallLimits limits{std::chrono::steady_clock::now() +
                                 std::chrono::seconds(std::max<int64_t>(interval, 1))};
    auto out = logs.GetLogEvents(req, limits);
    --countdown;
    if (!out.ok() && Throttled(out.error())) {
      throttled = std::min(throttled + 1, 6);
      countdown = std::max(countdown, std::min(kSlowTicks, interval << throttled) - 1);
    } else {
      throttled = 0;
    }
    if (!out.ok() && aws::IsSettingError(out.error())) countdown = std::max(countdown, kSlowTicks - 1);
    // A lack of credentials is told by the credential chain, once.
    if (!out.ok() && out.error().code() == aws::kErrCredentials) continue;
    auto now = CloudWatchNow();
    if (!out.ok()) {
      backoff->VerifyNoError(now, out.error().message());
      continue;
    }
    if (out->Events.empty()) {
      backoff->VerifyNoError(now, std::nullopt);
      // Right after a good read the next document may simply not be there yet.
      if (productive) countdown = 0;
      productive = false;
      continue;
    }
    if (out->Events.size() != 1) continue;
    const aws::OutputLogEvent& ev = out->Events.front();
    if (!ev.Message || ev.Message->empty() || !ev.Timestamp) {
      backoff->Error(now, "empty payload");
      continue;
    }
    // The document's age by the service's clock (its reply's Date, else the event's
    // ingestion), so that a host whose clock is off from RDS's still reads its documents.
    const int64_t t = *ev.Timestamp / 1000;
    const int64_t service_now_s = out->ReplyTime             ? ts::FromTime(*out->ReplyTime).value()
                                  : ev.IngestionTime.has_value() ? *ev.IngestionTime / 1000
                                                                 : ts::FromTime(now).value();
    // The back-off logger is told how the document fared, not only the call: a refusal at
    // every read is one line, then lines at doubling pauses; an accepted document starts
    // afresh.
    if (t > service_now_s) {
      backoff->Error(now, "remote timestamp in the future");
      continue;
    }
    if (t < service_now_s - kMaxAgeSeconds) {
      backoff->Error(now, "remote timestamp in the past");
      continue;
    }
    req.StartTime = *ev.Timestamp + 1;
    json doc = json::parse(*ev.Message, nullptr, false);
    if (doc.is_discarded()) {
      backoff->Error(now, "payload is not valid JSON");
      continue;
    }
    if (!doc.is_object()) {
      backoff->Error(now, "payload is not a JSON object");
      continue;
    }
    if (doc.empty()) {
      backoff->Error(now, "empty payload");
      continue;
    }
    backoff->VerifyNoError(now, std::nullopt);
    auto figures = Figures(doc);
    for (const auto& [name, value] : figures) pool.Update(name, 'g', value);
    productive = !figures.empty();
  }
}

}  // namespace qz::metricagent
