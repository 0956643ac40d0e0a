/*
 * Tests the metric agent's query-sample sender. The tests cover how samples become the JSON posted
 * to the API, how the settings decide for each sample whether it is kept and with what text, and
 * how the sending task drains its channel on each tick and reports to its check-in state. They
 * also cover how texts and plans are handed to the security gateway before posting. The Sender
 * fixture captures log lines and swaps in a post hook that parses and records every body, and can
 * answer with a failure. The Gateway fixture calls the pre-processing step directly with a fake
 * save that records its input and returns chosen hashes or an error.
 */
#include "agents/metricagent/samplesender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/queryagent/filter/pattern/pattern.h"
#include "log/log.h"
#include "log/output.h"
#include "security-gateway/client/client.h"
#include "kit/task.h"
#include "support/idle_probe.h"
#include "support/log_capture.h"

namespace qz::metricagent {
namespace {

using nlohmann::json;

using Lines = test_support::LogCapture;

// Records every state report as a word so a test can compare the whole sequence. Conditional and
// plain reports both become OK or Error, both exit kinds become Exited, and Get returns the latest
// word or an empty string when nothing was reported.
class Words final : public checkin::State {
 public:
  void CondOk(bool ok) override { words.push_back(ok ? "OK" : "Error"); }
  void Error(std::string_view) override { words.push_back("Error"); }
  void Exit() override { words.push_back("Exited"); }
  void ExitPanicked(std::string_view) override { words.push_back("Exited"); }
  std::string Get() const override { return words.empty() ? "" : words.back(); }
  // Matches the ticker subscription name used in IdleTaskSendsAtTheSameTicks.
  std::string Name() const override { return "sendQuerySamplesToAPI"; }
  void Ok() override { words.push_back("OK"); }
  // Callbacks are dropped, so nothing is ever notified through this state.
  void Subscribe(Callback) override {}
  void Unfinished(std::string_view) override { words.push_back("Unfinished"); }
  void Warn(std::string_view) override { words.push_back("Warn"); }
  std::vector<std::string> words;
};

// Only the id, text and truncated flag are set; every other field keeps its default, which the
// bare sample in the JSON test relies on.
QuerySample Sample(uint64_t id, std::optional<std::string> text, bool truncated = false) {
  QuerySample s;
  s.Query = id;
  s.Text = std::move(text);
  s.Truncated = truncated;
  return s;
}

TEST(QuerySamplesJson, KeysInOrderAndOmittedWhenEmpty) {
  QuerySample full;
  // The largest 64-bit id shows that the query id is written as a decimal string, not as a JSON
  // number.
  full.Query = 18446744073709551615ull;
  full.Database = "shop";
  full.User = "app";
  full.Origin = "10.0.0.5";
  full.ApplicationName = "web";
  full.Host = 42;
  full.Ts = 1700000000;
  full.Latency = 1.5;
  // The expected output carries this text in an encoded form, not as the raw string.
  full.Text = "select <1>";
  full.Truncated = true;
  full.SampleError = "boom";
  full.SampleWarnings = 2;
  full.Plan = "<ShowPlanXML/>";
  // A rule result with an empty message is written with its id only.
  full.FailedRules = std::vector<RuleResult>{{"r1", ""}, {"r2", "bad"}};
  full.Explain = ExplainError{7, "E7", "no plan"};
  full.ConnectionId = "c1";
  full.TextEmptyReason = "text-empty";
  // Internal entries never appear in the output.
  full.Internal["secret"] = "never";
  // With nothing set, the optional fields (sampleerror, samplewarnings, plan, explainError,
  // connectionId, textEmptyReason) are omitted, the string fields are written empty, and an absent
  // text and absent rules become null.
  QuerySample bare = Sample(0, std::nullopt);
  // A tiny latency is printed in exponent form, 1e-06.
  bare.Latency = 0.000001;
  EXPECT_EQ(QuerySamplesJson({full, bare}),
            R"([{"query":"18446744073709551615","db":"shop","user":"app","origin":"10.0.0.5","applicationName":"web",)"
            R"("host":42,"ts":1700000000,"latency":1.5,"text":"c2VsZWN0IDwxPg==","truncated":true,"sampleerror":"boom",)"
            R"("samplewarnings":2,"plan":"\u003cShowPlanXML/\u003e","FailedRules":[{"id":"r1"},{"id":"r2","message":"bad"}],)"
            R"("explainError":{"code":7,"codeStr":"E7","message":"no plan"},"connectionId":"c1","textEmptyReason":"text-empty"},)"
            R"({"query":"0","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,"latency":1e-06,"text":null,)"
            R"("truncated":false,"FailedRules":null}])");
  // An empty list still yields a JSON array.
  EXPECT_EQ(QuerySamplesJson({}), "[]");
}

// When kept is false, tryGetSample must drop the sample, and the other fields are not checked.
struct Want {
  bool kept;
  std::optional<std::string> text = std::nullopt;
  std::string reason = "";
  bool truncated = false;
};

// The name feeds SCOPED_TRACE, set adjusts fresh default settings, and in is the single sample put
// on the channel.
struct GateCase {
  const char* name;
  std::function<void(SampleSenderSettings&)> set;
  QuerySample in;
  Want want;
};

TEST(TryGetSample, SettingsDecidePerSample) {
  // Builds a shared filter from the two pattern strings; value() assumes both patterns are valid.
  auto pattern = [](const char* w, const char* b) {
    return std::shared_ptr<const filter::pattern::PatternFilter>(filter::pattern::New(w, b).value());
  };
  // Returns a setter that installs a comment pattern and fails the case if SetCommentPattern
  // reports an error.
  auto comments = [](const char* p) {
    return [p](SampleSenderSettings& s) { ASSERT_FALSE(SetCommentPattern(s, p)); };
  };
  // The text is only an empty comment, yet the reason already set by the sampler must survive
  // instead of becoming text-empty.
  QuerySample reasoned = Sample(1, "/**/");
  reasoned.TextEmptyReason = "sampler-said";
  const std::string commented = "/* app=shop */ select 1";
  // The cases show the rules. Disabled sampling drops the sample unless the dynamic switch is on,
  // and that switch also overrides disabled text. A pattern drops text it refuses. Disabled text
  // clears the text and the truncated flag and sets text-disabled, unless the allow-list accepts
  // the id. Empty or comment-only text gets text-empty. With a comment pattern, the text becomes
  // the matched part wrapped in comment marks with truncated cleared, or it is cleared with
  // comments-empty or comments-mismatch. An empty match counts as a mismatch.
  std::vector<GateCase> cases{
      {"sampling off", [](auto& s) { s.disable_sampling = true; }, Sample(1, "select 1"), {false}},
      {"sampling off, switch on overrides text off too",
       [](auto& s) {
         // Both switches are off, but the dynamic switch returning true keeps the sample and its
         // text untouched, truncated flag included.
         s.disable_sampling = s.disable_sampling_text = true;
         s.dyn_sample_text = [] { return true; };
       },
       Sample(1, "select 1", true), {true, "select 1", "", true}},
      {"pattern refuses", [&](auto& s) { s.pattern = pattern("^select", ""); }, Sample(1, "update t set a=1"), {false}},
      {"pattern passes, unchanged", [&](auto& s) { s.pattern = pattern("^select", ""); }, Sample(1, "select 1", true),
       {true, "select 1", "", true}},
      {"text off", [](auto& s) { s.disable_sampling_text = true; }, Sample(1, "select 1", true),
       {true, std::nullopt, "text-disabled", false}},
      {"text off, on the allow-list",
       [](auto& s) {
         s.disable_sampling_text = true;
         // The allow-list is asked by query id, so only id 1 keeps its text here.
         s.text_allowed = [](uint64_t id) { return id == 1; };
       },
       Sample(1, "select 1", true), {true, "select 1", "", true}},
      {"empty comment text", [](auto&) {}, Sample(1, "/**/", true), {true, std::nullopt, "text-empty", false}},
      {"no text", [](auto&) {}, Sample(1, std::nullopt), {true, std::nullopt, "text-empty", false}},
      {"sampler's reason kept", [](auto&) {}, reasoned, {true, std::nullopt, "sampler-said", false}},
      {"any comment, none there", comments("*"), Sample(1, "select 1", true), {true, std::nullopt, "comments-empty", false}},
      {"any comment", comments("*"), Sample(1, commented, true), {true, "/*  app=shop */", "", false}},
      {"comment match gets the marks", comments(R"(app=\w+)"), Sample(1, commented, true),
       {true, "/* app=shop */", "", false}},
      {"match with its own marks", comments(R"(/\*.*app=\w+)"), Sample(1, commented, true),
       {true, "/*  app=shop */", "", false}},
      {"one-character match", comments("a"), Sample(1, commented, true), {true, "/* a */", "", false}},
      {"comment mismatch", comments("user=\\w+"), Sample(1, commented, true),
       {true, std::nullopt, "comments-mismatch", false}},
      {"empty match", comments("x*"), Sample(1, commented, true), {true, std::nullopt, "comments-mismatch", false}},
  };
  // Each case starts from default settings and a four-slot channel holding its one sample. open
  // and more stay true even when the sample is dropped, because a sample was read and the caller
  // should keep draining.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleSenderSettings s;
    c.set(s);
    QuerySampleChannel ch(4);
    ch.send(c.in);
    Received r = tryGetSample(ch, s);
    EXPECT_TRUE(r.open);
    EXPECT_TRUE(r.more);
    ASSERT_EQ(r.sample.has_value(), c.want.kept);
    if (!c.want.kept) continue;
    EXPECT_EQ(r.sample->Text, c.want.text);
    EXPECT_EQ(r.sample->TextEmptyReason, c.want.reason);
    EXPECT_EQ(r.sample->Truncated, c.want.truncated);
  }
}

// An open but empty channel ends a drain with open still true. After close, all three flags are
// false.
TEST(TryGetSample, EmptyAndClosedStopTheDrain) {
  QuerySampleChannel ch(4);
  SampleSenderSettings s;
  Received r = tryGetSample(ch, s);
  EXPECT_FALSE(r.sample || r.more);
  EXPECT_TRUE(r.open);
  ch.close();
  r = tryGetSample(ch, s);
  EXPECT_FALSE(r.sample || r.more || r.open);
}

// A pattern that does not compile is reported, and the settings are left without the comment
// restriction.
TEST(SetCommentPattern, RefusesABadPattern) {
  SampleSenderSettings s;
  kit::Error err = SetCommentPattern(s, "(");
  ASSERT_TRUE(err);
  // rfind at position 0 is a starts-with check on the message prefix, which quotes the refused
  // pattern.
  EXPECT_EQ(err.message().rfind("Invalid query-comment-pattern regexp \"(\" : ", 0), 0u) << err.message();
  EXPECT_FALSE(s.restrict_to_comments);
}

// With no start-up inputs, every switch is off, the dynamic switch reads false, and no gateway is
// set.
TEST(ProcessSampleSenderSettings, FollowsTheStartUp) {
  auto s = ProcessSampleSenderSettings(nullptr, nullptr);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->disable_sampling || s->disable_sampling_text || s->restrict_to_comments);
  EXPECT_FALSE(s->dyn_sample_text());
  EXPECT_FALSE(s->gateway);
  // Before the start-up made the API client nothing can be posted, and that is an error.
  EXPECT_TRUE(s->post("[]"));
}

class Sender : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput(lines, false);
    // Each body is parsed before the result is chosen, so failed posts are recorded too;
    // FailedPostIsReportedAndNotRetried counts them.
    settings.post = [this](std::string body) {
      bodies.push_back(json::parse(body));
      return fail ? kit::Error("503 Service Unavailable") : kit::Error();
    };
  }
  // Resetting to an empty output stops later tests from logging into this fixture's capture.
  void TearDown() override { log::SetOutput(std::shared_ptr<log::Output>()); }
  // n ticks, then the tick channel closed, and the task run to its end on this thread.
  void Run(int n) {
    // The capacity n+1 lets all n sends finish before the task runs on this same thread, so no
    // send waits for a reader.
    polytick::TickChannel ticks(n + 1);
    for (int i = 0; i < n; ++i) ticks.send(polytick::Time(std::chrono::seconds(1700000000 + i)));
    ticks.close();
    // Runs synchronously and returns only when the task ends on the closed tick channel.
    SendQuerySamplesToAPI(samples, ticks, state, settings);
  }
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  SampleSenderSettings settings;
  QuerySampleChannel samples{kQuerySampleChannelCapacity};
  Words state;
  std::vector<json> bodies;
  bool fail = false;
  // Used only by IdleTaskSendsAtTheSameTicks, so the summary is noted in the timeline once.
  bool noted = false;
};

// Three samples wait on a closed channel. One tick posts them as a single body, and the closed
// sample channel ends the task with a single OK report.
TEST_F(Sender, ClosedChannelStillPostsWhatWaits) {
  for (uint64_t id : {1, 2, 3}) samples.send(Sample(id, "select " + std::to_string(id)));
  samples.close();
  polytick::TickChannel ticks(1);
  ticks.send(polytick::Time{});  // stays open: the closed sample channel ends the task
  SendQuerySamplesToAPI(samples, ticks, state, settings);
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_EQ(bodies[0].size(), 3u);
  EXPECT_EQ(bodies[0][2]["query"], "3");
  EXPECT_EQ(state.words, std::vector<std::string>{"OK"});
  EXPECT_EQ(lines->Count("Samples channel closed, exiting SendQuerySamplesToAPI"), 1u);
  EXPECT_EQ(lines->Count("sent 3 query samples (1 bundles) to API"), 1u);
}

// A gateway that does not answer: the call runs until the tick channel closes (the
// shutdown), is cut short kGatewayGrace later, and the batch goes out without its texts
// as after any failed save; the sample that came meanwhile goes in the last pass without
// asking the gateway again. One that answers within the grace keeps the texts.
TEST_F(Sender, GatewayCallIsCutShortAtShutdown) {
  // Runs the same shutdown once with a gateway that hangs and once with one that answers after 200
  // ms.
  for (bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "answers within the grace" : "hangs");
    bodies.clear();
    std::atomic<bool> in_call{false};
    std::atomic<int> calls{0};
    // The fake gateway counts calls, flags that a call is in progress, and polls the stop token
    // every 5 ms for up to 30 s. The answering variant fills one id per sample after 200 ms.
    settings.gateway = [&](const std::vector<security_gateway::QuerySample>& v, security_gateway::SaveSamplesResponse* out,
                           std::stop_token stop) {
      ++calls;
      in_call = true;
      const auto start = std::chrono::steady_clock::now();
      while (!stop.stop_requested() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        if (answers && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(200)) {
          out->SampleIds.assign(v.size(), "h");
          return kit::Error();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // The error text tells a cancellation apart from running out the 30 s.
      return kit::Error(stop.stop_requested() ? "canceled" : "still waiting after 30 s");
    };
    samples.send(Sample(1, "select 1"));
    polytick::TickChannel ticks(1);
    ticks.send(polytick::Time{});
    const auto t0 = std::chrono::steady_clock::now();
    kit::Task task = kit::spawn("sender", [&] { SendQuerySamplesToAPI(samples, ticks, state, settings); });
    while (!in_call) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    samples.send(Sample(2, "select 2"));
    ticks.close();
    task.join();
    const auto took = std::chrono::steady_clock::now() - t0;
    // Finishing well under the fake's 30 s limit shows the hanging call was cut short.
    EXPECT_LT(took, std::chrono::seconds(10));
    // One body for the first batch and one for sample 2 in the last pass.
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& body : bodies) {
      ASSERT_EQ(body.size(), 1u);
      if (answers) {
        EXPECT_EQ(body[0]["text"], "UVpTRzpo");  // "QZSG:h"
      } else {
        EXPECT_TRUE(body[0]["text"].is_null());
      }
    }
    // The answering gateway is asked for both batches; after a hang, the last pass does not call
    // it again.
    EXPECT_EQ(calls.load(), answers ? 2 : 1);
    if (!answers) {
      EXPECT_GE(took, kGatewayGrace);
      // The bracket holds the count of samples sent to the gateway and of ids it returned. The
      // cancellation and the missed shutdown each give their own line.
      EXPECT_EQ(lines->Count("SG SaveSamples failed [1/0]: canceled"), 1u);
      EXPECT_EQ(lines->Count("SG SaveSamples failed [1/0]: the gateway did not answer before the shutdown"), 1u);
    }
  }
}

// Ticks with nothing waiting produce no post, no state report and no summary line.
TEST_F(Sender, NothingWaitingPostsNothing) {
  Run(2);
  EXPECT_TRUE(bodies.empty());
  EXPECT_TRUE(state.words.empty());
  EXPECT_EQ(lines->Count("sent "), 0u);
}

// The failing post is still made once, is reported as Error and logged with its sample count, and
// no summary follows. The next run posts only sample 3, so the failed batch was not kept for a
// retry.
TEST_F(Sender, FailedPostIsReportedAndNotRetried) {
  fail = true;
  samples.send(Sample(1, "select 1"));
  samples.send(Sample(2, "select 2"));
  Run(1);
  EXPECT_EQ(bodies.size(), 1u);
  EXPECT_EQ(state.words, std::vector<std::string>{"Error"});
  EXPECT_EQ(lines->Count("error sending 2 samples to API: 503 Service Unavailable"), 1u);
  EXPECT_EQ(lines->Count("sent "), 0u);
  fail = false;
  samples.send(Sample(3, "select 3"));
  Run(1);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1].size(), 1u);
  EXPECT_EQ(state.words.back(), "OK");
}

TEST_F(Sender, SummaryEverySixtyTicks) {
  // One sample before each tick would be fine too; one waiting at the first tick is enough.
  samples.send(Sample(1, "select 1"));
  // Capacity 130 holds all 120 ticks before the task starts reading.
  polytick::TickChannel ticks(130);
  for (int i = 0; i < 120; ++i) ticks.send(polytick::Time{});
  ticks.close();
  SendQuerySamplesToAPI(samples, ticks, state, settings);
  // Once at the 60th tick; the second minute and the end sent nothing.
  EXPECT_EQ(lines->Count("sent 1 query samples (1 bundles) to API"), 1u);
  EXPECT_EQ(lines->Count("sent "), 1u);
}

// Disabled sampling drops sample 1 without a post. Once the dynamic switch is on, sample 2 is
// posted with its text even though text is disabled.
TEST_F(Sender, DroppedSamplesAreNotPosted) {
  settings.disable_sampling = true;
  samples.send(Sample(1, "select 1"));
  Run(1);
  EXPECT_TRUE(bodies.empty());
  bool on = true;
  settings.dyn_sample_text = [&on] { return on; };  // signal 51
  settings.disable_sampling_text = true;
  samples.send(Sample(2, "select 2"));
  Run(1);
  ASSERT_EQ(bodies.size(), 1u);
  // The text is present, in the same encoded form the JSON test expects.
  EXPECT_EQ(bodies[0][0]["text"], "c2VsZWN0IDI=");
}

// The task on a ticker subscription: after a long idle spell a sample still goes out at the
// next tick, the summary still comes at the sixtieth tick of its minute, and the ticks in
// between are passed over instead of waking the task.
TEST_F(Sender, IdleTaskSendsAtTheSameTicks) {
  // The manual ticker and the probe wrapping its subscription let the test deliver each tick
  // itself and read back a timeline of idle spells, passed-over ticks, delivered ticks and notes.
  auto ticker = polytick::NewManual();
  auto probe = std::make_shared<test_support::IdleProbe>(ticker->Subscribe("sendQuerySamplesToAPI"));
  settings.post = [&](std::string body) {
    probe->Note("post " + std::to_string(json::parse(body).size()));
    return kit::Error();
  };
  polytick::TickChannel& ticks = probe->C();
  // The probe is handed to the task as its extra argument, so the task reports its idle spells
  // through it.
  auto task = kit::spawn("sender", [&] { SendQuerySamplesToAPI(samples, ticks, state, settings, probe.get()); });
  // Waits for the task's first idle spell before any tick is stepped.
  ASSERT_TRUE(probe->AwaitSpells(1));
  int tick = 0;
  auto step = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ++tick;
      // Each step delivers one tick, one second after the previous one, and must succeed.
      ASSERT_TRUE(probe->Step(*ticker, polytick::Time(std::chrono::seconds(1700000000 + tick)))) << tick;
      // Adds a note to the timeline the first time a summary line appears, giving the tick it came
      // at.
      if (lines->Count("sent ") > 0 && !noted) {
        probe->Note("summary at " + std::to_string(tick));
        noted = true;
      }
    }
  };
  step(100);  // ticks 1-100: nothing waits
  samples.send(Sample(1, "select 1"));
  samples.send(Sample(2, "select 2"));
  step(1);  // tick 101 posts both; the minute's summary is due at tick 120
  step(30);
  samples.send(Sample(3, "select 3"));
  step(1);  // tick 132
  ticker->Stop();
  task.join();
  // The timeline shows the first 100 ticks passed over while idle, the post at tick 101, and an
  // idle spell up to the summary at tick 120. It then shows ticks passed over until the post at
  // tick 132, and a final idle spell ended by the stop.
  EXPECT_EQ(probe->Timeline(), (std::vector<std::string>{
                                   "idle", "pass x100", "tick(100)", "post 2",
                                   "idle(19)", "pass x18", "tick(18)", "idle", "summary at 120", "pass x11",
                                   "tick(11)", "post 1", "idle(48)", "tick(0)"}));
  EXPECT_EQ(lines->Count("sent 2 query samples (1 bundles) to API"), 1u);
  EXPECT_EQ(lines->Count("sent 1 query samples (1 bundles) to API"), 1u);  // the last pass, on the closed ticks
  // No tick was lost while the task was idle.
  EXPECT_EQ(ticker->Dropped(), 0);
}

// The gateway step: what reaches the gateway, what the API gets.
class Gateway : public ::testing::Test {
 protected:
  void SetUp() override { log::SetOutput(lines, false); }
  void TearDown() override { log::SetOutput(std::shared_ptr<log::Output>()); }
  // The fake records the samples it receives and fills in the hashes only when err is empty, then
  // returns err.
  GatewaySave Save(kit::Error err, std::vector<std::string> hashes) {
    return [this, err, hashes](const std::vector<security_gateway::QuerySample>& v,
                               security_gateway::SaveSamplesResponse* out, std::stop_token) {
      got = v;
      if (!err) out->SampleIds = hashes;
      return err;
    };
  }
  // Only a (text and plan) and c (explain error) carry something for the gateway, so a call gets
  // two samples.
  std::vector<QuerySample> Batch() {
    QuerySample a = Sample(1, "select 1");
    a.Plan = "<ShowPlanXML a=\"1\"/>";
    QuerySample b = Sample(2, std::nullopt);  // nothing to move
    QuerySample c = Sample(3, std::nullopt);
    c.Explain = ExplainError{1, "E", "cannot explain"};
    return {a, b, c};
  }
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::vector<security_gateway::QuerySample> got;
};

// The hashes go in order to the samples that had content to move: a gets h1 and c gets h3. Moved
// texts become the QZSG: prefix plus the hash, plans and explain errors are removed, and b is
// untouched.
TEST_F(Gateway, HashesReplaceTheMovedTexts) {
  auto list = Batch();
  preProcessSecGwSamples(list, Save({}, {"h1", "h3"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Text, "select 1");
  // The plan reaches the gateway as a JSON string literal with its quotes escaped.
  EXPECT_EQ(got[0].Plan.text, R"("<ShowPlanXML a=\"1\"/>")");  // valid JSON for the gateway
  EXPECT_TRUE(got[0].Plan.Encoded().ok());
  EXPECT_EQ(got[1].PlanErrMsg, "cannot explain");
  EXPECT_EQ(list[0].Text, "QZSG:h1");
  EXPECT_FALSE(list[0].Plan);
  EXPECT_FALSE(list[1].Text);
  EXPECT_EQ(list[2].Text, "QZSG:h3");
  EXPECT_FALSE(list[2].Explain);
  auto body = json::parse(QuerySamplesJson(list));
  EXPECT_FALSE(body[0].contains("plan"));
  EXPECT_TRUE(security_gateway::EncodeSamples(got).ok());
}

// A failed call, and a successful one that returns fewer ids than samples (logged as [2/1]:
// <nil>), both leave the samples without their texts, plans and explain errors.
TEST_F(Gateway, FailureSendsTheSamplesWithoutWhatWasMoved) {
  struct Case {
    kit::Error err;
    std::vector<std::string> hashes;
    const char* line;
  };
  for (const Case& c : std::vector<Case>{{kit::Error("connection refused"), {}, "SG SaveSamples failed [2/0]: connection refused"},
                                         {{}, {"h1"}, "SG SaveSamples failed [2/1]: <nil>"}}) {
    auto list = Batch();
    preProcessSecGwSamples(list, Save(c.err, c.hashes));
    EXPECT_EQ(lines->Count(c.line), 1u) << c.line;
    EXPECT_FALSE(list[0].Text);
    EXPECT_FALSE(list[0].Plan);
    EXPECT_FALSE(list[2].Explain);
  }
}

// No sample has anything to move, so the gateway is not called.
TEST_F(Gateway, NothingToMoveMakesNoCall) {
  std::vector<QuerySample> list{Sample(1, std::nullopt)};
  bool called = false;
  preProcessSecGwSamples(list, [&](const auto&, auto*, std::stop_token) {
    called = true;
    return kit::Error();
  });
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qz::metricagent
