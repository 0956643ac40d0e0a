// What the deadlock capture keeps and sends: the Deadlock record and its JSON body, the
// capture's position persisted in the hosted API's agent storage (so that a restarted
// agent neither re-sends nor skips reports), and the sender task that batches records to
// PUT "/queries/deadlocks".
//
// The persisted state belongs to the capture task: loaded once at its start, changed and
// saved only there. The deadlock channel is the only link between the capture and the
// sender, which runs on a task of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "kit/channel.h"
#include "kit/error.h"

namespace qz::api_client {
class Client;
}

namespace qz::qz_mssql_metrics {

struct DeadlockSample {
  uint64_t Query = 0;
  std::string Text;  // the statement's bytes
  bool operator==(const DeadlockSample&) const = default;
};

// One deadlock report on its way to the API.
struct Deadlock {
  uint64_t Id = 0;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  std::string HostType;
  std::string DatabaseName;
  std::string DatabaseVersion;
  std::string Details;  // the gzip-compressed report
  std::vector<uint64_t> Queries;
  std::vector<DeadlockSample> Samples;
};

inline constexpr size_t kDeadlockChannelCapacity = 256;
using DeadlockChannel = kit::Channel<Deadlock>;

// The JSON array of records: keys id, host, ts, hostType, databaseName and
// databaseVersion (left out when empty), details (base64), queries and samples (left out
// when empty; a sample is {"query": n, "text": base64}).
std::string DeadlocksToJson(const std::vector<Deadlock>& deadlocks);

// ---- persisted position ----------------------------------------------------------------

struct deadlocksPersistedState {
  std::string EventSessionAddress;
  int64_t BufferProcessedCount = 0;
  uint64_t LastEventSequenceID = 0;
  // Not stored: changed since the last successful save; no periodic save before this.
  bool dirty = false;
  std::chrono::system_clock::time_point saveNextAfter{};
};

// One JSON object with eventSessionAddress, bufferProcessedCount and lastEventSequenceID
// in that order, "<", ">" and "&" as Unicode escapes, and a line break.
std::string EncodePersistedState(const deadlocksPersistedState& s);
// The stored fields of a JSON object (missing keys stay zero, others are ignored); an
// error for text that is not such an object or a value of the wrong type.
kit::Result<deadlocksPersistedState> DecodePersistedState(std::string_view text);

class deadlocksStateStorage {
 public:
  virtual ~deadlocksStateStorage() = default;
  // An empty stored value is the empty state. The state is written even with an error.
  virtual kit::Error Load(deadlocksPersistedState* state) = 0;
  virtual kit::Error Save(const deadlocksPersistedState& state) = 0;
};

// The hosted API's agent storage under "deadlocks.buffer.state", kept 28 days after the
// last save.
class deadlockStateRemoteStorage final : public deadlocksStateStorage {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  // The client must outlive the storage. now: the system clock when empty.
  deadlockStateRemoteStorage(api_client::Client* client, std::string agent, int64_t host_id, Now now = {});
  kit::Error Load(deadlocksPersistedState* state) override;
  kit::Error Save(const deadlocksPersistedState& state) override;
  // The Unix second of now plus 28 days.
  uint32_t expires() const;

 private:
  api_client::Client* client_;
  std::string agent_;
  int64_t host_id_;
  Now now_;
};

// The time the capture passes for its final save: due at once, whatever saveNextAfter says.
inline constexpr std::chrono::system_clock::time_point kFinalSave{};

// Saves a dirty state when t is kFinalSave or later than saveNextAfter, then sets
// saveNextAfter to a second, fixed per host and minute, inside the minute nearest to t.
// A failed save logs "deadlocks: error saving state: ..." and keeps the state dirty.
void periodicSave(deadlocksPersistedState& state, deadlocksStateStorage& storage,
                  std::chrono::system_clock::time_point t, uint64_t host_id);

// ---- the sender ----------------------------------------------------------------------

// One PUT "/queries/deadlocks" with the list; an error when it did not succeed.
using DeadlockPoster = std::function<kit::Error(const std::vector<Deadlock>&)>;
DeadlockPoster ApiDeadlockPoster(api_client::Client& client);

inline constexpr size_t kDeadlockBatch = 64;

// The sender body: sends at 64 pending records or on the next tick, logs what it sent once
// a minute of ticks, and returns when ticks is closed (after sending what is pending) or
// when the deadlock channel is closed with nothing pending. A failed batch is not sent
// again. With `leave_ticker`, a closed tick channel (the shutdown) first calls it, so that
// the shutdown need not wait for this task, and then takes records until the deadlock
// channel is closed: the capture saves the position of its last read as it ends, so the
// reports of that read must go out too.
void sendDeadlocksToAPI(DeadlockChannel& deadlocks, const DeadlockPoster& post, polytick::TickChannel& ticks,
                        checkin::State& state, const std::function<void()>& leave_ticker = {});
void sendDeadlocksToAPI(DeadlockChannel& deadlocks, api_client::Client& client, polytick::TickChannel& ticks,
                        checkin::State& state, const std::function<void()>& leave_ticker = {});

}  // namespace qz::qz_mssql_metrics
