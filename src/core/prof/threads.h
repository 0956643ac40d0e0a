// The thread profiles: the stack of every thread of the process right now ("threads"), and
// the stacks that created threads ("threadcreate").
//
// Thread stacks are taken by signalling each thread of /proc/self/task with a real-time
// signal whose handler unwinds its own stack into a hand-over slot; a thread that blocks the
// signal or does not answer within a short wait is listed with the label "stack"
// "unavailable". Thread creation is recorded by the hooks library, which wraps
// pthread_create for the whole program (every std::thread and kit::spawn goes through it);
// without that library the profile is empty and says so.
//
// Thread-safe; one Threads() at a time (it serialises itself).
#pragma once

#include <cstdint>

#include "core/prof/pprof.h"

namespace qz::prof::threads {

// The signal used to ask a thread for its stack.
int StackSignal();

// One sample per thread: threads/count 1, labels "thread" (its name) and "tid".
ProfileData Threads();

// One sample per distinct creating stack: threadcreate/count, the number of threads made
// there since the program started.
ProfileData ThreadCreate();

namespace detail {
// Called by the hooks library on every thread creation, in the creating thread.
void OnCreate();
void MarkHooksLinked();
}  // namespace detail

}  // namespace qz::prof::threads
