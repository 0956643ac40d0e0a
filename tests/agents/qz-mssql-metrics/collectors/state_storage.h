// A deadlock position store in memory: what a load returns, every save made, and an error
// every save fails with while it is set.
#pragma once

#include <vector>

#include "agents/qz-mssql-metrics/collectors/deadlocks_state.h"

namespace qz::qz_mssql_metrics::testing {

class MemoryStateStorage final : public deadlocksStateStorage {
 public:
  deadlocksPersistedState stored;
  std::vector<deadlocksPersistedState> saves;
  kit::Error fail;
  kit::Error Load(deadlocksPersistedState* s) override {
    *s = stored;
    return {};
  }
  kit::Error Save(const deadlocksPersistedState& s) override {
    if (fail) return fail;
    saves.push_back(s);
    return {};
  }
};

}  // namespace qz::qz_mssql_metrics::testing
