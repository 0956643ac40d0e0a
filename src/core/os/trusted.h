// Local files and directories that decide something for this process: its lock directory,
// its configuration files, the credentials file, the CA file a database server is verified
// against. On a host shared with other users such a file counts only when no one but root
// and this process's own user could have put it there, written it or swapped it; and reading
// it never waits (a named pipe or a device at its name is refused) and never takes more than
// a bound.
//
// Safe from any thread: nothing is kept between calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kit/error.h"

namespace qz::os {

// The code of an error that refuses a file or directory another user could have changed
// (or that is no regular file); system errors carry their errno value instead.
inline constexpr int64_t kUntrusted = -1;

// Root, or the effective user of this process.
bool TrustedOwner(uid_t owner);

// Opens the directory `dir` as a path (for looking up and checking names in it, not for
// listing it; close-on-exec). The name is taken as the system resolves it, without the
// empty names and "." ("a//b/./" is a/b), a relative one from the current directory. Every
// directory from the root down to the one above `dir` must be owned by root or this user
// and writable by no one else unless its sticky bit keeps them from replacing what they do
// not own (as in /tmp); `dir` itself is left to the caller's CheckDirectory. A symbolic link
// on the way or at the last name is followed only when root or this user owns it (at most 8
// in all), to the target read from the very link that was checked, so that no one can swap
// a link of theirs in around the check. Returns the descriptor; the error's message says
// why (without the directory's own name) and its code is kUntrusted for a directory this
// process must not use, the errno value for one it cannot open.
kit::Result<int> OpenDirectory(const std::string& dir);

// Whether no one but root and this user may change the names in the opened directory: its
// owner is one of them and neither group nor others may write it, or, when sticky_suffices,
// its sticky bit keeps them from replacing or removing what they do not own. The error says
// why (code kUntrusted), or why the directory could not be looked at (its errno value).
kit::Error CheckDirectory(int dir_fd, bool sticky_suffices);

struct TrustedFile {
  std::string content;  // empty for CheckTrustedFile
  mode_t mode = 0;      // the file's permission bits
};

// Reads the file at `path` when all of these hold, and refuses it otherwise:
// - every directory from the root down to its own is owned by root or this user, and others
//   may not write it unless its sticky bit keeps them from replacing what they do not own
//   (as in /tmp), so that no other user chose what any name on the way leads to;
// - it is a regular file (never a pipe, socket or device, so nothing is waited for) of at
//   most max_bytes, owned by root or this user, writable by neither group nor others;
// - a symbolic link on the way or at its name is followed only when root or this user owns
//   it, and its target is held to the same rules (at most 8 links in all).
// The name is cleaned as OpenDirectory cleans it ("a/./c.json/" is a/c.json). Every error
// message begins with the path: "<path>: it is not a regular file"; a directory at fault is
// named ("<path>: its directory /x: ...", "<path>: the directory /x above it: ..."). Refusals
// have the code kUntrusted; system errors say the system's text ("permission denied") and
// carry the errno value.
kit::Result<TrustedFile> ReadTrustedFile(const std::string& path, size_t max_bytes);

// The same checks and the same errors, and the file opened once to see that it can be read,
// without reading it: for a file that another library opens by its name.
kit::Result<TrustedFile> CheckTrustedFile(const std::string& path, size_t max_bytes);

}  // namespace qz::os
