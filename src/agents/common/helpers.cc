/*
 * Implements the shared helpers: an atomic flag kept in a 32-bit cell, and lexical path cleaning
 * that ReplacePathPart runs on its joined result. ReplacePathPartSlice maps ReplacePathPart over a
 * list and keeps an absent list absent.
 */
#include "agents/common/helpers.h"

namespace qz::common {
namespace {

class AtomicBoolCell final : public AtomicBool {
 public:
  explicit AtomicBoolCell(bool v) : cell_(v ? 1 : 0) {}
  bool Get() const override { return cell_.load() != 0; }
  // exchange returns the old cell value, which gives Set its previous-value result.
  bool Set(bool v) override { return cell_.exchange(v ? 1 : 0) != 0; }

 private:
  std::atomic<uint32_t> cell_;
};

}  // namespace

std::unique_ptr<AtomicBool> NewAtomicBool(bool initial) { return std::make_unique<AtomicBoolCell>(initial); }

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Using <= also visits the element after the last slash, empty after a trailing one; e.g.
  // "a/./b/../c/" yields parts a, c and gives "a/c".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (e.empty() || e == ".") {
      // dropped
    } else if (e == "..") {
      // With nothing to remove, a relative path keeps its leading "..", while at the root it is
      // dropped: "/../x" gives "/x", "../x" stays "../x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  if (parts.empty()) return std::string(1, rooted ? '/' : '.');
  std::string out(rooted ? 1 : 0, '/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out;
}

std::string ReplacePathPart(std::string_view path, std::string_view placeholder, std::string_view replacement) {
  if (placeholder.empty()) return std::string(path);
  size_t p = path.find(placeholder);
  if (p == std::string_view::npos) return std::string(path);
  std::string joined;
  // Empty pieces are skipped and the rest joined by slashes before cleaning: "{RUNDIR}/log" with
  // "/run" joins to "/run//log" and cleans to "/run/log".
  for (std::string_view segment : {path.substr(0, p), replacement, path.substr(p + placeholder.size())}) {
    if (segment.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  // An all-empty join gives the empty text rather than CleanPath's ".".
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::optional<std::vector<std::string>> ReplacePathPartSlice(const std::optional<std::vector<std::string>>& paths,
                                                             std::string_view placeholder,
                                                             std::string_view replacement) {
  if (!paths) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(paths->size());
  for (const std::string& p : *paths) out.push_back(ReplacePathPart(p, placeholder, replacement));
  return out;
}

}  // namespace qz::common
