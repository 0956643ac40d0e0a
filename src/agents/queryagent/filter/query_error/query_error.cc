/*
 * Marks failed, warned or malformed statements as important samples, dropping a malformed one with
 * no text.
 */
#include "agents/queryagent/filter/query_error/query_error.h"

#include "agents/common/queryids.h"

namespace qz::filter::query_error {

Result ErrorFilter::Check(Time, const Event& event, Result result) {
  if (!event.Error().empty() || event.Warnings() != 0) return result.With(SAMPLE | IMPORTANT);
  if (event.QueryID() == common::MalformedQueryID()) {
    // Example: malformed with text is sampled, malformed and empty is dropped.
    return event.TextIsEmpty() ? result.With(DROP) : result.With(SAMPLE | IMPORTANT);
  }
  return result;
}

}  // namespace qz::filter::query_error
