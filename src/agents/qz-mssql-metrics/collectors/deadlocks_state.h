// What the deadlock capture keeps and sends: the Deadlock record and its JSON body, the
// capture's position persisted in the hosted API's agent storage and in a local file of the
// agent's own (so that a restarted agent neither re-sends nor skips reports, even when it
// stopped while the API was away), and the sender task that batches records to
// PUT "/queries/deadlocks".
//
// The persisted state belongs to the capture task: loaded once at its start, changed and
// saved there, but for the final save, which waits for the sender (DeadlockDelivery). The
// deadlock channel carries the records from the capture to the sender, which runs on a
// task of its own; the delivery ledger tells the capture which of them the API has not
// taken yet, so that no saved position passes a report that may still be lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/answer.h"
#include "api-client/keep.h"
#include "core/polytick/polytick.h"
#include "kit/channel.h"
#include "kit/error.h"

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
  // Not sent: where in the server's ring buffer the report was read (the session's address
  // and the event's sequence number), for the delivery ledger.
  std::string Session;
  uint64_t Sequence = 0;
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
  // Not stored: changed since the last whole save; no periodic save before this; whether
  // the last failed save was a redirect, already told.
  bool dirty = false;
  std::chrono::system_clock::time_point saveNextAfter{};
  api_client::RedirectSpell redirects;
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
  // An empty stored value is the empty state. The state is written even with an error; when
  // nothing was ever stored, the error has the code 404.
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

// A file of the agent's own in its run directory, "<agent>_<host>.deadlocks.buffer.state",
// holding the stored form: written whole or not at all, the user's alone, and read only when
// it passes the trusted-file checks. No file is the empty state.
class deadlockStateLocalStorage final : public deadlocksStateStorage {
 public:
  deadlockStateLocalStorage(std::string run_dir, const std::string& agent, int64_t host_id);
  kit::Error Load(deadlocksPersistedState* state) override;
  kit::Error Save(const deadlocksPersistedState& state) override;
  std::string Path() const { return dir_ + "/" + name_; }

 private:
  std::string dir_, name_;
};

// Of a position kept in the API and one kept in the local file, the newer: for the same
// session, the one further on; for two sessions, the local one, which this host wrote at
// least as late as its last save to the API.
const deadlocksPersistedState& NewerPosition(const deadlocksPersistedState& api, const deadlocksPersistedState& local);

// The API's storage, which other hosts and a fresh disk rely on, beside the local file: Load
// takes the newer of the two (either one alone when the other cannot be read), Save stores
// in the API. The local file is written by the delivery ledger (DeadlockDelivery).
class deadlockStateStorages final : public deadlocksStateStorage {
 public:
  // Both must outlive this.
  deadlockStateStorages(deadlocksStateStorage* api, deadlocksStateStorage* local) : api_(api), local_(local) {}
  kit::Error Load(deadlocksPersistedState* state) override;
  kit::Error Save(const deadlocksPersistedState& state) override { return api_->Save(state); }

 private:
  deadlocksStateStorage* api_;
  deadlocksStateStorage* local_;
};

// The time the capture passes for its final save: due at once, whatever saveNextAfter says.
inline constexpr std::chrono::system_clock::time_point kFinalSave{};

// The change count a position holds while it stays before a report not yet delivered: no
// buffer has it, so the next start reads the whole buffer and sends that report again.
inline constexpr int64_t kRereadCount = -1;

class DeadlockDelivery;

// The first second at least 30 s after t that is the one second of its minute fixed by the
// host and the minute (30 s to at most 149 s after t): never two saves for one minute's second.
std::chrono::system_clock::time_point nextSaveAfter(std::chrono::system_clock::time_point t, uint64_t host_id);

// Saves a dirty state when t is kFinalSave or later than saveNextAfter, then sets
// saveNextAfter to nextSaveAfter(t): at most about one save a minute.
// A failed save logs "deadlocks: error saving state: ..." and keeps the state dirty; a
// redirect only once for a spell of them. With `delivery`, what is stored stays before the
// reports not delivered (DeadlockDelivery::Bounded); such a save keeps the state dirty, so
// that the whole position is stored once those reports went.
void periodicSave(deadlocksPersistedState& state, deadlocksStateStorage& storage,
                  std::chrono::system_clock::time_point t, uint64_t host_id,
                  const DeadlockDelivery* delivery = nullptr);

// The reports the capture handed to the sender that are not yet settled: neither taken by
// the API nor given up (refused by it for good, or dropped beyond the sender's bounds). A
// save stays before the first report the sender keeps after a failed try, so that a stop
// of any kind while the API is away leaves it for the next start; the final save, after the
// sender's last try, before the first report not delivered at all. The final save waits
// for whichever of the capture and the sender ends last, so that it counts what that try
// delivered.
//
// With a local storage, the ledger keeps the local file at the capture's latest position,
// held before the first report not settled: written whenever the capture advances and
// whenever the API takes a batch, so that a restart, even during an outage of the API,
// sends nothing the API took, and a kill at most the last batch again.
//
// Thread-safety: every operation may be called from any thread.
class DeadlockDelivery {
 public:
  explicit DeadlockDelivery(deadlocksStateStorage* local = nullptr) : local_(local) {}
  // The capture: its position after a successful processing (or as loaded at its start).
  void Advanced(const deadlocksPersistedState& s);
  // The sender, once the API took a batch (after Settled for each of its records).
  void BatchTaken();

  // The capture, before the record goes on the channel; Withdrawn when it did not go.
  void Handed(const Deadlock& d);
  void Withdrawn(const Deadlock& d);
  // The sender: a try of the record failed with what may succeed later, and it is kept.
  void Kept(const Deadlock& d);
  // The sender, once the API took the record or it was given up.
  void Settled(const Deadlock& d);

  // `s`, or, when a report of its session at or before its sequence is kept after a failed
  // try (for the final save: is not settled at all), the position just before the first
  // such report, with kRereadCount as its change count.
  deadlocksPersistedState Bounded(const deadlocksPersistedState& s, bool final_save) const;

  // The capture's end, with its last state (saved at once when the sender has ended, else
  // by the sender as it ends), and the sender's end.
  void CaptureEnded(const deadlocksPersistedState& s, deadlocksStateStorage& storage, uint64_t host_id);
  void SenderEnded();

 private:
  struct FinalSave {
    deadlocksPersistedState state;
    deadlocksStateStorage* storage;
    uint64_t host_id;
  };
  void Save(FinalSave f) const;
  // Writes the local file at the latest position, bounded, when that differs from the last
  // one written.
  void WriteLocal();

  deadlocksStateStorage* const local_;
  std::mutex local_mu_;  // one local write at a time; taken before mu_
  std::optional<deadlocksPersistedState> latest_;            // under mu_
  std::optional<deadlocksPersistedState> written_;           // under local_mu_
  bool local_failing_ = false;                               // under local_mu_: told once

  mutable std::mutex mu_;
  // Session address -> sequence -> whether the sender keeps it after a failed try.
  std::map<std::string, std::map<uint64_t, bool>> open_;
  std::optional<FinalSave> final_;
  bool sender_ended_ = false;
};

// ---- the sender ----------------------------------------------------------------------

// One PUT "/queries/deadlocks" with the list.
using DeadlockPoster = std::function<api_client::Reply(const std::vector<Deadlock>&)>;
DeadlockPoster ApiDeadlockPoster(api_client::Client& client);

inline constexpr size_t kDeadlockBatch = 64;

// What the sender keeps while the API does not take its reports: at most the bytes below
// (the reports' details and texts), each for at most the age below (as the capture takes no
// report older than that); beyond either the oldest are given up. No bound of count: an
// outage of minutes on a busy server keeps every report.
struct DeadlockKeepLimits {
  size_t max_bytes = 8u << 20;
  std::chrono::nanoseconds max_age = std::chrono::seconds(600);
};

// The sender's state, driven by sendDeadlocksToAPI (and by tests, tick by tick). Records
// go in batches of up to 64: at once when 64 are waiting, else at the next tick. A batch
// the API answers with what may succeed later (api_client::Classify) is kept and tried
// again at a later tick, its tries spaced 1 s doubling up to 30 s on the monotonic clock,
// with the records that came meanwhile behind it; one it refuses is dropped with a warning
// that says so. Every failure is logged, a redirect once for a spell of them; the oldest
// records given up to the bounds are told in one warning for the run of them, once the API
// answers again or at the flush.
class DeadlockSender {
 public:
  using Time = std::chrono::system_clock::time_point;
  DeadlockSender(const DeadlockPoster& post, checkin::State& state, DeadlockDelivery* delivery = nullptr,
                 DeadlockKeepLimits limits = {}, api_client::MonoNow mono = api_client::SystemMono());
  void OnRecord(Deadlock d);
  // Also logs "sent %d deadlocks (%d bundles) to API" once every 60 ticks when something went.
  void OnTick(Time t);
  // The shutdown's last try of what is waiting, whatever the back-off; warns of what is left
  // (the ledger keeps it unsettled) and logs what was sent.
  void Flush();
  bool Pending() const { return !pending_.empty(); }

 private:
  // Sends up to one batch from the front; the answer's class.
  api_client::Answer Send(api_client::Mono::time_point now);

  DeadlockPoster post_;
  checkin::State& state_;
  DeadlockDelivery* delivery_;
  api_client::MonoNow mono_;
  api_client::KeepQueue<Deadlock> pending_;
  api_client::Backoff backoff_;
  api_client::RedirectSpell redirects_;
  int64_t sent_ = 0, bundles_ = 0;
  int tick_count_ = 0;
};

// The sender body: a DeadlockSender fed from the channel and the ticks. Returns when ticks
// is closed (after the final flush) or when the deadlock channel is closed with nothing
// pending. With `leave_ticker`, a closed tick channel (the shutdown) first calls it, so
// that the shutdown need not wait for this task, and then takes records until the deadlock
// channel is closed: the capture saves the position of its last read as it ends, so the
// reports of that read must go out too. With `delivery`, its end is told to the ledger
// (which may make the capture's final save then).
void sendDeadlocksToAPI(DeadlockChannel& deadlocks, const DeadlockPoster& post, polytick::TickChannel& ticks,
                        checkin::State& state, const std::function<void()>& leave_ticker = {},
                        DeadlockDelivery* delivery = nullptr);
void sendDeadlocksToAPI(DeadlockChannel& deadlocks, api_client::Client& client, polytick::TickChannel& ticks,
                        checkin::State& state, const std::function<void()>& leave_ticker = {},
                        DeadlockDelivery* delivery = nullptr);

}  // namespace qz::qz_mssql_metrics
