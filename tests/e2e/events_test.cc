// The real agent binary and the events it raises, against an API that takes an event and cuts
// the reply's body, refuses one event type for good, or is away for a while: what the API
// took, how often, and what the agent said of it.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "fixture.h"

namespace qz::e2e {
namespace {

class EventsE2E : public AgentE2E {
 protected:
  struct Seen {
    std::string type, uuid;
    int status;
  };
  // Every POST to /events as received, in order.
  std::vector<Seen> Events() const {
    std::vector<Seen> out;
    for (const auto& r : api_->Requests()) {
      if (r.method != "POST" || r.route != "/events") continue;
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      if (!j.is_object()) continue;
      out.push_back({j.value("type", ""), j.value("uuid", ""), r.status});
    }
    return out;
  }
  std::vector<Seen> EventsOf(const std::string& type) const {
    std::vector<Seen> out;
    for (const auto& e : Events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  size_t Taken(const std::string& type) const {
    size_t n = 0;
    for (const auto& e : EventsOf(type)) n += e.status >= 200 && e.status <= 299;
    return n;
  }
  static size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
  }
};

// Every event is answered with a 200 that declares 60 bytes and sends 30: the API took each
// one, so each arrives once and the agent logs it as sent.
TEST_F(EventsE2E, AnEventAnsweredWithACutBodyArrivesOnceAndCountsAsSent) {
  api_->Script("POST", "/events", fakeapi::Answer(200, "ok" + std::string(58, ' ')).Truncated(), -1);
  UseScenario("mssql-no-permissions.json");
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  const std::string privileges = "MsSQL User Lacks Privileges";
  ASSERT_TRUE(WaitFor([&] { return Taken(privileges) > 0; }, kStateWait)) << agent.Output();
  EXPECT_TRUE(agent.WaitForOutput("created event ", kStateWait)) << agent.Output();
  // Long enough for a retry at the reporter's first steps (1 s, 2 s) to show.
  std::this_thread::sleep_for(4s);
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();

  EXPECT_EQ(EventsOf(privileges).size(), 1u) << agent.Output();
  ASSERT_EQ(EventsOf("Agent Startup").size(), 1u);
  EXPECT_NE(agent.Output().find("sent agent startup event to API"), std::string::npos) << agent.Output();
  EXPECT_EQ(agent.Output().find("could not send agent startup event"), std::string::npos) << agent.Output();
  EXPECT_EQ(agent.Output().find("error sending event to API"), std::string::npos) << agent.Output();
  // No uuid reached the API twice.
  std::set<std::string> uuids;
  for (const auto& e : Events()) EXPECT_TRUE(uuids.insert(e.uuid).second) << e.type << " " << e.uuid;
}

// The API refuses the configuration change with 400 for good: one warning names it, it is not
// sent again, and the restart raised after it arrives once.
TEST_F(EventsE2E, ARefusedEventTypeHoldsBackNoLaterEvent) {
  const std::string change = "Database Configuration Change";
  api_->Script("POST", "/events",
               fakeapi::Answer(400, R"({"error":"bad event"})").WhenBodyHas(R"("type":")" + change + "\""), -1);
  UseScenario("mssql-restart.json");
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  // The restart makes the agent interrupt itself.
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();

  auto restarts = EventsOf("Database Server Restart");
  ASSERT_EQ(restarts.size(), 1u) << agent.Output();
  EXPECT_EQ(restarts[0].status, 200);
  auto changes = EventsOf(change);
  ASSERT_EQ(changes.size(), 1u) << agent.Output();
  EXPECT_EQ(changes[0].status, 400);
  EXPECT_EQ(Occurrences(agent.Output(), "HTTP Status Code: 400 Bad Request"), 1u) << agent.Output();
  EXPECT_NE(agent.Output().find("HTTP Status Code: 400 Bad Request [sending "), std::string::npos);
  EXPECT_NE(agent.Output().find("the API refuses the \"" + change + "\" event, it is dropped"), std::string::npos)
      << agent.Output();
  EXPECT_EQ(agent.Output().find("could not be sent to the API before the end"), std::string::npos) << agent.Output();
  EXPECT_EQ(Taken("Agent Shutdown"), 1u);
}

// The API answers the privileges event with a redirect for a while, as a load balancer does
// during maintenance. The agent follows no redirect, but the answer may change: the event is
// kept and tried again with the back-off, one warning names the status and the Location, and
// once the API answers the event arrives once. The start-up event went once, as ever.
TEST_F(EventsE2E, AnEventAnsweredWithARedirectArrivesOnceTheAPIAnswers) {
  const std::string privileges = "MsSQL User Lacks Privileges";
  api_->Script("POST", "/events",
               fakeapi::Answer(301, "")
                   .WithHeader("Location", "https://elsewhere.invalid/api/v2/events")
                   .WhenBodyHas(R"("type":")" + privileges + "\""),
               -1);
  UseScenario("mssql-no-permissions.json");
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  // Tried again at the back-off's first steps (1 s, 2 s).
  ASSERT_TRUE(WaitFor([&] { return EventsOf(privileges).size() >= 3; }, kStateWait)) << agent.Output();
  api_->ClearScripts();
  ASSERT_TRUE(WaitFor([&] { return Taken(privileges) > 0; }, kStateWait)) << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();

  auto tries = EventsOf(privileges);
  EXPECT_EQ(Taken(privileges), 1u) << agent.Output();
  EXPECT_EQ(tries.back().status, 200);
  for (const auto& t : tries) EXPECT_EQ(t.uuid, tries[0].uuid) << "one event, tried again";
  EXPECT_EQ(Occurrences(agent.Output(), "does not follow HTTP redirects"), 1u) << agent.Output();
  EXPECT_NE(agent.Output().find("error sending event to API: Post \"" + api_->base_url() +
                                "/v2/events\": api-client does not follow HTTP redirects (301 Moved Permanently, "
                                "Location \"https://elsewhere.invalid/api/v2/events\")"),
            std::string::npos)
      << agent.Output();
  EXPECT_EQ(agent.Output().find("it is dropped"), std::string::npos) << agent.Output();
  EXPECT_EQ(agent.Output().find("could not be sent to the API before the end"), std::string::npos) << agent.Output();
  EXPECT_EQ(Taken("Agent Startup"), 1u);
  EXPECT_EQ(EventsOf("Agent Startup").size(), 1u);
  EXPECT_EQ(Taken("Agent Shutdown"), 1u);
}

// The API answers the digests with a redirect for a while: the digest queue tries them again
// at its ticks, one warning names the status and the Location however many tries the spell
// takes, and once the API answers every digest tried during it arrives. Any other failure
// is still told at each try.
TEST_F(EventsE2E, DigestsAnsweredWithARedirectAreToldOnceAndArriveOnceTheAPIAnswers) {
  for (int status : {301, 503}) {
    SCOPED_TRACE(status);
    if (status != 301) {
      // With fresh peers.
      TearDown();
      SetUp();
    }
    api_->Script("PUT", "/queries",
                 status == 301
                     ? fakeapi::Answer(301, "").WithHeader("Location", "https://elsewhere.invalid/api/v2/queries")
                     : fakeapi::Answer(503, R"({"error":"unavailable"})"),
                 -1);
    UseScenario("mssql-busy.json");
    WriteCredsFile();
    auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--enable-offhost=query-cache"});
    auto ids = [&](int answered) {
      std::set<std::string> out;
      for (const auto& r : api_->Requests()) {
        if (r.method != "PUT" || r.route != "/queries" || r.status != answered) continue;
        for (const auto& q : nlohmann::json::parse(r.body)) out.insert(q["id"].get<std::string>());
      }
      return out;
    };
    ASSERT_TRUE(WaitFor([&] { return Count("PUT", "/queries") >= 4; }, kStateWait)) << agent.Output();
    api_->ClearScripts();
    const auto failed = ids(status);
    ASSERT_FALSE(failed.empty());
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto taken = ids(200);
          return std::includes(taken.begin(), taken.end(), failed.begin(), failed.end());
        },
        kStateWait))
        << agent.Output();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
    size_t tries = 0;
    for (const auto& r : api_->Requests()) tries += r.method == "PUT" && r.route == "/queries" && r.status == status;
    EXPECT_EQ(Occurrences(agent.Output(), "digests to the API"), status == 301 ? 1u : tries) << agent.Output();
    if (status == 301) {
      EXPECT_NE(agent.Output().find("digests to the API: Put \"" + api_->base_url() +
                                    "/v2/queries\": api-client does not follow HTTP redirects (301 Moved Permanently, "
                                    "Location \"https://elsewhere.invalid/api/v2/queries\")"),
                std::string::npos)
          << agent.Output();
    }
  }
}

// The first poll of the sessions takes 5 s, past the 4 s the action may take, while the API
// answers every event with 503: the slow action's report goes out once the API is back, once.
TEST_F(EventsE2E, AStaleActionOfAnOutageArrivesOnceAfterIt) {
  db_->stop();
  tdssim::Scenario s = tdssim::load_scenario_file(scenario_file_);
  s.logins.accounts = {{"monitor", kSentinel}};
  const tdssim::Rule* sampling = nullptr;
  for (const auto& r : s.rules) {
    if (r.name == "processlist-sampling") sampling = &r;
  }
  ASSERT_NE(sampling, nullptr);
  tdssim::Rule slow = *sampling;
  slow.name = "slow-first-processlist";
  slow.times = 1;
  slow.cycle = false;
  slow.responses.resize(1);
  slow.responses[0].delay_ms = 5000;
  s.rules.insert(s.rules.begin(), slow);
  tdssim::ServerOptions so;
  so.scenario = std::move(s);
  db_ = std::make_unique<tdssim::Server>(std::move(so));
  db_->start();

  const std::string stale = "Stale Action";
  api_->Script("POST", "/events", fakeapi::Answer(503, R"({"error":"unavailable"})"), -1);
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  ASSERT_TRUE(WaitFor([&] { return !EventsOf(stale).empty(); }, kStateWait)) << agent.Output();
  api_->ClearScripts();
  ASSERT_TRUE(WaitFor([&] { return Taken(stale) > 0; }, kStateWait)) << agent.Output();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();

  auto tries = EventsOf(stale);
  EXPECT_EQ(Taken(stale), 1u) << agent.Output();
  for (const auto& t : tries) EXPECT_EQ(t.uuid, tries[0].uuid) << "one report, tried again";
  EXPECT_NE(agent.Output().find("Stale Action: Action \"Query processlist\" completed after 5."), std::string::npos)
      << agent.Output();
  EXPECT_EQ(agent.Output().find("failed to send 'Stale Action' event"), std::string::npos) << agent.Output();
}

}  // namespace
}  // namespace qz::e2e
