/*
 * Holds the deadlock capture's saved state and how reports are sent. Reports are turned into a
 * JSON array. The capture position (session address, change count, last event sequence) is encoded
 * as a JSON line and kept both at the API, with an expiry, and in a local file; loading picks the
 * newer of the two. periodicSave writes at most once per host-chosen slot. The delivery ledger
 * tracks each handed report by session and sequence, so a saved position never passes a report the
 * sender still holds. The final save runs when both the capture and the sender have ended.
 */
#include "agents/qz-mssql-metrics/collectors/deadlocks_state.h"

#include <fmt/format.h>

#include <cerrno>

#include "api-client/client.h"
#include "api-client/json.h"
#include "api-client/services.h"
#include "core/os/replace.h"
#include "core/os/trusted.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace qz::qz_mssql_metrics {

using api_client::ordered_json;
using SysClock = std::chrono::system_clock;

// Keys keep their insertion order; empty optional fields are left out, and details and sample text
// go as Base64.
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
  // One object followed by a newline; the key names match those DecodePersistedState reads.
  ordered_json j;
  j["eventSessionAddress"] = s.EventSessionAddress;
  j["bufferProcessedCount"] = s.BufferProcessedCount;
  j["lastEventSequenceID"] = s.LastEventSequenceID;
  return api_client::EncodeJson(j) + "\n";
}

// Unknown keys are ignored and missing ones keep their defaults, so {} decodes to an empty
// position; a value of the wrong type fails the whole decode.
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
      // A negative sequence is refused; a plain 0 passes.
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
  // A null clock falls back to system time.
  if (!now_) now_ = [] { return SysClock::now(); };
}

uint32_t deadlockStateRemoteStorage::expires() const {
  // Each save sets the stored value to expire 28 days later.
  return ts::FromTime(now_()).Add(28 * 24 * 3600).value();
}

kit::Error deadlockStateRemoteStorage::Load(deadlocksPersistedState* state) {
  *state = deadlocksPersistedState{};
  std::string value;
  api_client::Reply r = client_->Agents.GetStorageValue(host_id_, agent_, api_client::kDeadlockStorageKey, &value);
  // A host that never saved a position has none to load: the API answers 404.
  if (!r.ok()) return r.status_code() == 404 ? kit::Error(r.error.message(), 404) : r.error;
  // An empty stored value is no position, not an error.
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

// ---- the local file ------------------------------------------------------------------

namespace {
// A stored position is a line of some 100 bytes; anything much longer is no position.
constexpr size_t kMaxLocalBytes = 4096;
}  // namespace

// Trailing slashes are trimmed but a lone "/" stays: "/run/x//" becomes "/run/x".
deadlockStateLocalStorage::deadlockStateLocalStorage(std::string run_dir, const std::string& agent, int64_t host_id)
    : dir_(std::move(run_dir)), name_(fmt::format("{}_{}.{}", agent, host_id, api_client::kDeadlockStorageKey)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

kit::Error deadlockStateLocalStorage::Load(deadlocksPersistedState* state) {
  *state = deadlocksPersistedState{};
  auto file = os::ReadTrustedFile(Path(), kMaxLocalBytes);
  if (!file.ok()) {
    // A missing file is a fresh start, not an error.
    if (file.error().code() == ENOENT) return {};
    return file.error();
  }
  if (file->content.empty()) return {};
  auto s = DecodePersistedState(file->content);
  if (!s.ok()) return kit::Error(Path() + ": " + s.error().message());
  *state = std::move(*s);
  return {};
}

kit::Error deadlockStateLocalStorage::Save(const deadlocksPersistedState& state) {
  return os::ReplaceFile(dir_, name_, EncodePersistedState(state));
}

// Local wins when its address differs, since it is written on each advance. With the same address
// the higher sequence wins, then the higher count, and the API on a tie. Example: API at sequence
// 40 and local at 42 gives local.
const deadlocksPersistedState& NewerPosition(const deadlocksPersistedState& api, const deadlocksPersistedState& local) {
  if (local.EventSessionAddress.empty()) return api;
  if (api.EventSessionAddress != local.EventSessionAddress) return local;
  if (api.LastEventSequenceID != local.LastEventSequenceID) {
    return api.LastEventSequenceID > local.LastEventSequenceID ? api : local;
  }
  return api.BufferProcessedCount >= local.BufferProcessedCount ? api : local;
}

// Loads both; a local error is only logged unless the API failed too.
kit::Error deadlockStateStorages::Load(deadlocksPersistedState* state) {
  deadlocksPersistedState api, local;
  const kit::Error api_error = api_->Load(&api);
  const kit::Error local_error = local_->Load(&local);
  if (local_error) log::Warnf("deadlocks: error loading local state: {}", local_error.message());
  if (api_error && local_error) {
    *state = deadlocksPersistedState{};
    return api_error;
  }
  if (api_error) {
    // Nothing kept here either: the caller tells the API's answer as it always has (a new
    // host's 404 at INFO).
    if (!local_error && local.EventSessionAddress.empty()) {
      *state = deadlocksPersistedState{};
      return api_error;
    }
    if (api_error.code() == 404) {
      log::Printf("deadlocks: no state stored at the API yet: {}; the local state stands", api_error.message());
    } else {
      log::Warnf("deadlocks: error loading state from the API: {}; the local state stands", api_error.message());
    }
    *state = local;
    return {};
  }
  *state = local_error ? api : NewerPosition(api, local);
  return {};
}

void periodicSave(deadlocksPersistedState& state, deadlocksStateStorage& storage, SysClock::time_point t,
                  uint64_t host_id, const DeadlockDelivery* delivery) {
  // kFinalSave is always due.
  bool due = t == kFinalSave || t > state.saveNextAfter;
  if (!due) return;
  const deadlocksPersistedState stored = delivery != nullptr ? delivery->Bounded(state, t == kFinalSave) : state;
  const bool whole = stored.EventSessionAddress == state.EventSessionAddress &&
                     stored.BufferProcessedCount == state.BufferProcessedCount &&
                     stored.LastEventSequenceID == state.LastEventSequenceID;
  // A position stored whole may have passed a report that the sender has kept since: it is
  // stored again before that report, and whole again once the report went.
  if (!whole) state.dirty = true;
  if (!state.dirty) return;
  if (kit::Error e = storage.Save(stored)) {
    // A failed save leaves dirty set and is tried at the next due time; whether to log it is left
    // to state.redirects.
    if (state.redirects.Tell(api_client::IsRedirect(e))) log::Warnf("deadlocks: error saving state: {}", e.message());
  } else {
    state.redirects.End();
    if (whole) state.dirty = false;
  }
  // Set even after a failure, so a failing storage is tried once per slot and not on every tick.
  state.saveNextAfter = nextSaveAfter(t, host_id);
}

SysClock::time_point nextSaveAfter(SysClock::time_point t, uint64_t host_id) {
  // Each minute has one second of its own, fixed by host and minute; the next save waits for
  // the first of them at least 30 s after t. Taking the one of the minute nearest to t alone
  // could give a second already past, and a save at every tick until the minute ended.
  const ts::Ts now = ts::FromTime(t);
  const ts::Ts earliest = now.Add(30);
  // Example: t at 12:00:50 gives earliest 12:01:20 and first minute 12:01:00; if the host's second
  // there is 12:01:10, that is too early and the next minute's second is taken.
  ts::Ts minute = now.Add(30).Floor(60);
  for (;;) {
    const ts::Ts slot = minute.RandomlyWithinNext(60, static_cast<uint32_t>(host_id));
    if (slot >= earliest) return slot.Time();
    minute = minute.Add(60);
  }
}

// ---- the delivery ledger ---------------------------------------------------------------

void DeadlockDelivery::Handed(const Deadlock& d) {
  std::lock_guard<std::mutex> l(mu_);
  // false: handed over with no failed try yet.
  open_[d.Session][d.Sequence] = false;
}

void DeadlockDelivery::Withdrawn(const Deadlock& d) { Settled(d); }

void DeadlockDelivery::Kept(const Deadlock& d) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = open_.find(d.Session);
  if (it == open_.end()) return;
  // Marks a report the sender holds after a failed try; an unknown report is ignored.
  if (auto one = it->second.find(d.Sequence); one != it->second.end()) one->second = true;
}

void DeadlockDelivery::Settled(const Deadlock& d) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = open_.find(d.Session);
  if (it == open_.end()) return;
  it->second.erase(d.Sequence);
  // Dropping an empty session map makes Bounded return the position unchanged once all its reports
  // are settled.
  if (it->second.empty()) open_.erase(it);
}

deadlocksPersistedState DeadlockDelivery::Bounded(const deadlocksPersistedState& s, bool final_save) const {
  std::lock_guard<std::mutex> l(mu_);
  // Reports of another session are left out: its buffer is gone with it, so no start could
  // read them again.
  auto it = open_.find(s.EventSessionAddress);
  if (it == open_.end()) return s;
  for (const auto& [sequence, kept] : it->second) {
    // A report past the position is not covered by it, so it does not move the position.
    if (sequence > s.LastEventSequenceID) break;
    // Periodic saves move back only for kept reports; the final save also moves back for ones
    // still in flight.
    if (!kept && !final_save) continue;
    deadlocksPersistedState b = s;
    // Example: position 50 with open report 42 gives 41 and kRereadCount, so the next start reads
    // the buffer again and sends from 42.
    b.LastEventSequenceID = sequence > 0 ? sequence - 1 : 0;
    b.BufferProcessedCount = kRereadCount;
    return b;
  }
  return s;
}

void DeadlockDelivery::Advanced(const deadlocksPersistedState& s) {
  {
    std::lock_guard<std::mutex> l(mu_);
    latest_ = s;
  }
  WriteLocal();
}

void DeadlockDelivery::BatchTaken() { WriteLocal(); }

void DeadlockDelivery::WriteLocal() {
  if (local_ == nullptr) return;
  // local_mu_ keeps writers one at a time, so an older position cannot overwrite a newer one.
  std::lock_guard<std::mutex> w(local_mu_);
  std::optional<deadlocksPersistedState> latest;
  {
    std::lock_guard<std::mutex> l(mu_);
    latest = latest_;
  }
  if (!latest) return;
  // Before every report not settled, whether or not a try of it failed yet: a kill loses
  // none of them.
  const deadlocksPersistedState b = Bounded(*latest, true);
  // The same position as the last write is not written again.
  if (written_ && written_->EventSessionAddress == b.EventSessionAddress &&
      written_->BufferProcessedCount == b.BufferProcessedCount &&
      written_->LastEventSequenceID == b.LastEventSequenceID) {
    return;
  }
  if (kit::Error e = local_->Save(b)) {
    // Only the first failure in a row is logged.
    if (!local_failing_) log::Warnf("deadlocks: error saving local state: {}", e.message());
    local_failing_ = true;
    return;
  }
  local_failing_ = false;
  written_ = b;
}

void DeadlockDelivery::Save(FinalSave f) const {
  periodicSave(f.state, *f.storage, kFinalSave, f.host_id, this);
}

void DeadlockDelivery::CaptureEnded(const deadlocksPersistedState& s, deadlocksStateStorage& storage,
                                    uint64_t host_id) {
  Advanced(s);
  // The final save runs after mu_ is released, since Save reaches Bounded, which locks mu_ again.
  std::optional<FinalSave> now;
  {
    std::lock_guard<std::mutex> l(mu_);
    FinalSave f{s, &storage, host_id};
    // Whichever of CaptureEnded and SenderEnded comes second does the final save.
    if (sender_ended_) {
      now = std::move(f);
    } else {
      final_ = std::move(f);
    }
  }
  if (now) Save(std::move(*now));
}

void DeadlockDelivery::SenderEnded() {
  std::optional<FinalSave> now;
  {
    std::lock_guard<std::mutex> l(mu_);
    sender_ended_ = true;
    now = std::exchange(final_, std::nullopt);
  }
  // The local file is rewritten now that no report can still be in flight.
  WriteLocal();
  if (now) Save(std::move(*now));
}

}  // namespace qz::qz_mssql_metrics
