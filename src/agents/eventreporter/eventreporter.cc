#include "agents/eventreporter/eventreporter.h"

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

bool SendEventToAPI(EventClient& client, api_client::Event event) {
  api_client::Reply r = client.Create(event);
  if (r.error) {
    log::Warnf("error sending event to API: {}", r.error.message());
    return false;
  }
  log::Printf("created event {}/{} ({})", event.UUID, event.Start, event.Type);
  return true;
}

Reporter::Reporter(EventClient& client, std::chrono::nanoseconds resend_period)
    : client_(client), period_(resend_period) {}

void Reporter::OnEvent(api_client::Event event) {
  if (IsCoalesced(event.Type)) {
    std::string type = event.Type;
    reports_[type].held = std::move(event);
    return;
  }
  SendEventToAPI(client_, std::move(event));
}

void Reporter::OnTick(Time t) {
  for (auto& [_, r] : reports_) {
    if (!r.held) continue;
    if (!r.last_sent || t - *r.last_sent > period_) {
      // Only a send that went through starts the quiet period: after a failure the next
      // event of the type goes out at the next tick instead of an hour later.
      if (SendEventToAPI(client_, std::move(*r.held))) r.last_sent = t;
    }
    r.held.reset();
  }
}

void Reporter::Flush() {
  for (auto& [_, r] : reports_) {
    if (!r.held) continue;
    SendEventToAPI(client_, std::move(*r.held));
    r.held.reset();
  }
}

void ReportEvents(EventClient& client, EventChannel& events, TickChannel& ticks,
                  std::chrono::nanoseconds resend_period) {
  Reporter reporter(client, resend_period);
  bool events_open = true;
  for (;;) {
    int idx = events_open ? kit::select({&ticks, &events}) : kit::select({&ticks});
    if (idx == 0) {
      auto t = ticks.try_recv();
      if (t) {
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
