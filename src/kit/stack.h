// Call stacks of the running program: capture (cheap, return addresses only) and
// symbolisation (function, file, line through gcc's libbacktrace, from the -g debug info).
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qz::kit {

struct Frame {
  uintptr_t pc = 0;
  std::string function;  // demangled; empty when unknown
  std::string file;      // full path of the source file; empty when unknown
  int line = 0;
};

// Return addresses of the calling thread, innermost first, skipping `skip` frames above the
// caller of this function. At most `max` addresses.
std::vector<uintptr_t> capture_stack(int skip = 0, int max = 64);

// Symbolises return addresses; inlined calls give several frames for one address.
std::vector<Frame> symbolize(const std::vector<uintptr_t>& pcs);

// The frames as text, one "function\n\tfile:line" pair per frame (the layout of a Go
// goroutine trace without the header).
std::string format_frames(const std::vector<Frame>& frames);

// The calling thread's stack as text, starting at the caller.
std::string current_stack_text(int skip = 0);

}  // namespace qz::kit
