// Runtime profiles of the agent itself, posted to the hosted API.
//
// Profile collects one kind of profile for a fixed period, again and again for the life of
// the process, and posts each one (pprof format: gzip-compressed perftools.profiles.Profile)
// with AgentsService::SendProfile. The option text is "type/duration", e.g. "cpu/30s".
//
// Types and what each records in this program:
//   "cpu"           SIGPROF samples at 100 Hz of process CPU time during the period.
//   "heap"          live C++ allocations sampled at one per 4,096 bytes while profiling
//                   (needs the hooks library, see heap.h; the previous rate is restored
//                   when Profile returns).
//   "threads"       the stack of every thread at the end of the period.
//   "threadcreate"  the stacks that created threads since the program started (needs the
//                   hooks library).
//   "block", "mutex" accepted; this runtime has no blocking or lock-contention profiler, so
//                   their profiles carry the sample types, no samples and a comment saying so.
//
// Thread-safety: the profilers are process-wide, so one Profile runs at a time; a second
// one returns an error at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "kit/error.h"

namespace qz::api_client {
class Client;
}

namespace qz::prof {

// Validates the option, logs "will send <type> profile every <duration>" at INFO, then loops
// for ever: record for the duration, post, log the outcome ("sent <type> profile" at INFO,
// "error sending <type> profile: <error>" at WARN; a failed upload does not end the loop).
// Returns only on an error: a malformed option ("prof: option '%s' isn't type/duration",
// "prof: bad duration in option '%s': %v", "prof: bad profile type in option '%s'"), a CPU
// profile that cannot start ("prof: error starting CPU profile: %v"), or another Profile
// already running.
kit::Error Profile(api_client::Client* client, int64_t host_id, std::string_view agent, std::string_view option);

// Profile with the wait between starting and collecting a round handed in: `wait` is given
// the end of the round's period and returns false to end the loop, after which the set-up is
// undone and Profile returns no error. Periods end at whole multiples of the duration after
// the first round's start. The profiles are encoded (their addresses named) and posted in the
// order taken on a task of their own, all of them before ProfileWith returns, so that neither
// holds back a round unless four profiles are still unposted; a round that took longer than a
// whole period skips to the next end still ahead.
using Waiter = std::function<bool(std::chrono::steady_clock::time_point)>;
kit::Error ProfileWith(api_client::Client* client, int64_t host_id, std::string_view agent, std::string_view option,
                       const Waiter& wait);

}  // namespace qz::prof
