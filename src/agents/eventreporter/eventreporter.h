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
// line for the run of them that says how many, once the API answers again (or at the final
// flush). The back-offs are counted on the monotonic clock (api-client/keep.h), so a step of
// the wall clock neither stalls nor hurries a try; the tick times still decide the resend
// period of a coalesced type. The final flush tries every kept and every held event once,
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
#include "api-client/keep.h"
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
  Reporter(EventClient& client, std::chrono::nanoseconds resend_period, KeepLimits limits = {},
           api_client::MonoNow mono = api_client::SystemMono());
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
  bool Resting(const std::string& type, api_client::Mono::time_point now) const;
  bool HasKept(const std::string& type) const;
  void Keep(api_client::Event event);
  Outcome Send(api_client::Event& event, api_client::Mono::time_point now);

  EventClient& client_;
  const std::chrono::nanoseconds period_;
  api_client::MonoNow mono_;
  std::map<std::string, Report> reports_;
  // In the order the events came, all types together; each kept with its size as it came,
  // since sending may fill in the group.
  api_client::KeepQueue<api_client::Event> kept_;
  // Per type: the back-off after a send that may succeed later.
  std::map<std::string, api_client::Backoff> backoff_;
  std::map<std::string, api_client::RedirectSpell> redirects_;
};

// The reporting task; returns when ticks is closed, after the final flush. Given `sub`, the
// subscription whose channel `ticks` is, the task takes no tick while it is Idle; what is
// sent, and at which tick, stays the same. `mono`: the monotonic clock (tests hand in theirs).
void ReportEvents(EventClient& client, EventChannel& events, TickChannel& ticks,
                  std::chrono::nanoseconds resend_period, polytick::Subscriber* sub = nullptr,
                  api_client::MonoNow mono = api_client::SystemMono());

}  // namespace qz::eventreporter
