// The event reporter's coalescing on injected tick times, its final flush, and the task
// end to end against fakeapi.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "agents/eventreporter/eventreporter.h"
#include "fakeapi/harness.h"
#include "kit/task.h"
#include "log/log.h"
#include "platform/http/client.h"
#include "support/idle_probe.h"
#include "support/log_capture.h"
#include "support/threads.h"
#include "support/waits.h"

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
      delivered.push_back(e.Message);
    }
    return r;
  }
  std::vector<api_client::Event> sent;   // every try
  std::vector<std::string> delivered;    // the messages the API took
  bool fail = false;
};

// A reporter whose monotonic clock follows the ticks it is given (never backwards, as a
// wall clock stepped back does), so that its back-offs count in the test's seconds.
class TestReporter : public Reporter {
 public:
  TestReporter(EventClient& client, std::chrono::nanoseconds period, KeepLimits limits = {})
      : Reporter(client, period, limits, [this] { return mono_; }) {}
  void OnTick(Time t) {
    mono_ = std::max(mono_, api_client::Mono::time_point(t.time_since_epoch()));
    Reporter::OnTick(t);
  }

 private:
  api_client::Mono::time_point mono_{T0.time_since_epoch()};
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
  void Run(TestReporter& r, int from, int to, const std::map<int, std::vector<api_client::Event>>& events) {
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
  TestReporter r(api_, std::chrono::hours(1));
  Run(r, 0, 3800, {{5, {Ev(conn, "first")}},
                   {15, {Ev(conn, "second")}},
                   {25, {Ev(conn, "third")}},
                   {6 + 61 * 60, {Ev(conn, "fourth")}}});
  EXPECT_EQ(Messages(), (std::vector<std::string>{"first", "fourth"}));
}

// Any period is taken: 0 or less sends a held event at every tick, also a negative one when
// the wall clock steps back a little (as 0 does, it waits until the clock passes the last
// send); the longest a duration holds sends only the first event.
TEST_F(Coalescing, EveryPeriodKeepsItsMeaning) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds period;
    std::vector<std::string> want;
  } cases[] = {
      {nanoseconds(0), {"a", "b", "d"}},
      {-std::chrono::hours(1), {"a", "b", "d"}},
      {nanoseconds::min(), {"a", "b", "d"}},
      {std::chrono::hours(24 * 365), {"a"}},
      {nanoseconds::max(), {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period.count());
    api_.sent.clear();
    TestReporter r(api_, c.period);
    r.OnEvent(Ev(conn, "a"));
    r.OnTick(T0 + seconds(5));
    r.OnEvent(Ev(conn, "b"));
    r.OnTick(T0 + seconds(6));
    r.OnEvent(Ev(conn, "c"));
    r.OnTick(T0 + seconds(5));  // the clock stepped back
    r.OnEvent(Ev(conn, "d"));
    r.OnTick(T0 + seconds(7));
    EXPECT_EQ(Messages(), c.want);
  }
}

// The wall clock steps back an hour (or forward one) during the back-off of a failed send,
// while the monotonic clock runs on: the tries keep their spacing of 2 and 4 s on it, and once
// the API is back the kept events go at the next due tick, not an hour later (nor at once).
TEST_F(Coalescing, AWallClockStepDuringTheBackOffDelaysNoTry) {
  for (int64_t step : {-3600, 3600}) {
    SCOPED_TRACE(step);
    api_.sent.clear();
    api_.delivered.clear();
    api_client::Mono::time_point mono{seconds(5000)};
    Reporter r(api_, std::chrono::hours(1), KeepLimits{}, [&mono] { return mono; });
    api_.fail = true;
    r.OnEvent(Ev("Database Server Restart", "restart"));  // fails at once: kept
    r.OnEvent(Ev("Database Server Restart", "later"));    // behind it
    std::vector<int> tried_at;
    for (int k = 1; k <= 12; ++k) {
      mono += seconds(1);
      if (k == 5) api_.fail = false;
      const size_t before = api_.sent.size();
      r.OnTick(T0 + seconds(k == 1 ? k : step + k));  // stepped after the try at tick 1
      if (api_.sent.size() > before) tried_at.push_back(k);
    }
    EXPECT_EQ(tried_at, (std::vector<int>{1, 3, 7}));
    EXPECT_EQ(api_.delivered, (std::vector<std::string>{"restart", "later"}));
  }
}

TEST_F(Coalescing, LatestBetweenTwoTicksWinsAndOthersGoAtOnce) {
  TestReporter r(api_, std::chrono::hours(1));
  r.OnEvent(Ev(conn, "older"));
  r.OnEvent(Ev(conn, "newer"));
  r.OnEvent(Ev("Database Server Restart", "restart"));
  EXPECT_EQ(Messages(), std::vector<std::string>{"restart"}) << "not coalesced: sent on arrival";
  r.OnTick(T0);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"restart", "newer"}));
}

TEST_F(Coalescing, FinalFlushSendsWhatIsHeld) {
  TestReporter r(api_, std::chrono::hours(1));
  r.OnEvent(Ev(conn, "a"));
  r.OnTick(T0);
  r.OnEvent(Ev(conn, "b"));  // within the period: would be dropped at the next tick
  r.Flush();
  EXPECT_EQ(Messages(), (std::vector<std::string>{"a", "b"}));
  r.Flush();
  EXPECT_EQ(api_.sent.size(), 2u);
}

TEST_F(Coalescing, FailedSendDoesNotStartTheQuietPeriod) {
  TestReporter r(api_, std::chrono::hours(1));
  api_.fail = true;
  r.OnEvent(Ev(conn, "lost"));
  r.OnTick(T0);
  api_.fail = false;
  r.OnEvent(Ev(conn, "newer"));  // replaces the held one that failed
  r.OnTick(T0 + seconds(5));
  r.OnEvent(Ev(conn, "within the period"));
  r.OnTick(T0 + seconds(10));
  EXPECT_EQ(api_.delivered, std::vector<std::string>{"newer"});
}

// An API outage of a minute: every event raised before or during it reaches the API once,
// in the order raised, after it; each type's tries during the outage space out (1, 2, 4, 8,
// 16 s: at most six in the minute).
TEST_F(Coalescing, EventsOfAnOutageAreSentInOrderAfterIt) {
  TestReporter r(api_, std::chrono::hours(1));
  api_.fail = true;
  r.OnEvent(Ev("Database Server Restart", "restart"));
  Run(r, 0, 60, {{3, {Ev("MsSQL User Lacks Privileges", "privileges")}},
                 {7, {Ev(conn, "connection")}},
                 {20, {Ev("Database Configuration Change", "change")}}});
  EXPECT_TRUE(api_.delivered.empty());
  std::map<std::string, size_t> tries;
  for (const auto& e : api_.sent) ++tries[e.Message];
  EXPECT_EQ(tries.size(), 4u);
  for (const auto& [m, n] : tries) EXPECT_LE(n, 6u) << m << ": tries during the outage back off";
  api_.fail = false;
  Run(r, 60, 120, {});
  EXPECT_EQ(api_.delivered, (std::vector<std::string>{"restart", "privileges", "change", "connection"}));
  // Once the API takes events again they go out on arrival.
  r.OnEvent(Ev("Database Server Restart", "later"));
  EXPECT_EQ(api_.delivered.back(), "later");
}

TEST_F(Coalescing, KeptEventsAreBoundedAndTheDropIsLoggedOnce) {
  auto logs = std::make_shared<test_support::LogCapture>();
  log::SetOutput(logs, false);
  TestReporter r(api_, std::chrono::hours(1), KeepLimits{3, 1 << 20});
  api_.fail = true;
  for (int i = 1; i <= 5; ++i) r.OnEvent(Ev("Database Server Restart", "e" + std::to_string(i)));
  api_.fail = false;
  r.OnTick(T0);
  r.OnTick(T0 + seconds(1));
  EXPECT_EQ(api_.delivered, (std::vector<std::string>{"e3", "e4", "e5"}));
  EXPECT_EQ(logs->Count("dropped the 2 oldest unsent events"), 1u) << logs->Text();

  // The byte bound holds too.
  TestReporter small(api_, std::chrono::hours(1), KeepLimits{100, 1000});
  api_.delivered.clear();
  api_.fail = true;
  for (int i = 1; i <= 4; ++i) small.OnEvent(Ev("Database Server Restart", std::string(400, 'a' + i)));
  api_.fail = false;
  small.OnTick(T0 + seconds(1));
  ASSERT_EQ(api_.delivered.size(), 1u);
  EXPECT_EQ(api_.delivered[0][0], 'e');
  log::SetOutput(std::shared_ptr<log::Output>());
}

// An API that answers each event type with its own status (0: no answer at all).
class StatusByType : public EventClient {
 public:
  api_client::Reply Create(api_client::Event& e) override {
    tries.push_back(e.Message);
    api_client::Reply r;
    int status = status_of.count(e.Type) ? status_of[e.Type] : 201;
    if (status == 0) {
      r.error = kit::Error("Post \"https://api/v2/events\": dial tcp: connection refused");
      return r;
    }
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      // As the real client answers a redirect it refuses to follow: no response, an error.
      r.error = kit::Error("Post \"https://api/v2/events\": api-client does not follow HTTP redirects (" +
                               std::to_string(status) + " Moved, Location \"https://elsewhere/v2/events\")",
                           http::kErrRedirect);
      return r;
    }
    r.response = api_client::ApiResponse{std::to_string(status), status, {}};
    if (status > 299) r.error = kit::Error("HTTP Status Code: " + std::to_string(status) + " [sending 99 bytes]");
    if (status <= 299) taken.push_back(e.Message);
    return r;
  }
  std::map<std::string, int> status_of;
  std::vector<std::string> tries;
  std::vector<std::string> taken;
};

TEST(Outcomes, OnlyWhatMaySucceedLaterIsTriedAgain) {
  struct Case {
    int status;  // 0: no answer
    Outcome want;
  };
  for (const Case& c : {Case{0, Outcome::kRetry}, Case{200, Outcome::kTaken}, Case{204, Outcome::kTaken},
                        Case{300, Outcome::kRefused}, Case{301, Outcome::kRetry}, Case{302, Outcome::kRetry},
                        Case{303, Outcome::kRetry}, Case{304, Outcome::kRefused}, Case{307, Outcome::kRetry},
                        Case{308, Outcome::kRetry}, Case{400, Outcome::kRefused}, Case{401, Outcome::kRefused},
                        Case{404, Outcome::kRefused}, Case{408, Outcome::kRetry}, Case{409, Outcome::kRefused},
                        Case{422, Outcome::kRefused}, Case{429, Outcome::kRetry}, Case{500, Outcome::kRetry},
                        Case{502, Outcome::kRetry}, Case{503, Outcome::kRetry}, Case{599, Outcome::kRetry}}) {
    StatusByType api;
    api.status_of["T"] = c.status;
    api_client::Event e = Ev("T", "m");
    EXPECT_EQ(SendEventToAPI(api, e), c.want) << c.status;
  }
}

// An event the API refuses is its final answer: one warning line with the type and the
// status, the event is gone, and the events after it, of its type or of others, go at once.
// A refused coalesced event counts as sent: the next one of its type waits out the period.
TEST_F(Coalescing, ARefusedEventIsDroppedWithOneLineAndHoldsNothingBack) {
  auto logs = std::make_shared<test_support::LogCapture>();
  log::SetOutput(logs, false);
  StatusByType api;
  api.status_of["Database Configuration Change"] = 400;
  api.status_of[conn] = 422;
  TestReporter r(api, std::chrono::hours(1));
  r.OnEvent(Ev("Database Configuration Change", "change"));
  r.OnEvent(Ev("Database Server Restart", "restart"));
  r.OnEvent(Ev(conn, "connection"));
  Run(r, 0, 3, {});
  r.OnEvent(Ev(conn, "connection again"));
  r.OnEvent(Ev("Database Configuration Change", "change again"));
  Run(r, 3, 10, {});
  r.Flush();
  EXPECT_EQ(api.tries, (std::vector<std::string>{"change", "restart", "connection", "change again"}));
  EXPECT_EQ(api.taken, std::vector<std::string>{"restart"});
  EXPECT_EQ(logs->Count("the API refuses the \"Database Configuration Change\" event"), 2u) << logs->Text();
  EXPECT_EQ(logs->Count("error sending event to API: HTTP Status Code: 400 [sending 99 bytes]; the API refuses the "
                        "\"Database Configuration Change\" event"),
            2u);
  EXPECT_EQ(logs->Count("HTTP Status Code: 422"), 1u);
  EXPECT_EQ(logs->Count("could not be sent"), 0u);
  log::SetOutput(std::shared_ptr<log::Output>());
}

// A redirect, as a load balancer answers during maintenance, may succeed later: the events
// are kept and tried with the back-off, each type logs one line for its spell of redirects
// (naming the status and the Location), and once the API answers they go once, in order.
// A new spell after that is told again.
TEST_F(Coalescing, EventsAnsweredWithARedirectAreKeptAndToldOncePerType) {
  auto logs = std::make_shared<test_support::LogCapture>();
  log::SetOutput(logs, false);
  StatusByType api;
  api.status_of["Database Server Restart"] = 301;
  api.status_of[conn] = 307;
  TestReporter r(api, std::chrono::hours(1));
  r.OnTick(T0);
  r.OnEvent(Ev("Database Server Restart", "restart 1"));
  r.OnEvent(Ev("Database Server Restart", "restart 2"));
  r.OnEvent(Ev(conn, "connection"));
  r.OnEvent(Ev("Stale Action", "stale"));
  Run(r, 1, 20, {});
  EXPECT_EQ(api.taken, std::vector<std::string>{"stale"});
  EXPECT_EQ(std::count(api.tries.begin(), api.tries.end(), "restart 1"), 5);  // at 0, 1, 3, 7 and 15 s
  EXPECT_EQ(logs->Count("error sending event to API: "), 2u) << logs->Text();
  EXPECT_EQ(logs->Count("does not follow HTTP redirects (301 Moved, Location \"https://elsewhere/v2/events\")"), 1u);
  EXPECT_EQ(logs->Count("does not follow HTTP redirects (307 Moved"), 1u);
  EXPECT_EQ(logs->Count("dropped"), 0u);
  api.status_of.clear();
  Run(r, 20, 52, {});
  EXPECT_EQ(api.taken, (std::vector<std::string>{"stale", "restart 1", "restart 2", "connection"}));
  EXPECT_TRUE(r.Idle());
  api.status_of["Database Server Restart"] = 308;
  Run(r, 52, 60, {{52, {Ev("Database Server Restart", "restart 3")}}});
  EXPECT_EQ(logs->Count("does not follow HTTP redirects (308 Moved"), 1u) << logs->Text();
  log::SetOutput(std::shared_ptr<log::Output>());
}

// A type the API keeps failing with 503 backs off on its own: the events of other types,
// raised before or after, go at once, each type in its own order. The final flush tries
// every kept event once, past a failure and whatever the back-off.
TEST_F(Coalescing, ATypeThatKeepsFailingNeverHoldsBackOtherTypes) {
  StatusByType api;
  api.status_of["Database Server Restart"] = 503;
  TestReporter r(api, std::chrono::hours(1));
  r.OnTick(T0);
  r.OnEvent(Ev("Database Server Restart", "restart 1"));
  r.OnEvent(Ev("MsSQL User Lacks Privileges", "privileges"));
  r.OnEvent(Ev("Database Server Restart", "restart 2"));
  r.OnEvent(Ev(conn, "connection"));
  Run(r, 1, 40, {{5, {Ev("Stale Action", "stale")}}});
  EXPECT_EQ(api.taken, (std::vector<std::string>{"privileges", "connection", "stale"}));
  // restart 1 at 0, 1, 3, 7, 15 and 31 s; restart 2 waits behind it.
  EXPECT_EQ(std::count(api.tries.begin(), api.tries.end(), "restart 1"), 6);
  EXPECT_EQ(std::count(api.tries.begin(), api.tries.end(), "restart 2"), 0);
  api.tries.clear();
  r.OnEvent(Ev("Stale Action", "stale 2"));
  r.Flush();
  EXPECT_EQ(api.tries, (std::vector<std::string>{"stale 2", "restart 1", "restart 2"}));
  api.status_of.clear();
  api.tries.clear();
  r.Flush();
  EXPECT_EQ(api.tries, (std::vector<std::string>{"restart 1", "restart 2"}));
  EXPECT_TRUE(r.Idle());
}

// When one type's success ends the other types' back-off, an event raised before the next
// tick still goes behind the kept events of its own type, never ahead of them.
TEST_F(Coalescing, AnEventNeverOvertakesAKeptOneOfItsTypeOnceTheBackOffEnds) {
  StatusByType api;
  api.status_of["Stale Action"] = 503;
  api.status_of["Database Server Restart"] = 503;
  TestReporter r(api, std::chrono::hours(1));
  r.OnTick(T0);
  r.OnEvent(Ev("Stale Action", "stale 1"));
  r.OnEvent(Ev("Database Server Restart", "restart"));
  api.status_of.erase("Database Server Restart");
  r.OnTick(T0 + seconds(1));  // stale 1 fails again, then the restart is taken
  ASSERT_EQ(api.taken, std::vector<std::string>{"restart"});
  api.status_of.clear();
  r.OnEvent(Ev("Stale Action", "stale 2"));
  r.OnTick(T0 + seconds(2));
  EXPECT_EQ(api.taken, (std::vector<std::string>{"restart", "stale 1", "stale 2"}));
}

// The quiet period of a coalesced type holds its last second too: an event raised exactly one
// period after the last send is within it, and one a second later is not.
TEST_F(Coalescing, TheQuietPeriodHoldsItsLastSecond) {
  TestReporter r(api_, seconds(10));
  Run(r, 0, 25, {{0, {Ev(conn, "first")}}, {10, {Ev(conn, "at the period")}}, {11, {Ev(conn, "after it")}}});
  EXPECT_EQ(Messages(), (std::vector<std::string>{"first", "after it"}));
}

TEST_F(Coalescing, FinalFlushSendsKeptEventsFirst) {
  TestReporter r(api_, std::chrono::hours(1));
  api_.fail = true;
  r.OnEvent(Ev("Database Server Restart", "kept"));
  api_.fail = false;
  r.OnEvent(Ev(conn, "held"));
  r.Flush();
  EXPECT_EQ(api_.delivered, (std::vector<std::string>{"kept", "held"}));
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
  h->server->WaitForRequests(1, testsupport::kStateWait);
  ticks.close();
  task.join();
  auto reqs = h->server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["message"], "restart");
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["message"], "held");
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["group"], "system");
}

// The task on a ticker subscription takes no tick while it has nothing kept or held. An event
// that comes after such a spell counts its back-off on the monotonic clock, from the moment
// it failed: here the monotonic clock stands at each tick's time as the tick is stepped, the
// ticks falling 900 ms after their second up to tick 10 and 100 ms after it from then on, so
// the retry of a send that failed after tick 10 is not due at tick 11 (0.2 s after it, less
// than the step of 1 s less its half-second tolerance) but at tick 12, as when the task takes
// every tick. A held event goes at the next tick.
TEST_F(Coalescing, IdleTaskSendsAtTheSameTicks) {
  auto ticker = polytick::NewManual();
  auto probe = std::make_shared<test_support::IdleProbe>(ticker->Subscribe("sendEvents"));
  class Noting final : public EventClient {
   public:
    explicit Noting(test_support::IdleProbe& p) : p_(p) {}
    api_client::Reply Create(api_client::Event& e) override {
      api_client::Reply r;
      if (fail) {
        r.error = kit::Error("HTTP Status Code: 502 Bad Gateway");
      } else {
        r.response = api_client::ApiResponse{"204 No Content", 204, {}};
      }
      p_.Note("try " + e.Message + (fail ? " failed" : " taken"));
      return r;
    }
    std::atomic<bool> fail{false};

   private:
    test_support::IdleProbe& p_;
  } client(*probe);
  EventChannel events(40);
  TickChannel& ticks = probe->C();
  std::atomic<int64_t> mono_ns{0};
  std::atomic<pid_t> task_tid{0};
  auto mono = [&mono_ns, &task_tid] {
    task_tid = static_cast<pid_t>(::gettid());
    return api_client::Mono::time_point(std::chrono::nanoseconds(mono_ns.load()));
  };
  auto task = kit::spawn("sendEvents",
                         [&] { ReportEvents(client, events, ticks, std::chrono::hours(1), probe.get(), mono); });
  auto at = [&mono_ns](int k) {
    const Time t = T0 + seconds(k) + std::chrono::milliseconds(k <= 10 ? 900 : 100);
    mono_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return t;
  };
  ASSERT_TRUE(probe->AwaitSpells(1));
  for (int k = 1; k <= 10; ++k) ASSERT_TRUE(probe->Step(*ticker, at(k)));
  client.fail = true;
  events.send(Ev("Database Server Restart", "restart"));
  ASSERT_TRUE(probe->AwaitLine("try restart failed"));
  client.fail = false;
  // The task does not park after this tick (a retry is due), so the clock moves on for the
  // next one only once the task is done with this one and waits again.
  ASSERT_TRUE(probe->Step(*ticker, at(11), false));
  ASSERT_NE(task_tid.load(), 0);
  ASSERT_TRUE(testsupport::WaitUntilAsleep(task_tid.load()));
  ASSERT_TRUE(probe->Step(*ticker, at(12)));
  events.send(Ev(conn, "held"));
  ASSERT_TRUE(probe->AwaitLine("busy(0)"));
  ASSERT_TRUE(probe->Step(*ticker, at(13)));
  ticker->Stop();
  task.join();
  EXPECT_EQ(probe->Timeline(), (std::vector<std::string>{"idle", "pass x10", "busy(10)", "try restart failed",
                                                          "tick(0)", "tick(0)", "try restart taken", "idle",
                                                          "busy(0)", "tick(0)", "try held taken", "idle"}));
  EXPECT_EQ(ticker->Dropped(), 0);
}

// The task over the real HTTP client while the API answers 503: what the API took, after it
// recovered, is each event once and in order.
TEST_F(Coalescing, TaskAcrossAnOutageOfTheApi) {
  auto h = fakeapi::Harness::Start();
  h->server->Script("POST", "/events", fakeapi::Answer(503, R"({"error":"unavailable"})"), 4);
  h->server->Script("POST", "/events", fakeapi::Answer(201), -1);
  auto client = FromClient(*h->client);
  EventChannel events(40);
  TickChannel ticks(0);
  // The monotonic clock moves a second with each tick.
  std::atomic<int64_t> mono_s{1000};
  auto task = kit::spawn("sendEvents", [&] {
    ReportEvents(*client, events, ticks, std::chrono::hours(1), nullptr,
                 [&mono_s] { return api_client::Mono::time_point(seconds(mono_s.load())); });
  });
  std::vector<std::string> raised = {"restart", "privileges", "change"};
  for (const auto& m : raised) events.send(Ev("Database Server Restart", m));
  h->server->WaitForRequests(1, testsupport::kStateWait);
  for (int s = 0; s < 120; ++s) {
    mono_s = 1000 + s;
    ticks.send(T0 + seconds(s));
  }
  ticks.close();
  task.join();
  std::vector<std::string> taken;
  size_t refused = 0;
  for (const auto& r : h->server->Requests()) {
    auto body = nlohmann::json::parse(r.body);
    if (r.status == 201) taken.push_back(body["message"]);
    refused += r.status == 503;
  }
  EXPECT_EQ(refused, 4u);
  EXPECT_EQ(taken, raised);
}

}  // namespace
}  // namespace qz::eventreporter
