// Small operating-system helpers shared by the agents.
//
// Safe from any thread: no state is kept between calls.
#pragma once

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

}  // namespace qz::os
