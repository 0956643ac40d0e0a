// The heap profiler: samples C++ allocations (the global operator new family) at a mean of
// one sample per `rate` bytes, and keeps the sampled objects that are still live, so that a
// profile shows where the in-use memory was allocated. Allocations made with malloc directly
// (C libraries: ODBC, OpenSSL, zlib) are not seen.
//
// The sampling itself lives in the hooks library (qz_core_prof_hooks), which replaces the
// global operator new and delete; only the agent's program links it, since the replacement
// applies to the whole executable. Without it, profiles are well-formed and empty. While
// the rate is 0 a new costs one relaxed atomic load more, and so does a delete once nothing
// sampled is live.
//
// Thread-safe: the hooks run on every thread; SetRate and Snapshot from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/prof/pprof.h"

namespace qz::prof::heap {

// The mean bytes between samples; returns the previous rate. 0 stops sampling; objects
// already sampled stay tracked until they are freed. A change from 0 starts a fresh table.
int64_t SetRate(int64_t rate);
int64_t Rate();

// True when the hooks library is linked into this program.
bool HooksLinked();

// The sampled allocations since sampling began, per allocation stack, scaled to estimates
// of the true totals: alloc_objects/count, alloc_space/bytes, inuse_objects/count,
// inuse_space/bytes. Period: the rate, in space/bytes.
ProfileData Snapshot();

namespace detail {
// The hooks' view: read on every allocation and free.
extern std::atomic<int64_t> g_rate;
extern std::atomic<int64_t> g_live;  // sampled objects still tracked
// Called by the hooks after a successful allocation while g_rate != 0.
void OnAlloc(void* p, size_t size);
// Called by the hooks before a free while g_live != 0.
void OnFree(void* p);
// Called once by the hooks library when the program starts.
void MarkHooksLinked();
}  // namespace detail

}  // namespace qz::prof::heap
