/*
 * Gatekeeps the chain: a DROP here ends FilterChain::Check at once, and UNIMPORTANT counts only if
 * no later filter adds IMPORTANT.
 */
#include "agents/queryagent/filter/eligible/eligible.h"

namespace qz::filter::eligible {

Result EligibleFilter::Check(Time, const Event& event, Result result) {
  std::string_view action = event.Action();
  if ((action != "query" && action != "execute") || event.IsCursorOp()) return result.With(DROP);
  if (event.TextIsEmpty()) result = result.With(UNIMPORTANT);
  for (const auto& tag : event.Tags()) {
    // One matching tag anywhere in the list is enough to drop.
    if (tag.Name == "qzopts" && tag.Value == "sampleexplain") return result.With(DROP);
  }
  return result;
}

}  // namespace qz::filter::eligible
