// The real agent binary told to stop at awkward moments: during a configuration fetch that
// never ends, during a database login that never ends, and mid-run while the API or the
// server does not answer (a server that answers late, one that has stopped answering
// altogether, and one whose port is black-holed). What the peers received tells whether the
// last tick was kept.
#include <sys/socket.h>

#include <regex>

#include "fixture.h"
#include "netfault.h"
#include "support/sanitizers.h"
#include "tcppeer/tcppeer.h"

namespace qz::e2e {
namespace {

class ShutdownE2E : public AgentE2E {
 protected:
  // The last non-empty line the agent wrote.
  static std::string LastLine(const std::string& out) {
    size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    size_t start = out.rfind('\n', end);
    return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
  }

  // The aggregator sender's closing count of points forwarded.
  static std::optional<size_t> ClosingCount(const std::string& out) {
    std::smatch m;
    static const std::regex re(R"(sendGobsToAggregator\w+\([^)]*\) \(exiting\): cntMetrics=(\d+) )");
    if (!std::regex_search(out, m, re)) return std::nullopt;
    return std::stoul(m[1]);
  }

  // Runs the busy scenario until metrics flow, then lets `fault` take hold and stops the
  // agent: it must end with status 0 and the given outcome, the sender's closing line logged
  // and every point it counted at the sink.
  // `ready`, when given, is a line the agent must have logged before the fault: a collector
  // that has begun, which a loaded machine may reach after the first points.
  void StopMidRun(const std::function<void()>& fault, const std::string& outcome,
                  const std::vector<std::string>& extra = {}, const std::string& ready = "") {
    UseScenario("mssql-busy.json");
    WriteCredsFile();
    std::vector<std::string> args{"--credentials-file=" + dir_ + "/creds.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto& agent = Start(args);
    ASSERT_TRUE(WaitFor([&] { return PointNames("mssql.io_pending").size() > 0; }, kStateWait)) << agent.Output();
    if (!ready.empty()) ASSERT_TRUE(agent.WaitForOutput(ready, kStateWait)) << agent.Output();
    fault();
    std::this_thread::sleep_for(1500ms);  // the tasks are now caught in what hangs
    auto t0 = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    auto status = agent.Wait(kExitWait);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_EQ(*status, 0) << agent.Output();
    // The shutdown's deadline (5.5 s) and the exit; a sanitizer build checks its whole heap as
    // it exits, which takes seconds more on a loaded machine. Without the deadline it would
    // not end at all while something hangs.
    EXPECT_LT(took, testsupport::kSanitizerBuild ? 20s : 7s);
    RecordProperty("shutdown_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    const std::string out = agent.Output();
    EXPECT_NE(LastLine(out).find("exiting on terminated " + outcome), std::string::npos) << out;
    auto counted = ClosingCount(out);
    ASSERT_TRUE(counted.has_value()) << out;
    EXPECT_TRUE(sink_->WaitForPoints(*counted, kStateWait)) << *counted << " counted, " << sink_->PointCount() << " arrived";
    EXPECT_EQ(Everything().find(kSentinel), std::string::npos);
  }
};

TEST_F(ShutdownE2E, SignalDuringAStalledConfigurationFetchEndsAtOnce) {
  api_->Hang(true);
  for (int sig : {SIGTERM, SIGINT}) {
    auto& agent = Start({}, {}, "agent-" + std::to_string(sig) + ".out");
    ASSERT_TRUE(WaitFor([&] { return Count("GET", "/agents/qz-mssql-metrics/config") > 0; }, kStateWait)) << agent.Output();
    api_->ClearRequests();
    agent.Signal(sig);
    // Ended as the signal's default action ends a process, with a line that names it.
    auto status = agent.Wait(3s);
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_EQ(*status, 128 + sig) << agent.Output();
    const std::string name = sig == SIGTERM ? "terminated" : "interrupt";
    EXPECT_NE(LastLine(agent.Output()).find("qz-mssql-metrics version 1.8.429 exiting on " + name + " during start-up"),
              std::string::npos)
        << agent.Output();
    EXPECT_EQ(agent.Output().find("FATAL"), std::string::npos) << agent.Output();
  }
}

TEST_F(ShutdownE2E, SignalDuringAStalledDatabaseLoginEndsCleanly) {
  // Accepts and never answers: the login would wait for the driver's whole time-out.
  tcppeer::Server hole([](int fd) {
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  ASSERT_TRUE(hole.Start());
  std::ofstream(dir_ + "/creds.json") << R"({"host":"127.0.0.1","port":")" << hole.port()
                                      << R"(","user":"monitor","pass":")" << kSentinel << R"("})";
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  ASSERT_TRUE(agent.WaitForOutput("credentials sources:", kStateWait)) << agent.Output();
  std::this_thread::sleep_for(500ms);
  auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
  // A sanitizer build checks its whole heap as it exits, seconds more on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::kSanitizerBuild ? 15s : 3s);
  EXPECT_NE(LastLine(agent.Output()).find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos)
      << agent.Output();
  EXPECT_EQ(Count("POST", "/events", "Agent Shutdown"), 1u);
  hole.Stop();
}

TEST_F(ShutdownE2E, ApiThatHangsMidRunLosesNoPointOfTheLastTick) {
  StopMidRun([&] { api_->Hang(true); }, "[event:timeout] [extra:clean]");
}

// How the server stops answering: with every statement's reply a minute late (the server
// still acknowledges a cancel), frozen altogether (it acknowledges nothing), or behind a
// black-holed port (nothing arrives either way, nothing is refused).
enum class Silence { kLate, kFrozen, kBlackHoled };

class SilentServer : public ShutdownE2E, public ::testing::WithParamInterface<Silence> {
 protected:
  void SetUp() override {
    if (GetParam() == Silence::kBlackHoled) {
      // Before the peers start, so that they, the agent and the rules share the namespace.
      std::string why;
      if (!EnterOwnNetNamespace(&why)) GTEST_SKIP() << why;
    }
    ShutdownE2E::SetUp();
  }

  void GoSilent() {
    switch (GetParam()) {
      case Silence::kLate: {
        tdssim::Response slow = tdssim::Response::empty();
        slow.delay_ms = 60000;
        tdssim::Rule freeze;
        freeze.name = "freeze";
        freeze.responses = {slow};
        db_->put_rule(freeze);
        break;
      }
      case Silence::kFrozen:
        db_->freeze(std::chrono::minutes(2));
        break;
      case Silence::kBlackHoled:
        hole_ = std::make_unique<BlackHole>(dir_);
        ASSERT_EQ(hole_->Start(db_->port()), "");
        break;
    }
  }

  void TearDown() override {
    hole_.reset();
    if (db_) db_->thaw();
    ShutdownE2E::TearDown();
  }

  std::unique_ptr<BlackHole> hole_;
};

// Statements stuck on the server are left behind; everything the other tasks produced is
// flushed in order, well inside the handler's limit. The deadlock capture and the
// query-statistics poller are stuck too, while their senders run.
TEST_P(SilentServer, MidRunLosesNoPointOfTheLastTick) {
  StopMidRun([&] { GoSilent(); }, "[event:sent] [extra:clean]",
             {"--get-deadlocks-secs=1", "--enable-offhost=query-cache"}, "Deadlocks collection is enabled");
  EXPECT_EQ(Count("POST", "/events", "Agent Shutdown"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Shutdown, SilentServer,
                         ::testing::Values(Silence::kLate, Silence::kFrozen, Silence::kBlackHoled),
                         [](const ::testing::TestParamInfo<Silence>& i) {
                           switch (i.param) {
                             case Silence::kLate:
                               return std::string("Late");
                             case Silence::kFrozen:
                               return std::string("Frozen");
                             case Silence::kBlackHoled:
                               return std::string("BlackHoled");
                           }
                           return std::string();
                         });

// The text protocol with the aggregator's Unix socket listening at the default address: the
// socket is passed over and the lines go over UDP.
TEST_F(ShutdownE2E, TextProtocolPassesOverTheUnixSocketForUdp) {
  std::filesystem::create_directories(dir_ + "/run/qz-aggregator");
  auto both = aggrsink::Sink::Start({"127.0.0.1:0", dir_ + "/run/qz-aggregator/ipc.gob"});
  ASSERT_TRUE(both.ok());
  sink_ = std::move(*both);
  WriteCredsFile();
  auto args = BaseArgs();
  args.erase(std::remove_if(args.begin(), args.end(), [](const std::string& a) { return a.rfind("--aggr-uri=", 0) == 0; }),
             args.end());
  args.push_back("--aggr-uri={RUNDIR}/qz-aggregator/ipc.gob," + sink_->UdpAddress());
  args.push_back("--aggr-bin-proto=false");
  args.push_back("--credentials-file=" + dir_ + "/creds.json");
  AgentProcess agent(args, Env(), dir_ + "/text.out");
  ASSERT_TRUE(WaitFor([&] { return sink_->PointCount() > 0; }, kStateWait)) << agent.Output();
  for (const auto& a : sink_->Arrivals()) {
    EXPECT_FALSE(a.binary);
    EXPECT_EQ(a.transport, aggrsink::Transport::kUdp);
  }
  EXPECT_EQ(sink_->Connections(), 0u);
  const std::string out = agent.Output();
  EXPECT_NE(out.find("Ignoring aggregator URI " + dir_ + "/run/qz-aggregator/ipc.gob: the text protocol needs a UDP address"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("PANIC"), std::string::npos) << out;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kExitWait), std::optional<int>(0)) << agent.Output();
}

struct RangeCase {
  const char* name;
  std::string arg;
  std::string message;
};

class OptionRange : public AgentE2E, public ::testing::WithParamInterface<RangeCase> {};

// Each value outside what the code can serve ends the start-up with a line naming the
// option, the value, the source and the range, and no stack.
TEST_P(OptionRange, OutOfRangeValueEndsTheStartUpClearly) {
  const RangeCase& c = GetParam();
  auto args = BaseArgs();
  args.push_back(c.arg);
  AgentProcess agent(args, Env(), dir_ + "/range.out");
  auto status = agent.Wait(kExitWait);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 1) << agent.Output();
  EXPECT_NE(agent.Output().find(c.message), std::string::npos) << agent.Output();
  EXPECT_EQ(agent.Output().find("PANIC"), std::string::npos) << agent.Output();
  EXPECT_EQ(agent.Output().find("bad_alloc"), std::string::npos) << agent.Output();
  EXPECT_EQ(Count("POST", "/checkin"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionRange,
    ::testing::Values(
        RangeCase{"query_slots_zero", "--max-query-slots=0",
                  "command line: invalid value \"0\" for flag -max-query-slots: value out of range: allowed from 1 to "
                  "1000000"},
        RangeCase{"query_slots_negative", "--max-query-slots=-1", "invalid value \"-1\" for flag -max-query-slots"},
        RangeCase{"query_slots_huge", "--max-query-slots=2147483647",
                  "invalid value \"2147483647\" for flag -max-query-slots: value out of range"},
        RangeCase{"sample_slots", "--max-sample-slots=100000000",
                  "invalid value \"100000000\" for flag -max-sample-slots: value out of range: allowed up to 1048588"},
        RangeCase{"rate_limit", "--sample-rate-limit=2000000", "for flag -sample-rate-limit: value out of range"},
        // Past the nanoseconds a duration holds (a negative or a long period is a period).
        RangeCase{"resend", "--event-resend-period=2562048h",
                  "invalid value \"2562048h\" for flag -event-resend-period: parse error"},
        RangeCase{"log_size", "--log-max-size=9223372036854775807", "for flag -log-max-size: value out of range"}),
    [](const ::testing::TestParamInfo<RangeCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qz::e2e
