// Events raised by the monitoring tasks (server restarts, configuration changes, missing
// privileges, connection errors) on their way to the hosted API, one Events.Create each.
// Most go out as they arrive; events of a coalesced type are held and sent at most once
// per resend period per type, the latest one winning, and whatever is held when the ticks
// end is sent in a final flush.
//
// An event whose send failed is kept and sent again, in the order the events came, at a later
// tick; while the API keeps failing the tries space out (1 s doubling up to 30 s) and newer
// events wait behind the kept ones. What is kept is bounded in count and bytes; beyond that
// the oldest go, with one warning line that says how many. A coalesced event whose send
// failed stays held for its type (a newer one of the type still replaces it).
//
// Thread-safety: RegisterCoalesced belongs to start-up; one task owns a Reporter.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api-client/client.h"
#include "core/polytick/polytick.h"
#include "kit/channel.h"

namespace qz::eventreporter {

using Time = std::chrono::system_clock::time_point;
using EventChannel = kit::Channel<api_client::Event>;
using TickChannel = kit::Channel<Time>;

inline constexpr std::string_view kConnectionErrorType = "Database Connection Error";

class EventClient {
 public:
  virtual ~EventClient() = default;
  virtual api_client::Reply Create(api_client::Event& event) = 0;
};
std::unique_ptr<EventClient> FromClient(api_client::Client& client);

// Adds a coalesced type (before ReportEvents starts).
void RegisterCoalesced(const std::string& type);
bool IsCoalesced(const std::string& type);
void ResetCoalescedForTest();

// One attempt; true when the API took the event (any 2xx). Create may fill in the event's
// group, so the caller keeps the event as it was sent.
bool SendEventToAPI(EventClient& client, api_client::Event& event);

// Bounds of the events kept after a failed send.
struct KeepLimits {
  size_t max_events = 500;
  size_t max_bytes = 512 * 1024;  // the events' texts plus a fixed share per event
};

// The reporter's state, driven by ReportEvents (and by tests, tick by tick).
class Reporter {
 public:
  Reporter(EventClient& client, std::chrono::nanoseconds resend_period, KeepLimits limits = {});
  void OnEvent(api_client::Event event);
  void OnTick(Time t);
  // Sends the kept events, then every held one regardless of the period; stops at the first
  // failure and warns of what is left unsent.
  void Flush();
  // Whether a tick would do no more than note its time: nothing kept, held or resting.
  bool Idle() const;

 private:
  struct Report {
    std::optional<api_client::Event> held;
    std::optional<Time> last_sent;
  };
  bool Resting(Time t) const { return retry_at_ && t < *retry_at_; }
  void Keep(api_client::Event event);
  // Sends the kept events in order; false at the first failure.
  bool SendKept();
  bool Send(api_client::Event& event);
  void ReportDropped();

  EventClient& client_;
  const std::chrono::nanoseconds period_;
  const KeepLimits limits_;
  std::map<std::string, Report> reports_;
  struct Kept {
    api_client::Event event;
    size_t bytes;  // counted when kept: sending may fill in the group
  };
  std::deque<Kept> kept_;
  size_t kept_bytes_ = 0;
  size_t dropped_ = 0;  // oldest kept events dropped since the last warning
  std::optional<Time> now_;       // the time of the latest tick
  std::optional<Time> retry_at_;  // after a failure: no try before this tick time
  std::chrono::nanoseconds backoff_{0};
};

// The reporting task; returns when ticks is closed, after the final flush. Given `sub`, the
// subscription whose channel `ticks` is, the task takes no tick while it is Idle; what is
// sent, and at which tick, stays the same.
void ReportEvents(EventClient& client, EventChannel& events, TickChannel& ticks,
                  std::chrono::nanoseconds resend_period, polytick::Subscriber* sub = nullptr);

}  // namespace qz::eventreporter
