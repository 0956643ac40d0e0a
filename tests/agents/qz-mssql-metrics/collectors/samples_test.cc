/*
 * Tests the sampling path for running statements: building the filter chain from agent options,
 * trimming and filling a chosen statement's sample, and fetching its plan from the simulated
 * server. Each test builds a samplingEvent timed relative to kNow. It then either calls
 * Sampling::sendSample directly or runs the step from NewSampleStep, which asks the chain for a
 * verdict, sends a sample to a channel and may query the plan. The Answer filter fixes the chain's
 * verdict, so the step is checked apart from the real filters. Results are read back from the
 * channel, the simulator's recorded statements and the log counter.
 */
#include "agents/qz-mssql-metrics/collectors/samples.h"

#include <gtest/gtest.h>

#include "agents/dbagent/options.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "core/ident/ident.h"
#include "fixture.h"

namespace qz::qz_mssql_metrics {
namespace {

using namespace std::chrono;
using tdssim::column;
using tdssim::Response;
using tdssim::Rule;

// Every event's current_time is this instant, so the Ts and Latency expected below follow exactly
// from each event's start_time.
const ServerTime kNow = ServerTime(seconds(1714989600));

// The statement started 2500 ms before kNow. Its query_id 0xabc appears in log lines as
// 0000000000000abc. The default plan_handle is non-empty, so a plan is requested unless a test
// passes "".
samplingEvent Event(std::string text, std::string plan_handle = "\x06\x01") {
  samplingEvent ev;
  ev.current_time = kNow;
  ev.start_time = kNow - milliseconds(2500);
  ev.login_name = "app";
  ev.client_net_address = "10.0.0.5";
  ev.program_name = "web";
  ev.database_name = "Sales";
  ev.query_text = std::move(text);
  ev.plan_handle = std::move(plan_handle);
  ev.statement_start_offset = 10;
  ev.statement_end_offset = -1;
  ev.query_id = 0xabc;
  return ev;
}

// Always answers with its bits.
struct Answer final : filter::Filter {
  explicit Answer(uint8_t b) : bits(b) {}
  // Returns r.With(bits) whatever the time or event, so a chain holding only this filter gives the
  // verdict chosen at construction.
  filter::Result Check(filter::Time, const filter::Event&, filter::Result r) override { return r.With(bits); }
  uint8_t bits;
};

// Used by Env to give each test a chain whose only filter is one Answer.
std::shared_ptr<filter::FilterChain> Chain(uint8_t bits) {
  return std::make_shared<filter::FilterChain>(filter::NewFilterChain({std::make_shared<Answer>(bits)}));
}

TEST(ProcesslistFilterChain, FiltersFollowTheOptions) {
  auto pattern = filter::pattern::New("", "secret").value();
  dbagent::QueryAgentOptions all;  // defaults: every filter present
  auto chain = NewProcesslistFilterChain(all, pattern);
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  // With default options there are seven filters, and the pattern passed in is placed last.
  EXPECT_EQ((*chain)->size(), 7u);
  EXPECT_EQ((*chain)->filters().back(), pattern);

  dbagent::QueryAgentOptions few;
  few.sample_min_family_time = 0;
  few.sample_interval = 0.5;
  few.sample_rate_limit = 0;
  chain = NewProcesslistFilterChain(few, nullptr);
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ((*chain)->size(), 3u);  // eligibility, query error, drop-unsampled

  dbagent::QueryAgentOptions huge;
  huge.max_sample_slots = 5000000;
  // A slot count or rate limit of five million makes construction fail instead of being capped.
  EXPECT_FALSE(NewProcesslistFilterChain(huge, nullptr).ok());
  huge = {};
  huge.sample_rate_limit = 5000000;
  EXPECT_FALSE(NewProcesslistFilterChain(huge, nullptr).ok());
}

TEST(ProcesslistFilterChain, StandardChainJudgesARunningStatement) {
  dbagent::QueryAgentOptions o;
  auto chain = NewProcesslistFilterChain(o, filter::pattern::New("", "secret").value(), [] { return 0.0; }).value();
  struct Case {
    const char* name;
    std::string text;
    milliseconds ran;
    std::vector<digest::Tag> tags;
    uint8_t want;
  };
  // A run of 1500 ms yields SAMPLE|IMPORTANT and 500 ms only SAMPLE. The qzopts sampleexplain tag
  // yields DROP alone. Denied text keeps SAMPLE|IMPORTANT and the pattern adds DROP.
  for (const Case& c : std::vector<Case>{
           {"long-running", "select 1", 1500ms, {}, filter::SAMPLE | filter::IMPORTANT},
           {"own statement", "select 2", 1500ms, {{"qzopts", "sampleexplain"}}, filter::DROP},
           {"denied text", "select secret", 1500ms, {}, filter::SAMPLE | filter::IMPORTANT | filter::DROP},
           {"new family", "select 3", 500ms, {}, filter::SAMPLE},
       }) {
    samplingEvent ev = Event(c.text);
    ev.start_time = kNow - c.ran;
    // Deriving the id from the text gives each case its own query family.
    ev.query_id = ident::IDFromString(c.text);
    ev.query_tags = c.tags;
    EXPECT_EQ(chain->Check(testing::TickAt(1700000000), ev).bits(), c.want) << c.name;
  }
}

class SamplingTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    log::SetLevel(log::DEBUG);
  }
  void TearDown() override {
    log::SetLevel(log::INFO);
    SimTest::TearDown();
  }
  // Ordinary text is limited to 10 bytes and important text to 20; the caller supplies the
  // channel.
  SamplingEnv Env(uint8_t bits, metricagent::QuerySampleChannel* ch) {
    SamplingEnv e;
    e.chain = Chain(bits);
    e.pool = pool_.get();
    e.marker = testing::kMarker;
    e.host_id = testing::kHost;
    e.max_sample_length = 10;
    e.max_important_sample_length = 20;
    e.samples = ch;
    return e;
  }
  // Keeps only the recorded statements that look up a plan.
  std::vector<tdssim::Event> PlanQueries() {
    std::vector<tdssim::Event> out;
    for (auto& e : sim_->recorder().events()) {
      if (e.text.find("dm_exec_text_query_plan") != std::string::npos) out.push_back(e);
    }
    return out;
  }
  // Replaces the simulator's plan rule, so each step gets this reply.
  void ServePlan(Response r) {
    sim_->put_rule(Rule{.name = "plan", .match = "sys.dm_exec_text_query_plan", .responses = {r}});
  }
  metricagent::QuerySampleChannel ch_{metricagent::kQuerySampleChannelCapacity};
};

TEST_F(SamplingTest, TextIsCutAtTheLimitOfItsKind) {
  Start();
  Sampling s(Env(filter::SAMPLE, &ch_));
  struct Case {
    std::string text;
    bool important;
    std::string want;
    bool truncated;
    const char* line;
    bool cut = false;  // the text was cut when read (after a long parameter list)
  };
  const std::string ten = "0123456789", fifteen = "0123456789abcde";
  // Ten bytes fit the limit of 10, while eleven are cut to ten and marked truncated. Important
  // text fits in 20, and 21 bytes are cut to 20. The eleven-byte accented text is cut at byte 10,
  // leaving a lone lead byte. When cut is set, Truncated is true and the too-long line is logged
  // even for text under the limit.
  for (const Case& c : std::vector<Case>{
           {ten, false, ten, false, "capturing sample for 0000000000000abc/query"},
           {ten + "X", false, ten, true, "Sample text for query 0000000000000abc/query is too long, truncating sample."},
           {fifteen, true, fifteen, false, "capturing sample for 0000000000000abc/query"},
           {fifteen + "fghijk", true, fifteen + "fghij", true,
            "Sample text for important query 0000000000000abc/query is too long, truncating sample."},
           {"123456789\xc3\xa9", false, "123456789\xc3", true, "is too long"},  // cut inside a character
           {"0123", false, "0123", true, "Sample text for query 0000000000000abc/query is too long", true},
           {fifteen, true, fifteen, true, "Sample text for important query 0000000000000abc/query is too long", true},
           {ten + "X", false, ten, true, "Sample text for query 0000000000000abc/query is too long", true},
       }) {
    SCOPED_TRACE(c.text);
    size_t before = logs_->Count(c.line);
    samplingEvent ev = Event(c.text);
    ev.query_text_cut = c.cut;
    s.sendSample(c.important ? filter::SAMPLE | filter::IMPORTANT : filter::SAMPLE, ev, "", 10, 20);
    auto got = ch_.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Text, c.want);
    EXPECT_EQ(got->Truncated, c.truncated);
    // Each case logs its expected line exactly once.
    EXPECT_EQ(logs_->Count(c.line), before + 1);
  }
}

TEST_F(SamplingTest, SampleFields) {
  Start();
  Sampling s(Env(filter::SAMPLE, &ch_));
  samplingEvent ev = Event("select 1");
  s.sendSample(filter::SAMPLE, ev, "<ShowPlanXML/>", 10, 20);
  samplingEvent late = Event("select 1");
  late.start_time = kNow + seconds(2);  // started after GETDATE()
  late.database_name = late.client_net_address = late.program_name = "";  // NULLs
  s.sendSample(filter::SAMPLE, late, "", 10, 20);
  auto a = ch_.try_recv(), b = ch_.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Query, 0xabcu);
  EXPECT_EQ(a->Database, "Sales");
  EXPECT_EQ(a->User, "app");
  EXPECT_EQ(a->Origin, "10.0.0.5");
  EXPECT_EQ(a->ApplicationName, "web");
  EXPECT_EQ(a->Host, int64_t(testing::kHost));
  // 1714989600 minus 2.5 s is 1714989597.5, which becomes 1714989597 in whole seconds.
  EXPECT_EQ(a->Ts, 1714989597u);  // 2.5 s before the poll, whole seconds
  EXPECT_DOUBLE_EQ(a->Latency, 2.5);
  EXPECT_EQ(a->Plan, "<ShowPlanXML/>");
  EXPECT_TRUE(a->SampleError.empty());
  EXPECT_EQ(a->SampleWarnings, 0u);
  // A start after the poll time gives a latency of 0.000001 instead of a negative one, and empty
  // fields stay empty.
  EXPECT_DOUBLE_EQ(b->Latency, 0.000001);
  EXPECT_FALSE(b->Plan);
  EXPECT_EQ(b->Database + b->Origin + b->ApplicationName, "");
}

TEST_F(SamplingTest, ChosenStatementGetsItsPlan) {
  Start("mssql-query-plans.json");
  SampleStep step = NewSampleStep(Env(filter::SAMPLE, &ch_));
  // The step returns true when the chain chose the statement.
  EXPECT_TRUE(step(testing::TickAt(1700000000), Event("select 1")));
  auto got = ch_.try_recv();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Plan);
  EXPECT_EQ(got->Plan->rfind("<ShowPlanXML xmlns=", 0), 0u) << *got->Plan;
  auto q = PlanQueries();
  ASSERT_EQ(q.size(), 1u);
  // The plan lookup starts with the marker. Its second and third parameters are the event's
  // statement offsets, 10 and -1.
  EXPECT_EQ(q[0].text.rfind(testing::kMarker, 0), 0u) << q[0].text;
  ASSERT_EQ(q[0].params.size(), 3u);
  EXPECT_EQ(q[0].params[1].value, 10);
  EXPECT_EQ(q[0].params[2].value, -1);
}

TEST_F(SamplingTest, NoPlanWithoutHandleOrOnFailure) {
  Start();
  struct Case {
    const char* name;
    std::optional<Response> reply;
    std::string handle;
    size_t queries;
  };
  // An empty handle sends no plan query. An empty result, a NULL row or a server error each cost
  // one query and leave Plan empty, yet the sample is still sent.
  for (const Case& c : std::vector<Case>{
           {"empty handle", std::nullopt, "", 0},
           {"encrypted or gone", Response::rows({column("query_plan", "nvarchar(max)")}, {}), "\x06", 1},
           {"NULL plan", Response::rows({column("query_plan", "nvarchar(max)")}, {{nullptr}}), "\x06", 1},
           {"server error", Response::fail(8645, 16, "timeout"), "\x06", 1},
       }) {
    SCOPED_TRACE(c.name);
    sim_->recorder().clear();
    if (c.reply) ServePlan(*c.reply);
    SampleStep step = NewSampleStep(Env(filter::SAMPLE, &ch_));
    EXPECT_TRUE(step(testing::TickAt(1700000000), Event("select 1", c.handle)));
    auto got = ch_.try_recv();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->Plan);
    EXPECT_EQ(PlanQueries().size(), c.queries);
  }
}

// A plan up to the bound comes whole; a longer one, of which the server is asked for no more
// than the bound shows, is left out.
TEST_F(SamplingTest, PlanIsReadNoFurtherThanItsBound) {
  Start();
  // The sizes are exactly kMaxPlanBytes and 50 MiB (52428800 bytes).
  for (size_t size : {kMaxPlanBytes, size_t(50) << 20}) {
    SCOPED_TRACE(size);
    ServePlan(Response::rows({column("query_plan", "nvarchar(max)")}, {{nlohmann::json{{"repeat", "x"}, {"count", size}}}}));
    SampleStep step = NewSampleStep(Env(filter::SAMPLE, &ch_));
    EXPECT_TRUE(step(testing::TickAt(1700000000), Event("select 1")));
    auto got = ch_.try_recv();
    ASSERT_TRUE(got);
    if (size == kMaxPlanBytes) {
      ASSERT_TRUE(got->Plan);
      EXPECT_EQ(got->Plan->size(), size);
    } else {
      EXPECT_FALSE(got->Plan);
      EXPECT_EQ(logs_->Count("plan of query 0000000000000abc is longer than 4194304 bytes, left out"), 1u);
    }
  }
  // The server was told, once, the text size that shows a plan one byte over the bound.
  std::vector<std::string> sent;
  for (const auto& e : sim_->recorder().events()) {
    // Statements starting with lowercase "set textsize" come from the driver itself and are
    // skipped.
    if (!e.text.empty() && e.text.rfind("set textsize", 0) != 0) sent.push_back(e.text);  // not the driver's own
  }
  // There is one SET TEXTSIZE and then one plan query per size, so the size setting is sent once
  // for both steps.
  ASSERT_EQ(sent.size(), 3u);
  // The size is twice one byte past the bound, since nvarchar text takes two bytes per character,
  // plus 8.
  EXPECT_EQ(sent[0], std::string(testing::kMarker) + "SET TEXTSIZE " + std::to_string(2 * (kMaxPlanBytes + 1) + 8));
  EXPECT_EQ(sent[1].find("dm_exec_text_query_plan"), sent[2].find("dm_exec_text_query_plan"));
  EXPECT_NE(sent[1].find("dm_exec_text_query_plan"), std::string::npos);
}

TEST_F(SamplingTest, UnchosenStatementCostsNothing) {
  Start();
  // IMPORTANT without SAMPLE, or SAMPLE together with DROP, is not chosen: the step returns false,
  // sends nothing and makes no plan query.
  for (uint8_t bits : {uint8_t(filter::IMPORTANT), uint8_t(filter::SAMPLE | filter::DROP)}) {
    SampleStep step = NewSampleStep(Env(bits, &ch_));
    EXPECT_FALSE(step(testing::TickAt(1700000000), Event("select 1")));
  }
  EXPECT_EQ(ch_.size(), 0u);
  EXPECT_TRUE(PlanQueries().empty());
}

TEST_F(SamplingTest, FullChannelDropsTheSampleButStillChooses) {
  Start();
  // With capacity one, the second sample cannot be sent and the failure is logged once, but the
  // step still returns true. Empty handles avoid plan queries.
  metricagent::QuerySampleChannel one(1);
  SampleStep step = NewSampleStep(Env(filter::SAMPLE, &one));
  EXPECT_TRUE(step(testing::TickAt(1700000000), Event("select 1", "")));
  EXPECT_TRUE(step(testing::TickAt(1700000000), Event("select 2", "")));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(logs_->Count("unable to send sample for 0000000000000abc/query"), 1u);
}

}  // namespace
}  // namespace qz::qz_mssql_metrics
