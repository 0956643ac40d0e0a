/*
 * Lets only one thread's outermost HeavyWork scope run at a time through one process-wide mutex
 * once the limit is on; a thread-local depth keeps nested scopes from locking twice.
 */
#include "kit/processor.h"

#include <atomic>
#include <mutex>

namespace qz::kit {
namespace {

std::atomic<bool> g_limited{false};
std::mutex g_slot;
thread_local int t_depth = 0;

}  // namespace

HeavyWork::HeavyWork() {
  // held_ records whether this scope locked, so a scope opened before the limit turned on never
  // unlocks.
  if (t_depth++ > 0 || !g_limited.load(std::memory_order_acquire)) return;
  g_slot.lock();
  held_ = true;
}

HeavyWork::~HeavyWork() {
  --t_depth;
  if (held_) g_slot.unlock();
}

void LimitToOneProcessor() { g_limited.store(true, std::memory_order_release); }

bool LimitedToOneProcessor() { return g_limited.load(std::memory_order_acquire); }

}  // namespace qz::kit
