// The end of the judging: whatever no filter asked to sample is dropped.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace qz::filter::drop_unsampled {

class DropUnsampledFilter final : public Filter {
 public:
  Result Check(Time, const Event&, Result result) override { return result.Sample() ? result : result.With(DROP); }
};

}  // namespace qz::filter::drop_unsampled
