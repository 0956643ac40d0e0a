// Small helpers several agent packages share: an atomic boolean switch, the replacement of a
// placeholder in file paths (the run-directory "{RUNDIR}"), and a printer of nested values
// for debug logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::common {

// A boolean switched at run time; Get and Set are safe from any thread without a lock.
class AtomicBool {
 public:
  virtual ~AtomicBool() = default;
  virtual bool Get() const = 0;
  // Stores v and returns the previous value.
  virtual bool Set(bool v) = 0;
};

std::unique_ptr<AtomicBool> NewAtomicBool(bool initial);

// path with the first occurrence of placeholder replaced, joined as a clean slash-separated
// path (no empty or "." elements, ".." removing the element before it, no trailing slash).
// An empty placeholder, or a path without it, gives the path unchanged.
std::string ReplacePathPart(std::string_view path, std::string_view placeholder, std::string_view replacement);
// ReplacePathPart of each element; no list gives no list.
std::optional<std::vector<std::string>> ReplacePathPartSlice(const std::optional<std::vector<std::string>>& paths,
                                                             std::string_view placeholder,
                                                             std::string_view replacement);

// Lexical clean-up of a slash-separated path, as described above ("." for an empty result).
std::string CleanPath(std::string_view path);

}  // namespace qz::common
