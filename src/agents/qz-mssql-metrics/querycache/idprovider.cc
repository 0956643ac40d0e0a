#include "agents/qz-mssql-metrics/querycache/idprovider.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "agents/action/action.h"
#include "agents/qz-mssql-metrics/util/sqltexts.h"
#include "agents/qz-mssql-metrics/util/util.h"
#include "agents/queries/digestqueue.h"
#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "core/uptime/uptime.h"
#include "log/log.h"
#include "platform/sql/pool.h"

namespace qz::querycache {

namespace {

constexpr uint8_t kPermanentFailures = 4;  // a hash with this many failures is never asked for again
constexpr uint32_t kIdMaxAge = 4200;
constexpr size_t kIdExpiryMinAnswers = 20000;
constexpr uint32_t kMissMaxAge = 600;
// A taken digest is offered once more this long after it was taken (doubling with each time
// the queue forgot it after sending it), and taken again after being sent at most this many
// times. Soon enough that the queue still remembers what it sent (the offer itself makes it
// the most recent), late enough that it has mostly sent what it took.
constexpr uint32_t kCheckTakenAfter = 10;
constexpr int kMaxRetakes = 5;

// The text after the parameter declaration the server puts in front of parameterised
// statements, as the session sampler cuts it.
std::string_view StripParameterList(std::string_view text) {
  if (text.size() < 6 || text.substr(0, 2) != "(@") return text;
  size_t end = util::SkipOutermostParens(text);
  return end == 0 ? text : text.substr(end);
}

}  // namespace

size_t TextsPerStatement(size_t max_text_bytes) {
  // A reply holds every text it reads at once; most are far shorter than the bound.
  constexpr size_t kReplyBytes = size_t{16} << 20;
  constexpr size_t kWholeTexts = 16;
  if (max_text_bytes == 0) return kWholeTexts;
  return std::clamp<size_t>(kReplyBytes / max_text_bytes, 1, util::kMaxTextsPerStatement);
}

queryIDProvider::queryIDProvider(sql::Pool* db, queries::DigestQueue* digests, ProviderOptions opts)
    : db_(db),
      opts_(std::move(opts)),
      texts_per_statement_(opts_.texts_per_statement > 0
                               ? std::min(opts_.texts_per_statement, util::kMaxTextsPerStatement)
                               : TextsPerStatement(opts_.max_text_bytes)) {
  notify_ = opts_.notify;
  if (!notify_) {
    notify_ = [digests](uint64_t id, const std::string& digest, queries::DigestQueue::OfferInfo* info) {
      api_client::Query q;
      q.Id = id;
      q.Digest = digest;
      return queries::QueueQueryDigest(digests, q, info);  // never blocks
    };
  }
}

queryIDProvider::~queryIDProvider() {
  Close();
  task_.join();
}

void queryIDProvider::Start() {
  task_ = kit::spawn("IDProvider", [this] { run(); });
}

void queryIDProvider::Close() {
  quitCh_.close();
  requestCh_.close();
}

uint32_t queryIDProvider::now() const { return opts_.uptime ? opts_.uptime() : uptime::GetUptimeSeconds(); }

std::pair<uint64_t, std::string> queryIDProvider::ID(const dm_exec_query_stats_row& row) {
  const auto& pk = row.pk;
  const auto& p = row.payload;
  if (pk.query_hash != 0) return statementID(row);
  if (!pk.exec_sp.empty() && p.sql_handle.empty() && p.statement_start_offset == 0 && p.statement_end_offset == 0) {
    return procedureID(row);
  }
  return {0, {}};
}

std::pair<uint64_t, std::string> queryIDProvider::statementID(const dm_exec_query_stats_row& row) {
  const uint64_t hash = row.pk.query_hash;
  std::shared_ptr<idNode> node;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = idReadyMap_.find(hash); it != idReadyMap_.end()) {
      if (it->second.id == 0) return {0, {}};  // a miss is not refreshed, so it can expire
      it->second.lastseen = now();
      return {it->second.id, it->second.verb};
    }
    if (auto f = idFailedMap_.find(hash); f != idFailedMap_.end() && f->second >= kPermanentFailures) return {0, {}};
    auto& slot = idPendingMap_[hash];
    if (!slot) {
      slot = std::make_shared<idNode>();
      fresh = true;
    }
    node = slot;
  }
  if (fresh) {
    request(idRequest{std::make_shared<std::vector<idLookup>>(1, idLookup{hash, row.payload.sql_handle, node})});
  }
  node->ready.recv();  // returns once the channel is closed
  return {node->data.id, node->data.verb};
}

void queryIDProvider::Prefetch(const std::vector<const dm_exec_query_stats_row*>& rows) {
  idRequest req{std::make_shared<std::vector<idLookup>>()};
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const dm_exec_query_stats_row* row : rows) {
      const uint64_t hash = row->pk.query_hash;
      if (hash == 0 || idReadyMap_.count(hash) != 0 || idPendingMap_.count(hash) != 0) continue;
      if (auto f = idFailedMap_.find(hash); f != idFailedMap_.end() && f->second >= kPermanentFailures) continue;
      auto node = std::make_shared<idNode>();
      idPendingMap_.emplace(hash, node);
      req.lookups->push_back(idLookup{hash, row->payload.sql_handle, std::move(node)});
    }
  }
  if (!req.lookups->empty()) request(std::move(req));
}

void queryIDProvider::request(idRequest req) {
  // Refused when closed: nobody will fetch those texts.
  std::shared_ptr<std::vector<idLookup>> lookups = req.lookups;
  if (!requestCh_.send(std::move(req))) release(lookups->data(), lookups->size());
}

void queryIDProvider::release(const idLookup* lookups, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  for (size_t i = 0; i < n; ++i) {
    const idLookup& k = lookups[i];
    if (auto it = idPendingMap_.find(k.mssqlID); it != idPendingMap_.end() && it->second == k.node) {
      idPendingMap_.erase(it);
    }
    k.node->ready.close();
  }
}

std::pair<uint64_t, std::string> queryIDProvider::procedureID(const dm_exec_query_stats_row& row) {
  const std::string& sp = row.pk.exec_sp;
  const uint64_t key = ident::IDFromString(sp);
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = idReadyMap_.find(key); it != idReadyMap_.end()) {
    it->second.lastseen = now();
    return {it->second.id, it->second.verb};
  }
  std::vector<std::string_view> parts;
  std::string_view rest = sp;
  for (;;) {
    size_t bar = rest.find('|');
    parts.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) return {0, {}};
  digest::DigestResult d = mssql::Digest("exec " + std::string(parts[2]));
  const uint64_t id = ident::IDFromString(d.digest);
  idReadyMap_[key] = idData{d.verb, id, now()};
  // The queue never blocks, so offering under the lock cannot wait on this provider.
  offer(id, d.digest);
  return {id, d.verb};
}

void queryIDProvider::offer(uint64_t id, const std::string& digest) {
  const queries::QueueStatus status = notify_(id, digest, nullptr);
  if (status == queries::QueueStatusKnown) return;
  std::lock_guard<std::mutex> l(held_mu_);
  if (held_ids_.count(id) != 0) return;
  if (held_ids_.size() >= opts_.max_held || held_bytes_ + digest.size() > opts_.max_held_bytes) {
    if (!held_overflow_logged_) {
      log::Warnf("IDProvider: the digest queue is full and {} digests wait for it; newer ones are dropped",
                 held_ids_.size());
      held_overflow_logged_ = true;
    }
    return;
  }
  held_ids_.insert(id);
  held_bytes_ += digest.size();
  placeLocked(heldDigest{id, digest, 0}, status, now());
}

void queryIDProvider::placeLocked(heldDigest h, queries::QueueStatus status, uint32_t now) {
  if (status == queries::QueueStatusKnown || h.retakes > kMaxRetakes) return dropLocked(h);
  if (status == queries::QueueStatusFull) {
    held_.push_back(std::move(h));
    return;
  }
  const uint32_t at = now + (kCheckTakenAfter << h.retakes);
  taken_.emplace(at, std::move(h));
}

void queryIDProvider::dropLocked(const heldDigest& h) {
  held_ids_.erase(h.id);
  held_bytes_ -= h.digest.size();
}

void queryIDProvider::OfferHeld() {
  std::lock_guard<std::mutex> l(held_mu_);
  const uint32_t t = now();
  // Taken ones due for their check: "known" confirms them once the queue has sent them; any
  // other answer means the queue gave them up after a failed send, or forgot them after
  // sending them, and this offer took them again or found it full. One the queue still holds
  // unsent may yet be given up: it is looked at again later. Only a digest taken again after
  // it was sent counts against its limit. (Entries put back land after t: the loop ends.)
  while (!taken_.empty() && taken_.begin()->first <= t) {
    heldDigest h = std::move(taken_.begin()->second);
    taken_.erase(taken_.begin());
    queries::DigestQueue::OfferInfo info;
    const queries::QueueStatus status = notify_(h.id, h.digest, &info);
    if (status == queries::QueueStatusKnown && info.unsent) {
      taken_.emplace(t + kCheckTakenAfter, std::move(h));
      continue;
    }
    if (status != queries::QueueStatusKnown && !info.given_up) ++h.retakes;
    placeLocked(std::move(h), status, t);
  }
  while (!held_.empty()) {
    const queries::QueueStatus status = notify_(held_.front().id, held_.front().digest, nullptr);
    if (status == queries::QueueStatusFull) return;
    heldDigest h = std::move(held_.front());
    held_.pop_front();
    placeLocked(std::move(h), status, t);
  }
  // None waits: a later overflow is worth another line.
  held_overflow_logged_ = false;
}

void queryIDProvider::run() {
  auto next_sweep = kit::SteadyClock::now() + opts_.sweep_every;
  auto next_offer = kit::SteadyClock::now() + opts_.offer_held_every;
  // Between lookups and between the batches of one: the first poll of a busy server is one
  // long run of them.
  auto offer_if_due = [&] {
    const auto now = kit::SteadyClock::now();
    if (now >= next_offer) {
      OfferHeld();
      next_offer = now + opts_.offer_held_every;
    }
  };
  for (;;) {
    offer_if_due();
    bool waiting;
    {
      std::lock_guard<std::mutex> l(held_mu_);
      waiting = !held_.empty() || !taken_.empty();
    }
    int which = kit::select({&requestCh_, &quitCh_}, nullptr, waiting ? std::min(next_sweep, next_offer) : next_sweep);
    if (which == kit::kSelectTimeout) {
      if (kit::SteadyClock::now() >= next_sweep) {
        Sweep();
        next_sweep = kit::SteadyClock::now() + opts_.sweep_every;
      }
      continue;
    }
    if (which == 1 || quitCh_.closed()) break;
    auto req = requestCh_.try_recv();
    if (req) {
      lookup(*req, offer_if_due);
    } else if (requestCh_.closed()) {
      break;
    }
  }
  // Callers still waiting on a queued request get a miss instead of waiting for ever.
  requestCh_.close();
  while (auto req = requestCh_.try_recv()) release(req->lookups->data(), req->lookups->size());
}

void queryIDProvider::lookup(const idRequest& req, const std::function<void()>& between) {
  const std::vector<idLookup>& lookups = *req.lookups;
  const size_t per = texts_per_statement_;
  const size_t batches = (lookups.size() + per - 1) / per;
  // The batches go to the server side by side, as many at a time as the poll's pool holds
  // connections: while one reply is read and digested, the server works on the next. The
  // poller waits meanwhile and needs no connection of its own.
  std::atomic<size_t> next{0};
  auto work = [&](bool task) {
    for (;;) {
      if (quitCh_.closed()) {
        // Whoever sees it first releases every batch not yet taken.
        const size_t b = next.exchange(batches);
        if (b < batches) release(lookups.data() + b * per, lookups.size() - b * per);
        return;
      }
      const size_t b = next.fetch_add(1);
      if (b >= batches) return;
      if (task && b > 0) between();
      fetch(lookups.data() + b * per, std::min(per, lookups.size() - b * per));
    }
  };
  std::vector<kit::Task> helpers;
  const size_t side_by_side = std::min(batches, size_t(std::max(opts_.overlapped_fetches, 1)));
  for (size_t i = 1; i < side_by_side; ++i) helpers.push_back(kit::spawn("IDProvider fetch", [&] { work(false); }));
  work(true);
  for (kit::Task& t : helpers) t.join();
}

void queryIDProvider::fetch(const idLookup* lookups, size_t n, bool split_on_failure) {
  sql::Params handles;
  handles.reserve(n);
  for (size_t i = 0; i < n; ++i) handles.push_back(sql::Binary{lookups[i].sql_handle});
  auto timer = action::Start("Fetch query text", std::chrono::seconds(4), action::Duration(0));
  sql::QueryOptions read;
  read.max_value_bytes = opts_.max_text_bytes > 0 ? opts_.max_text_bytes : SIZE_MAX;
  // One row per handle, in their order.
  auto rows = db_->Query(util::SqlTextsStatement(opts_.marker, n), handles, read);
  timer->Done();
  // A statement that fails is not an answer for each of its texts (a lock time-out, a
  // deadlock, one handle the server chokes on): its halves are asked once more each, and
  // only a statement of one text, or a half that fails too, makes its texts misses.
  if (!rows.ok() && n > 1 && split_on_failure) {
    const size_t half = n / 2;
    fetch(lookups, half, false);
    if (quitCh_.closed()) return release(lookups + half, n - half);
    fetch(lookups + half, n - half, false);
    return;
  }

  struct answer {
    Outcome outcome = Outcome::kMiss;
    uint64_t id = 0;
    std::string verb, digest;
  };
  std::vector<answer> answers(n);
  for (size_t i = 0; rows.ok() && i < n && i < rows->rows.size(); ++i) {
    const sql::Row& row = rows->rows[i];
    std::optional<std::string> text;
    if (!row.empty()) text = row[0].AsText();
    if (!text || text->empty()) continue;
    digest::DigestResult d = mssql::Digest(std::string(StripParameterList(*text)));
    answer& a = answers[i];
    if (d.digest.empty()) {
      a.outcome = Outcome::kPermanent;
    } else if ((a.id = ident::IDFromString(d.digest)) != 0) {
      a.outcome = Outcome::kHit;
      a.verb = std::move(d.verb);
      a.digest = std::move(d.digest);
    }
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = 0; i < n; ++i) {
      finishLocked(lookups[i].mssqlID, *lookups[i].node, answers[i].outcome, answers[i].id, answers[i].verb);
    }
  }
  for (const answer& a : answers) {
    if (a.outcome == Outcome::kHit) offer(a.id, a.digest);
  }
}

void queryIDProvider::finishLocked(uint64_t hash, idNode& node, Outcome outcome, uint64_t id, const std::string& verb) {
  if (outcome == Outcome::kHit) node.data = idData{verb, id, 0};
  node.ready.close();
  idPendingMap_.erase(hash);
  switch (outcome) {
    case Outcome::kPermanent:
      idFailedMap_[hash] = kPermanentFailures;
      break;
    case Outcome::kMiss:
      idReadyMap_[hash] = idData{{}, 0, now()};
      break;
    case Outcome::kHit:
      idReadyMap_[hash] = idData{verb, id, now()};
      idFailedMap_.erase(hash);
      break;
  }
}

void queryIDProvider::Sweep() {
  size_t ids_before = 0, misses_before = 0, ids_removed = 0, misses_removed = 0, new_perma = 0, perma = 0;
  bool any_failed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    const uint32_t u = now();
    const size_t n = idReadyMap_.size();
    const uint32_t id_limit = (u > kIdMaxAge && n >= kIdExpiryMinAnswers) ? u - kIdMaxAge : 0;
    const uint32_t miss_limit = u > kMissMaxAge ? u - kMissMaxAge : 0;
    for (auto it = idReadyMap_.begin(); it != idReadyMap_.end();) {
      const bool hit = it->second.id != 0;
      ++(hit ? ids_before : misses_before);
      if (hit && it->second.lastseen < id_limit) {
        ++ids_removed;
        it = idReadyMap_.erase(it);
      } else if (!hit && it->second.lastseen < miss_limit) {
        ++misses_removed;
        uint8_t& count = idFailedMap_[it->first];
        if (count < 255) ++count;
        if (count > 3) ++new_perma;
        it = idReadyMap_.erase(it);
      } else {
        ++it;
      }
    }
    any_failed = !idFailedMap_.empty();
    for (const auto& [hash, count] : idFailedMap_) perma += count > 3;
  }
  const size_t removed = ids_removed + misses_removed;
  if (removed == 0) return;
  const size_t before = ids_before + misses_before;
  std::string suffix = any_failed ? fmt::format("; {} perma-errors [{} new]", perma, new_perma) : std::string();
  log::Printf("IDProvider discarded {}+{}={} items [{}+{}={} -> {}+{}={}]{}", ids_removed, misses_removed, removed,
              ids_before, misses_before, before, ids_before - ids_removed, misses_before - misses_removed,
              before - removed, suffix);
}

bool queryIDProvider::Idle() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!idPendingMap_.empty()) return false;
  }
  std::lock_guard<std::mutex> l(held_mu_);
  return held_ids_.empty();
}

queryIDProvider::Sizes queryIDProvider::GetSizes() {
  Sizes s;
  {
    std::lock_guard<std::mutex> l(mu_);
    s.pending = idPendingMap_.size();
    s.ready = idReadyMap_.size();
    s.failed = idFailedMap_.size();
  }
  std::lock_guard<std::mutex> l(held_mu_);
  s.held = held_.size();
  s.taken = taken_.size();
  return s;
}

std::unique_ptr<QueryIDProvider> newQueryIDProvider(sql::Pool* db, queries::DigestQueue* digests,
                                                    ProviderOptions opts) {
  auto p = std::make_unique<queryIDProvider>(db, digests, std::move(opts));
  p->Start();
  return p;
}

}  // namespace qz::querycache
