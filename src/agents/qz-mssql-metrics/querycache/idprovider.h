// The query-ID provider: turns the statement and procedure rows of the query-statistics
// poller into the agent's own query ids and verbs.
//
// A statement row is known to the server only by its query hash and a sql_handle; its id
// is the id of the digest of the statement's text, which the provider fetches from the
// server once per answer and remembers. A procedure row ("object id|database id|name") gets
// the id of the digest of "exec <name>" without asking the server. Every new digest is
// offered to the digest queue.
//
// Texts are fetched by the provider's own task, one after the other; callers of ID that ask
// for the same hash share one fetch and wait for it without holding the lock. Every 900 s
// the task forgets failed lookups older than 600 s (so they are asked for again, at most
// four times) and, once 20,000 answers are held, the ids not used for 4200 s.
//
// Thread-safety: ID may be called from any thread; the three maps are guarded by one mutex.
// Close ends the task; an ID call that is still waiting, or comes later, answers 0 rather
// than hanging.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kit/channel.h"
#include "kit/task.h"

namespace qz::sql {
class Pool;
}
namespace qz::queries {
class DigestQueue;
}

namespace qz::querycache {

// A time as the server reports it (its own clock, read as if it were UTC).
using ServerTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The identity of one cached plan or procedure entry.
struct dm_exec_query_stats_row_PK {
  uint64_t query_hash = 0;  // 0 for a procedure row
  std::string exec_sp;      // "object id|database id|name" for a procedure row, else empty
  ServerTime creation_time{};

  bool operator==(const dm_exec_query_stats_row_PK&) const = default;
  auto operator<=>(const dm_exec_query_stats_row_PK&) const = default;
};

struct dm_exec_query_stats_row_payload {
  std::string sql_handle;  // raw bytes; empty for a procedure row
  int64_t statement_start_offset = 0;
  int64_t statement_end_offset = 0;
  ServerTime last_execution_time{};
  int64_t execution_count = 0;
  int64_t total_worker_time = 0;  // microseconds
};

struct dm_exec_query_stats_row {
  dm_exec_query_stats_row_PK pk;
  dm_exec_query_stats_row_payload payload;
};

class QueryIDProvider {
 public:
  virtual ~QueryIDProvider() = default;
  // (query id, verb); (0, "") when the row has no id. May wait while the text is fetched.
  virtual std::pair<uint64_t, std::string> ID(const dm_exec_query_stats_row& row) = 0;
  // Ends the provider's task; harmless twice.
  virtual void Close() = 0;
};

struct ProviderOptions {
  // The query marker comment in front of the text statement.
  std::string marker;
  // Seconds of process uptime; the process counter when empty.
  std::function<uint32_t()> uptime;
  // Receives every new (id, digest text); offers it to the digest queue when empty.
  std::function<void(uint64_t id, const std::string& digest)> notify;
  // How often the task sweeps old answers.
  std::chrono::steady_clock::duration sweep_every = std::chrono::seconds(900);
  // The bound statement texts are read with (the SQL tasks' Env::max_text_bytes): the digest
  // of a longer text is that of its beginning, as it is of a text read whole. 0 reads whole.
  size_t max_text_bytes = 0;
};

// The text statement (marker in front); its one parameter is the handle.
std::string SqlTextStatement(std::string_view marker);

class queryIDProvider final : public QueryIDProvider {
 public:
  // Use newQueryIDProvider.
  queryIDProvider(sql::Pool* db, queries::DigestQueue* digests, ProviderOptions opts);
  ~queryIDProvider() override;
  queryIDProvider(const queryIDProvider&) = delete;
  queryIDProvider& operator=(const queryIDProvider&) = delete;

  std::pair<uint64_t, std::string> ID(const dm_exec_query_stats_row& row) override;
  void Close() override;

  // One sweep now, as the task runs it every sweep_every (tests call it directly).
  void Sweep();

  // Sizes of the maps, for tests and self-checks.
  struct Sizes {
    size_t pending = 0, ready = 0, failed = 0;
  };
  Sizes GetSizes();

  // Starts the task; called once by newQueryIDProvider.
  void Start();

 private:
  struct idData {
    std::string verb;
    uint64_t id = 0;  // 0: a miss
    uint32_t lastseen = 0;
  };
  struct idNode {
    idData data;
    kit::Channel<bool> ready{0};  // closed when the lookup has ended
  };
  struct idRequest {
    uint64_t mssqlID = 0;
    std::string sql_handle;
    std::shared_ptr<idNode> node;
  };
  enum class Outcome { kHit, kMiss, kPermanent };

  std::pair<uint64_t, std::string> statementID(const dm_exec_query_stats_row& row);
  std::pair<uint64_t, std::string> procedureID(const dm_exec_query_stats_row& row);
  void run();
  void lookup(const idRequest& req);
  // Ends a lookup: the node is filled and released, the outcome filed. Under mu.
  void finishLocked(uint64_t hash, idNode& node, Outcome outcome, uint64_t id, const std::string& verb);
  uint32_t now() const;

  sql::Pool* db_;
  const std::string statement_;
  ProviderOptions opts_;
  std::function<void(uint64_t, const std::string&)> notify_;

  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<idNode>> idPendingMap_;
  std::unordered_map<uint64_t, idData> idReadyMap_;
  std::unordered_map<uint64_t, uint8_t> idFailedMap_;

  kit::Channel<idRequest> requestCh_{200};
  kit::Channel<bool> quitCh_{0};
  kit::Task task_;
};

// Makes the provider and starts its task. `db` must outlive it; `digests` may be absent.
std::unique_ptr<QueryIDProvider> newQueryIDProvider(sql::Pool* db, queries::DigestQueue* digests,
                                                    ProviderOptions opts = {});

}  // namespace qz::querycache
