// The process-wide queue of new digests on their way to the hosted API.
//
// The session sampler, the query-ID provider and the deadlock processing offer every digest
// they meet (QueueQueryDigest). The queue remembers the ids it has taken in a least-recently-
// used set, queues new ones without ever blocking the caller, and a sender task posts them
// in batches (PUT "/queries") on the ticks of its ticker subscription. The batch size starts
// at 64, doubles while full batches keep a backlog (what is pending and what waits in the
// channel), and halves on every failure; past half a queue of backlog a failure gives the
// pending digests up and forgets their ids, so that they are taken again when next offered
// (an offer then tells that its digest was given up; see OfferInfo).
// A batch never holds more than a queue's worth.
//
// Lifecycle: New starts the sender. It ends when its tick channel closes (pending digests
// are dropped: that is the shutdown path) or, at its next tick, once Close has been called
// (everything pending is sent in one call first). Offers after Close are refused.
//
// Thread-safety: QueueQueryDigest, Close and String may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/proto/utils/u64lru.h"
#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "kit/channel.h"
#include "kit/error.h"

namespace qz::queries {

using api_client::Query;

// The check-in name of the sender task.
inline constexpr const char* kSenderTaskName = "SendDigestsToAPI";
inline constexpr size_t kInitialBatchSize = 64;

// Where batches go: the queries service of the hosted API (api.h), or a fake in tests.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  // One request with the whole list; an error when it did not succeed.
  virtual kit::Error BulkCreate(const std::vector<Query>& queries) = 0;
};

enum QueueStatus : uint8_t {
  QueueStatusQueued = 1,  // taken
  QueueStatusKnown = 2,   // already known, not acceptable, or the queue is closed
  QueueStatusFull = 3,    // the queue was full; nothing remembered, offer it again later
};

using TickChannel = kit::Channel<std::chrono::system_clock::time_point>;

class DigestQueue {
 public:
  // Makes the queue and starts its sender on `ticks`, which must outlive the sender (it
  // ends when Done() closes). obfuscation 2 and above sends digests without their text.
  // `quit` (may be empty) runs when the sender ends, before it reports "Exited". Panics with
  // "invalid list capacity" when lru_size is 0; queue_size must be at least 1. Given `sub`,
  // the subscription whose channel `ticks` is (it must outlive the sender too), the sender
  // takes no tick while nothing is pending and no digest waits; what is sent, and at which
  // tick, stays the same.
  static std::shared_ptr<DigestQueue> New(size_t queue_size, uint64_t lru_size, int obfuscation,
                                          std::shared_ptr<ApiClient> client, TickChannel& ticks,
                                          std::function<void()> quit, polytick::Subscriber* sub = nullptr);

  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;
  ~DigestQueue();

  // What an offer tells beyond its status, for a producer that keeps its digests until the
  // queue has sent them.
  struct OfferInfo {
    // Known, and still held unsent: taken, and neither sent nor given up yet.
    bool unsent = false;
    // Not known because a failed send gave it up (one of the last kGivenUpMemory ids given
    // up, and not taken again since; this offer may have taken it).
    bool given_up = false;
  };
  static constexpr uint64_t kGivenUpMemory = 100000;

  // Never blocks. A record with id 0 or an empty digest, a known id (which becomes the most
  // recently seen) and any offer after Close give QueueStatusKnown. `info`, when given, is
  // filled in.
  QueueStatus QueueQueryDigest(const Query& query, OfferInfo* info = nullptr);
  // Closes the digest channel; harmless twice.
  void Close();
  // "queue[<size>]:<waiting> lru[<capacity>]:{<ids newest first>}".
  std::string String();
  // Closed when the sender has ended.
  kit::Channel<bool>& Done();

  struct Shared;

 private:
  explicit DigestQueue(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

// QueueQueryDigest on a queue that may be absent (absent: QueueStatusKnown).
QueueStatus QueueQueryDigest(DigestQueue* queue, const Query& query, DigestQueue::OfferInfo* info = nullptr);

}  // namespace qz::queries
