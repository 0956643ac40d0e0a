// The real agent binary capturing a deadlock report while the fake API is away (answering
// 500, closing connections, or redirecting elsewhere), refuses the report for good, or is
// still away at the stop: what the API took, how often, the position kept in its agent
// storage, and what a restarted agent and server send after it.
#include "deadlocks_fixture.h"

namespace qz::e2e {
namespace {

class DeadlockOutageE2E : public DeadlocksE2E {
 protected:
  // The statuses of every PUT of reports, in order (0: the connection was closed).
  std::vector<int> Tries() const {
    std::vector<int> out;
    for (const auto& r : api_->Requests()) {
      if (r.method == "PUT" && r.route == "/queries/deadlocks") out.push_back(r.status);
    }
    return out;
  }
  size_t TriesAnswered(int status) const {
    auto t = Tries();
    return size_t(std::count(t.begin(), t.end(), status));
  }
  // The records of the PUTs the API took.
  std::vector<nlohmann::json> Taken() const {
    std::vector<nlohmann::json> all;
    for (const auto& r : api_->Requests()) {
      if (r.method != "PUT" || r.route != "/queries/deadlocks" || r.status < 200 || r.status > 299) continue;
      auto list = nlohmann::json::parse(r.body, nullptr, false);
      if (list.is_array()) all.insert(all.end(), list.begin(), list.end());
    }
    return all;
  }
  // The first run's session with an empty buffer, read once: the capture is under way.
  AgentProcess& StartOnAnEmptyBuffer() {
    ServeSession(kAddress, 1, {});
    auto& agent = StartCapture("agent1.out");
    EXPECT_TRUE(WaitFor([&] { return db_->rule_hits("deadlock-unchanged") >= 1; }, kStateWait)) << agent.Output();
    return agent;
  }
  // The second run: a restarted server whose buffer has moved on by one report, and a
  // restarted agent. It sends the new report only, once, and stores the position after it.
  void RestartAndExpectOnlyTheNewReport(const Event& first, const Event& later) {
    UseServer("mssql-busy.json", "SQL Server", "15.0.2000.5");
    ServeSession(kAddress, 3, {first, later});
    auto& second = StartCapture("agent2.out");
    ASSERT_TRUE(WaitFor([&] { return StoredState() == State(3, 2); }, kStateWait)) << StoredState() << second.Output();
    ASSERT_TRUE(WaitFor([&] { return Taken().size() >= 2; }, kStateWait)) << second.Output();
    EXPECT_TRUE(WaitFor([&] { return db_->rule_hits("deadlock-unchanged") >= 1; }, kStateWait)) << second.Output();
    Stop(second);
    auto taken = Taken();
    ASSERT_EQ(taken.size(), 2u) << second.Output();
    ExpectReport(taken[0], first);
    ExpectReport(taken[1], later);
  }
};

// A report captured while the whole API is away, in the phases given (each lasts until a try
// of the report met it), is kept and tried again with the back-off: once the API is back it
// arrives once, the position passes it, and a restarted agent and server send only what came
// after it. A redirect is told once, naming its status and Location.
TEST_F(DeadlockOutageE2E, AReportOfAnOutageArrivesOnceAfterItAndNotAgainAfterARestart) {
  struct Case {
    std::string name;
    std::vector<std::pair<fakeapi::Scripted, int>> phases;  // the answer, and the status a try records
  };
  const Case cases[] = {
      {"500, then closed connections",
       {{fakeapi::Answer(500, R"({"error":"unavailable"})"), 500}, {fakeapi::Answer(200).Dropped(), 0}}},
      {"a redirect elsewhere",
       {{fakeapi::Answer(301).WithHeader("Location", "https://maintenance.invalid/api/v2/"), 301}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      // Each case with fresh peers and a fresh API storage.
      TearDown();
      SetUp();
    }
    const auto now = std::chrono::system_clock::now();
    const Event report{Timestamp(now), 1, "process1a2b"};
    const Event later{Timestamp(now + 1s), 2, "process3c4d"};

    auto& first = StartOnAnEmptyBuffer();
    for (size_t i = 0; i < c.phases.size(); ++i) {
      api_->Outage(c.phases[i].first);
      if (i == 0) ServeSession(kAddress, 2, {report});  // the deadlock happens in the outage
      ASSERT_TRUE(WaitFor([&] { return TriesAnswered(c.phases[i].second) >= 1; }, kStateWait)) << first.Output();
    }
    // Tries spaced by the back-off, not one a second.
    ASSERT_TRUE(WaitFor([&] { return Tries().size() >= 2; }, kStateWait)) << first.Output();
    api_->Outage(std::nullopt);
    ASSERT_TRUE(WaitFor([&] { return !Taken().empty(); }, kStateWait)) << first.Output();
    Stop(first);
    EXPECT_EQ(StoredState(), State(2, 1)) << first.Output();
    {
      auto taken = Taken();
      ASSERT_EQ(taken.size(), 1u) << first.Output();
      ExpectReport(taken[0], report);
      for (const auto& r : Reports()) EXPECT_EQ(r.value("id", uint64_t(0)), taken[0].value("id", uint64_t(1)));
    }
    EXPECT_EQ(first.Output().find("they are dropped"), std::string::npos) << first.Output();
    EXPECT_EQ(first.Output().find("could not be sent"), std::string::npos) << first.Output();
    if (c.phases[0].second == 301) {
      const std::string line = "error sending 1 deadlocks to API: Put \"" + api_->base_url() +
                               "/v2/queries/deadlocks\": api-client does not follow HTTP redirects (301 Moved "
                               "Permanently, Location \"https://maintenance.invalid/api/v2/\")";
      size_t lines = 0;
      for (size_t p = first.Output().find(line); p != std::string::npos; p = first.Output().find(line, p + 1)) ++lines;
      EXPECT_EQ(lines, 1u) << first.Output();
      EXPECT_GE(Tries().size(), 3u);
    }

    RestartAndExpectOnlyTheNewReport(report, later);
  }
}

// The API refuses the report with 400 for good: it is tried once, one warning says it is
// dropped, and the position passes it, so a restart does not send it again.
TEST_F(DeadlockOutageE2E, AReportTheAPIRefusesIsDroppedOnceWithAWarning) {
  const auto now = std::chrono::system_clock::now();
  const Event report{Timestamp(now), 1, "process1a2b"};
  const Event later{Timestamp(now + 1s), 2, "process3c4d"};
  api_->Script("PUT", "/queries/deadlocks", fakeapi::Answer(400, R"({"error":"bad report"})"), 1);
  ServeSession(kAddress, 2, {report});
  auto& first = StartCapture("agent1.out");
  ASSERT_TRUE(WaitFor([&] { return StoredState() == State(2, 1); }, kStateWait)) << StoredState() << first.Output();
  ASSERT_TRUE(WaitFor([&] { return TriesAnswered(400) == 1; }, kStateWait)) << first.Output();
  // Long enough for tries at the back-off's first steps (1 s, 2 s) to show.
  std::this_thread::sleep_for(4s);
  Stop(first);
  EXPECT_EQ(Tries(), std::vector<int>{400}) << first.Output();
  const std::string line =
      "error sending 1 deadlocks to API: HTTP Status Code: 400 Bad Request [sending ";
  EXPECT_NE(first.Output().find(line), std::string::npos) << first.Output();
  EXPECT_EQ(first.Output().find("error sending", first.Output().find(line) + 1), std::string::npos) << first.Output();
  EXPECT_NE(first.Output().find("the API refuses them, they are dropped"), std::string::npos) << first.Output();
  EXPECT_EQ(StoredState(), State(2, 1));

  UseServer("mssql-busy.json", "SQL Server", "15.0.2000.5");
  ServeSession(kAddress, 3, {report, later});
  auto& second = StartCapture("agent2.out");
  ASSERT_TRUE(WaitFor([&] { return StoredState() == State(3, 2); }, kStateWait)) << StoredState() << second.Output();
  ASSERT_TRUE(WaitFor([&] { return !Taken().empty(); }, kStateWait)) << second.Output();
  Stop(second);
  auto taken = Taken();
  ASSERT_EQ(taken.size(), 1u) << second.Output();
  ExpectReport(taken[0], later);
}

// The agent stops while the API still fails the report: the shutdown's last try fails too,
// the position stays before the report, and the next start, with the API back, sends it
// once; the position then passes it.
TEST_F(DeadlockOutageE2E, AReportStillUnsentAtTheStopGoesOnceAtTheNextStart) {
  const Event report{Timestamp(std::chrono::system_clock::now()), 1, "process1a2b"};
  api_->Script("PUT", "/queries/deadlocks", fakeapi::Answer(503, R"({"error":"unavailable"})"), -1);
  ServeSession(kAddress, 2, {report});
  auto& first = StartCapture("agent1.out");
  ASSERT_TRUE(WaitFor([&] { return TriesAnswered(503) >= 2; }, kStateWait)) << first.Output();
  Stop(first);
  EXPECT_NE(first.Output().find("1 deadlocks could not be sent to the API before the end"), std::string::npos)
      << first.Output();
  // Before the report, with a change count no buffer has, so the next start reads it again.
  EXPECT_EQ(StoredState(), State(-1, 0)) << first.Output();
  EXPECT_TRUE(Taken().empty());

  api_->ClearScripts();
  UseServer("mssql-busy.json", "SQL Server", "15.0.2000.5");
  ServeSession(kAddress, 2, {report});
  auto& second = StartCapture("agent2.out");
  ASSERT_TRUE(WaitFor([&] { return StoredState() == State(2, 1); }, kStateWait)) << StoredState() << second.Output();
  ASSERT_TRUE(WaitFor([&] { return !Taken().empty(); }, kStateWait)) << second.Output();
  Stop(second);
  EXPECT_NE(second.Output().find(fmt::format("deadlocks: loaded state ({}, -1, 0)", kAddress)), std::string::npos)
      << second.Output();
  auto taken = Taken();
  ASSERT_EQ(taken.size(), 1u) << second.Output();
  ExpectReport(taken[0], report);
}

}  // namespace
}  // namespace qz::e2e
