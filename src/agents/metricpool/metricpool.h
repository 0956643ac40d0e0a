// A last-value store for metrics that arrive at irregular times (CloudWatch statistics,
// enhanced-monitoring figures), turned into one Sample per tick. A value that has not been
// refreshed within the timeout is forgotten when a sample is taken.
// Safe from several threads: every operation holds the pool's mutex for the map work only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/telemetry/telemetry.h"

namespace qz::metricpool {

using TimeProvider = std::function<std::chrono::system_clock::time_point()>;

class Pool {
 public:
  virtual ~Pool() = default;
  // The metrics updated strictly within the timeout; older ones are deleted. Host is the
  // pool's, Timestamp the clock's current second. The map may be empty.
  virtual telemetry::Sample Sample() = 0;
  // Stores (or replaces) the type and value of `name`, stamped with the pool's clock.
  virtual void Update(std::string_view name, char type, double value) = 0;
};

struct Config {
  uint64_t HostID = 0;
  std::chrono::nanoseconds MetricTimeout{0};
  TimeProvider Now;  // the system clock when empty
};

std::unique_ptr<Pool> New(Config config);

}  // namespace qz::metricpool
