// Stack capture for the profilers: from signal handlers and from inside the allocator.
//
// The build omits frame pointers, so a frame-pointer walk would give short, wrong stacks;
// these functions unwind with libgcc's _Unwind_Backtrace (the DWARF call-frame tables)
// instead. They allocate nothing and take no lock of ours; the unwinder itself takes only the
// loader's recursive lock. A thread never unwinds inside its own unwinding: a capture that
// lands there (a profiling signal arriving during an allocation sample) returns -1 and the
// caller drops that sample. WarmUp must run once before any handler that captures is
// installed, so that libgcc has done its one-time set-up outside signal context.
#pragma once

#include <cstdint>

namespace qz::prof::detail {

inline constexpr int kMaxDepth = 64;

// Runs one capture on the calling thread (normal context).
void WarmUp();

// Code addresses of the calling thread, innermost first, leaving out `skip` frames above the
// caller. Addresses point into the call instructions (return address - 1). At most `max`.
// Returns the count, or -1 when this thread is already unwinding.
int CaptureStack(uintptr_t* out, int max, int skip);

// For a signal handler: the stack of the code the signal interrupted, the interrupted
// instruction first; `ucontext` is the handler's third argument. Returns the count (at least
// 1 when the context gives a program counter), or -1 when this thread is already unwinding.
int CaptureInterrupted(uintptr_t* out, int max, const void* ucontext);

}  // namespace qz::prof::detail
