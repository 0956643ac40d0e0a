// The query-sample sender: once a tick it empties the query-sample channel, applies the
// sampling settings to each sample again (the dynamic-sample-text switch may have changed
// since the sample was taken), strips or reduces texts as the settings ask, optionally moves
// texts, plans and explain messages to a security gateway, and posts the batch to the API.
// It reports each post to its check-in State and logs a summary once a minute.
//
// A batch that fails to post is not retried: its samples are lost, the State says Error
// until the next post succeeds.
//
// Shutdown: the ticker's stop closes the task's tick channel. A gateway call still running
// then gets kGatewayGrace more and is cut short, so that a gateway which does not answer
// costs the samples their texts (as any failed save does) but not the samples themselves;
// the samples of the passes after such a cut go without asking the gateway again.
//
// Thread-safety: one task runs the sender. The settings' functions (switch, allow-list,
// post, gateway) are called on that task and must be safe against the tasks that change
// what they read.
#pragma once

#include <functional>
#include <memory>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/metricagent/querysample.h"
#include "core/polytick/polytick.h"
#include "kit/error.h"

namespace re2 {
class RE2;
}
namespace qz::filter::pattern {
class PatternFilter;
}
namespace qz::security_gateway {
struct QuerySample;
struct SaveSamplesResponse;
class QueriesService;
}  // namespace qz::security_gateway

namespace qz::metricagent {

// Reasons written into TextEmptyReason.
inline constexpr std::string_view kTextDisabled = "text-disabled";
inline constexpr std::string_view kTextEmpty = "text-empty";
inline constexpr std::string_view kCommentsEmpty = "comments-empty";
inline constexpr std::string_view kCommentsMismatch = "comments-mismatch";

// Saves gateway samples; fills `out` on success; gives up with an error once `stop` is
// triggered. The real one is SaveSamples of the gateway's queries service.
using GatewaySave = std::function<kit::Error(const std::vector<security_gateway::QuerySample>& samples,
                                             security_gateway::SaveSamplesResponse* out, std::stop_token stop)>;

// How long a gateway call may still run once the tick channel has closed.
inline constexpr std::chrono::milliseconds kGatewayGrace{1000};

struct SampleSenderSettings {
  bool disable_sampling = false;       // disable-sampling
  bool disable_sampling_text = false;  // disable-sampling-text
  // The dynamic-sample-text switch; off when empty.
  std::function<bool()> dyn_sample_text;
  // The process-wide pattern filter; every text passes when absent.
  std::shared_ptr<const filter::pattern::PatternFilter> pattern;
  // The sample-text allow-list; nothing is on it when empty.
  std::function<bool(uint64_t query_id)> text_allowed;
  // Set when query-comment-pattern is not empty; the pattern is absent for "*".
  bool restrict_to_comments = false;
  std::shared_ptr<const re2::RE2> comment_pattern;
  // POST "/queries/samples" with the body (required).
  std::function<kit::Error(std::string body)> post;
  // Present only when sample texts go to a security gateway.
  GatewaySave gateway;
};

// Compiles query-comment-pattern into the settings: "" no restriction, "*" any comment,
// else a regular expression (its error: "Invalid query-comment-pattern regexp %q : %v").
kit::Error SetCommentPattern(SampleSenderSettings& s, std::string_view pattern);

// The settings of the process: the shared options, the switch, the allow-list and the API
// client as the start-up left them, with the pattern filter and the gateway service the
// start-up made (either may be absent). The comment pattern is compiled again here; an
// error is returned (the start-up has already refused such a pattern).
kit::Result<SampleSenderSettings> ProcessSampleSenderSettings(
    std::shared_ptr<const filter::pattern::PatternFilter> pattern, security_gateway::QueriesService* gateway);

// One non-blocking receive with the per-sample decisions.
struct Received {
  std::optional<QuerySample> sample;  // absent: nothing to send for this receive
  bool open = true;                   // false once the channel is closed and drained
  bool more = false;                  // keep draining
};
Received tryGetSample(QuerySampleChannel& samples, const SampleSenderSettings& s);

// The gateway step: moves texts, plans and explain messages of the batch to the gateway and
// puts "QZSG:" and the returned hash in place of each moved text. When the gateway fails or
// answers with the wrong number of hashes, the samples go on without what was moved.
void preProcessSecGwSamples(std::vector<QuerySample>& list, const GatewaySave& gateway, std::stop_token stop = {});

// The task body: one pass per tick until `ticks` or `samples` is closed (a closed tick
// channel still runs one last pass). Given `sub`, the subscription whose channel `ticks` is,
// the task takes no tick while no sample waits and no summary is due; what is posted, and at
// which tick, stays the same.
void SendQuerySamplesToAPI(QuerySampleChannel& samples, polytick::TickChannel& ticks, checkin::State& state,
                           const SampleSenderSettings& settings, polytick::Subscriber* sub = nullptr);

}  // namespace qz::metricagent
