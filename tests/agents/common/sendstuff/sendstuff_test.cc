// The host-variable sender's timelines, tick by tick, with a subscription that thins ticks
// as the shared ticker does (period and phase), and once end to end against fakeapi.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "agents/common/sendstuff/sendstuff.h"
#include "fakeapi/harness.h"
#include "kit/task.h"
#include "log/log.h"

namespace qz::sendstuff {
namespace {

// Delivers every `period` ticks, the first on the (period - phase)-th tick after SetPeriod.
class FakeSub : public polytick::Subscriber {
 public:
  polytick::TickChannel& C() override { return ch_; }
  const std::string& Name() const override { return name_; }
  void Nuke() override {}
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() override { return false; }
  // This sets the countdown to the first delivery: period 5 with phase 0 delivers on the fifth
  // Tick, and phase 2 on the third. A phase outside [0, period) delivers on the very next Tick,
  // and period 0 leaves left_ at 1, after which Tick never delivers.
  void SetPeriod(int period, int phase) override {
    std::lock_guard<std::mutex> l(mu_);
    period_ = period;
    left_ = (phase >= 0 && phase < period) ? period - phase : 1;
  }
  void Unsubscribe() override {
    // The flag is raised before the channel closes; the end-to-end loop stops ticking once it sees
    // it.
    unsubscribed = true;
    ch_.close();
  }
  // One tick of the source; true when it would be delivered.
  bool Tick() {
    std::lock_guard<std::mutex> l(mu_);
    // Period 0 is how the sender goes idle: no tick is delivered until it sets a positive period
    // again.
    if (period_ < 1) return false;
    if (--left_ > 0) return false;
    // Reloading left_ keeps later deliveries exactly period ticks apart.
    left_ = period_;
    return true;
  }
  int period() {
    std::lock_guard<std::mutex> l(mu_);
    return period_;
  }
  // Set by the sender's thread, polled by the test's.
  std::atomic<bool> unsubscribed{false};

 private:
  std::mutex mu_;
  // It starts at 1, so any period of 0 a test reads was set by the sender, here by its
  // constructor.
  int period_ = 1;
  int left_ = 1;
  std::string name_ = "SendVarsToAPI";
  polytick::TickChannel ch_{1};
};

class FakeVars : public VarsClient {
 public:
  // Records each report with the test's current second, and returns a failure while fail_next is
  // positive and a 204 reply otherwise. now must point at a clock first, as SetUp arranges.
  api_client::Reply ReportVariables(int64_t, const Vars& vars) override {
    sent.push_back({*now, vars});
    api_client::Reply r;
    if (fail_next > 0) {
      --fail_next;
      r.error = kit::Error("HTTP Status Code: 500 Internal Server Error [sending 20 bytes]");
    } else {
      r.response = api_client::ApiResponse{"204 No Content", 204, {}};
    }
    return r;
  }
  struct Call {
    int at;
    Vars vars;
  };
  int* now = nullptr;
  std::vector<Call> sent;
  // The number of upcoming reports that fail; failing reports are still recorded in sent.
  int fail_next = 0;
};

// Runs second by second: `at(t)` may hand maps to the sender before the tick of second t.
class Timeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the task registry so that the state started below, and the "OK" checked later, belong
    // to this test alone.
    checkin::ResetForTest();
    api_.now = &now_;
    state_ = checkin::Start("SendVarsToAPI");
    // The draw function cycles through draws_; with {100} every draw returns 100, the d of the
    // retry test.
    sender_ = std::make_unique<VarsSender>(api_, 5, sub_, *state_, [this] { return draws_.at(draw_i_++ % draws_.size()); });
  }
  // now_ carries over between calls, so a second Run continues from until + 1, and maps handed
  // over at second t are seen by that same second's tick.
  void Run(int until, const std::function<void(int)>& at) {
    for (; now_ <= until; ++now_) {
      at(now_);
      if (sub_.Tick()) sender_->OnTick();
    }
  }
  std::vector<int> Times() const {
    std::vector<int> v;
    for (const auto& c : api_.sent) v.push_back(c.at);
    return v;
  }

  int now_ = 0;
  std::vector<int> draws_{100};
  size_t draw_i_ = 0;
  FakeSub sub_;
  FakeVars api_;
  checkin::StatePtr state_;
  std::unique_ptr<VarsSender> sender_;
};

TEST_F(Timeline, OneMapIsSentFiveTicksLaterThenIdle) {
  EXPECT_EQ(sub_.period(), 0) << "no tick before a change";
  Run(1000, [&](int t) {
    if (t == 10) sender_->OnVars({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  });
  // The map is handed over before the tick of 10 and reported on the tick of 14, the fifth tick
  // counting 10 itself.
  EXPECT_EQ(Times(), std::vector<int>{14});
  EXPECT_EQ(api_.sent[0].vars.size(), 3u);
  // After a successful send the sender returns to period 0.
  EXPECT_EQ(sub_.period(), 0);
  EXPECT_EQ(state_->Get(), "OK");
}

struct Capture : log::Output {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
  // Counts lines, not occurrences: a line holding part twice adds one.
  int Count(std::string_view part) {
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    for (const auto& s : lines) n += s.find(part) != std::string::npos;
    return n;
  }
};

TEST_F(Timeline, TwelveMapsInARowGoOutFiveTicksAfterTheTenth) {
  auto cap = std::make_shared<Capture>();
  log::SetOutput(cap, false);
  Run(100, [&](int t) {
    if (t >= 10 && t < 22) sender_->OnVars({{"v" + std::to_string(t), "x"}});
  });
  // The notice names only the first ten maps, v10 to v19, although twelve arrive.
  EXPECT_EQ(cap->Count("SendVarsToAPI hammered by map[v10:x v11:x v12:x v13:x v14:x v15:x v16:x v17:x v18:x v19:x]"), 1);
  Run(200, [&](int t) {
    if (t >= 110 && t < 122) sender_->OnVars({{"w" + std::to_string(t), "x"}});
  });
  EXPECT_EQ(cap->Count("hammered"), 1) << "the notice is logged once per task";
  log::SetOutput(nullptr, true);
  // The tenth map arrives at 19; the eleventh and twelfth do not push the send further.
  EXPECT_EQ(Times(), (std::vector<int>{23, 123}));
  // All twelve maps go into the one report at 23, since the last two arrived before it.
  EXPECT_EQ(api_.sent[0].vars.size(), 12u);
  EXPECT_EQ(sender_->rearms(), 0);
  // An empty map changes nothing.
  sender_->OnVars({});
  EXPECT_EQ(sub_.period(), 0);
}

TEST_F(Timeline, FailureKeepsTheSetAndRetriesAfterDPlus300) {
  // Only the first report fails.
  api_.fail_next = 1;
  Run(1000, [&](int t) {
    if (t == 10) sender_->OnVars({{"a", "1"}});
    if (t == 500) sender_->OnVars({{"b", "2"}});  // none; the retry at 414 succeeded
  });
  // 14 fails; d = 100, so the next delivery is 400 ticks later.
  EXPECT_EQ(Times(), (std::vector<int>{14, 414, 504}));
  // The failed set is sent again unchanged, with a alone.
  EXPECT_EQ(api_.sent[1].vars, (Vars{{"a", "1"}}));
  EXPECT_EQ(api_.sent[2].vars, (Vars{{"b", "2"}}));
}

TEST_F(Timeline, ChangeDuringRetryWaitRearmsToFiveTicks) {
  api_.fail_next = 1;
  Run(300, [&](int t) {
    if (t == 10) sender_->OnVars({{"a", "1"}});
    if (t == 100) sender_->OnVars({{"b", "2"}});
  });
  // The change at 100 cuts short the wait to 14 + 100 + 300 = 414: the report comes at 104, five
  // ticks counting 100, with a and b merged.
  EXPECT_EQ(Times(), (std::vector<int>{14, 104}));
  EXPECT_EQ(api_.sent[1].vars, (Vars{{"a", "1"}, {"b", "2"}}));
}

TEST_F(Timeline, ClosedChannelSendsWhatIsPendingThenEnds) {
  EXPECT_TRUE(sender_->OnVarsClosed()) << "nothing pending: ends at once";
  // A new sender on the same subscription, whose draws always give 0.
  sender_ = std::make_unique<VarsSender>(api_, 5, sub_, *state_, [] { return 0; });
  sender_->OnVars({{"a", "1"}});
  EXPECT_FALSE(sender_->OnVarsClosed());
  bool ended = false;
  // At most ten ticks are run; OnTick returns true once the sender has sent what was pending and
  // has finished.
  for (int i = 0; i < 10 && !ended; ++i) {
    if (sub_.Tick()) ended = sender_->OnTick();
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(api_.sent.size(), 1u);
}

TEST(SendVarsToAPI, EndToEndAgainstFakeapi) {
  checkin::ResetForTest();
  auto h = fakeapi::Harness::Start();
  // Scripts a 204 answer to PUT on the host's variables path.
  h->server->Script("PUT", "/hosts/5/variables", fakeapi::Answer(204), -1);
  auto client = FromClient(*h->client);

  // A ticker whose one subscription is the fake above.
  struct OneSubTicker : polytick::Ticker {
    // Subscribe and DrySubscribe both hand out this one fake, so the loop below drives whatever
    // the task subscribed to.
    std::shared_ptr<FakeSub> sub = std::make_shared<FakeSub>();
    int64_t Dropped() override { return 0; }
    std::map<std::string, int64_t> DroppedDetails() override { return {}; }
    std::shared_ptr<polytick::Subscriber> DrySubscribe(const std::string&) override { return sub; }
    polytick::SignalChannel& FinishCh() override { return sig; }
    bool IsSubscribed(const std::string&) override { return true; }
    void Stop() override {}
    polytick::SignalChannel& StopCh() override { return sig; }
    bool Stopped() override { return false; }
    std::shared_ptr<polytick::Subscriber> Subscribe(const std::string&) override { return sub; }
    polytick::Ticker& WithContext(std::stop_token) override { return *this; }
    polytick::SignalChannel sig{0};
  } ticker;

  auto ch = NewVarsCh();
  // The task runs on its own thread and must leave by itself for the join below to return.
  auto task = kit::spawn("SendVarsToAPI", [&] { SendVarsToAPI(*ch, *client, 5, ticker, [] { return 0; }); });
  ch->send({{"max memory", "2048"}});
  // Closing right after the one map takes the closed-with-pending path: send, then end.
  ch->close();
  // Ticks until the task has sent and left (it unsubscribes on its way out).
  for (int i = 0; i < 2000 && !ticker.sub->unsubscribed; ++i) {
    // try_send does not block the test while the one-slot channel is still full; that tick is
    // simply dropped.
    if (ticker.sub->Tick()) ticker.sub->C().try_send(std::chrono::system_clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  task.join();
  auto reqs = h->server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"max memory":"2048"})");
  // A fresh entry reads "Started", so the registry still works after the task has gone.
  EXPECT_EQ(checkin::Start("probe")->Get(), "Started");
  auto snap = checkin::Snapshot();
  // This asserts only if the task is still listed under its name.
  for (const auto& t : snap.tasks) {
    if (t.name == "SendVarsToAPI") {
      EXPECT_EQ(t.status, "ExitedOK");
    }
  }
}

}  // namespace
}  // namespace qz::sendstuff
