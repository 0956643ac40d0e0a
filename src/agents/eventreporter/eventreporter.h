// Events raised by the monitoring tasks (server restarts, configuration changes, missing
// privileges, connection errors, slow actions) on their way to the hosted API, one
// Events.Create each. Most go out as they arrive; events of a coalesced type are held and
// sent at most once per resend period per type (a period of 0 or less: at every tick), the
// latest one winning, and whatever is held when the ticks end is sent in a final flush.
//
// What a send's answer means:
// - a 2xx: the API took the event (a body cut after the status changes nothing);
// - a transport failure (no answer), 408, 429, 5xx or a redirect: it may succeed later. The
//   event is kept (a coalesced one stays held) and tried again at a later tick, in the order
//   the events of its type came; while its type keeps failing its tries space out, 1 s
//   doubling up to 30 s. Every type has its own back-off and its own order: a kept event
//   never holds back an event of another type. An answer to a type that was failing ends
//   every type's wait, so after an outage the kept events go at that tick, in the order they
//   came. Each failed try is logged, but a redirect only once for a spell of them per type:
//   its line names the status and the Location, which a wrong api-uri shows in;
// - any other status (a 4xx such as 400, or a 3xx that is no redirect): the API's final
//   answer. One warning line names the event's type and the status, and the event is
//   dropped. For a coalesced type it counts as sent at that tick, as a success does.
// What is kept is bounded in count and bytes; beyond that the oldest go, with one warning
// line that says how many. The final flush tries every kept and every held event once,
// whatever its back-off, and warns of what is left unsent.
//
// Thread-safety: RegisterCoalesced belongs to start-up; one task owns a Reporter.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api-client/answer.h"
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

// What a send's answer means for the event (see the file comment): kTaken, kRetry (kept
// for a later try) or kRefused (dropped).
using Outcome = api_client::Answer;

// One attempt, logged: "created event ..." at INFO when taken, "error sending event to
// API: ..." at WARN otherwise (for a refusal the same line names the type and says the event
// is dropped), unless `spell` says the failure was told already. Create may fill in the
// event's group, so the caller keeps the event as it was sent.
Outcome SendEventToAPI(EventClient& client, api_client::Event& event, api_client::RedirectSpell* spell = nullptr);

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
  // Tries every kept event, then every held one regardless of the period, once each, and
  // warns of what is left unsent.
  void Flush();
  // Whether a tick would do no more than note its time: nothing kept or held.
  bool Idle() const;

 private:
  struct Report {
    std::optional<api_client::Event> held;
    std::optional<Time> last_sent;
  };
  // The back-off of one event type after a send that may succeed later.
  struct Backoff {
    std::optional<Time> retry_at;  // no try before this tick time
    std::chrono::nanoseconds step{0};
  };
  bool Resting(const std::string& type, Time t) const;
  bool HasKept(const std::string& type) const;
  void Keep(api_client::Event event);
  Outcome Send(api_client::Event& event);
  void ReportDropped();

  EventClient& client_;
  const std::chrono::nanoseconds period_;
  const KeepLimits limits_;
  std::map<std::string, Report> reports_;
  struct Kept {
    api_client::Event event;
    size_t bytes;  // counted when kept: sending may fill in the group
  };
  std::deque<Kept> kept_;  // in the order the events came, all types together
  size_t kept_bytes_ = 0;
  size_t dropped_ = 0;  // oldest kept events dropped since the last warning
  std::optional<Time> now_;  // the time of the latest tick
  std::map<std::string, Backoff> backoff_;
  std::map<std::string, api_client::RedirectSpell> redirects_;
};

// The reporting task; returns when ticks is closed, after the final flush. Given `sub`, the
// subscription whose channel `ticks` is, the task takes no tick while it is Idle; what is
// sent, and at which tick, stays the same.
void ReportEvents(EventClient& client, EventChannel& events, TickChannel& ticks,
                  std::chrono::nanoseconds resend_period, polytick::Subscriber* sub = nullptr);

}  // namespace qz::eventreporter
