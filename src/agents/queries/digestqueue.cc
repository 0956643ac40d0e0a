#include "agents/queries/digestqueue.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "agents/checkin/checkin.h"
#include "api-client/answer.h"
#include "kit/panic.h"
#include "kit/scope.h"
#include "kit/task.h"
#include "kit/text.h"
#include "log/log.h"

namespace qz::queries {

struct DigestQueue::Shared {
  Shared(size_t queue_size, uint64_t lru_size, int obfuscation, std::shared_ptr<ApiClient> client,
         std::function<void()> quit)
      : api_client(std::move(client)),
        obfuscation(obfuscation),
        queue_size(queue_size),
        digest_chan(queue_size),
        dict(lru_size),
        given_up(std::min<uint64_t>(lru_size, DigestQueue::kGivenUpMemory)),
        quit_func(std::move(quit)) {}

  std::shared_ptr<ApiClient> api_client;
  const int obfuscation;
  const size_t queue_size;
  kit::Channel<Query> digest_chan;
  std::mutex dict_mux;
  u64lru::Lru dict;  // guarded by dict_mux
  // The ids taken and neither sent nor given up yet (in the channel, pending, or in a
  // batch on its way); guarded by dict_mux.
  std::unordered_set<uint64_t> unsent;
  // The ids a failed send gave up, until taken again; guarded by dict_mux.
  u64lru::Lru given_up;
  std::function<void()> quit_func;
  kit::Channel<bool> done{0};
};

namespace {

// The pending list's first six ids for the debug line, then how many more there are.
std::string DescribeIds(const std::vector<Query>& list) {
  std::vector<std::string> ids;
  size_t shown = std::min<size_t>(list.size(), 6);
  for (size_t i = 0; i < shown; ++i) ids.push_back(fmt::format("{:016x}", list[i].Id));
  if (list.size() > shown) ids.push_back(fmt::format("...({} more)", list.size() - shown));
  return kit::format_list(ids);
}

// A redirect answered at every tick of an outage is told once, at its first try.
bool FlushQueries(ApiClient& client, const std::vector<Query>& pending, size_t count,
                  api_client::RedirectSpell& redirects) {
  if (count == 0) return true;
  std::vector<Query> list(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
  if (log::Level() > log::VERBOSE) log::Debugf("-> QueryAPI: {}", DescribeIds(list));
  if (kit::Error err = client.BulkCreate(list)) {
    if (redirects.Tell(api_client::IsRedirect(err))) {
      log::Warnf("error sending {} digests to the API: {}", list.size(), err.message());
    }
    return false;
  }
  redirects.End();
  log::Debugf("Sent {} Digests to the API without error", list.size());
  return true;
}

void SendDigestsToAPI(const std::shared_ptr<DigestQueue::Shared>& s, TickChannel& ticks, polytick::Subscriber* sub) {
  checkin::Update(kSenderTaskName, checkin::kStarted, "");
  kit::ScopeGuard on_exit([&] {
    if (s->quit_func) s->quit_func();
    checkin::Update(kSenderTaskName, checkin::kExited, "");
    s->done.close();
  });

  std::vector<Query> pending;
  pending.reserve(s->queue_size);
  size_t batch = kInitialBatchSize;
  int streak = 0;
  api_client::RedirectSpell redirects;
  // With nothing pending, a tick does something only when a digest waits or the queue is
  // closed.
  polytick::Idler idler(sub, [&s](polytick::Time) { return s->digest_chan.ready(); });

  for (;;) {
    if (pending.empty()) idler.Idle();
    if (!ticks.recv()) break;
    idler.Woken();
    while (pending.size() < s->queue_size) {
      std::optional<Query> q = s->digest_chan.try_recv();
      if (!q) {
        if (s->digest_chan.closed()) {
          // Closed while ticks still come: everything pending goes in one call.
          FlushQueries(*s->api_client, pending, pending.size(), redirects);
          return;
        }
        break;
      }
      if (s->obfuscation >= 2) q->Digest.clear();
      pending.push_back(std::move(*q));
    }
    if (pending.empty()) continue;

    size_t k = std::min(batch, pending.size());
    if (FlushQueries(*s->api_client, pending, k, redirects)) {
      checkin::Update(kSenderTaskName, checkin::kOK, "");
      {
        std::lock_guard<std::mutex> l(s->dict_mux);
        for (size_t i = 0; i < k; ++i) s->unsent.erase(pending[i].Id);
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(k));
      if (k == batch) {
        ++streak;
        // The backlog counts what waits in the channel too: the pending list holds at most
        // a queue's worth, so measured alone it could never outgrow half the queue, and the
        // batch would stay at half a queue however long the backlog.
        if (streak >= 3 && pending.size() + s->digest_chan.size() > batch) {
          batch *= 2;
          streak = 0;
        }
      } else {
        streak = 0;
      }
    } else {
      checkin::Update(kSenderTaskName, checkin::kError, "");
      if (batch > 1) batch /= 2;
      if (pending.size() > s->queue_size / 2) {
        // Give the backlog up and forget it, so the producers offer it again.
        std::lock_guard<std::mutex> l(s->dict_mux);
        for (const Query& q : pending) {
          s->dict.Evict(q.Id);
          s->unsent.erase(q.Id);
          s->given_up.Push(q.Id);
        }
        pending.clear();
      }
      streak = 0;
    }
  }
}

}  // namespace

std::shared_ptr<DigestQueue> DigestQueue::New(size_t queue_size, uint64_t lru_size, int obfuscation,
                                              std::shared_ptr<ApiClient> client, TickChannel& ticks,
                                              std::function<void()> quit, polytick::Subscriber* sub) {
  if (queue_size == 0) kit::panic("invalid digest queue size");
  if (!client) kit::panic("digest queue without a client");
  auto s = std::make_shared<Shared>(queue_size, lru_size, obfuscation, std::move(client), std::move(quit));
  kit::spawn(kSenderTaskName, [s, &ticks, sub] { SendDigestsToAPI(s, ticks, sub); });
  return std::shared_ptr<DigestQueue>(new DigestQueue(s));
}

DigestQueue::~DigestQueue() = default;

QueueStatus DigestQueue::QueueQueryDigest(const Query& query, OfferInfo* info) {
  OfferInfo unused;
  if (info == nullptr) info = &unused;
  *info = {};
  Query copy = query;
  if (copy.Id == 0 || copy.Digest.empty()) return QueueStatusKnown;
  std::lock_guard<std::mutex> l(s_->dict_mux);
  if (s_->dict.Contains(copy.Id)) {
    s_->dict.Push(copy.Id);
    info->unsent = s_->unsent.count(copy.Id) != 0;
    return QueueStatusKnown;
  }
  uint64_t id = copy.Id;
  if (!s_->digest_chan.try_send(std::move(copy))) {
    // A closed queue takes nothing more; a full one is tried again on the next offer.
    if (s_->digest_chan.closed()) return QueueStatusKnown;
    info->given_up = s_->given_up.Contains(id);
    return QueueStatusFull;
  }
  s_->dict.Push(id);
  s_->unsent.insert(id);
  info->given_up = s_->given_up.Evict(id);
  return QueueStatusQueued;
}

void DigestQueue::Close() { s_->digest_chan.close(); }

std::string DigestQueue::String() {
  std::lock_guard<std::mutex> l(s_->dict_mux);
  return fmt::format("queue[{}]:{} lru[{}]:{{{}}}", s_->queue_size, s_->digest_chan.size(), s_->dict.Cap(),
                     s_->dict.String());
}

kit::Channel<bool>& DigestQueue::Done() { return s_->done; }

QueueStatus QueueQueryDigest(DigestQueue* queue, const Query& query, DigestQueue::OfferInfo* info) {
  if (queue == nullptr) {
    if (info) *info = {};
    return QueueStatusKnown;
  }
  return queue->QueueQueryDigest(query, info);
}

}  // namespace qz::queries
