// Eligibility: only plain statements ("query", "execute") that are not cursor operations can
// be sampled, and never the agent's own statements (marked by the tag qzopts=sampleexplain).
// A statement without text is unimportant. Stateless.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace qz::filter::eligible {

class EligibleFilter final : public Filter {
 public:
  Result Check(Time now, const Event& event, Result result) override;
};

}  // namespace qz::filter::eligible
