// Call stacks of the running program: capture (cheap, return addresses only) and
// symbolisation (function, file, line through elfutils' libdw, from the -g debug info).
//
// What libdw reads of the debug information stays until its reader goes (a unit's functions
// and entries; a separate debug file's sections, inflated whole); a unit's line program is run
// in place for all the batch's addresses in it, and the pages of the files read are let go as
// the helper goes (they stay in the page cache). So each symbolisation runs in a short-lived
// helper process:
// this program's own binary started afresh in a hidden mode (never a forked copy of this
// process, whose child could wait for ever on a lock another thread held at the fork, as the
// loader's is when a library is being opened). The helper reads only the compilation units the
// batch's addresses lie in, one after the other, and starts its reading afresh between two
// units once it holds 32 MiB and the later units added 8 MiB of it; it sends the frames back and exits, and the memory goes with it. A stack waits kStackWait at most (4 s), a batch 20 s; when the helper
// cannot be started, fails or is too slow, the frames stay unnamed, as they are when the
// binary has no symbols. The frames of addresses once named are remembered (64 KiB at most
// for stacks, 4 MiB for batches), so that a task that panics again and again starts one
// helper, not one per panic, and a profile starts one only for addresses no earlier profile
// had. Every program that links this file has the hidden mode, recognised before its own
// start-up runs. An AddressSanitizer build symbolises in-process instead.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qz::kit {

// How long naming one stack waits for the helper at most; the frames stay unnamed past it. A
// stack takes 0.1 to 0.5 s in the agent, and the fatal catcher's watchdog, which ends the
// process after a panic, waits a second longer so that the panic's line is written first. A
// ThreadSanitizer build's helper starts that runtime afresh, seconds on a busy machine, so
// there the wait is longer.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kStackWait{20000};
#else
inline constexpr std::chrono::milliseconds kStackWait{4000};
#endif

struct Frame {
  uintptr_t pc = 0;
  std::string function;  // demangled; empty when unknown
  std::string file;      // full path of the source file; empty when unknown
  int line = 0;
};

// Return addresses of the calling thread, innermost first, skipping `skip` frames above the
// caller of this function. At most `max` addresses.
std::vector<uintptr_t> capture_stack(int skip = 0, int max = 64);

// Symbolises return addresses, as capture_stack gives them (each points after its call; the
// call is what is named); inlined calls give several frames for one address. An exact code
// address, such as a signal context's pc, goes to symbolize_each instead.
std::vector<Frame> symbolize(const std::vector<uintptr_t>& pcs);

// Symbolises code addresses as they are, in one batch: the frames of each address, innermost
// first, in the order of `addrs`. An address that cannot be named gives one frame with only
// its pc.
std::vector<std::vector<Frame>> symbolize_each(const std::vector<uintptr_t>& addrs);

// The frames as text, one "function\n\tfile:line" pair per frame (the layout of a Go
// goroutine trace without the header).
std::string format_frames(const std::vector<Frame>& frames);

// The calling thread's stack as text, starting at the caller.
std::string current_stack_text(int skip = 0);

}  // namespace qz::kit
