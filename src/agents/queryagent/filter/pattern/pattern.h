// The allow and deny patterns on a statement's text (query-whitelist-pattern and
// query-blacklist-pattern): a text the deny pattern matches anywhere, or the allow pattern
// matches nowhere, is not sampled. Applied in the filter chain and again by the
// query-sample sender.
//
// Read-only once made: safe to share between tasks.
#pragma once

#include <memory>
#include <string_view>

#include "agents/queryagent/filter/filter.h"
#include "kit/error.h"

namespace re2 {
class RE2;
}

namespace qz::filter::pattern {

class PatternFilter final : public Filter {
 public:
  // Either pattern may be absent.
  PatternFilter(std::shared_ptr<const re2::RE2> whitelist, std::shared_ptr<const re2::RE2> blacklist);
  ~PatternFilter() override;

  // False when the deny pattern matches anywhere in text; else false when the allow pattern
  // matches nowhere in it; else true.
  bool CanSample(std::string_view text) const;
  Result Check(Time now, const Event& event, Result result) override;

 private:
  std::shared_ptr<const re2::RE2> whitelist;
  std::shared_ptr<const re2::RE2> blacklist;
};

// An empty text means no pattern on that side. Errors: "Invalid whitelist pattern: " or
// "Invalid blacklist pattern: " and the compiler's message (the whitelist is tried first).
kit::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist, std::string_view blacklist);

}  // namespace qz::filter::pattern
