#include "agents/dbagent/tags.h"

#include <algorithm>
#include <random>

#include "agents/dbagent/options.h"
#include "kit/task.h"
#include "log/log.h"

namespace qz::dbagent {

namespace {

constexpr int64_t kLargestSketch = 1048588;
constexpr int64_t kCapStep = (kFinalTagCap - kInitialTagCap) / kTagCapSteps;

// A size the sketch cannot take must not stop the sender (the sampler would then wait on a
// full tag channel): it falls back to the nearest size that works and says so.
setbyte::Sketch MakeSketch(int64_t n) {
  // A sketch's rows are the primes from n x 10 / 7 on: for 0 or less, from the first prime,
  // so every such size is the sketch of 0.
  n = std::max<int64_t>(n, 0);
  auto s = setbyte::Sketch::Make(n);
  if (s.ok()) return std::move(s).value();
  const int64_t fallback = n > kLargestSketch ? kLargestSketch : 1000000;
  log::Warnf("ProcessTags: max-tag-slots {} is not usable ({}); using {}", n, s.error().message(), fallback);
  return setbyte::NewSketch(fallback);
}

std::function<double()> DefaultRandom() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
}

}  // namespace

void ResultLogger::Report(const std::vector<api_client::Query>& payload) {
  log::Debugf("Sent tags for {} queries", payload.size());
}

std::vector<api_client::Query> buildPayload(const PendingTags& pending) {
  std::vector<api_client::Query> out;
  out.reserve(pending.size());
  for (const auto& [id, tags] : pending) {
    if (id == 0) continue;
    api_client::Query q;
    q.Id = id;
    auto& m = q.Tags.emplace();
    for (const auto& t : tags) m[t.Key].push_back(t.Value);
    out.push_back(std::move(q));
  }
  return out;
}

PutQueries ClientPut(api_client::Client* client) {
  if (client == nullptr) return {};
  return [client](const std::vector<api_client::Query>& payload) { return client->Queries.BulkCreate(payload); };
}

bool sendTags(const std::vector<api_client::Query>& payload, const PutQueries& put) {
  api_client::Reply r = put(payload);
  if (r.error) {
    log::Warnln("can't update tags: " + r.error.message());
    return false;
  }
  if (r.status_code() < 200 || r.status_code() > 299) {
    log::Warnln("can't update tags: HTTP " + std::to_string(r.status_code()));
    return false;
  }
  return true;
}

TagSenderOptions SettingsTagOptions() {
  TagSenderOptions o;
  o.host_id = Settings().host_id;
  o.dry_run = Settings().dry_run;
  o.max_tag_slots = Settings().max_tag_slots;
  o.allowed = &AllowedTags();
  o.denied = &DeniedTags();
  o.start = std::chrono::system_clock::now();
  return o;
}

tagSender::tagSender(PutQueries put, ResultReporter& reporter, std::string_view agentName, MetricChannel* samples,
                     TagSenderOptions opts)
    : put_(std::move(put)),
      reporter_(reporter),
      samples_(samples),
      opts_(std::move(opts)),
      prefix_("agents." + telemetry::ScrubMetricNameComponent(agentName) + ".querytag."),
      sketch_(MakeSketch(opts_.max_tag_slots)),
      due_(opts_.start + kTagSendInterval),
      done_(std::make_shared<kit::Channel<bool>>(1)) {
  if (!opts_.random) opts_.random = DefaultRandom();
}

bool tagSender::wanted(const std::string& name) const {
  if (opts_.allowed != nullptr && !opts_.allowed->empty()) return opts_.allowed->count(name) > 0;
  return opts_.denied == nullptr || opts_.denied->count(name) == 0;
}

void tagSender::gauge(std::string_view suffix, double v) {
  if (samples_ == nullptr) return;
  std::string name = prefix_ + std::string(suffix);
  points_.insert_or_assign(name, telemetry::Specimen{name, v, 'g'});
}

void tagSender::onTag(const QueryTag& tag) {
  if (!wanted(tag.Key)) return;
  if (n_ >= cap_) {
    ++discarded_;
    return;
  }
  std::string key = std::to_string(tag.Query) + ":" + tag.Key + ":" + tag.Value;
  if (unconfirmed_.count(key) != 0) {
    ++definitely_;
    return;
  }
  // Written into the sketch once the API has taken it.
  switch (sketch_.Check(key)) {
    case set::kKnown:
      ++definitely_;
      return;
    case set::kUndecided:
      ++perhaps_;
      break;
    default:
      ++never_;
      break;
  }
  unconfirmed_.insert(std::move(key));
  pending_[tag.Query].push_back(tag);
  ++n_;
}

void tagSender::settle() {
  if (!in_flight_) return;
  auto taken = done_->try_recv();
  if (!taken) return;
  in_flight_ = false;
  for (auto& [id, tags] : inflight_) {
    std::vector<QueryTag> back;
    for (auto& t : tags) {
      const std::string key = std::to_string(t.Query) + ":" + t.Key + ":" + t.Value;
      if (*taken) {
        sketch_.Update(key);
        unconfirmed_.erase(key);
      } else if (n_ < cap_) {
        back.push_back(std::move(t));
        ++n_;
      } else {
        unconfirmed_.erase(key);
        ++discarded_;
      }
    }
    if (back.empty()) continue;
    // Ahead of those that came since: the values of a name stay in their order of arrival.
    auto& list = pending_[id];
    list.insert(list.begin(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
  }
  inflight_.clear();
}

void tagSender::onTick(std::chrono::system_clock::time_point now) {
  settle();
  if (now > due_ && n_ > 0) {
    if (!in_flight_) {
      const double r = opts_.random();
      due_ = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       std::chrono::duration<double>(double(kTagSendInterval.count()) * (0.9 + r / 5)));
      if (cap_ < kFinalTagCap) cap_ += kCapStep;
      auto payload = std::make_shared<const std::vector<api_client::Query>>(buildPayload(pending_));
      inflight_ = std::move(pending_);
      pending_.clear();
      reporter_.Report(*payload);
      gauge("new.tput", double(n_));
      in_flight_ = true;
      if (!put_ || opts_.dry_run || payload->empty()) {
        // Nothing goes out, and nothing is to go again.
        done_->send(true);
        settle();
      } else {
        kit::spawn("sendTags", [payload, put = put_, done = done_] { done->send(sendTags(*payload, put)); });
      }
      n_ = 0;
    } else {
      gauge("send_wait.tput", 1);
    }
  }
  auto count = [this](std::string_view suffix, int64_t& c) {
    if (c > 0) gauge(suffix, double(c));
    c = 0;
  };
  count("sketch.definitely_seen.tput", definitely_);
  count("sketch.perhaps_seen.tput", perhaps_);
  count("sketch.never_seen.tput", never_);
  count("discarded.tput", discarded_);
  if (points_.empty() || samples_ == nullptr) return;
  telemetry::Sample s;
  s.Host = opts_.host_id;
  s.Timestamp = telemetry::Ts(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  for (auto& [name, p] : points_) s.Add(std::move(p));
  points_.clear();
  samples_->send(std::move(s));
}

bool tagSender::quiet() const {
  return definitely_ == 0 && perhaps_ == 0 && never_ == 0 && discarded_ == 0 && points_.empty();
}

bool tagSender::sendDue(std::chrono::system_clock::time_point now) const {
  // A send in flight may yet give its tags back.
  return now > due_ && (n_ > 0 || in_flight_);
}

void ProcessTags(QueryTagChannel& tags, TagTickChannel& ticks, api_client::Client* client, ResultReporter& reporter,
                 std::string_view agentName, MetricChannel* samples, polytick::Subscriber* sub) {
  ProcessTags(tags, ticks, ClientPut(client), reporter, agentName, samples, SettingsTagOptions(), sub);
}

void ProcessTags(QueryTagChannel& tags, TagTickChannel& ticks, PutQueries put, ResultReporter& reporter,
                 std::string_view agentName, MetricChannel* samples, TagSenderOptions opts, polytick::Subscriber* sub) {
  tagSender sender(std::move(put), reporter, agentName, samples, std::move(opts));
  // A quiet sender's tick does something only once the send is due. A tag that waits at a tick
  // takes the tick too: the task reads the tags before the tick, as it does when awake. The
  // condition reads the sender only during a spell, and the task ends the spell before it
  // takes a tag.
  polytick::Idler idler(sub, [&](polytick::Time t) { return tags.ready() || sender.sendDue(t); });
  for (;;) {
    if (sender.quiet()) idler.Idle();
    const int which = kit::select({&tags, &ticks});
    if (which == 0) {
      idler.Busy();
      if (auto t = tags.try_recv()) {
        sender.onTag(*t);
      } else if (tags.closed()) {
        return;
      }
    } else if (which == 1) {
      if (auto t = ticks.try_recv()) {
        idler.Woken();
        sender.onTick(*t);
      } else if (ticks.closed()) {
        return;
      }
    }
  }
}

}  // namespace qz::dbagent
