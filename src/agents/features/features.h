// Features: the process-wide registry of the agent's named capabilities (its database
// connection, query sampling, ...), each with a service state, a severity, an extra text
// and attributes, and the task that publishes the whole set to the hosted API whenever
// something in it changed (first 15 s after the task starts, changes within 15 s, a change
// after a quiet spell 3 s later, a failed publication retried 37 s later).
//
// Thread-safety: one registry mutex guards every feature; all operations may be called from
// any thread. Invalid states, severities and blank attribute names are programming errors
// and panic. A feature that mirrors a check-in State takes the registry mutex inside that
// State's own mutex; nothing here calls a State while holding the registry mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "kit/channel.h"
#include "kit/error.h"

namespace qz::api_client {
class Client;
struct Reply;
}  // namespace qz::api_client

namespace qz::features {

enum ServiceState : uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};

enum ServiceStateSeverity : uint8_t {
  SeverityDefault = 0,  // the state's own default when setting
  SeverityInfo = 1,
  SeverityWarn = 2,
  SeverityError = 3,
};

// "Uninitialized" ... "Failed", "?" for any other value.
std::string StateText(uint8_t state);
// "info", "warn", "error", "?" for any other value.
std::string SeverityText(uint8_t severity);

class Feature {
 public:
  virtual ~Feature() = default;
  // Follows every status word reported to `state` from now on.
  virtual void MirrorCheckin(const checkin::StatePtr& state) = 0;
  // Reported in place of Ok; Uninitialized removes the override. Does not mark the
  // registry dirty.
  virtual void OverrideOkState(uint8_t state, uint8_t severity, std::string extra) = 0;
  virtual void SetAttribute(const std::string& key, const std::string& value) = 0;
  virtual void SetState(uint8_t state) = 0;
  virtual void SetStateExtra(uint8_t state, uint8_t severity, std::string extra) = 0;
  virtual void SetStateIf(uint8_t condition, uint8_t state, uint8_t severity, std::string extra) = 0;
  virtual void SetStateIfNot(uint8_t condition, uint8_t state, uint8_t severity, std::string extra) = 0;
};

using FeaturePtr = std::shared_ptr<Feature>;

// A new feature in state Uninitialized, replacing any earlier feature of that name.
FeaturePtr Register(const std::string& name, const std::string& description);

// What the publisher needs of the API.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  // An error for any failure (a status above 299 included).
  virtual kit::Error PublishFeatures(int64_t host_id, const std::string& agent,
                                     const std::vector<api_client::AgentFeature>& features) = 0;
};

// The hosted API's Agents service as the publisher's client.
std::unique_ptr<ApiClient> FromClient(api_client::Client& client);

using TickChannel = kit::Channel<std::chrono::system_clock::time_point>;

// The publishing task; returns when ticks is closed. Given `sub`, the subscription whose
// channel `ticks` is, the task takes only the ticks that can do something; what is published,
// and at which tick, stays the same. A failed publication, whatever its cause (a redirect
// too), is tried again 37 s later; each is logged, a redirect once for a spell of them.
void SendLoop(const std::string& agent_name, int64_t host_id, ApiClient& client, TickChannel& ticks,
              polytick::Subscriber* sub = nullptr);

// The current list as it would be published (tests, diagnostics).
std::vector<api_client::AgentFeature> List();

// Whether something changed since the last publication (tests, diagnostics).
bool Dirty();

// The package clock (the wall clock by default).
void SetClock(std::function<std::chrono::system_clock::time_point()> clock);
// Forgets every feature (tests only).
void ResetForTest();

}  // namespace qz::features
