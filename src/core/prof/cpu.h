// The CPU profiler: SIGPROF at 100 Hz of process CPU time (setitimer ITIMER_PROF), each
// signal capturing the interrupted thread's stack into a preallocated ring, which a drain
// task empties into counts per stack while recording runs. One recording at a time,
// process-wide (the timer is the process's).
//
// The SIGPROF handler, once installed, stays installed and ignores signals while nothing
// records: a signal still pending when the timer stops must not take the default action,
// which ends the process. Interrupted system calls restart (SA_RESTART).
#pragma once

#include <chrono>

#include "core/prof/pprof.h"
#include "kit/error.h"

namespace qz::prof::cpu {

inline constexpr int kHz = 100;

// Starts recording. Fails when a recording already runs or the timer cannot be set.
kit::Error Start();

// Stops recording and returns the profile (samples/count and cpu/nanoseconds per stack).
// Without a running recording: an empty profile.
ProfileData Stop();

}  // namespace qz::prof::cpu
