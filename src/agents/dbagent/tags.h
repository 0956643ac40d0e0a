// The query-tag sender ProcessTags: the tags of sampled statements, de-duplicated and
// capped, sent to the hosted API as tags of their queries about once a minute.
//
// Tags arrive on the query-tag channel. A tag passes the name filter (the allow set when it
// has names, else the deny set), is dropped when the sketch knows its (query, name, value)
// for certain, and is counted as discarded once the cap of tags per send is reached (300
// at first, 45 more after every send, at most 3000). About once a minute (54 s to 66 s
// apart) the pending tags go out in one PUT "/queries" on a task of their own; at most one
// send runs at a time. A tag counts as known to the sketch only once a PUT carrying it was
// taken (2xx): the tags of a failed send go back among the pending ones, within the cap, and
// leave with the next send. The sender reports its own throughput as gauges
// "agents.<agent>.querytag.*" on the metric channel.
//
// Thread-safety: the collecting state belongs to the task that runs ProcessTags; a payload
// handed to a send task is never touched again by it. The allow and deny sets are only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "core/stats/sketch/setbyte.h"
#include "core/telemetry/telemetry.h"
#include "kit/channel.h"

namespace qz::dbagent {

// One tag of one query on its way to the API.
struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
  bool operator==(const QueryTag&) const = default;
};
using QueryTagChannel = kit::Channel<QueryTag>;
inline constexpr size_t kQueryTagChannelCapacity = 4096;

using MetricChannel = kit::Channel<telemetry::Sample>;
using TagTickChannel = kit::Channel<std::chrono::system_clock::time_point>;

inline constexpr int64_t kInitialTagCap = 300;
inline constexpr int64_t kFinalTagCap = 3000;
inline constexpr int64_t kTagCapSteps = 60;
inline constexpr std::chrono::seconds kTagSendInterval{60};

// Sees every payload just before it is sent.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api_client::Query>& payload) = 0;
};

// Logs "Sent tags for %d queries" at DEBUG.
class ResultLogger final : public ResultReporter {
 public:
  void Report(const std::vector<api_client::Query>& payload) override;
};

using PendingTags = std::map<uint64_t, std::vector<QueryTag>>;

// One entry per pending query id (the id 0 left out): each tag name with its values in
// arrival order; Created 0, Type and Digest empty.
std::vector<api_client::Query> buildPayload(const PendingTags& pending);

// One PUT "/queries" with the payload: the request of the API's queries service.
using PutQueries = std::function<api_client::Reply(const std::vector<api_client::Query>& payload)>;
// PUT through the client's queries service; empty when there is no client.
PutQueries ClientPut(api_client::Client* client);

// Sends the payload; warns "can't update tags: <error>" on a failure and "can't update
// tags: HTTP <status>" on a reply other than 2xx. True when the API took it (2xx).
bool sendTags(const std::vector<api_client::Query>& payload, const PutQueries& put);

struct TagSenderOptions {
  uint64_t host_id = 0;
  bool dry_run = false;
  int64_t max_tag_slots = 1000000;
  const std::set<std::string>* allowed = nullptr;  // absent: empty
  const std::set<std::string>* denied = nullptr;   // absent: empty
  std::chrono::system_clock::time_point start{};   // the first send is due 60 s after it
  std::function<double()> random;                  // uniform in [0, 1); a seeded generator when empty
};

// The options from the process settings (host-id, dry-run, max-tag-slots, the allow and
// deny sets) with the current time as start.
TagSenderOptions SettingsTagOptions();

// The sender's state, driven by ProcessTags (tests drive it directly).
class tagSender {
 public:
  // `put` may be empty (nothing is sent); `samples` may be absent (no gauges are made).
  tagSender(PutQueries put, ResultReporter& reporter, std::string_view agentName, MetricChannel* samples,
            TagSenderOptions opts);
  tagSender(const tagSender&) = delete;
  tagSender& operator=(const tagSender&) = delete;

  void onTag(const QueryTag& tag);
  // Sends the sample of this tick's gauges, waiting while the metric channel is full.
  void onTick(std::chrono::system_clock::time_point now);

  // Whether a tick would do nothing unless the send is due: no counts or gauges waiting.
  bool quiet() const;
  // Whether a tick at `now` would send (or count a wait for the send in flight).
  bool sendDue(std::chrono::system_clock::time_point now) const;

  int64_t cap() const { return cap_; }
  int64_t accepted() const { return n_; }
  std::chrono::system_clock::time_point due() const { return due_; }

 private:
  bool wanted(const std::string& name) const;
  void gauge(std::string_view suffix, double v);
  // Takes the outcome of the send in flight once it has ended: its tags become known to the
  // sketch when it was taken, else they go back among the pending ones.
  void settle();

  PutQueries put_;
  ResultReporter& reporter_;
  MetricChannel* samples_;
  TagSenderOptions opts_;
  std::string prefix_;
  setbyte::Sketch sketch_;
  PendingTags pending_;
  int64_t n_ = 0;
  int64_t cap_ = kInitialTagCap;
  std::chrono::system_clock::time_point due_;
  // The keys of the tags pending or in flight: not yet known to the sketch, not to be
  // accepted twice.
  std::unordered_set<std::string> unconfirmed_;
  // The send in flight: its tags, and where it says whether the API took them.
  bool in_flight_ = false;
  PendingTags inflight_;
  std::shared_ptr<kit::Channel<bool>> done_;
  int64_t definitely_ = 0, perhaps_ = 0, never_ = 0, discarded_ = 0;
  std::map<std::string, telemetry::Specimen> points_;
};

// The task body "ProcessTags": returns when `tags` or `ticks` is closed (pending tags are
// dropped). `client` may be absent; `samples` may be absent. Given `sub`, the subscription
// whose channel `ticks` is, the task takes no tick while it is quiet and no send is due; what
// is sent, and at which tick, stays the same.
void ProcessTags(QueryTagChannel& tags, TagTickChannel& ticks, api_client::Client* client, ResultReporter& reporter,
                 std::string_view agentName, MetricChannel* samples, polytick::Subscriber* sub = nullptr);
// The same with the request and the settings given.
void ProcessTags(QueryTagChannel& tags, TagTickChannel& ticks, PutQueries put, ResultReporter& reporter,
                 std::string_view agentName, MetricChannel* samples, TagSenderOptions opts,
                 polytick::Subscriber* sub = nullptr);

}  // namespace qz::dbagent
