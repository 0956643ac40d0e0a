// The process uptime counter: whole seconds since the process started, 1 during the first
// two seconds (as a one-second ticker that lets its first tick pass would count).
//
// Read from the monotonic clock against the instant this library was loaded, so no thread
// has to run before main blocks its signals. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace qz::uptime {

uint32_t GetUptimeSeconds();

// The count for a process started at `start` and read at `now`.
uint32_t SecondsBetween(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

}  // namespace qz::uptime
