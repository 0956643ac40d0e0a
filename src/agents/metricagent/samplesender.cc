/*
 * Takes query samples from a channel, filters and reshapes them, and posts them in batches to the
 * API. SendQuerySamplesToAPI wakes at ticks where a sample waits and drains the channel through
 * tryGetSample. tryGetSample drops what sampling forbids and strips, empties or reduces texts.
 * With a security gateway configured, preProcessSecGwSamples moves texts, plans and plan-error
 * messages to the gateway and puts a reference to the saved copy in place of the text. The batch
 * is then posted as JSON. ProcessSampleSenderSettings builds the settings once from the parsed
 * options, compiling any comment pattern through SetCommentPattern.
 */
#include "agents/metricagent/samplesender.h"

#include <re2/re2.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agents/metricagent/features.h"
#include "agents/metricagent/options/options.h"
#include "agents/metricagent/startup.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "api-client/client.h"
#include "core/digest/digest.h"
#include "kit/task.h"
#include "kit/text.h"
#include "log/log.h"
#include "security-gateway/client/client.h"

namespace qz::metricagent {
namespace {

// ticks_since_summary runs from 0 to 59; a summary line is due at 59 or when sending ends.
constexpr int kTicksPerSummary = 60;
// After a gateway save, a sample's text becomes this prefix followed by the gateway's id for it,
// so id "abc" gives "QZSG:abc".
constexpr std::string_view kGatewayPrefix = "QZSG:";

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// While it lives, a watcher looks every few milliseconds whether `ticks` is closed (the
// shutdown has begun) and, kGatewayGrace later, triggers the token it hands out. The channel
// itself is never read, so no tick is taken from the task.
class CutAtShutdown {
 public:
  explicit CutAtShutdown(polytick::TickChannel& ticks) {
    watcher_ = kit::spawn("sgShutdownCut", [this, &ticks] {
      std::unique_lock<std::mutex> l(mu_);
      std::optional<kit::SteadyClock::time_point> cut_at;
      while (!done_) {
        const auto now = kit::SteadyClock::now();
        // The grace is counted from the first poll that sees the channel closed; polls come every
        // 20 ms until then, after which the wait goes straight to the cut time.
        if (!cut_at && ticks.closed()) cut_at = now + kGatewayGrace;
        if (cut_at && now >= *cut_at) {
          stop_.request_stop();
          return;
        }
        cv_.wait_until(l, cut_at ? *cut_at : now + std::chrono::milliseconds(20));
      }
    });
  }
  // done_ is set under the lock, so the watcher cannot miss it between its check and its wait. The
  // join ensures the lambda, which uses this, has finished before the members are destroyed.
  ~CutAtShutdown() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
  }
  CutAtShutdown(const CutAtShutdown&) = delete;
  CutAtShutdown& operator=(const CutAtShutdown&) = delete;
  std::stop_token token() const { return stop_.get_token(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::stop_source stop_;
  kit::Task watcher_;
};
bool EndsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// Overwrites any reason the sample already carried.
void RemoveText(QuerySample& s, std::string_view reason) {
  s.Text.reset();
  s.TextEmptyReason = std::string(reason);
}

// The text reduced to the comments the restriction lets through.
void RestrictToComments(QuerySample& s, const SampleSenderSettings& st) {
  // With no comments collected, the sample goes without text and with the reason kCommentsEmpty.
  std::string comments = digest::Digest(*s.Text, digest::kCollectComments).comments;
  if (comments.empty()) return RemoveText(s, kCommentsEmpty);
  if (!st.comment_pattern) {
    s.Text = std::move(comments);
    return;
  }
  // Only the first match anywhere in the collected comments is used, and an empty match counts as
  // none.
  re2::StringPiece match;
  const bool found = st.comment_pattern->Match(re2::StringPiece(comments.data(), comments.size()), 0, comments.size(),
                                               re2::RE2::UNANCHORED, &match, 1);
  if (!found || match.empty()) return RemoveText(s, kCommentsMismatch);
  std::string_view m(match.data(), match.size());
  std::string text;
  if (!StartsWith(m, "/*")) text += "/* ";
  text += m;
  if (!EndsWith(m, "*/")) text += " */";
  s.Text = std::move(text);
}

}  // namespace

// Any earlier pattern is dropped first. "*" sets the restriction without a pattern. An invalid
// regexp leaves the restriction off and returns the error.
kit::Error SetCommentPattern(SampleSenderSettings& s, std::string_view pattern) {
  s.restrict_to_comments = !pattern.empty();
  s.comment_pattern.reset();
  if (pattern.empty() || pattern == "*") return {};
  re2::RE2::Options o;
  // RE2 does not log the bad pattern itself; its error text goes into the returned error.
  o.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
  if (!re->ok()) {
    s.restrict_to_comments = false;
    return kit::Error("Invalid query-comment-pattern regexp " + kit::quote(pattern) + " : " + re->error());
  }
  s.comment_pattern = std::move(re);
  return {};
}

// Reads Settings(), so it needs the parsed options. A bad comment pattern turns the whole result
// into that error.
kit::Result<SampleSenderSettings> ProcessSampleSenderSettings(
    std::shared_ptr<const filter::pattern::PatternFilter> pattern, security_gateway::QueriesService* gateway) {
  const SharedOptions& o = Settings();
  SampleSenderSettings s;
  s.disable_sampling = o.disable_sampling;
  s.disable_sampling_text = o.disable_sampling_text;
  // The switch is read through this function once per sample, so a signal takes effect from the
  // next sample on.
  s.dyn_sample_text = [] { return DynSampleText(); };
  s.pattern = std::move(pattern);
  s.text_allowed = [](uint64_t id) { return sampleTextWhitelist::Get(id); };
  if (kit::Error err = SetCommentPattern(s, o.query_comment_pattern)) return err;
  // The client is looked up at each post. Without one, the post fails and the batch counts as an
  // error.
  s.post = [](std::string body) -> kit::Error {
    api_client::Client* c = APIClient();
    if (c == nullptr) return kit::Error("no API client");
    return c->Queries.AddSamples(std::move(body)).error;
  };
  if (gateway != nullptr) {
    // The closure keeps the raw gateway pointer, so the gateway must outlive these settings.
    s.gateway = [gateway](const std::vector<security_gateway::QuerySample>& v, security_gateway::SaveSamplesResponse* out,
                          std::stop_token stop) { return gateway->SaveSamples(v, out, std::move(stop)).error; };
  }
  return s;
}

Received tryGetSample(QuerySampleChannel& samples, const SampleSenderSettings& st) {
  std::optional<QuerySample> got = samples.try_recv();
  // An empty channel yields no sample, "open" unless it is closed, and no more to read, which ends
  // the drain.
  if (!got) return {std::nullopt, !samples.closed(), false};
  QuerySample& s = *got;
  const bool dyn = st.dyn_sample_text && st.dyn_sample_text();
  const std::string_view text = s.Text ? std::string_view(*s.Text) : std::string_view();
  // Dropped samples still report more, so the drain moves on to the next one. The run-time switch
  // overrides disable-sampling but not the pattern filter.
  if (st.disable_sampling && !dyn) return {std::nullopt, true, true};
  if (st.pattern && !st.pattern->CanSample(text)) return {std::nullopt, true, true};

  // Only the first text rule that applies is used. Text is removed unless the switch is on or the
  // id is allowed; otherwise empty text is marked; otherwise the comment restriction is applied.
  if (st.disable_sampling_text && !dyn && !(st.text_allowed && st.text_allowed(s.Query))) {
    RemoveText(s, kTextDisabled);
  } else if (text.empty() || text == "/**/") {
    s.Text.reset();
    if (s.TextEmptyReason.empty()) s.TextEmptyReason = std::string(kTextEmpty);
  } else if (!st.restrict_to_comments) {
    // Text left untouched keeps its Truncated flag; the other branches clear it, because the text
    // was removed or rebuilt.
    return {std::move(got), true, true};
  } else {
    RestrictToComments(s, st);
  }
  s.Truncated = false;
  return {std::move(got), true, true};
}

// Only samples carrying a text, a plan or a plan-error message are sent. positions records each
// one's index in list, so the k-th id returned goes back to the k-th sent sample.
void preProcessSecGwSamples(std::vector<QuerySample>& list, const GatewaySave& gateway, std::stop_token stop) {
  if (!gateway) return;
  std::vector<security_gateway::QuerySample> sent;
  std::vector<size_t> positions;
  for (size_t i = 0; i < list.size(); ++i) {
    QuerySample& s = list[i];
    security_gateway::QuerySample g;
    bool moved = false;
    if (s.Text && !s.Text->empty()) {
      // These fields leave the sample before the call, so when the call fails the samples go on
      // without them.
      g.Text = std::move(*s.Text);
      s.Text.reset();
      moved = true;
    }
    if (s.Plan && !s.Plan->empty()) {
      // The gateway keeps plans as JSON values; the server's XML plan travels as a JSON
      // string, which the gateway stores as it is.
      g.Plan.text = nlohmann::json(*s.Plan).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      s.Plan.reset();
      moved = true;
    }
    if (s.Explain && !s.Explain->Message.empty()) {
      g.PlanErrMsg = std::move(s.Explain->Message);
      s.Explain.reset();
      moved = true;
    }
    if (moved) {
      sent.push_back(std::move(g));
      positions.push_back(i);
    }
  }
  if (sent.empty()) return;
  security_gateway::SaveSamplesResponse reply;
  kit::Error err = gateway(sent, &reply, std::move(stop));
  // Ids are matched by position, so any count other than one per sent sample counts as a failure,
  // and no text is set.
  if (err || reply.SampleIds.size() != sent.size()) {
    log::Warnf("SG SaveSamples failed [{}/{}]: {}", sent.size(), reply.SampleIds.size(),
               err ? err.message() : std::string("<nil>"));
    return;
  }
  for (size_t k = 0; k < positions.size(); ++k) list[positions[k]].Text = std::string(kGatewayPrefix) + reply.SampleIds[k];
}

// Runs until the ticks or the samples channel closes. Each pass posts at most one batch, and state
// follows the outcome of the latest post.
void SendQuerySamplesToAPI(QuerySampleChannel& samples, polytick::TickChannel& ticks, checkin::State& state,
                           const SampleSenderSettings& settings, polytick::Subscriber* sub) {
  // Between samples the ticks would find the channel empty: a spell takes only those at which
  // a sample waits (or the channel is closed), and the summary's tick while it has something
  // to say.
  polytick::Idler idler(sub, [&samples](polytick::Time) { return samples.ready(); });
  int ticks_since_summary = 0;
  int64_t sent = 0, bundles = 0;
  // Once a gateway call was cut short at shutdown, what is left goes without the gateway.
  bool gateway_cut = false;
  for (;;) {
    // With samples sent since the last summary, Idle is given the ticks left until the summary
    // tick. For example, at 40 that is 20. Otherwise it is given 0.
    idler.Idle(sent > 0 ? kTicksPerSummary - ticks_since_summary : 0);
    const bool ticks_open = ticks.recv().has_value();
    // Each tick passed over was a pass with nothing to send and nothing to summarise; it
    // counts towards the summary all the same.
    ticks_since_summary = static_cast<int>((ticks_since_summary + idler.Woken().count) % kTicksPerSummary);
    // A closed tick channel still gets one last drain and post before the loop returns.
    bool ending = !ticks_open;
    std::vector<QuerySample> batch;
    for (;;) {
      Received r = tryGetSample(samples, settings);
      if (r.sample) batch.push_back(std::move(*r.sample));
      if (!r.open) {
        log::Print("Samples channel closed, exiting SendQuerySamplesToAPI");
        ending = true;
        break;
      }
      if (!r.more) break;
    }
    if (!batch.empty()) {
      // Once a gateway call has been cut, later batches make no gateway call; the function used
      // fails at once, so their texts, plans and plan errors are dropped.
      if (settings.gateway && gateway_cut) {
        preProcessSecGwSamples(batch, [](const std::vector<security_gateway::QuerySample>&,
                                         security_gateway::SaveSamplesResponse*, std::stop_token) {
          return kit::Error("the gateway did not answer before the shutdown");
        });
      } else if (settings.gateway) {
        // The watcher lives only for this call, and its token stops the call kGatewayGrace after
        // the shutdown is seen.
        CutAtShutdown cut(ticks);
        preProcessSecGwSamples(batch, settings.gateway, cut.token());
        gateway_cut = cut.token().stop_requested();
      }
      // A failed post drops the batch: it is not retried and not counted in the summary.
      kit::Error err = settings.post ? settings.post(QuerySamplesJson(batch)) : kit::Error("no API client");
      if (err) {
        state.Error("");
        log::Warnf("error sending {} samples to API: {}", batch.size(), err.message());
      } else {
        state.Ok();
        sent += static_cast<int64_t>(batch.size());
        ++bundles;
      }
    }
    // At 59 the summary is written and the count restarts at 0; at 58 the count just becomes 59.
    if (ticks_since_summary == kTicksPerSummary - 1 || ending) {
      if (sent > 0) {
        log::Printf("sent {} query samples ({} bundles) to API", sent, bundles);
        bundles = 0;
      }
      ticks_since_summary = 0;
      sent = 0;
    } else {
      ++ticks_since_summary;
    }
    if (ending) return;
  }
}

}  // namespace qz::metricagent
