// The query-ID provider: turns the statement and procedure rows of the query-statistics
// poller into the agent's own query ids and verbs.
//
// A statement row is known to the server only by its query hash and a sql_handle; its id
// is the id of the digest of the statement's text, which the provider fetches from the
// server once per answer and remembers. A procedure row ("object id|database id|name") gets
// the id of the digest of "exec <name>" without asking the server. Every new digest is
// offered to the digest queue.
//
// Texts are fetched by the provider's own task, many in one statement: Prefetch hands it
// every hash of a poll that has no answer yet, and the task reads their texts in batches
// (util::SqlTextsStatement, the handles bound as parameters), two statements at a time on
// the poll's pool, so that the first poll of a server with tens of thousands of cached plans
// costs a few hundred statements, not one per plan, and the server's time for one overlaps
// the agent's for another. A statement the server refuses is asked for again once, as two halves, so that one
// error does not cost every text of the batch; the texts of a half that fails too are
// misses. ID waits only for the batch of its own hash; callers that ask for the same hash share
// one fetch and wait for it without holding the lock. Every 900 s the task forgets failed
// lookups older than 600 s (so they are asked for again, at most four times) and, once
// 20,000 answers are held, the ids not used for 4200 s.
//
// The queue takes at most a few hundred digests a second; a busy server's first poll
// brings tens of thousands, and a text is fetched only once. A digest the queue refuses as
// full is therefore kept and offered again, oldest first, until the queue takes it: by the
// poller at each poll, and every second by the provider's task while any wait, since the
// polls of such a server take longer than the queue's second. A taken digest is offered
// once more 10 s later: the queue gives up what it holds when a send fails and forgets it,
// so an answer other than "known" then means it is to be offered again (10 s on; while the
// queue still holds it unsent, a slow API or a long backlog, the check is made again 10 s
// later). A digest the queue forgot after sending it (its memory of ids is full) is sent
// again on such a check: those are offered from 10 s up to 5 min apart, five times at most,
// while one that a failed send gave up is offered again as often as that happens. At most
// 100,000 digests and 64 MiB of text are kept; past that the newest are dropped.
//
// Thread-safety: ID may be called from any thread; the three maps are guarded by one mutex.
// Close ends the task; an ID call that is still waiting, or comes later, answers 0 rather
// than hanging.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/queries/digestqueue.h"
#include "kit/channel.h"
#include "kit/task.h"

namespace qz::sql {
class Pool;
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
  // Starts the text fetches of the statement rows among `rows` whose hash has no answer, no
  // permanent failure and no fetch under way, in batches; returns without waiting for them
  // (it waits only while the task's queue of requests is full). ID then waits for no more
  // than its own hash's batch.
  virtual void Prefetch(const std::vector<const dm_exec_query_stats_row*>& rows) = 0;
  // Offers again the digests the queue refused as full, oldest first, until it refuses one
  // more, and once more the taken ones whose check is due; never waits. The poller calls
  // it once per poll.
  virtual void OfferHeld() = 0;
  // True when no text fetch is under way and no digest is kept for the queue: the work
  // that the polls set off is over.
  virtual bool Idle() = 0;
  // Ends the provider's task; harmless twice.
  virtual void Close() = 0;
};

struct ProviderOptions {
  // The query marker comment in front of the text statement.
  std::string marker;
  // Seconds of process uptime; the process counter when empty.
  std::function<uint32_t()> uptime;
  // Receives every new (id, digest text) and answers as the digest queue does (it must
  // never wait), filling in *info when given as the queue does; offers it to the digest
  // queue when empty.
  std::function<queries::QueueStatus(uint64_t id, const std::string& digest, queries::DigestQueue::OfferInfo* info)>
      notify;
  // How often the task sweeps old answers.
  std::chrono::steady_clock::duration sweep_every = std::chrono::seconds(900);
  // Bounds of the digests kept for a later offer: their number and their bytes.
  size_t max_held = 100000;
  size_t max_held_bytes = size_t{64} << 20;
  // How often the task offers them again while any wait.
  std::chrono::steady_clock::duration offer_held_every = std::chrono::seconds(1);
  // The bound statement texts are read with (the SQL tasks' Env::max_text_bytes): the digest
  // of a longer text is that of its beginning, as it is of a text read whole. 0 reads whole.
  size_t max_text_bytes = 0;
  // Texts read by one statement; 0: TextsPerStatement(max_text_bytes).
  size_t texts_per_statement = 0;
  // Statements of texts of one request that run side by side: the poll's pool holds two
  // connections. 1 runs them one after another.
  int overlapped_fetches = 2;
};

// How many texts one statement reads: as many as keep a reply of texts cut at
// max_text_bytes within a few megabytes (0: texts read whole, a few), and never more than
// util::kMaxTextsPerStatement.
size_t TextsPerStatement(size_t max_text_bytes);

class queryIDProvider final : public QueryIDProvider {
 public:
  // Use newQueryIDProvider.
  queryIDProvider(sql::Pool* db, queries::DigestQueue* digests, ProviderOptions opts);
  ~queryIDProvider() override;
  queryIDProvider(const queryIDProvider&) = delete;
  queryIDProvider& operator=(const queryIDProvider&) = delete;

  std::pair<uint64_t, std::string> ID(const dm_exec_query_stats_row& row) override;
  void Prefetch(const std::vector<const dm_exec_query_stats_row*>& rows) override;
  void OfferHeld() override;
  bool Idle() override;
  void Close() override;

  // One sweep now, as the task runs it every sweep_every (tests call it directly).
  void Sweep();

  // Sizes of the maps, for tests and self-checks.
  struct Sizes {
    size_t pending = 0, ready = 0, failed = 0;
    size_t held = 0;   // refused as full (or given up by the queue), waiting for an offer
    size_t taken = 0;  // taken by the queue, to be offered once more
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
  struct idLookup {
    uint64_t mssqlID = 0;
    std::string sql_handle;
    std::shared_ptr<idNode> node;
  };
  // The lookups of one caller, fetched in batches; shared, so that the sender can still
  // release them when the channel refuses the request.
  struct idRequest {
    std::shared_ptr<std::vector<idLookup>> lookups;
  };
  enum class Outcome { kHit, kMiss, kPermanent };

  std::pair<uint64_t, std::string> statementID(const dm_exec_query_stats_row& row);
  std::pair<uint64_t, std::string> procedureID(const dm_exec_query_stats_row& row);
  // Sends a request to the task; when the task has ended, releases its waiters instead.
  void request(idRequest req);
  void run();
  // Fetches the request's texts a batch at a time, running `between` between two batches;
  // once the provider is closed the lookups left are released without a fetch.
  void lookup(const idRequest& req, const std::function<void()>& between);
  // Reads the texts of n lookups in one statement and files the outcomes; a failed statement
  // of more than one text is split in two and each half fetched once more, without a split.
  void fetch(const idLookup* lookups, size_t n, bool split_on_failure = true);
  // Ends lookups that will not be fetched: their waiters get 0, and nothing is filed.
  void release(const idLookup* lookups, size_t n);
  // Ends a lookup: the node is filled and released, the outcome filed. Under mu.
  void finishLocked(uint64_t hash, idNode& node, Outcome outcome, uint64_t id, const std::string& verb);
  uint32_t now() const;
  // Offers a new digest; one the queue refuses as full is kept for OfferHeld.
  void offer(uint64_t id, const std::string& digest);

  sql::Pool* db_;
  ProviderOptions opts_;
  const size_t texts_per_statement_;
  std::function<queries::QueueStatus(uint64_t, const std::string&, queries::DigestQueue::OfferInfo*)> notify_;

  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<idNode>> idPendingMap_;
  std::unordered_map<uint64_t, idData> idReadyMap_;
  std::unordered_map<uint64_t, uint8_t> idFailedMap_;

  // The digests kept for the queue. held_mu_ may be taken while mu_ is held.
  struct heldDigest {
    uint64_t id = 0;
    std::string digest;
    int retakes = 0;  // how often the queue forgot it after sending it and took it again
  };
  // What the queue's answer to an offer makes of a kept digest. Under held_mu_.
  void placeLocked(heldDigest h, queries::QueueStatus status, uint32_t now);
  void dropLocked(const heldDigest& h);
  std::mutex held_mu_;
  std::deque<heldDigest> held_;                    // refused as full, oldest first
  std::multimap<uint32_t, heldDigest> taken_;      // by the uptime of their next offer
  std::unordered_set<uint64_t> held_ids_;          // of both
  size_t held_bytes_ = 0;                          // of both
  bool held_overflow_logged_ = false;

  kit::Channel<idRequest> requestCh_{200};
  kit::Channel<bool> quitCh_{0};
  kit::Task task_;
};

// Makes the provider and starts its task. `db` must outlive it; `digests` may be absent.
std::unique_ptr<QueryIDProvider> newQueryIDProvider(sql::Pool* db, queries::DigestQueue* digests,
                                                    ProviderOptions opts = {});

}  // namespace qz::querycache
