#include "agents/eventreporter/eventreporter.h"

#include <algorithm>
#include <mutex>
#include <set>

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

bool SendEventToAPI(EventClient& client, api_client::Event& event) {
  api_client::Reply r = client.Create(event);
  if (r.error) {
    log::Warnf("error sending event to API: {}", r.error.message());
    return false;
  }
  log::Printf("created event {}/{} ({})", event.UUID, event.Start, event.Type);
  return true;
}

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kFirstRetry = 1s;
constexpr std::chrono::nanoseconds kMaxRetry = 30s;

size_t Footprint(const api_client::Event& e) {
  return 128 + e.UUID.size() + e.Type.size() + e.Category.size() + e.Group.size() + e.Metric.size() +
         e.Level.size() + e.Message.size() + e.Meta.size() + e.Action.size();
}

}  // namespace

Reporter::Reporter(EventClient& client, std::chrono::nanoseconds resend_period, KeepLimits limits)
    : client_(client), period_(resend_period), limits_(limits) {}

bool Reporter::Send(api_client::Event& event) {
  if (SendEventToAPI(client_, event)) {
    retry_at_.reset();
    backoff_ = std::chrono::nanoseconds(0);
    return true;
  }
  backoff_ = backoff_.count() == 0 ? kFirstRetry : std::min(backoff_ * 2, kMaxRetry);
  // Before the first tick there is no time to count from: the first tick tries again.
  retry_at_ = now_ ? *now_ + std::chrono::duration_cast<Time::duration>(backoff_) : Time{};
  return false;
}

void Reporter::Keep(api_client::Event event) {
  size_t bytes = Footprint(event);
  kept_bytes_ += bytes;
  kept_.push_back({std::move(event), bytes});
  while (kept_.size() > 1 && (kept_.size() > limits_.max_events || kept_bytes_ > limits_.max_bytes)) {
    kept_bytes_ -= kept_.front().bytes;
    kept_.pop_front();
    ++dropped_;
  }
}

void Reporter::ReportDropped() {
  if (dropped_ == 0) return;
  log::Warnf("dropped the {} oldest unsent events: more than {} events or {} bytes were waiting for the API", dropped_,
             limits_.max_events, limits_.max_bytes);
  dropped_ = 0;
}

bool Reporter::SendKept() {
  ReportDropped();
  while (!kept_.empty()) {
    if (!Send(kept_.front().event)) return false;
    kept_bytes_ -= kept_.front().bytes;
    kept_.pop_front();
  }
  return true;
}

void Reporter::OnEvent(api_client::Event event) {
  if (IsCoalesced(event.Type)) {
    std::string type = event.Type;
    reports_[type].held = std::move(event);
    return;
  }
  // Behind kept events, or while the API rests after a failure, an event waits its turn.
  if (kept_.empty() && !retry_at_ && Send(event)) return;
  Keep(std::move(event));
}

void Reporter::OnTick(Time t) {
  now_ = t;
  if (Resting(t)) return;
  if (!SendKept()) return;
  for (auto& [_, r] : reports_) {
    if (!r.held) continue;
    if (!r.last_sent || t - *r.last_sent > period_) {
      // Only a send that went through starts the quiet period; a failed event stays held
      // and goes at a later tick unless a newer one of its type replaces it.
      if (!Send(*r.held)) return;
      r.last_sent = t;
    }
    r.held.reset();
  }
}

void Reporter::Flush() {
  bool ok = SendKept();
  for (auto& [_, r] : reports_) {
    if (!r.held) continue;
    if (ok) ok = Send(*r.held);
    if (!ok) break;
    r.held.reset();
  }
  size_t left = kept_.size();
  for (const auto& [_, r] : reports_) left += r.held ? 1 : 0;
  if (left > 0) log::Warnf("{} events could not be sent to the API before the end", left);
}

bool Reporter::Idle() const {
  if (!kept_.empty() || dropped_ != 0 || retry_at_) return false;
  for (const auto& [_, r] : reports_) {
    if (r.held) return false;
  }
  return true;
}

void ReportEvents(EventClient& client, EventChannel& events, TickChannel& ticks,
                  std::chrono::nanoseconds resend_period, polytick::Subscriber* sub) {
  Reporter reporter(client, resend_period);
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
      // The ticks passed over only noted their time; the latest is noted now, so that a failed
      // send counts its back-off from it as it would have.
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
