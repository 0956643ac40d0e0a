// The event reporter's coalescing on injected tick times, its final flush, and the task
// end to end against fakeapi.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/eventreporter/eventreporter.h"
#include "fakeapi/harness.h"
#include "kit/task.h"

namespace qz::eventreporter {
namespace {

using std::chrono::seconds;
const Time T0 = Time(seconds(1700000000));

class FakeEvents : public EventClient {
 public:
  api_client::Reply Create(api_client::Event& e) override {
    sent.push_back(e);
    api_client::Reply r;
    if (fail) {
      r.error = kit::Error("HTTP Status Code: 502 Bad Gateway [sending 100 bytes]");
    } else {
      r.response = api_client::ApiResponse{"204 No Content", 204, {}};
    }
    return r;
  }
  std::vector<api_client::Event> sent;
  bool fail = false;
};

api_client::Event Ev(std::string type, std::string msg) {
  api_client::Event e;
  e.Type = std::move(type);
  e.Message = std::move(msg);
  return e;
}

class Coalescing : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCoalescedForTest();
    RegisterCoalesced(std::string(kConnectionErrorType));
  }
  // Ticks every second over [from, to) seconds after T0; events[k] arrive before tick k.
  void Run(Reporter& r, int from, int to, const std::map<int, std::vector<api_client::Event>>& events) {
    for (int s = from; s < to; ++s) {
      if (auto it = events.find(s); it != events.end()) {
        for (const auto& e : it->second) r.OnEvent(e);
      }
      r.OnTick(T0 + seconds(s));
    }
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> v;
    for (const auto& e : api_.sent) v.push_back(e.Message);
    return v;
  }
  FakeEvents api_;
  const std::string conn{kConnectionErrorType};
};

TEST_F(Coalescing, OncePerPeriodPerType) {
  Reporter r(api_, std::chrono::hours(1));
  Run(r, 0, 3800, {{5, {Ev(conn, "first")}},
                   {15, {Ev(conn, "second")}},
                   {25, {Ev(conn, "third")}},
                   {6 + 61 * 60, {Ev(conn, "fourth")}}});
  EXPECT_EQ(Messages(), (std::vector<std::string>{"first", "fourth"}));
}

TEST_F(Coalescing, LatestBetweenTwoTicksWinsAndOthersGoAtOnce) {
  Reporter r(api_, std::chrono::hours(1));
  r.OnEvent(Ev(conn, "older"));
  r.OnEvent(Ev(conn, "newer"));
  r.OnEvent(Ev("Database Server Restart", "restart"));
  EXPECT_EQ(Messages(), std::vector<std::string>{"restart"}) << "not coalesced: sent on arrival";
  r.OnTick(T0);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"restart", "newer"}));
}

TEST_F(Coalescing, FinalFlushSendsWhatIsHeld) {
  Reporter r(api_, std::chrono::hours(1));
  r.OnEvent(Ev(conn, "a"));
  r.OnTick(T0);
  r.OnEvent(Ev(conn, "b"));  // within the period: would be dropped at the next tick
  r.Flush();
  EXPECT_EQ(Messages(), (std::vector<std::string>{"a", "b"}));
  r.Flush();
  EXPECT_EQ(api_.sent.size(), 2u);
}

TEST_F(Coalescing, FailedSendDoesNotStartTheQuietPeriod) {
  Reporter r(api_, std::chrono::hours(1));
  api_.fail = true;
  r.OnEvent(Ev(conn, "lost"));
  r.OnEvent(Ev("Other", "other"));
  r.OnTick(T0);
  EXPECT_EQ(api_.sent.size(), 2u);
  api_.fail = false;
  r.OnTick(T0 + seconds(1));
  EXPECT_EQ(api_.sent.size(), 2u) << "a failed event is not kept";
  r.OnEvent(Ev(conn, "next"));
  r.OnTick(T0 + seconds(10));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"other", "lost", "next"}));
}

TEST_F(Coalescing, TaskEndToEndAgainstFakeapi) {
  auto h = fakeapi::Harness::Start();
  h->server->Script("POST", "/events", fakeapi::Answer(204), -1);
  auto client = FromClient(*h->client);
  EventChannel events(40);
  TickChannel ticks(0);
  auto task = kit::spawn("sendEvents", [&] { ReportEvents(*client, events, ticks, std::chrono::hours(1)); });
  api_client::Event e = Ev(conn, "held");
  e.UUID = "0123456789abcdef0123456789abcdef";
  events.send(e);
  events.send(Ev("Database Server Restart", "restart"));
  events.close();
  h->server->WaitForRequests(1, std::chrono::seconds(10));
  ticks.close();
  task.join();
  auto reqs = h->server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["message"], "restart");
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["message"], "held");
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["group"], "system");
}

}  // namespace
}  // namespace qz::eventreporter
