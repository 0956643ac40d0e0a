// Feature states and the publisher's timing on a stepped clock with injected ticks.
#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/features/features.h"
#include "fakeapi/harness.h"
#include "kit/panic.h"
#include "kit/task.h"
#include "support/idle_probe.h"

namespace qz::features {
namespace {

using Time = std::chrono::system_clock::time_point;
// Publication times are asserted as offsets from this start of the stepped clock, in whole seconds
// since the epoch.
constexpr int64_t T0 = 1700000000;

// Records every publish attempt with the stepped second it ran at, and fails the next fail_next
// attempts with a 503 error. now must point at a counter before the first publish, because it is
// read without a check.
class FakeApi : public ApiClient {
 public:
  kit::Error PublishFeatures(int64_t host_id, const std::string& agent,
                             const std::vector<api_client::AgentFeature>& features) override {
    // The attempt is recorded before the failure is decided, so Times() lists failed tries and
    // their retries alike.
    sent.push_back({*now, features});
    if (fail_next > 0) {
      --fail_next;
      return kit::Error("HTTP Status Code: 503 Service Unavailable [sending 10 bytes]");
    }
    return kit::Error();
  }
  struct Call {
    int64_t at;
    std::vector<api_client::AgentFeature> list;
  };
  std::atomic<int64_t>* now = nullptr;
  std::vector<Call> sent;
  int fail_next = 0;
};

// Drives SendLoop second by second; `at(t)` runs before the tick of second t.
class Publisher : public ::testing::Test {
 protected:
  // Each test starts from an empty registry, and the feature code's clock reads now_, so its due
  // times follow the seconds the test steps.
  void SetUp() override {
    ResetForTest();
    now_ = T0;
    features::SetClock([this] { return Time(std::chrono::seconds(now_.load())); });
    api_.now = &now_;
  }
  // The installed clock captures this fixture, so it is replaced before the fixture goes away.
  void TearDown() override { features::SetClock(nullptr); }

  // Steps seconds T0 through until inclusive; for example, T0+100 gives 101 ticks. now_ is set
  // before at(t), so changes made in at are stamped with second t.
  void Run(int64_t until, const std::function<void(int64_t)>& at = [](int64_t) {}) {
    if (idle_) return RunIdle(until, at);
    TickChannel ticks(0);
    // The 5 is the host id; it reappears in the route /hosts/5/agents/… checked in
    // PublishesThroughTheApi.
    auto loop = kit::spawn("features", [&] { SendLoop("qz-mssql-metrics", 5, api_, ticks); });
    for (int64_t t = T0; t <= until; ++t) {
      now_ = t;
      at(t);
      ticks.send(Time(std::chrono::seconds(t)));
      // A tick at the epoch is always before the due time, so handling it does nothing; its
      // hand-over returns only once the real tick was handled.
      ticks.send(Time());
    }
    // Closing the channel ends SendLoop, and joining before returning means api_.sent is complete
    // and no longer written when the test reads it.
    ticks.close();
    loop.join();
  }

  // The same on a ticker subscription the loop idles on, in lockstep with the loop; counts
  // the ticks the loop took.
  void RunIdle(int64_t until, const std::function<void(int64_t)>& at) {
    // The subscription name given to the manual ticker is the one IdleProbe watches for the loop's
    // idle and busy spells.
    auto ticker = polytick::NewManual();
    auto probe = std::make_shared<test_support::IdleProbe>(ticker->Subscribe("FeatureSendLoop"));
    auto loop = kit::spawn("features", [&] { SendLoop("qz-mssql-metrics", 5, api_, probe->C(), probe.get()); });
    // Stepping starts only once the loop has parked the first time, so no tick is handed over
    // before it waits.
    ASSERT_TRUE(probe->AwaitSpells(1));
    for (int64_t t = T0; t <= until; ++t) {
      now_ = t;
      at(t);
      ASSERT_TRUE(probe->Step(*ticker, Time(std::chrono::seconds(t)))) << t;
    }
    ticker->Stop();
    loop.join();
    taken_ = 0;
    // A timeline line starting with tick( marks a tick the loop handled, while the loop was busy
    // rather than parked.
    for (const auto& line : probe->Timeline()) taken_ += line.rfind("tick(", 0) == 0;
  }

  std::vector<int64_t> Times() const {
    std::vector<int64_t> v;
    for (const auto& c : api_.sent) v.push_back(c.at);
    return v;
  }

  std::atomic<int64_t> now_{0};
  FakeApi api_;
  // idle_ selects RunIdle; taken_ is only written by RunIdle.
  bool idle_ = false;
  int taken_ = 0;
};

TEST_F(Publisher, FirstAfter15sThenChangesWithin15sOr3sAfterQuiet) {
  FeaturePtr db = Register("DB Connection", "database connection");
  // First publish at T0+15. The change at T0+40 follows 25 quiet seconds, so it goes 3 s later at
  // T0+43. The change at T0+45 falls within 15 s of that publish, so it waits until 43+15 = T0+58.
  Run(T0 + 100, [&](int64_t t) {
    if (t == T0 + 40) db->SetState(Ok);               // after a quiet spell: +3 s
    if (t == T0 + 45) db->SetState(TemporaryFailure);  // due is T0+58 by then
    if (t == T0 + 80) db->SetState(TemporaryFailure);  // no change: nothing marked
  });
  EXPECT_EQ(Times(), (std::vector<int64_t>{T0 + 15, T0 + 43, T0 + 58}));
  ASSERT_EQ(api_.sent.size(), 3u);
  EXPECT_EQ(api_.sent[0].list.at(0).State, "Uninitialized");
  EXPECT_EQ(api_.sent[1].list.at(0).State, "Ok");
  EXPECT_EQ(api_.sent[2].list.at(0).State, "TemporaryFailure");
  EXPECT_EQ(api_.sent[2].list.at(0).Severity, "warn");
}

TEST_F(Publisher, FailureIsRetried37sLaterWithLaterChanges) {
  FeaturePtr db = Register("DB Connection", "d");
  // The first publish at T0+15 fails. Its retry at 15+37 = T0+52 carries the Failed state set in
  // between.
  api_.fail_next = 1;
  Run(T0 + 60, [&](int64_t t) {
    if (t == T0 + 20) db->SetStateExtra(Failed, SeverityDefault, "refused");
  });
  EXPECT_EQ(Times(), (std::vector<int64_t>{T0 + 15, T0 + 52}));
  EXPECT_EQ(api_.sent[1].list.at(0).State, "Failed");
  EXPECT_EQ(api_.sent[1].list.at(0).StateExtra, "refused");
  // A successful retry leaves the registry clean.
  EXPECT_FALSE(Dirty());
}

TEST_F(Publisher, ChangeAndChangeBackIsNotPublished) {
  FeaturePtr a = Register("A", "a");
  FeaturePtr b = Register("B", "b");
  Run(T0 + 80, [&](int64_t t) {
    if (t == T0 + 20) {
      // Both calls happen within one second, so only the final Unsupported state is there to
      // publish at T0+30.
      a->SetState(Ok);
      a->SetState(Uninitialized + 1);  // Unsupported
    }
    // Applies only because A is Unsupported at this point; it moves A to Initializing.
    if (t == T0 + 21) a->SetStateIf(Unsupported, Uninitialized + 3, SeverityDefault, "");  // Initializing
    if (t == T0 + 22) a->SetStateIfNot(Initializing, Failed, SeverityDefault, "");         // skipped
    if (t == T0 + 35) {  // and back: dirty, but the same as published at T0+30
      a->SetState(Ok);
      a->SetState(Initializing);
    }
    if (t == T0 + 50) b->SetAttribute("k", "v");
  });
  // T0+30: A changed; T0+45: nothing changed (due moves to T0+60); T0+60: B's attribute.
  ASSERT_EQ(Times(), (std::vector<int64_t>{T0 + 15, T0 + 30, T0 + 60}));
  // A, registered first, is the first entry of the list here; B is still Uninitialized.
  EXPECT_EQ(api_.sent[1].list.at(0).State, "Initializing");
  EXPECT_EQ(api_.sent[1].list.size(), 2u) << "the whole list goes out";
}

// The loop on a ticker subscription takes only the ticks that can do something, and publishes
// what it did, at the same seconds, as when it takes every tick.
TEST_F(Publisher, IdleLoopPublishesAtTheSameSeconds) {
  // Declared outside the cases, so the lambdas, which capture it by reference, see the feature
  // registered anew for each run.
  FeaturePtr db;
  struct Case {
    const char* name;
    int64_t until;
    int fail_next;
    std::function<void(int64_t)> at;
    size_t publications;
    int most_taken;  // of the idle run
  } cases[] = {
      {"changes, then a change after a long quiet spell", 300, 0,
       [&](int64_t t) {
         // Expected publications: T0+15, T0+43, T0+58, and T0+253 for the change after the long
         // quiet spell, making 4.
         if (t == T0 + 40) db->SetState(Ok);
         if (t == T0 + 45) db->SetState(TemporaryFailure);
         if (t == T0 + 80) db->SetState(TemporaryFailure);  // no change
         if (t == T0 + 250) db->SetStateExtra(Failed, SeverityDefault, "gone");
       },
       4, 10},
      {"a failure retried 37 s later", 100, 1,
       [&](int64_t t) {
         if (t == T0 + 20) db->SetStateExtra(Failed, SeverityDefault, "refused");
       },
       2, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexed by the idle flag: [0] is the run that takes every tick, [1] the run on the ticker
    // subscription.
    std::vector<FakeApi::Call> runs[2];
    for (bool idle : {false, true}) {
      // Registry, fake API and clock are all reset, so both runs start from the same state.
      ResetForTest();
      db = Register("DB Connection", "d");
      api_.sent.clear();
      api_.fail_next = c.fail_next;
      now_ = T0;
      idle_ = idle;
      Run(T0 + c.until, c.at);
      runs[idle] = api_.sent;
    }
    ASSERT_EQ(runs[0].size(), c.publications);
    ASSERT_EQ(runs[1].size(), runs[0].size());
    for (size_t i = 0; i < runs[0].size(); ++i) {
      EXPECT_EQ(runs[1][i].at, runs[0][i].at) << i;
      EXPECT_EQ(runs[1][i].list.at(0).State, runs[0][i].list.at(0).State) << i;
      EXPECT_EQ(runs[1][i].list.at(0).StateExtra, runs[0][i].list.at(0).StateExtra) << i;
    }
    // For example, the first case takes at most 10 of its 301 ticks.
    EXPECT_LE(taken_, c.most_taken) << "of " << c.until + 1 << " ticks";
  }
}

TEST(FeatureState, Transitions) {
  ResetForTest();
  FeaturePtr f = Register("Query Samples", "q");
  auto state_of = [] { return List().at(0); };

  // While Ok is overridden, setting Ok shows Disabled with info severity and the given extra.
  // Overriding with Uninitialized removes the override.
  f->OverrideOkState(Disabled, SeverityDefault, "off");
  f->SetState(Ok);
  EXPECT_EQ(state_of().State, "Disabled");
  EXPECT_EQ(state_of().Severity, "info");
  EXPECT_EQ(state_of().StateExtra, "off");
  f->OverrideOkState(Uninitialized, SeverityDefault, "");

  // A repeat at the same default severity keeps the first extra "A"; the error severity on the
  // third call replaces it.
  f->SetStateExtra(TemporaryFailure, SeverityDefault, "A");
  f->SetStateExtra(TemporaryFailure, SeverityDefault, "B");
  EXPECT_EQ(state_of().StateExtra, "A");
  f->SetStateExtra(TemporaryFailure, SeverityError, "C");
  EXPECT_EQ(state_of().StateExtra, "C");
  EXPECT_EQ(state_of().Severity, "error");
  // Ok drops any extra, whatever is passed.
  f->SetStateExtra(Ok, SeverityDefault, "ignored");
  EXPECT_EQ(state_of().StateExtra, "");

  // Fails the test if fn returns, and checks the kit::Panic message. Other exceptions are not
  // caught here.
  auto panics_with = [](const std::function<void()>& fn, const std::string& msg) {
    try {
      fn();
      ADD_FAILURE() << "no panic";
    } catch (const kit::Panic& p) {
      EXPECT_EQ(p.message(), msg);
    }
  };
  panics_with([&] { f->SetState(Uninitialized); }, "invalid state");
  panics_with([&] { f->SetState(10); }, "invalid state");
  panics_with([&] { f->SetStateExtra(Ok, 4, ""); }, "invalid state");
  panics_with([&] { f->OverrideOkState(0, 0, ""); }, "invalid state");
  panics_with([&] { f->SetAttribute("", "v"); }, "blank attributes not allowed");
  // Numbers outside the known states and severities read as "?".
  EXPECT_EQ(StateText(0), "?");
  EXPECT_EQ(StateText(42), "?");
  EXPECT_EQ(SeverityText(7), "?");
}

TEST(FeatureState, AttributesMarkOnlyRealChanges) {
  ResetForTest();
  FeaturePtr f = Register("X", "x");
  FakeApi api;
  std::atomic<int64_t> n{0};
  api.now = &n;
  // Runs SendLoop on this thread. The buffered tick is taken, then the closed channel ends the
  // loop, so the publication has finished when the lambda returns.
  auto publish_now = [&] {
    // One tick past the first due time: a dirty registry is published at once.
    TickChannel ticks(1);
    ticks.send(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ticks.close();
    SendLoop("a", 5, api, ticks);
  };
  publish_now();
  EXPECT_FALSE(Dirty());
  // Even an empty value counts as a change when the key is new.
  f->SetAttribute("k", "");  // the first attribute always counts
  EXPECT_TRUE(Dirty());
  publish_now();
  f->SetAttribute("k", "");
  f->SetAttribute("other", "");  // absent reads as empty: no change
  EXPECT_FALSE(Dirty());
  f->SetAttribute("k", "v");
  EXPECT_TRUE(Dirty());
  publish_now();
  f->SetAttribute("k", "v");
  EXPECT_FALSE(Dirty());
  EXPECT_EQ(List().at(0).Attributes, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(FeatureState, MirrorsCheckinWords) {
  // The checkin registry is reset as well, so the names started here begin without earlier
  // reports.
  checkin::ResetForTest();
  ResetForTest();
  FeaturePtr f = Register("Deadlocks", "d");
  auto s = checkin::Start("deadlocks");
  f->MirrorCheckin(s);
  struct Case {
    std::function<void()> report;
    std::string state, severity, extra;
  };
  // Warn and Error both map to TemporaryFailure with warn severity. Only Unfinished adds the
  // credentials text, and Exit after these reports gives Failed.
  std::vector<Case> cases = {
      {[&] { s->Ok(); }, "Ok", "info", ""},
      {[&] { s->Warn("w"); }, "TemporaryFailure", "warn", ""},
      {[&] { s->Ok(); }, "Ok", "info", ""},
      {[&] { s->Unfinished("u"); }, "TemporaryFailure", "warn", "incorrect or missing db credentials"},
      {[&] { s->Ok(); }, "Ok", "info", ""},
      {[&] { s->Error("e"); }, "TemporaryFailure", "warn", ""},
      {[&] { s->Exit(); }, "Failed", "error", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].report();
    auto got = List().at(0);
    EXPECT_EQ(got.State, cases[i].state) << i;
    EXPECT_EQ(got.Severity, cases[i].severity) << i;
    EXPECT_EQ(got.StateExtra, cases[i].extra) << i;
  }
  // A checkin that exits with no report at all is mirrored as Cancelled.
  auto clean = checkin::Start("clean");
  f->MirrorCheckin(clean);
  clean->Exit();
  EXPECT_EQ(List().at(0).State, "Cancelled");
}

TEST(FeatureState, PublishesThroughTheApi) {
  ResetForTest();
  auto h = fakeapi::Harness::Start();
  Register("DB Connection", "db")->SetState(Ok);
  auto api = FromClient(*h->client);
  // Capacity 1 lets the send return before SendLoop runs. The tick, 20 s past now, is past the
  // first due time, so the Ok state goes out in one request.
  TickChannel ticks(1);
  ticks.send(std::chrono::system_clock::now() + std::chrono::seconds(20));
  ticks.close();
  SendLoop("qz-mssql-metrics", 5, *api, ticks);
  auto reqs = h->server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].route, "/hosts/5/agents/qz-mssql-metrics/features");
  auto j = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(j[0]["state"], "Ok");
  // With no attribute set, the body has no attributes key.
  EXPECT_FALSE(j[0].contains("attributes"));
}

}  // namespace
}  // namespace qz::features
