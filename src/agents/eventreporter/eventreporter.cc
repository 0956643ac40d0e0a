#include "agents/eventreporter/eventreporter.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "kit/text.h"
#include "log/log.h"

namespace qz::eventreporter {

namespace {

std::mutex& types_mu() {
  static std::mutex m;
  return m;
}
std::set<std::string>& types() {
  static std::set<std::string> s;
  return s;
}

class ClientEvents final : public EventClient {
 public:
  explicit ClientEvents(api_client::Client& c) : c_(c) {}
  api_client::Reply Create(api_client::Event& e) override { return c_.Events.Create(e); }

 private:
  api_client::Client& c_;
};

}  // namespace

std::unique_ptr<EventClient> FromClient(api_client::Client& client) { return std::make_unique<ClientEvents>(client); }

void RegisterCoalesced(const std::string& type) {
  std::lock_guard<std::mutex> l(types_mu());
  types().insert(type);
}

bool IsCoalesced(const std::string& type) {
  std::lock_guard<std::mutex> l(types_mu());
  return types().count(type) > 0;
}

void ResetCoalescedForTest() {
  std::lock_guard<std::mutex> l(types_mu());
  types().clear();
}

Outcome SendEventToAPI(EventClient& client, api_client::Event& event, api_client::RedirectSpell* spell) {
  api_client::Reply r = client.Create(event);
  const Outcome o = api_client::Classify(r);
  if (spell != nullptr && o != Outcome::kRetry) spell->End();
  switch (o) {
    case Outcome::kTaken:
      log::Printf("created event {}/{} ({})", event.UUID, event.Start, event.Type);
      break;
    case Outcome::kRetry:
      if (spell == nullptr || spell->Tell(api_client::IsRedirect(r))) {
        log::Warnf("error sending event to API: {}", r.error.message());
      }
      break;
    case Outcome::kRefused:
      log::Warnf("error sending event to API: {}; the API refuses the {} event, it is dropped", r.error.message(),
                 kit::quote(event.Type));
      break;
  }
  return o;
}

namespace {

size_t Footprint(const api_client::Event& e) {
  return 128 + e.UUID.size() + e.Type.size() + e.Category.size() + e.Group.size() + e.Metric.size() +
         e.Level.size() + e.Message.size() + e.Meta.size() + e.Action.size();
}

}  // namespace

Reporter::Reporter(EventClient& client, std::chrono::nanoseconds resend_period, KeepLimits limits,
                   api_client::MonoNow mono)
    : client_(client),
      period_(std::max(resend_period, std::chrono::nanoseconds(0))),
      mono_(mono ? std::move(mono) : api_client::SystemMono()),
      kept_(api_client::KeepBounds{.max_items = limits.max_events, .max_bytes = limits.max_bytes},
            [limits](size_t n) {
              log::Warnf("dropped the {} oldest unsent events: more than {} events or {} bytes were waiting for the API",
                         n, limits.max_events, limits.max_bytes);
            }) {}

bool Reporter::Resting(const std::string& type, api_client::Mono::time_point now) const {
  auto it = backoff_.find(type);
  return it != backoff_.end() && it->second.Resting(now);
}

bool Reporter::HasKept(const std::string& type) const {
  return std::any_of(kept_.begin(), kept_.end(), [&](const auto& k) { return k.value.Type == type; });
}

Outcome Reporter::Send(api_client::Event& event, api_client::Mono::time_point now) {
  const std::string type = event.Type;  // Create may change the event
  const Outcome o = SendEventToAPI(client_, event, &redirects_[type]);
  if (o == Outcome::kRetry) {
    backoff_[type].Failed(now);
    return o;
  }
  // The API answered: the type starts afresh, and a run of drops is over. When that type
  // was failing, the API is back after an outage, and no other type need wait out its
  // back-off either (their steps stay, should they fail again).
  kept_.EndRun();
  if (backoff_.erase(type) > 0) {
    for (auto& [_, b] : backoff_) b.Wake();
  }
  return o;
}

void Reporter::Keep(api_client::Event event) {
  const auto now = mono_();
  const size_t bytes = Footprint(event);
  kept_.Push(std::move(event), bytes, now);
  kept_.Trim(now);
}

void Reporter::OnEvent(api_client::Event event) {
  if (IsCoalesced(event.Type)) {
    std::string type = event.Type;
    reports_[type].held = std::move(event);
    return;
  }
  // Behind kept events of its type, or while its type rests after a failure, an event
  // waits its turn; events of other types never hold it back.
  const auto now = mono_();
  const bool waits = HasKept(event.Type) || Resting(event.Type, now);
  if (!waits && Send(event, now) != Outcome::kRetry) return;
  Keep(std::move(event));
}

void Reporter::OnTick(Time t) {
  const auto now = mono_();
  // One pass in the order the events came: a type that is resting, or failed in this pass,
  // sends none of its later events now, so each type keeps its own order.
  std::set<std::string> stopped;
  for (auto it = kept_.begin(); it != kept_.end();) {
    const std::string& type = it->value.Type;
    if (stopped.count(type) || Resting(type, now)) {
      stopped.insert(type);
      ++it;
      continue;
    }
    if (Send(it->value, now) == Outcome::kRetry) {
      stopped.insert(type);
      ++it;
      continue;
    }
    it = kept_.Erase(it);
  }
  for (auto& [type, r] : reports_) {
    if (!r.held) continue;
    if (!r.last_sent || t - *r.last_sent > period_) {
      if (Resting(type, now)) continue;
      // Only an answer of the API starts the quiet period; an event that may succeed later
      // stays held and goes at a later tick unless a newer one of its type replaces it.
      if (Send(*r.held, now) == Outcome::kRetry) continue;
      r.last_sent = t;
    }
    r.held.reset();
  }
}

void Reporter::Flush() {
  const auto now = mono_();
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (Send(it->value, now) == Outcome::kRetry) {
      ++it;
      continue;
    }
    it = kept_.Erase(it);
  }
  for (auto& [_, r] : reports_) {
    if (r.held && Send(*r.held, now) != Outcome::kRetry) r.held.reset();
  }
  kept_.EndRun();
  size_t left = kept_.size();
  for (const auto& [_, r] : reports_) left += r.held ? 1 : 0;
  if (left > 0) log::Warnf("{} events could not be sent to the API before the end", left);
}

bool Reporter::Idle() const {
  if (!kept_.empty() || kept_.run() != 0) return false;
  for (const auto& [_, r] : reports_) {
    if (r.held) return false;
  }
  return true;
}

void ReportEvents(EventClient& client, EventChannel& events, TickChannel& ticks,
                  std::chrono::nanoseconds resend_period, polytick::Subscriber* sub, api_client::MonoNow mono) {
  Reporter reporter(client, resend_period, KeepLimits{}, std::move(mono));
  // No wake condition: an event wakes the task through its channel, which ends the spell.
  polytick::Idler idler(sub, {});
  bool events_open = true;
  for (;;) {
    if (reporter.Idle()) idler.Idle();
    int idx = events_open ? kit::select({&ticks, &events}) : kit::select({&ticks});
    if (idx == 0) {
      auto t = ticks.try_recv();
      if (t) {
        idler.Woken();
        reporter.OnTick(*t);
      } else if (ticks.closed()) {
        // Drain what producers already queued so the final flush sees it.
        while (events_open) {
          auto e = events.try_recv();
          if (!e) break;
          reporter.OnEvent(std::move(*e));
        }
        reporter.Flush();
        return;
      }
    } else if (idx == 1) {
      // The ticks passed over only noted their time; the latest is noted now, as it would
      // have been.
      if (auto last = idler.Busy().last) reporter.OnTick(*last);
      auto e = events.try_recv();
      if (e) {
        reporter.OnEvent(std::move(*e));
      } else if (events.closed()) {
        events_open = false;
      }
    }
  }
}

}  // namespace qz::eventreporter
