#include "agents/dbagent/tags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kit/task.h"
#include "log/log.h"
#include "support/idle_probe.h"
#include "support/log_capture.h"

namespace qz::dbagent {
namespace {

using namespace std::chrono;
using Time = system_clock::time_point;
using Tags = std::map<std::string, std::vector<std::string>>;

const Time kStart = Time(seconds(1700000000));
const std::string kPrefix = "agents.qz_mssql_metrics.querytag.";

using LogCapture = test_support::LogCapture;

class Recorder final : public ResultReporter {
 public:
  void Report(const std::vector<api_client::Query>& payload) override { reports.push_back(payload); }
  std::vector<std::vector<api_client::Query>> reports;
};

// A PUT that hands each payload to the test and answers with `status`; while `gate` holds
// no value it waits, so a send can be kept running.
struct FakeApi {
  kit::Channel<std::vector<api_client::Query>> sent{16};
  kit::Channel<bool> gate{16};
  bool hold = false;
  int status = 200;
  PutQueries Put() {
    return [this](const std::vector<api_client::Query>& payload) {
      if (hold) gate.recv();
      api_client::Reply r;
      r.response = api_client::ApiResponse{"", status, {}};
      sent.send(payload);
      return r;
    };
  }
};

class TagSenderTest : public ::testing::Test {
 protected:
  std::unique_ptr<tagSender> Make(PutQueries put, bool dry_run = false) {
    TagSenderOptions o;
    o.host_id = 77;
    o.dry_run = dry_run;
    o.max_tag_slots = 1000;
    o.allowed = &allowed_;
    o.denied = &denied_;
    o.start = kStart;
    o.random = [] { return 0.5; };  // the next send 60 s later
    return std::make_unique<tagSender>(std::move(put), reporter_, "qz-mssql-metrics", &samples_, o);
  }
  std::map<std::string, double> Gauges() {
    auto s = samples_.try_recv();
    if (!s) return {};
    EXPECT_EQ(s->Host, 77u);
    std::map<std::string, double> m;
    for (const auto& [k, p] : s->Points) {
      EXPECT_EQ(p.Type, 'g');
      m[k.substr(kPrefix.size())] = p.Value;
    }
    return m;
  }

  // The gauges of every sample sent so far, summed.
  std::map<std::string, double> AllGauges() {
    std::map<std::string, double> all;
    for (auto g = Gauges(); !g.empty(); g = Gauges()) {
      for (const auto& [k, v] : g) all[k] += v;
    }
    return all;
  }

  std::set<std::string> allowed_;
  std::set<std::string> denied_{"uuid"};
  Recorder reporter_;
  MetricChannel samples_{16};
  FakeApi api_;
};

TEST_F(TagSenderTest, NameFilter) {
  struct Case {
    std::set<std::string> allow, deny;
    std::string name;
    bool kept;
  };
  const Case cases[] = {
      {{}, {"uuid"}, "uuid", false},
      {{}, {"uuid"}, "app", true},
      {{"app"}, {"app"}, "app", true},  // an allow list wins over the deny list
      {{"app"}, {}, "user", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    allowed_ = c.allow;
    denied_ = c.deny;
    auto s = Make(api_.Put());
    s->onTag({1, c.name, "v"});
    EXPECT_EQ(s->accepted(), c.kept ? 1 : 0);
    s->onTick(kStart + seconds(1));
    // A refused tag is counted nowhere.
    const std::map<std::string, double> want =
        c.kept ? std::map<std::string, double>{{"sketch.never_seen.tput", 1}} : std::map<std::string, double>{};
    EXPECT_EQ(Gauges(), want);
  }
}

// One send with the pending tags: a name that came twice keeps both values in order, a
// repeated tag goes once, and the tick's counts ride along.
TEST_F(TagSenderTest, SendsPendingTagsOnceDue) {
  auto s = Make(api_.Put());
  s->onTag({5, "app", "web"});
  s->onTag({5, "app", "web"});  // known for certain
  s->onTag({5, "app", "api"});
  s->onTag({6, "db", "sales"});
  s->onTick(kStart + seconds(60));  // not after the due time
  EXPECT_EQ(Gauges(), (std::map<std::string, double>{{"sketch.definitely_seen.tput", 1},
                                                     {"sketch.never_seen.tput", 3}}));
  EXPECT_TRUE(reporter_.reports.empty());

  s->onTick(kStart + seconds(61));
  EXPECT_EQ(Gauges(), (std::map<std::string, double>{{"new.tput", 3}}));
  auto sent = api_.sent.recv();
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 2u);
  std::map<uint64_t, Tags> got;
  for (const auto& q : *sent) {
    EXPECT_EQ(q.Created, 0u);
    EXPECT_TRUE(q.Type.empty() && q.Digest.empty());
    got[q.Id] = q.Tags.value();
  }
  EXPECT_EQ(got, (std::map<uint64_t, Tags>{{5, {{"app", {"web", "api"}}}}, {6, {{"db", {"sales"}}}}}));
  ASSERT_EQ(reporter_.reports.size(), 1u);
  EXPECT_EQ(s->accepted(), 0);
  EXPECT_EQ(s->cap(), 345);
  EXPECT_EQ(s->due(), kStart + seconds(61) + seconds(60));

  // A tick with nothing new publishes nothing.
  s->onTick(kStart + seconds(62));
  EXPECT_FALSE(samples_.try_recv());
}

TEST_F(TagSenderTest, CapDiscardsUntilTheNextSend) {
  auto s = Make(api_.Put());
  for (int i = 0; i < 301; ++i) s->onTag({1, "n", std::to_string(i)});
  EXPECT_EQ(s->accepted(), 300);
  s->onTick(kStart + seconds(61));
  EXPECT_EQ(Gauges(), (std::map<std::string, double>{
                          {"new.tput", 300}, {"sketch.never_seen.tput", 300}, {"discarded.tput", 1}}));
  EXPECT_EQ(s->cap(), 345);
  ASSERT_TRUE(api_.sent.recv());
}

// Without tags nothing is sent however long it waits; the first tick after that with tags
// pending sends.
TEST_F(TagSenderTest, NoTagsNoSend) {
  auto s = Make(api_.Put());
  for (int i = 1; i <= 300; i += 50) s->onTick(kStart + seconds(i));
  EXPECT_TRUE(reporter_.reports.empty());
  EXPECT_FALSE(samples_.try_recv());
  s->onTag({1, "app", "x"});
  s->onTick(kStart + seconds(301));
  EXPECT_EQ(reporter_.reports.size(), 1u);
  ASSERT_TRUE(api_.sent.recv());
}

TEST_F(TagSenderTest, DryRunAndNoClientReportButSendNothing) {
  for (bool dry : {true, false}) {
    SCOPED_TRACE(dry);
    reporter_.reports.clear();
    auto s = Make(dry ? api_.Put() : PutQueries(), dry);
    s->onTag({1, "app", "x"});
    s->onTick(kStart + seconds(61));
    EXPECT_EQ(reporter_.reports.size(), 1u);
    // The token came back at once: the next due send goes ahead.
    s->onTag({1, "app", "y"});
    s->onTick(kStart + seconds(200));
    EXPECT_EQ(reporter_.reports.size(), 2u);
  }
  EXPECT_FALSE(api_.sent.try_recv());
}

// While a send still runs, a due send waits (its tags stay pending) and says so.
TEST_F(TagSenderTest, OneSendAtATime) {
  api_.hold = true;
  auto s = Make(api_.Put());
  s->onTag({1, "app", "x"});
  s->onTick(kStart + seconds(61));
  Gauges();
  s->onTag({1, "app", "y"});
  s->onTick(kStart + seconds(130));
  EXPECT_EQ(Gauges(), (std::map<std::string, double>{{"send_wait.tput", 1}, {"sketch.never_seen.tput", 1}}));
  EXPECT_EQ(reporter_.reports.size(), 1u);
  EXPECT_EQ(s->accepted(), 1);

  api_.gate.send(true);
  ASSERT_TRUE(api_.sent.recv());
  // The token is back once the first send's task has ended.
  for (int i = 0; i < 1000 && reporter_.reports.size() < 2; ++i) {
    s->onTick(kStart + seconds(131));
    if (reporter_.reports.size() < 2) std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(reporter_.reports.size(), 2u);
  api_.gate.send(true);
  ASSERT_TRUE(api_.sent.recv());
}

// Drives sends until `n` payloads reached the API (a send's outcome is taken at a tick
// after its task ended); returns the tags of the last one.
std::map<uint64_t, Tags> SendThrough(tagSender& s, FakeApi& api, Time& t) {
  std::map<uint64_t, Tags> got;
  t += seconds(70);
  s.onTick(t);
  auto sent = api.sent.recv();
  EXPECT_TRUE(sent);
  if (sent) {
    for (const auto& q : *sent) got[q.Id] = q.Tags.value();
  }
  return got;
}

// A tag is known only once a PUT carrying it was taken: the tags of a failed PUT go with the
// next send (ahead of the newer ones, within the cap), and only a taken one is skipped later.
TEST_F(TagSenderTest, TheTagsOfAFailedSendGoWithTheNextOne) {
  for (int status : {500, 0}) {
    SCOPED_TRACE(status);
    FakeApi refused;
    PutQueries failing = [&](const std::vector<api_client::Query>& payload) {
      refused.sent.send(payload);
      api_client::Reply r;
      if (status == 0) {
        r.error = kit::Error("dial tcp: connection refused");
      } else {
        r.response = api_client::ApiResponse{"", status, {}};
      }
      return r;
    };
    std::atomic<bool> fail{true};
    auto s = Make([&](const std::vector<api_client::Query>& p) { return fail ? failing(p) : api_.Put()(p); });
    Time t = kStart;
    s->onTag({5, "app", "web"});
    s->onTag({6, "db", "sales"});
    t += seconds(61);
    s->onTick(t);
    ASSERT_TRUE(refused.sent.recv());
    Gauges();
    // Until the outcome is taken, and after it, the same tag is not accepted twice.
    s->onTag({5, "app", "web"});
    for (int i = 0; i < 1000 && s->accepted() == 0; ++i) {
      s->onTick(t);
      if (s->accepted() == 0) std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(s->accepted(), 2) << "the refused tags are pending again";
    s->onTag({5, "app", "web"});
    s->onTag({5, "app", "api"});
    EXPECT_EQ(s->accepted(), 3);
    fail = false;
    t = s->due();
    EXPECT_EQ(SendThrough(*s, api_, t),
              (std::map<uint64_t, Tags>{{5, {{"app", {"web", "api"}}}}, {6, {{"db", {"sales"}}}}}));
    // Taken: once its outcome is in, they are known for certain.
    for (int i = 0; i < 1000 && s->sendDue(t + hours(1)); ++i) {
      s->onTick(t);
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_FALSE(s->sendDue(t + hours(1))) << "the send is still in flight";
    AllGauges();
    s->onTag({5, "app", "web"});
    s->onTag({6, "db", "sales"});
    EXPECT_EQ(s->accepted(), 0);
    s->onTick(t);
    EXPECT_EQ(Gauges(), (std::map<std::string, double>{{"sketch.definitely_seen.tput", 2}}));
  }
}

// What comes back from a failed send fits within the cap; the rest is counted as discarded
// and may be accepted again later.
TEST_F(TagSenderTest, TagsPutBackKeepWithinTheCap) {
  api_.status = 503;
  auto s = Make(api_.Put());
  for (int i = 0; i < 300; ++i) s->onTag({1, "n", std::to_string(i)});
  s->onTick(kStart + seconds(61));
  ASSERT_TRUE(api_.sent.recv());
  Gauges();
  for (int i = 300; i < 400; ++i) s->onTag({1, "n", std::to_string(i)});
  EXPECT_EQ(s->accepted(), 100);
  for (int i = 0; i < 1000 && s->accepted() == 100; ++i) {
    s->onTick(kStart + seconds(62));
    if (s->accepted() == 100) std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(s->accepted(), 345);
  EXPECT_EQ(AllGauges()["discarded.tput"], 55);
  // A discarded one is not known: offered again after the next send, it is accepted.
  api_.status = 200;
  Time t = s->due();
  auto got = SendThrough(*s, api_, t);
  ASSERT_EQ(got[1]["n"].size(), 345u);
  EXPECT_EQ(got[1]["n"].front(), "0");
  EXPECT_EQ(got[1]["n"][244], "244");
  EXPECT_EQ(got[1]["n"][245], "300") << "the newer ones after the ones put back";
  s->onTick(t);
  s->onTag({1, "n", "0"});
  EXPECT_EQ(s->accepted(), 0);
  s->onTag({1, "n", "299"});
  EXPECT_EQ(s->accepted(), 1);
}

TEST(SendTags, WarnsOnFailures) {
  auto logs = std::make_shared<LogCapture>();
  log::SetOutput(logs, false);
  struct Case {
    int status;
    kit::Error error;
    const char* want;  // empty: no warning
  };
  const Case cases[] = {
      {200, {}, ""},
      {204, {}, ""},  // any 2xx is success
      {0, kit::Error("dial tcp: connection refused"), "can't update tags: dial tcp: connection refused\n"},
  };
  for (const auto& c : cases) {
    size_t before = logs->Lines().size();
    sendTags({}, [&](const std::vector<api_client::Query>&) {
      api_client::Reply r;
      if (c.status != 0) r.response = api_client::ApiResponse{"", c.status, {}};
      r.error = c.error;
      return r;
    });
    auto lines = logs->Lines();
    if (std::string(c.want).empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_NE(lines.back().find(c.want), std::string::npos) << lines.back();
    }
  }
  log::SetOutput(std::shared_ptr<log::Output>());
}

TEST(BuildPayload, LeavesOutIdZero) {
  PendingTags pending{{0, {{0, "a", "1"}}}, {3, {{3, "a", "1"}, {3, "b", "2"}, {3, "a", "3"}}}};
  auto p = buildPayload(pending);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Id, 3u);
  EXPECT_EQ(p[0].Tags.value(), (Tags{{"a", {"1", "3"}}, {"b", {"2"}}}));
}

// The task on a ticker subscription takes no tick while it is quiet and no send is due: a tag
// that comes after a long spell still has its gauges at the next tick, stamped with it, and
// the send goes at the first tick after the due time (60 s after the start), as when the task
// takes every tick.
TEST(ProcessTagsLoop, IdleTaskSendsAtTheSameTicks) {
  auto ticker = polytick::NewManual();
  auto probe = std::make_shared<test_support::IdleProbe>(ticker->Subscribe("ProcessTags"));
  class Noting final : public ResultReporter {
   public:
    explicit Noting(test_support::IdleProbe& p) : p_(p) {}
    void Report(const std::vector<api_client::Query>& payload) override {
      p_.Note("report " + std::to_string(payload.size()));
    }

   private:
    test_support::IdleProbe& p_;
  } rep(*probe);
  QueryTagChannel tags(8);
  MetricChannel samples(8);
  TagSenderOptions o;
  o.start = kStart;
  o.max_tag_slots = 100;
  o.random = [] { return 0.5; };
  TagTickChannel& ticks = probe->C();
  auto task = kit::spawn("ProcessTags", [&] {
    ProcessTags(tags, ticks, PutQueries(), rep, "qz-mssql-metrics", &samples, o, probe.get());
  });
  auto step = [&](int k) {
    ASSERT_TRUE(probe->Step(*ticker, kStart + seconds(k))) << k;
    while (auto s = samples.try_recv()) {
      probe->Note("gauges at " + std::to_string(s->Timestamp - 1700000000) + ": " + std::to_string(s->Points.size()));
    }
  };
  ASSERT_TRUE(probe->AwaitSpells(1));
  for (int k = 1; k <= 20; ++k) step(k);
  tags.send({7, "app", "shop"});  // before tick 21, taken either before it or with it
  for (int k = 21; k <= 70; ++k) step(k);
  ticker->Stop();
  task.join();
  EXPECT_EQ(probe->Timeline(),
            (std::vector<std::string>{"idle", "pass x20", "busy(20)", "tick(0)", "idle", "gauges at 21: 1", "pass x39",
                                      "tick(39)", "report 1", "idle", "gauges at 61: 1", "pass x9"}));
  EXPECT_EQ(ticker->Dropped(), 0);
}

// The task ends as soon as either channel is closed.
TEST(ProcessTagsLoop, EndsWhenEitherChannelCloses) {
  for (bool close_tags : {true, false}) {
    QueryTagChannel tags(8);
    TagTickChannel ticks(8);
    Recorder rep;
    MetricChannel samples(8);
    TagSenderOptions o;
    o.start = kStart;
    o.max_tag_slots = 100;
    tags.send({1, "app", "x"});
    ticks.send(kStart + seconds(1));
    if (close_tags) {
      tags.close();
    } else {
      ticks.close();
    }
    ProcessTags(tags, ticks, PutQueries(), rep, "qz-mssql-metrics", &samples, o);
    SUCCEED();
  }
}

}  // namespace
}  // namespace qz::dbagent
