// The sender of deadlock reports: batches to PUT "/queries/deadlocks", kept across an
// outage of the API, and told to the delivery ledger as the API takes them.

#include <algorithm>
#include <iterator>

#include "agents/qz-mssql-metrics/collectors/deadlocks_state.h"
#include "api-client/client.h"
#include "api-client/services.h"
#include "kit/scope.h"
#include "log/log.h"

namespace qz::qz_mssql_metrics {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kFirstRetry = 1s;
constexpr std::chrono::nanoseconds kMaxRetry = 30s;

size_t Footprint(const Deadlock& d) {
  size_t n = 128 + d.HostType.size() + d.DatabaseName.size() + d.DatabaseVersion.size() + d.Details.size() +
             d.Session.size() + 8 * d.Queries.size();
  for (const DeadlockSample& s : d.Samples) n += 16 + s.Text.size();
  return n;
}

}  // namespace

DeadlockPoster ApiDeadlockPoster(api_client::Client& client) {
  return [&client](const std::vector<Deadlock>& list) { return client.Queries.AddDeadlocks(DeadlocksToJson(list)); };
}

DeadlockSender::DeadlockSender(const DeadlockPoster& post, checkin::State& state, DeadlockDelivery* delivery,
                               DeadlockKeepLimits limits)
    : post_(post), state_(state), delivery_(delivery), limits_(limits) {}

bool DeadlockSender::Resting() const {
  // Before the first tick there is no time to count from: the first tick tries again.
  return retry_at_ && (!now_ || *now_ < *retry_at_);
}

api_client::Answer DeadlockSender::Send() {
  const size_t n = std::min(pending_.size(), kDeadlockBatch);
  std::vector<Deadlock> batch(std::make_move_iterator(pending_.begin()),
                              std::make_move_iterator(pending_.begin() + std::ptrdiff_t(n)));
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(n));
  const api_client::Reply r = post_(batch);
  const api_client::Answer a = api_client::Classify(r);
  if (a == api_client::Answer::kRetry) {
    state_.Error("");
    if (redirects_.Tell(api_client::IsRedirect(r))) {
      log::Warnf("error sending {} deadlocks to API: {}", n, r.error.message());
    }
    step_ = step_.count() == 0 ? kFirstRetry : std::min(step_ * 2, kMaxRetry);
    retry_at_ = now_ ? *now_ + std::chrono::duration_cast<Time::duration>(step_) : Time{};
    if (delivery_ != nullptr) {
      for (const Deadlock& d : batch) delivery_->Kept(d);
    }
    pending_.insert(pending_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    return a;
  }
  // The API answered: the back-off starts afresh.
  redirects_.End();
  retry_at_.reset();
  step_ = std::chrono::nanoseconds(0);
  if (a == api_client::Answer::kTaken) {
    state_.Ok();
    sent_ += int64_t(n);
    ++bundles_;
  } else {
    state_.Error("");
    log::Warnf("error sending {} deadlocks to API: {}; the API refuses them, they are dropped", n, r.error.message());
  }
  for (const Deadlock& d : batch) {
    pending_bytes_ -= Footprint(d);
    if (delivery_ != nullptr) delivery_->Settled(d);
  }
  return a;
}

void DeadlockSender::Trim() {
  while (pending_.size() > 1 && (pending_.size() > limits_.max_records || pending_bytes_ > limits_.max_bytes)) {
    pending_bytes_ -= Footprint(pending_.front());
    // Given up: the position may pass it, or every later report would be sent again.
    if (delivery_ != nullptr) delivery_->Settled(pending_.front());
    pending_.pop_front();
    ++dropped_;
  }
}

void DeadlockSender::ReportDropped() {
  if (dropped_ == 0) return;
  log::Warnf("dropped the {} oldest unsent deadlocks: more than {} deadlocks or {} bytes were waiting for the API",
             dropped_, limits_.max_records, limits_.max_bytes);
  dropped_ = 0;
}

void DeadlockSender::OnRecord(Deadlock d) {
  pending_bytes_ += Footprint(d);
  pending_.push_back(std::move(d));
  if (!Resting() && (pending_.size() >= kDeadlockBatch || pending_bytes_ >= limits_.max_bytes)) Send();
  Trim();
}

void DeadlockSender::OnTick(Time t) {
  now_ = t;
  ReportDropped();
  if (!pending_.empty() && !Resting()) Send();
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
  ReportDropped();
  if (pending_.empty()) return;
  while (!pending_.empty() && Send() != api_client::Answer::kRetry) {
  }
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
    int which = reading ? kit::select({&deadlocks, &ticks}) : kit::select({&ticks});
    if (reading && which == 0) {
      if (auto d = deadlocks.try_recv()) {
        sender.OnRecord(std::move(*d));
      } else if (deadlocks.closed()) {
        if (!sender.Pending()) return;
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
