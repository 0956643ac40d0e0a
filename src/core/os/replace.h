// Writing a small file of this process's own so that a reader sees either the old content
// or the new, never a part: the content goes to a new file beside it, which then takes its
// name. The file is the user's alone (mode 0600) and passes the checks of ReadTrustedFile.
//
// Safe from any thread; two writers of one file must not run at once.
#pragma once

#include <string>
#include <string_view>

#include "kit/error.h"

namespace qz::os {

// Replaces the file `name` in the directory `dir` with `content`, flushed to the disk before
// it takes the name. The directory is made (0755, with its parents) when it is missing, and
// used only when no one but root and this user may replace names in it (or its sticky bit
// keeps them from it); a symbolic link at `name` is replaced, never followed. Errors read
// "<dir>/<name>: <why>", with the errno value as the code, or kUntrusted for a directory
// this process must not use.
kit::Error ReplaceFile(const std::string& dir, const std::string& name, std::string_view content);

}  // namespace qz::os
