// Events raised by the monitoring tasks (server restarts, configuration changes, missing
// privileges, connection errors) on their way to the hosted API, one Events.Create each.
// Most go out as they arrive; events of a coalesced type are held and sent at most once
// per resend period per type, the latest one winning, and whatever is held when the ticks
// end is sent in a final flush.
//
// Thread-safety: RegisterCoalesced belongs to start-up; one task owns a Reporter.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api-client/client.h"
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

// One attempt; true when the API took the event (any 2xx).
bool SendEventToAPI(EventClient& client, api_client::Event event);

// The reporter's state, driven by ReportEvents (and by tests, tick by tick).
class Reporter {
 public:
  Reporter(EventClient& client, std::chrono::nanoseconds resend_period);
  void OnEvent(api_client::Event event);
  void OnTick(Time t);
  // Sends every held event regardless of the period.
  void Flush();

 private:
  struct Report {
    std::optional<api_client::Event> held;
    std::optional<Time> last_sent;
  };
  EventClient& client_;
  const std::chrono::nanoseconds period_;
  std::map<std::string, Report> reports_;
};

// The reporting task; returns when ticks is closed, after the final flush.
void ReportEvents(EventClient& client, EventChannel& events, TickChannel& ticks,
                  std::chrono::nanoseconds resend_period);

}  // namespace qz::eventreporter
