// Host variables (name-value texts about the monitored server) on their way to the hosted
// API. Producers put maps on one channel; SendVarsToAPI gathers them and reports the
// pending set with ReportVariables 5 ticks after a change (each of up to ten changes in a
// row pushes the send 5 ticks further out), and after a failure retries d + 300 ticks
// later, d being drawn from 0..599 at the last re-arm. Nothing pending is dropped before a
// report succeeds or the process stops.
//
// Thread-safety: any number of producers may share the channel; the pending set and the
// ticker subscription belong to the sending task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api-client/client.h"
#include "agents/checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "kit/channel.h"

namespace qz::sendstuff {

using Vars = std::map<std::string, std::string>;
using VarsChannel = kit::Channel<Vars>;

// The variables channel (capacity 10).
std::shared_ptr<VarsChannel> NewVarsCh();

// What the sender needs of the API: any failure, a status above 299 included, is an error.
class VarsClient {
 public:
  virtual ~VarsClient() = default;
  virtual api_client::Reply ReportVariables(int64_t host_id, const Vars& vars) = 0;
};
std::unique_ptr<VarsClient> FromClient(api_client::Client& client);

// A draw from 0..599 (the process's pseudo-random generator by default).
using Draw = std::function<int()>;

// The sender's state machine, driven by SendVarsToAPI (and by tests, tick by tick).
class VarsSender {
 public:
  VarsSender(VarsClient& client, int64_t host_id, polytick::Subscriber& sub, checkin::State& state, Draw draw);

  void OnVars(const Vars& vars);
  // Returns true when the task should end now (nothing pending).
  bool OnVarsClosed();
  // Returns true when the task should end (the channel was closed and all was sent).
  bool OnTick();
  void OnTicksClosed();

  const Vars& pending() const { return pending_; }
  int rearms() const { return rearm_; }

 private:
  VarsClient& client_;
  const int64_t host_id_;
  polytick::Subscriber& sub_;
  checkin::State& state_;
  Draw draw_;
  Vars pending_;
  int rearm_ = 0;
  bool noticed_ = false;
  bool closed_ = false;
};

// The sending task: returns when the channel is closed and drained (and what was pending
// sent), or when the ticker stops.
void SendVarsToAPI(VarsChannel& ch, VarsClient& client, int64_t host_id, polytick::Ticker& ticker,
                   Draw draw = nullptr);

}  // namespace qz::sendstuff
