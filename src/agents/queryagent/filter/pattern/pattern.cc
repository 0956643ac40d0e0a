/*
 * Compiles the optional allow and deny patterns once; each check then runs them against the
 * statement text, the deny pattern winning, and a refused text is dropped.
 */
#include "agents/queryagent/filter/pattern/pattern.h"

#include <re2/re2.h>

namespace qz::filter::pattern {
namespace {

kit::Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view text, std::string_view side) {
  // A null pattern means that side is not checked.
  if (text.empty()) return std::shared_ptr<const re2::RE2>();
  re2::RE2::Options o;
  // A bad pattern surfaces only through the returned error.
  o.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(text.data(), text.size()), o);
  if (!re->ok()) return kit::Error("Invalid " + std::string(side) + " pattern: " + re->error());
  return re;
}

bool Matches(const re2::RE2& re, std::string_view text) {
  // PartialMatch finds the pattern anywhere, so a whole-text rule needs anchors; "^SELECT" refuses
  // "UPDATE t".
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

PatternFilter::PatternFilter(std::shared_ptr<const re2::RE2> w, std::shared_ptr<const re2::RE2> b)
    : whitelist(std::move(w)), blacklist(std::move(b)) {}

PatternFilter::~PatternFilter() = default;

bool PatternFilter::CanSample(std::string_view text) const {
  // Checked before the allow pattern, so a text matched by both is refused.
  if (blacklist && Matches(*blacklist, text)) return false;
  if (whitelist && !Matches(*whitelist, text)) return false;
  return true;
}

Result PatternFilter::Check(Time, const Event& event, Result result) {
  return CanSample(event.Text()) ? result : result.With(DROP);
}

kit::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist, std::string_view blacklist) {
  auto w = Compile(whitelist, "whitelist");
  // A bad whitelist returns before the blacklist is compiled.
  if (!w.ok()) return w.error();
  auto b = Compile(blacklist, "blacklist");
  if (!b.ok()) return b.error();
  return std::make_shared<PatternFilter>(std::move(w).value(), std::move(b).value());
}

}  // namespace qz::filter::pattern
