// Statements that failed or warned are sampled as important; so is the stand-in statement
// "malformed query", unless it has no text at all (then there is nothing to show).
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace qz::filter::query_error {

class ErrorFilter final : public Filter {
 public:
  Result Check(Time now, const Event& event, Result result) override;
};

}  // namespace qz::filter::query_error
