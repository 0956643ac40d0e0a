// The check-in loop on a stepped clock, against fakeapi: once at the first tick, then once
// a minute at the host's own second; a missed second is made up at the next tick.
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "fakeapi/harness.h"
#include "kit/task.h"

namespace qz::checkin {
namespace {

using Time = std::chrono::system_clock::time_point;

struct Stepper {
  std::atomic<int64_t> now{0};
  Stepper() {
    SetClock([this] { return Time(std::chrono::seconds(now.load())); });
  }
  ~Stepper() { SetClock(nullptr); }
};

// Runs the loop over seconds [from, to), leaving out `skip`; returns the "ts" of every
// check-in the peer received.
std::vector<uint32_t> RunLoop(fakeapi::Harness& h, int64_t from, int64_t to, std::vector<int64_t> skip = {}) {
  h.server->ClearRequests();
  Stepper clock;
  TickChannel ticks(0);
  auto loop = kit::spawn("SendLoop", [&] { SendLoop("tok", 5, ticks); });
  for (int64_t t = from; t < to; ++t) {
    if (std::find(skip.begin(), skip.end(), t) != skip.end()) continue;
    clock.now = t;
    ticks.send(Time(std::chrono::seconds(t)));
    // The hand-over of a tick at the epoch returns only once the real one was handled; it
    // is always skipped itself, being before the next due second.
    ticks.send(Time());
  }
  ticks.close();
  loop.join();
  std::vector<uint32_t> sent;
  for (const auto& r : h.server->Requests()) {
    EXPECT_EQ(r.route, "/hosts/5/agents/qz-mssql-metrics/checkin");
    sent.push_back(nlohmann::json::parse(r.body)["ts"].get<uint32_t>());
  }
  return sent;
}

class CheckinLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    h_ = fakeapi::Harness::Start("tok");
    checkin::Setup("qz-mssql-metrics", "1.8.429", "1.8.429 abc", h_->client.get());
  }
  std::unique_ptr<fakeapi::Harness> h_;
};

TEST_F(CheckinLoop, OnceAMinuteAtTheHostsSecond) {
  const int64_t start = 1700000017;  // 17 s into a minute
  auto sent = RunLoop(*h_, start, start + 200);
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[0], start);
  uint32_t salt = Salt("tok", 5);
  for (size_t i = 1; i < sent.size(); ++i) {
    ts::Ts due = ts::Ts(sent[i - 1]).Ceil(60).RandomlyWithin(60, salt);
    EXPECT_EQ(sent[i], due.value()) << i;
    EXPECT_GE(sent[i] - sent[i - 1], 1u);
    EXPECT_LE(sent[i] - sent[i - 1], 119u);
    EXPECT_EQ(sent[i] / 60, sent[i - 1] / 60 + 1) << "one check-in per minute";
  }
  // The body carries the agent status and the tasks.
  auto body = nlohmann::json::parse(h_->server->Requests().at(0).body);
  EXPECT_EQ(body["version"], "1.8.429");
  EXPECT_EQ(body["sha"], "abc");
  EXPECT_TRUE(body["tasks"].is_array());
}

TEST_F(CheckinLoop, MissedSecondIsMadeUpAtTheNextTick) {
  const int64_t start = 1700000017;
  uint32_t due = ts::Ts(start).Ceil(60).RandomlyWithin(60, Salt("tok", 5)).value();
  auto sent = RunLoop(*h_, start, due + 5, {due, due + 1});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], due + 2);
}

TEST_F(CheckinLoop, FailuresAreOnlyLoggedAndTheLoopGoesOn) {
  const std::string route = "/hosts/5/agents/qz-mssql-metrics/checkin";
  h_->server->Script("POST", route, fakeapi::Answer(503), 1);
  h_->server->Script("POST", route, fakeapi::Answer(204), 1);
  const int64_t start = 1700000000;
  auto sent = RunLoop(*h_, start, start + 130);
  EXPECT_GE(sent.size(), 2u);
  auto s = Start("worker");
  s->Ok();
  Send(5);
  auto tasks = nlohmann::json::parse(h_->server->Requests().back().body)["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["name"], "worker");
  EXPECT_EQ(tasks[0]["status"], "OK");
}

TEST_F(CheckinLoop, StartupAndShutdownEvents) {
  SendStartupEvent(*h_->client, 5, "qz-mssql-metrics", "1.8.429");
  SendShutdownEvent(*h_->client, 5, "got signal terminated");
  auto reqs = h_->server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto a = nlohmann::json::parse(reqs[0].body);
  auto b = nlohmann::json::parse(reqs[1].body);
  EXPECT_EQ(a["type"], "Agent Startup");
  EXPECT_EQ(a["message"], "qz-mssql-metrics starting version 1.8.429");
  EXPECT_EQ(a["level"], "info");
  EXPECT_EQ(a["host"], 5);
  EXPECT_EQ(a["uuid"].get<std::string>().size(), 32u);
  EXPECT_EQ(b["type"], "Agent Shutdown");
  EXPECT_EQ(b["message"], "got signal terminated");
  EXPECT_NE(a["uuid"], b["uuid"]);
}

// Runs the loop on a ticker subscription that it thins out, over the real seconds [from,
// to), the wall clock at real second r being r + offset(r); returns the real second of every
// check-in the peer received. Sets *delivered to the ticks the loop was handed.
std::vector<int64_t> RunThinned(fakeapi::Harness& h, int64_t from, int64_t to,
                                const std::function<int64_t(int64_t)>& offset, int* delivered = nullptr,
                                int64_t* dropped = nullptr) {
  h.server->ClearRequests();
  Stepper clock;
  auto ticker = polytick::NewManual();
  auto sub = ticker->Subscribe("SendLoop");
  TickChannel& delivered_ticks = sub->C();
  // The loop reads what the ticker delivered through a hand-over, so that each second is
  // stepped only once the loop has handled its tick and set the next period.
  TickChannel ticks(0);
  std::atomic<int> handled{0};
  auto loop = kit::spawn("SendLoop", [&] {
    SendLoop("tok", 5, ticks, [&](int64_t n) {
      sub->SetPeriod(static_cast<int>(n), 0);
      ++handled;
    });
  });
  std::vector<int64_t> sent;
  int n = 0;
  for (int64_t r = from; r < to; ++r) {
    const int64_t t = r + offset(r);
    clock.now = t;
    ticker->Tick(Time(std::chrono::seconds(t)));
    auto tick = delivered_ticks.try_recv();
    if (!tick) continue;  // thinned out
    ++n;
    const int before = handled.load();
    const size_t requests = h.server->Requests().size();
    ticks.send(*tick);
    while (handled.load() == before) std::this_thread::yield();
    if (h.server->Requests().size() > requests) sent.push_back(r);
  }
  ticks.close();
  loop.join();
  ticker->Stop();
  sub->Unsubscribe();
  if (delivered) *delivered = n;
  if (dropped) *dropped = ticker->Dropped();
  return sent;
}

// The loop on a ticker subscription that it thins out: the peer gets the check-ins on the
// very seconds of the loop that takes every tick, while the loop is handed only a few ticks
// a minute.
TEST_F(CheckinLoop, ThinnedTicksKeepTheSameSeconds) {
  const int64_t start = 1700000017;
  const int64_t end = start + 300;
  const std::vector<uint32_t> every_tick = RunLoop(*h_, start, end);
  int delivered = 0;
  int64_t dropped = -1;
  const std::vector<int64_t> sent = RunThinned(*h_, start, end, [](int64_t) { return 0; }, &delivered, &dropped);
  EXPECT_EQ(std::vector<uint32_t>(sent.begin(), sent.end()), every_tick);
  EXPECT_EQ(dropped, 0);
  EXPECT_LE(delivered, 3 * 6) << "at most three ticks a minute";
}

// The wall clock stepped back for a while and then put right, with the loop thinning its
// ticks: it checks in within two periods of the clock being right, and while the clock is
// back it goes on checking in once a period or so rather than waiting out the step.
TEST_F(CheckinLoop, AClockSteppedBackAndPutRightKeepsCheckingIn) {
  struct Case {
    int64_t back, held;  // seconds stepped back, and for how long
  };
  for (const Case c : {Case{3600, 75}, Case{600, 30}, Case{3600, 300}, Case{90, 40}}) {
    SCOPED_TRACE(testing::Message() << c.back << " s back for " << c.held << " s");
    const int64_t start = 1700000017;
    const int64_t stepped = start + 100, right = stepped + c.held;
    const std::vector<int64_t> sent = RunThinned(*h_, start, right + 300, [&](int64_t r) {
      return r >= stepped && r < right ? -c.back : 0;
    });
    ASSERT_FALSE(sent.empty());
    int64_t first_right = 0;
    for (int64_t r : sent) {
      if (r >= right && first_right == 0) first_right = r;
    }
    ASSERT_NE(first_right, 0) << "no check-in after the clock was put right";
    EXPECT_LE(first_right - right, 120);
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_LE(sent[i] - sent[i - 1], 180) << sent[i];
  }
}

}  // namespace
}  // namespace qz::checkin
