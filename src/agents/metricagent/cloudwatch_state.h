// What the CloudWatch collector's files share inside the package: the clock and the host id
// of the current run (set by MonitorCloudWatchWith or ResetCloudWatchForTest).
#pragma once

#include <chrono>
#include <cstdint>

namespace qz::metricagent {

std::chrono::system_clock::time_point CloudWatchNow();
uint64_t CloudWatchHostID();

}  // namespace qz::metricagent
