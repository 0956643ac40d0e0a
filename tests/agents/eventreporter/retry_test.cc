// The event reporter's task over the real HTTP client while fakeapi answers 503 (a failure
// worth trying again): what the API received, and at which tick, tells whether a failed
// event was kept and how far apart the tries came.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/eventreporter/eventreporter.h"
#include "fakeapi/harness.h"
#include "kit/task.h"

namespace qz::eventreporter {
namespace {

using std::chrono::seconds;
const Time T0 = Time(seconds(1700000000));

api_client::Event Ev(std::string type, std::string msg) {
  api_client::Event e;
  e.Type = std::move(type);
  e.Message = std::move(msg);
  return e;
}

class Retry : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCoalescedForTest();
    RegisterCoalesced(std::string(kConnectionErrorType));
    h_ = fakeapi::Harness::Start();
    client_ = FromClient(*h_->client);
    task_ = kit::spawn("sendEvents", [this] {
      ReportEvents(*client_, events_, ticks_, std::chrono::hours(1), nullptr,
                   [this] { return api_client::Mono::time_point(seconds(mono_s_.load())); });
    });
  }
  void TearDown() override {
    ticks_.close();
    task_.join();
  }

  // Ticks `from` to `to` seconds after T0, one after the other. A tick is handed over only
  // once the task is done with the one before, so the requests that came meanwhile belong
  // to that one (or, in flight, to the new one): noted with their tick in `tries_`.
  void Tick(int from, int to) {
    for (int s = from; s <= to; ++s) {
      // The monotonic clock moves with the ticks, a second each.
      mono_s_ = 1000 + s;
      ASSERT_TRUE(ticks_.send(T0 + seconds(s)));
      auto requests = h_->server->Requests();
      for (; seen_ < requests.size(); ++seen_) tries_.push_back({s - 1, requests[seen_]});
    }
  }

  // Raises an event and waits until the task has taken it: a tick waiting at the same
  // moment may otherwise be taken first, again and again.
  void Raise(api_client::Event e) {
    ASSERT_TRUE(events_.send(std::move(e)));
    for (int i = 0; i < 1000 && events_.size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(events_.size(), 0u);
  }

  struct Try {
    int tick;
    fakeapi::Recorded request;
  };
  std::unique_ptr<fakeapi::Harness> h_;
  std::unique_ptr<EventClient> client_;
  EventChannel events_{40};
  TickChannel ticks_{0};
  kit::Task task_;
  std::atomic<int64_t> mono_s_{1000};
  size_t seen_ = 0;
  std::vector<Try> tries_;
};

// A coalesced event whose send failed stays held and goes at a later tick, though no newer
// one of its type came to replace it.
TEST_F(Retry, CoalescedEventWhoseSendFailedIsSentLater) {
  h_->server->Script("POST", "/events", fakeapi::Answer(503, R"({"error":"unavailable"})"), 1);
  h_->server->Script("POST", "/events", fakeapi::Answer(201), -1);
  Raise(Ev(std::string(kConnectionErrorType), "connection refused"));
  Tick(0, 10);
  ASSERT_EQ(tries_.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(nlohmann::json::parse(tries_[i].request.body).value("message", ""), "connection refused");
    EXPECT_EQ(tries_[i].request.status, i == 0 ? 503 : 201);
  }
}

// A quarter of an hour of 503s: the tries space out, never more than 30 s apart, and the
// first tick 30 s after the API came back delivers the event.
TEST_F(Retry, TriesDuringAnOutageAreNeverMoreThanThirtySecondsApart) {
  h_->server->Script("POST", "/events", fakeapi::Answer(503, R"({"error":"unavailable"})"), -1);
  Raise(Ev("Database Server Restart", "restart"));
  Tick(0, 900);
  h_->server->ClearScripts();
  h_->server->Script("POST", "/events", fakeapi::Answer(201), -1);
  Tick(901, 960);

  ASSERT_FALSE(tries_.empty());
  for (const auto& t : tries_) EXPECT_EQ(nlohmann::json::parse(t.request.body).value("message", ""), "restart");
  // A try in flight while the scripts were swapped gets the fake API's plain 200: any 2xx
  // means the API came back.
  EXPECT_EQ(tries_.back().request.status / 100, 2);
  EXPECT_LE(tries_.back().tick, 901 + 30);
  for (size_t i = 1; i < tries_.size(); ++i) {
    // One tick of slack: a request in flight while its tick was handed over.
    EXPECT_LE(tries_[i].tick - tries_[i - 1].tick, 31) << "try " << i;
  }
  EXPECT_GE(tries_.size(), 30u);
  size_t delivered = 0;
  for (const auto& t : tries_) delivered += t.request.status / 100 == 2;
  EXPECT_EQ(delivered, 1u);
}

}  // namespace
}  // namespace qz::eventreporter
