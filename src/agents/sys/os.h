// Facts about the running operating system.
//
// Safe from any thread: nothing is cached.
#pragma once

#include <string>
#include <string_view>

#include "kit/error.h"

namespace qz::sys {

// The running kernel's release ("6.1.0-18-amd64"): the text of
// <proc_root>/sys/kernel/osrelease up to its first newline. On failure the error reads
// "open <path>: <system error>" (or "read ..."); `proc_root` is a seam for tests.
kit::Result<std::string> GetOsRelease(std::string_view proc_root = "/proc");

// Linux builds offer no operating-system identity; always fails with
// "getOsUUID unsupported".
kit::Result<std::string> GetOsUUID();

}  // namespace qz::sys
