/*
 * Implements select: one shared Waiter is registered with every channel and with the stop token,
 * then the loop rescans readiness each time the waiter fires, until a channel is ready, a stop is
 * requested or the deadline passes, and finally unregisters it everywhere.
 */
#include "kit/channel.h"

#include <functional>
#include <memory>

namespace qz::kit {

int select(std::initializer_list<const Selectable*> chans, const std::stop_token* stop,
           std::optional<Deadline> deadline) {
  return select(std::vector<const Selectable*>(chans), stop, deadline);
}

int select(const std::vector<const Selectable*>& chans, const std::stop_token* stop,
           std::optional<Deadline> deadline) {
  // Shared with the channels, which may still be firing it after this select returned.
  auto shared = std::make_shared<detail::Waiter>();
  detail::Waiter& w = *shared;
  for (const Selectable* c : chans) c->add_waiter(shared);
  std::optional<std::stop_callback<std::function<void()>>> cb;
  if (stop != nullptr) cb.emplace(*stop, std::function<void()>([&w] { w.fire(); }));
  int result = kSelectTimeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(w.m);
      // Clearing fired before the scan keeps any fire that arrives during the scan, so the wait
      // below returns at once instead of missing it.
      w.fired = false;
    }
    bool found = false;
    for (size_t i = 0; i < chans.size(); ++i) {
      // The first ready channel in list order wins, so earlier channels take precedence when
      // several are ready.
      if (chans[i]->ready()) {
        result = static_cast<int>(i);
        found = true;
        break;
      }
    }
    if (found) break;
    if (stop != nullptr && stop->stop_requested()) {
      result = kSelectStopped;
      break;
    }
    std::unique_lock<std::mutex> l(w.m);
    if (deadline) {
      if (!w.cv.wait_until(l, *deadline, [&] { return w.fired; })) {
        result = kSelectTimeout;
        break;
      }
    } else {
      w.cv.wait(l, [&] { return w.fired; });
    }
  }
  cb.reset();
  for (const Selectable* c : chans) c->remove_waiter(&w);
  return result;
}

}  // namespace qz::kit
