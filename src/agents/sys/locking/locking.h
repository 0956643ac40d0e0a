// The single-instance lock: an exclusive advisory lock on a file, held for the life of the
// process, so that at most one agent works for a host at a time. The system releases it
// when the process ends, however it ends.
//
// Also the supervised-child marker: an agent started by a supervisor (environment variable
// __QZ_SUPERVISOR set to a non-empty value) skips the lock, as the supervisor already
// guarantees one child.
//
// LockProcess is called once, on the main task, during start-up.
#pragma once

#include <string>

#include "kit/error.h"

namespace qz::locking {

// Creates dir (and its missing parents, mode 0755) — a failure logs "error creating locking
// directory (<dir>): <error>" at FATAL and ends the process with status 1. A directory that
// another user could change (owned by anyone but this process's user or root, writable by
// group or others, or a link owned by another user) is refused the same way, with "refusing
// locking directory (<dir>): <why>". Then opens or creates dir/name (read-only, mode 0400)
// without following a link at that name, keeps it open for the life of the process and
// takes the lock. Returns the system's error when another process holds it (EWOULDBLOCK),
// and an error with ELOOP when dir/name is a symbolic link.
//
// With a fallback (for the default directory only): when another user made dir, or could
// change it, the lock is taken in fallback instead, held to the same rules, and *note (when
// given) says which directory was passed over and why.
kit::Error LockProcess(const std::string& dir, const std::string& name, const std::string& fallback = {},
                       std::string* note = nullptr);

// As LockProcess, but when the lock is taken elsewhere it prints "another instance appears
// to be running" to standard error and ends the process with status 5; any other failure
// (the file cannot be made or opened) is logged at ERROR instead, with the system's reason,
// and ends it with status 5 too.
void LockProcessOrExit(const std::string& dir, const std::string& name, const std::string& fallback = {},
                       std::string* note = nullptr);

// Switches fd to blocking mode when needed and asks for an exclusive lock without waiting.
kit::Error LockFile_NoBlock(int fd);

// True when __QZ_SUPERVISOR is non-empty; read on every call, logged once at DEBUG.
bool IsSupervisorChild();

}  // namespace qz::locking
