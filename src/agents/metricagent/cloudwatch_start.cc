// MonitorCloudWatch as the program's start-up calls it: the host id is the process's
// `host-id`, the AWS session the standard one.
#include "agents/metricagent/cloudwatch.h"
#include "agents/metricagent/startup.h"

namespace qz::metricagent {

void MonitorCloudWatch(const std::string& enable_cloudwatch, const std::map<std::string, std::string>& credentials,
                       const std::shared_ptr<polytick::Ticker>& ticker, SampleChannel& samples,
                       HostVarsChannel& host_variables, const features::FeaturePtr& feature) {
  CloudWatchDeps deps;
  deps.host_id = static_cast<uint64_t>(HostID());
  MonitorCloudWatchWith(std::move(deps), enable_cloudwatch, credentials, ticker, samples, host_variables, feature);
}

}  // namespace qz::metricagent
