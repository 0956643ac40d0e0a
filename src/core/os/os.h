// Small operating-system helpers shared by the agents.
//
// Safe from any thread: no state is kept between calls.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qz::os {

// The target of the symbolic link at `path` (relative paths from the current directory),
// whatever its length, cut at its first NUL byte. On failure the error reads
// "readlink <path>: <system error>" and its code is the errno value.
kit::Result<std::string> Readlink(const std::string& path);

// The system error text of `errnum` in the lower-case form the agent's messages use
// ("no such file or directory").
std::string ErrnoText(int errnum);

// "<op> <path>: <system error>", with the errno value as the code.
kit::Error PathError(std::string_view op, std::string_view path, int errnum);

// Appends what `fd` gives to `out` until its end or until `out` holds `limit` bytes, trying
// again a read a signal interrupted. The error is the system's ("read: <error>"), with the
// errno value as the code; what was read before it stays in `out`.
kit::Error ReadUpTo(int fd, size_t limit, std::string& out);

struct BoundedFile {
  std::string content;  // at most the limit
  bool cut = false;     // the file held more
};

// At most `limit` bytes of the file at `path`, for files that are not this process's own
// and whose size the system does not tell (the /proc entries of other processes): opened
// without waiting for anything (O_NONBLOCK, never a controlling terminal), so that a pipe or
// a device at the name gives at most the bound and never a hang. Errors read
// "open <path>: <error>" or "read <path>: <error>" and carry the errno value.
kit::Result<BoundedFile> ReadBounded(const std::string& path, size_t limit);

// Gives the allocator's free memory back to the system: the pages of free blocks inside the
// heap, not only its top, which the allocator returns on its own. It walks every arena and
// touches every free block, a few milliseconds on a heap of tens of megabytes: for the end
// of a burst of work, not for every pass of a loop. Returns the CPU time the calling thread
// spent in it.
std::chrono::microseconds ReturnFreeHeap();

}  // namespace qz::os
