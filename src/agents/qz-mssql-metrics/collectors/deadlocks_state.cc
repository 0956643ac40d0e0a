#include "agents/qz-mssql-metrics/collectors/deadlocks_state.h"

#include <fmt/format.h>

#include "api-client/client.h"
#include "api-client/json.h"
#include "api-client/services.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace qz::qz_mssql_metrics {

using api_client::ordered_json;
using SysClock = std::chrono::system_clock;

std::string DeadlocksToJson(const std::vector<Deadlock>& deadlocks) {
  ordered_json list = ordered_json::array();
  for (const Deadlock& d : deadlocks) {
    ordered_json j;
    j["id"] = d.Id;
    j["host"] = d.Host;
    j["ts"] = d.Ts;
    j["hostType"] = d.HostType;
    if (!d.DatabaseName.empty()) j["databaseName"] = d.DatabaseName;
    if (!d.DatabaseVersion.empty()) j["databaseVersion"] = d.DatabaseVersion;
    j["details"] = api_client::Base64(d.Details);
    if (!d.Queries.empty()) j["queries"] = d.Queries;
    if (!d.Samples.empty()) {
      ordered_json samples = ordered_json::array();
      for (const DeadlockSample& s : d.Samples) {
        ordered_json o;
        o["query"] = s.Query;
        o["text"] = api_client::Base64(s.Text);
        samples.push_back(std::move(o));
      }
      j["samples"] = std::move(samples);
    }
    list.push_back(std::move(j));
  }
  return api_client::EncodeJson(list);
}

// ---- persisted position ----------------------------------------------------------------

std::string EncodePersistedState(const deadlocksPersistedState& s) {
  ordered_json j;
  j["eventSessionAddress"] = s.EventSessionAddress;
  j["bufferProcessedCount"] = s.BufferProcessedCount;
  j["lastEventSequenceID"] = s.LastEventSequenceID;
  return api_client::EncodeJson(j) + "\n";
}

kit::Result<deadlocksPersistedState> DecodePersistedState(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return kit::Error("deadlocks state: invalid JSON");
  if (!j.is_object()) return kit::Error("deadlocks state: not a JSON object");
  deadlocksPersistedState s;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const nlohmann::json& v = it.value();
    if (k == "eventSessionAddress") {
      if (!v.is_string()) return kit::Error("deadlocks state: eventSessionAddress is not a string");
      s.EventSessionAddress = v.get<std::string>();
    } else if (k == "bufferProcessedCount") {
      if (!v.is_number_integer()) return kit::Error("deadlocks state: bufferProcessedCount is not an integer");
      s.BufferProcessedCount = v.get<int64_t>();
    } else if (k == "lastEventSequenceID") {
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() == 0)) {
        return kit::Error("deadlocks state: lastEventSequenceID is not an unsigned integer");
      }
      s.LastEventSequenceID = v.get<uint64_t>();
    }
  }
  return s;
}

deadlockStateRemoteStorage::deadlockStateRemoteStorage(api_client::Client* client, std::string agent, int64_t host_id,
                                                       Now now)
    : client_(client), agent_(std::move(agent)), host_id_(host_id), now_(std::move(now)) {
  if (!now_) now_ = [] { return SysClock::now(); };
}

uint32_t deadlockStateRemoteStorage::expires() const {
  return ts::FromTime(now_()).Add(28 * 24 * 3600).value();
}

kit::Error deadlockStateRemoteStorage::Load(deadlocksPersistedState* state) {
  *state = deadlocksPersistedState{};
  std::string value;
  api_client::Reply r = client_->Agents.GetStorageValue(host_id_, agent_, api_client::kDeadlockStorageKey, &value);
  if (!r.ok()) return r.error;
  if (value.empty()) return {};
  auto s = DecodePersistedState(value);
  if (!s.ok()) return s.error();
  *state = std::move(*s);
  return {};
}

kit::Error deadlockStateRemoteStorage::Save(const deadlocksPersistedState& state) {
  api_client::Reply r = client_->Agents.SetStorageValue(host_id_, agent_, api_client::kDeadlockStorageKey,
                                                        EncodePersistedState(state), expires());
  return r.error;
}

void periodicSave(deadlocksPersistedState& state, deadlocksStateStorage& storage, SysClock::time_point t,
                  uint64_t host_id) {
  bool due = t == kFinalSave || t > state.saveNextAfter;
  if (!due || !state.dirty) return;
  if (kit::Error e = storage.Save(state)) {
    log::Warnf("deadlocks: error saving state: {}", e.message());
  } else {
    state.dirty = false;
  }
  // The minute boundary nearest to t, then a second of that minute fixed by host and minute.
  ts::Ts minute = ts::FromTime(t).Add(30).Floor(60);
  ts::Ts next = minute.RandomlyWithinNext(60, static_cast<uint32_t>(host_id));
  state.saveNextAfter = next.Time();
}

// ---- the sender ----------------------------------------------------------------------

DeadlockPoster ApiDeadlockPoster(api_client::Client& client) {
  return [&client](const std::vector<Deadlock>& list) -> kit::Error {
    return client.Queries.AddDeadlocks(DeadlocksToJson(list)).error;
  };
}

void sendDeadlocksToAPI(DeadlockChannel& deadlocks, const DeadlockPoster& post, polytick::TickChannel& ticks,
                        checkin::State& state, const std::function<void()>& leave_ticker) {
  std::vector<Deadlock> pending;
  int64_t sent = 0, bundles = 0;
  int tick_count = 0;
  bool reading = true;

  auto send = [&] {
    kit::Error e = post(pending);
    if (e) {
      state.Error("");
      log::Warnf("error sending {} deadlocks to API: {}", pending.size(), e.message());
    } else {
      state.Ok();
      sent += int64_t(pending.size());
      ++bundles;
    }
    pending.clear();
  };

  for (;;) {
    int which = reading ? kit::select({&deadlocks, &ticks}) : kit::select({&ticks});
    if (reading && which == 0) {
      if (auto d = deadlocks.try_recv()) {
        pending.push_back(std::move(*d));
        if (pending.size() >= kDeadlockBatch) send();
      } else if (deadlocks.closed()) {
        if (pending.empty()) return;
        reading = false;
      }
      continue;
    }
    auto tick = ticks.try_recv();
    if (!tick) {
      if (!ticks.closed()) continue;
      if (leave_ticker && reading) {
        // The capture may still be handing over the reports of its last read, whose
        // position it saves as it ends: take them until the shutdown closes the channel.
        leave_ticker();
        while (auto d = deadlocks.recv()) {
          pending.push_back(std::move(*d));
          if (pending.size() >= kDeadlockBatch) send();
        }
      }
      if (pending.empty()) return;
      send();
      log::Printf("sent {} deadlocks ({} bundles) to API", sent, bundles);
      return;
    }
    if (!pending.empty()) send();
    if (++tick_count >= 60) {
      if (sent > 0) {
        log::Printf("sent {} deadlocks ({} bundles) to API", sent, bundles);
        sent = 0;
        bundles = 0;
      }
      tick_count = 0;
    }
  }
}

void sendDeadlocksToAPI(DeadlockChannel& deadlocks, api_client::Client& client, polytick::TickChannel& ticks,
                        checkin::State& state, const std::function<void()>& leave_ticker) {
  sendDeadlocksToAPI(deadlocks, ApiDeadlockPoster(client), ticks, state, leave_ticker);
}

}  // namespace qz::qz_mssql_metrics
