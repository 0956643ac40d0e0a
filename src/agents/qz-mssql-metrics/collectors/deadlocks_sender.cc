// The sender of deadlock reports: batches to PUT "/queries/deadlocks", kept across an
// outage of the API, and told to the delivery ledger as the API takes them.

#include <algorithm>
#include <iterator>

#include "agents/qz-mssql-metrics/collectors/deadlocks_state.h"
#include "api-client/client.h"
#include "api-client/services.h"
#include "kit/scope.h"
#include "kit/text.h"
#include "log/log.h"

namespace qz::qz_mssql_metrics {

namespace {

// Estimates a record's size for the byte bound: 128 for the record itself, plus its strings, 8 per
// query id, and 16 plus the text per sample. For example, Details of 2,000 bytes, two queries, no
// samples and empty other strings count 128 + 2000 + 16 = 2144.
size_t Footprint(const Deadlock& d) {
  size_t n = 128 + d.HostType.size() + d.DatabaseName.size() + d.DatabaseVersion.size() + d.Details.size() +
             d.Session.size() + 8 * d.Queries.size();
  for (const DeadlockSample& s : d.Samples) n += 16 + s.Text.size();
  return n;
}

}  // namespace

DeadlockPoster ApiDeadlockPoster(api_client::Client& client) {
  // The poster captures the client by reference, so the client must outlive it.
  return [&client](const std::vector<Deadlock>& list) { return client.Queries.AddDeadlocks(DeadlocksToJson(list)); };
}

// With no clock given, the system's monotonic clock is used. The queue is bounded by bytes and
// age: the first callback warns of a drop with its count, and the second settles each dropped
// record with the ledger.
DeadlockSender::DeadlockSender(const DeadlockPoster& post, checkin::State& state, DeadlockDelivery* delivery,
                               DeadlockKeepLimits limits, api_client::MonoNow mono)
    : post_(post),
      state_(state),
      delivery_(delivery),
      mono_(mono ? std::move(mono) : api_client::SystemMono()),
      pending_(
          api_client::KeepBounds{.max_items = 0, .max_bytes = limits.max_bytes, .max_age = limits.max_age},
          [limits](size_t n) {
            log::Warnf("dropped the {} oldest unsent deadlocks: more than {} bytes, or reports older than {}, were "
                       "waiting for the API",
                       n, limits.max_bytes, kit::format_duration(limits.max_age));
          },
          // Given up: the position may pass it, or every later report would be sent again.
          [delivery](const Deadlock& d) {
            if (delivery != nullptr) delivery->Settled(d);
          }) {}

api_client::Answer DeadlockSender::Send(api_client::Mono::time_point now) {
  // The batch holds at most kDeadlockBatch records from the front, oldest first, posted as one
  // call.
  auto items = pending_.TakeFront(kDeadlockBatch);
  const size_t n = items.size();
  std::vector<Deadlock> batch;
  batch.reserve(n);
  for (auto& i : items) batch.push_back(std::move(i.value));
  const api_client::Reply r = post_(batch);
  const api_client::Answer a = api_client::Classify(r);
  // On a retry answer the records go back to the front in their original order, each marked Kept,
  // and the back-off grows; nothing is settled.
  if (a == api_client::Answer::kRetry) {
    state_.Error("");
    if (redirects_.Tell(api_client::IsRedirect(r))) {
      log::Warnf("error sending {} deadlocks to API: {}", n, r.error.message());
    }
    backoff_.Failed(now);
    for (size_t k = 0; k < n; ++k) {
      if (delivery_ != nullptr) delivery_->Kept(batch[k]);
      // Only the values were moved out, so each item keeps the rest of its entry and returns as it
      // was taken.
      items[k].value = std::move(batch[k]);
    }
    pending_.PutBackFront(std::move(items));
    return a;
  }
  // The API answered: the back-off starts afresh, and a run of drops is over.
  redirects_.End();
  backoff_.Reset();
  // A refused batch is settled like a taken one, so the delivered position can move past it
  // instead of resending it forever.
  if (a == api_client::Answer::kTaken) {
    state_.Ok();
    sent_ += int64_t(n);
    ++bundles_;
  } else {
    state_.Error("");
    log::Warnf("error sending {} deadlocks to API: {}; the API refuses them, they are dropped", n, r.error.message());
  }
  for (const Deadlock& d : batch) {
    if (delivery_ != nullptr) delivery_->Settled(d);
  }
  // Called only after every record of the batch is settled.
  if (delivery_ != nullptr) delivery_->BatchTaken();
  pending_.EndRun();
  return a;
}

void DeadlockSender::OnRecord(Deadlock d) {
  const auto now = mono_();
  const size_t bytes = Footprint(d);
  // The record is queued first; a batch is then sent early once it is full or the byte bound is
  // reached, unless the back-off is resting.
  pending_.Push(std::move(d), bytes, now);
  if (!backoff_.Resting(now) &&
      (pending_.size() >= kDeadlockBatch || pending_.bytes() >= pending_.bounds().max_bytes)) {
    Send(now);
  }
  // Trimming after the send lets a failed send's records still be dropped by the byte and age
  // bounds.
  pending_.Trim(now);
}

void DeadlockSender::OnTick(Time) {
  const auto now = mono_();
  pending_.Trim(now);
  // Each tick sends at most one batch; every 60th tick logs and resets the counters.
  if (!pending_.empty() && !backoff_.Resting(now)) Send(now);
  if (++tick_count_ >= 60) {
    if (sent_ > 0) {
      log::Printf("sent {} deadlocks ({} bundles) to API", sent_, bundles_);
      sent_ = 0;
      bundles_ = 0;
    }
    tick_count_ = 0;
  }
}

void DeadlockSender::Flush() {
  const auto now = mono_();
  pending_.Trim(now);
  if (pending_.empty()) {
    pending_.EndRun();
    return;
  }
  // Sends until the queue is empty or the API asks for a retry, all with one time; a refused batch
  // still ends the loop only when nothing is left.
  while (!pending_.empty() && Send(now) != api_client::Answer::kRetry) {
  }
  pending_.EndRun();
  if (!pending_.empty()) {
    // Left unsettled: the capture's final save stays before them, so the next start sends them.
    log::Warnf("{} deadlocks could not be sent to the API before the end", pending_.size());
  }
  log::Printf("sent {} deadlocks ({} bundles) to API", sent_, bundles_);
}

void sendDeadlocksToAPI(DeadlockChannel& deadlocks, const DeadlockPoster& post, polytick::TickChannel& ticks,
                        checkin::State& state, const std::function<void()>& leave_ticker,
                        DeadlockDelivery* delivery) {
  QZ_DEFER(if (delivery != nullptr) delivery->SenderEnded());
  DeadlockSender sender(post, state, delivery);
  bool reading = true;
  for (;;) {
    // While reading, 0 means the report channel is ready; otherwise only ticks are awaited.
    int which = reading ? kit::select({&deadlocks, &ticks}) : kit::select({&ticks});
    if (reading && which == 0) {
      if (auto d = deadlocks.try_recv()) {
        sender.OnRecord(std::move(*d));
      } else if (deadlocks.closed()) {
        // A closed channel with nothing queued ends the sender at once, without Flush or its final
        // log; with records queued, only ticks drive their sending.
        if (!sender.Pending()) return;
        reading = false;
      }
      continue;
    }
    auto tick = ticks.try_recv();
    if (!tick) {
      // No tick yet on an open channel: wait again.
      if (!ticks.closed()) continue;
      if (leave_ticker && reading) {
        // The capture may still be handing over the reports of its last read, whose
        // position it saves as it ends: take them until the shutdown closes the channel.
        leave_ticker();
        while (auto d = deadlocks.recv()) sender.OnRecord(std::move(*d));
      }
      sender.Flush();
      return;
    }
    sender.OnTick(*tick);
  }
}

void sendDeadlocksToAPI(DeadlockChannel& deadlocks, api_client::Client& client, polytick::TickChannel& ticks,
                        checkin::State& state, const std::function<void()>& leave_ticker,
                        DeadlockDelivery* delivery) {
  sendDeadlocksToAPI(deadlocks, ApiDeadlockPoster(client), ticks, state, leave_ticker, delivery);
}

}  // namespace qz::qz_mssql_metrics
