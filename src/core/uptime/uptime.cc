#include "core/uptime/uptime.h"

namespace qz::uptime {
namespace {

// Taken when the library is loaded, or earlier when another static initialiser asks first.
std::chrono::steady_clock::time_point Start() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}
[[maybe_unused]] const std::chrono::steady_clock::time_point kLoaded = Start();

}  // namespace

uint32_t SecondsBetween(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  if (secs < 1) return 1;
  return static_cast<uint32_t>(secs);
}

uint32_t GetUptimeSeconds() { return SecondsBetween(Start(), std::chrono::steady_clock::now()); }

}  // namespace qz::uptime
