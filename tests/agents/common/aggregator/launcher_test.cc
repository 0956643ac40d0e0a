/*
 * Tests how the aggregator address is chosen and how the launcher sends samples to it.
 * SelectAddress runs on Stepped's injected clock, so retrying an unreachable Unix path moves time
 * forward instead of sleeping, and LogFixture captures the log lines it writes. aggrsink peers act
 * as the aggregator over UDP and Unix sockets. SendToAggregator runs end to end on a spawned task:
 * samples go in on a channel, and once that channel is closed the task reports its exit on the
 * exited channel; the sinks' points, arrivals and probes are then checked.
 */
#include "agents/common/aggregator/launcher.h"

#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/task.h"
#include "log/log.h"
#include "peers/aggrsink/aggrsink.h"
#include "support/log_capture.h"
#include "support/waits.h"

namespace qz::common::aggregator {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using Capture = test_support::LogCapture;

// A stepped clock: every pause moves it on, nothing sleeps.
struct Stepped {
  // The clock starts at the steady clock's epoch; only the differences between readings count
  // against the budget.
  std::chrono::steady_clock::time_point t{};
  int sleeps = 0;
  // Both closures capture this, so the Stepped object must outlive every LaunchOptions returned
  // from here.
  LaunchOptions Options() {
    LaunchOptions o;
    o.now = [this] { return t; };
    // Each pause adds its whole length to t and is counted, so a test can assert how many retries
    // the budget allowed without any real waiting.
    o.sleep = [this](std::chrono::milliseconds d) {
      ++sleeps;
      t += d;
    };
    return o;
  }
};

// Each test gets a fresh capture as the log output, and TearDown detaches it so that later tests
// do not write into this capture.
struct LogFixture : ::testing::Test {
  void SetUp() override {
    cap = std::make_shared<Capture>();
    log::SetOutput(cap);
  }
  void TearDown() override { log::SetOutput(nullptr); }
  std::shared_ptr<Capture> cap;
};

using Selection = LogFixture;

// The Unix path does not exist, so it is retried until the budget runs out; the UDP address of a
// live sink then gets the channel.
TEST_F(Selection, UnixAddressRetriedForTheBudgetThenUdp) {
  auto sink = aggrsink::Sink::Start({"127.0.0.1:0", ""});
  ASSERT_TRUE(sink);
  Stepped clock;
  std::string got = SelectAddress({"/nonexistent-qz/ipc.gob", (*sink)->UdpAddress()}, clock.Options());
  EXPECT_EQ(got, (*sink)->UdpAddress());
  // Tried at 0, 300, ..., 3900 and finally at 4200 ms, when the budget is spent.
  EXPECT_EQ(clock.sleeps, 14);
  std::string text = cap->Text();
  // Said at WARN, with the system's reason and the address tried in its place.
  EXPECT_THAT(text, HasSubstr("[WARN] "));
  EXPECT_THAT(text, HasSubstr("Ignoring aggregator URI /nonexistent-qz/ipc.gob: UnixClient.Write: cannot connect: "
                              "No such file or directory; trying " +
                              (*sink)->UdpAddress() + " in its place"));
  EXPECT_THAT(text, HasSubstr("Using aggregator URI " + (*sink)->UdpAddress()));
  // The order of the lines is checked by comparing where each appears in the captured text.
  EXPECT_LT(text.find("Ignoring"), text.find("Using"));
}

// The budget is spent entirely on the first path, so the second Unix path gets a single attempt
// with no pause and the count stays at 14.
TEST_F(Selection, AfterTheBudgetEachAddressGetsOneAttempt) {
  Stepped clock;
  std::string got = SelectAddress({"/nonexistent-qz/a", "/nonexistent-qz/b", "127.0.0.1:8034"}, clock.Options());
  EXPECT_EQ(got, "127.0.0.1:8034");
  EXPECT_EQ(clock.sleeps, 14);  // all of them spent on the first address
  EXPECT_THAT(cap->Text(), HasSubstr("Ignoring aggregator URI /nonexistent-qz/b: UnixClient.Write: cannot connect: "
                                     "No such file or directory; trying 127.0.0.1:8034 in its place"));
}

// A missing port or a non-numeric port is rejected before any connection attempt, hence no pauses;
// the log line names the bad address.
TEST_F(Selection, MalformedAddressIsNamedAndSkippedAtOnce) {
  Stepped clock;
  std::string got = SelectAddress({"127.0.0.1", "localhost:notaport", "127.0.0.1:8034"}, clock.Options());
  EXPECT_EQ(got, "127.0.0.1:8034");
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_THAT(cap->Text(), HasSubstr("Ignoring aggregator URI 127.0.0.1: address 127.0.0.1: missing port in address"));
  EXPECT_THAT(cap->Text(), HasSubstr("Ignoring aggregator URI localhost:notaport: "));
}

// The text protocol has no stream form: a listening Unix socket is passed over, untouched,
// for the UDP address after it.
TEST_F(Selection, TextProtocolPassesOverAListeningUnixSocket) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
  // string literal.
  char tmpl[] = "/tmp/qz-launch-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto sink = aggrsink::Sink::Start({"127.0.0.1:0", dir + "/ipc.gob"});
  ASSERT_TRUE(sink);
  Stepped clock;
  // With datagrams_only set, the Unix path is rejected without connecting: the sink counts no
  // connections and the clock is never paused.
  std::string got =
      SelectAddress({(*sink)->UnixPath(), (*sink)->UdpAddress()}, clock.Options(), /*datagrams_only=*/true);
  EXPECT_EQ(got, (*sink)->UdpAddress());
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_EQ((*sink)->Connections(), 0u);
  EXPECT_THAT(cap->Text(), HasSubstr("Ignoring aggregator URI " + (*sink)->UnixPath() +
                                     ": the text protocol needs a UDP address"));
  // The binary protocol takes the socket.
  EXPECT_EQ(SelectAddress({(*sink)->UnixPath(), (*sink)->UdpAddress()}, clock.Options()), (*sink)->UnixPath());
  (*sink)->Stop();
  ::unlink((dir + "/ipc.gob").c_str());
  ::rmdir(dir.c_str());
}

// The threadsafe death-test style runs the child by re-executing the test binary. The first
// address does not exist and the second has no port, so SendToAggregator must exit with code 1 and
// print the message.
TEST(Launcher, NoValidAddressIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Stepped clock;
        LaunchOptions o = clock.Options();
        o.start_state = [](std::string name) { return checkin::Start(std::move(name)); };
        qz::aggregator::SampleChannel samples(400);
        SendToAggregator({"/nonexistent-qz/ipc.gob", "127.0.0.1"}, true, "qz-mssql-metrics", samples, nullptr, o);
      },
      ::testing::ExitedWithCode(1), "No valid aggregator URIs");
}

// The whole road: launcher, selection, real sender, aggrsink, over both transports.
TEST_F(LogFixture, EndToEndOverUnixAndUdp) {
  char tmpl[] = "/tmp/qz-launch-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/ipc.gob";
  // Three combinations run: binary over Unix, binary over UDP and text over UDP.
  for (bool use_unix : {true, false}) {
    for (bool bin : {true, false}) {
      if (use_unix && !bin) continue;  // text has no stream form
      auto sink = aggrsink::Sink::Start({"127.0.0.1:0", use_unix ? path : ""});
      ASSERT_TRUE(sink);
      std::string addr = use_unix ? path : (*sink)->UdpAddress();
      qz::aggregator::SampleChannel samples(400);
      qz::aggregator::ExitedChannel exited(1);
      std::vector<std::string> states;
      LaunchOptions o;
      o.budget = 200ms;  // the unreachable first address is given up sooner
      // No clock is injected here, so these are real waits: retries 50 ms apart within a 200 ms
      // budget.
      o.retry = 50ms;
      // Records every state name the launcher starts; the test expects exactly one.
      o.start_state = [&](std::string name) {
        states.push_back(name);
        return checkin::Start(std::move(name));
      };
      auto task = kit::spawn("aggr", [&] {
        // Selection has to skip a missing path and a malformed port before it reaches the sink's
        // address.
        SendToAggregator({"/nonexistent-qz/none", "127.0.0.1:x", addr}, bin, "qz-mssql-metrics", samples, &exited, o);
      });
      uint32_t now = static_cast<uint32_t>(time(nullptr));
      for (int i = 0; i < 50; ++i) {
        telemetry::Sample s{77, now - 1, {}};  // an earlier second: no pacing wait
        // The gauges carry i*10+k, so the last sample's last gauge, e2e.49.7, is 497.
        for (int k = 0; k < 8; ++k) s.Add({fmt::format("e2e.{}.{}", i, k), i * 10.0 + k, 'g'});
        samples.send(std::move(s));
      }
      // Closing the channel ends the sender, which then puts 1 on exited; the test waits up to 10
      // s for it.
      samples.close();
      auto got = exited.recv_until(kit::SteadyClock::now() + 10s);
      ASSERT_EQ(got, std::optional<int>(1));
      task.join();
      // Nine points per sample are awaited: the eight gauges plus one more.
      ASSERT_TRUE((*sink)->WaitForPoints(50 * 9, testsupport::kStateWait)) << (*sink)->PointCount();
      EXPECT_TRUE((*sink)->Errors().empty());
      std::map<std::string, double> byName;
      // byName keeps the last value seen for each name, which is why metrics_sent.count is checked
      // at 8.
      for (const auto& p : (*sink)->Points()) {
        EXPECT_EQ(p.host, 77u);
        byName[p.name] = p.value;
      }
      EXPECT_EQ(byName["e2e.49.7"], 497);
      EXPECT_EQ(byName["agents.qz_mssql_metrics.metrics_sent.count"], 8);
      // Every arrival must match the encoding and transport chosen for this round.
      for (const auto& a : (*sink)->Arrivals()) {
        EXPECT_EQ(a.binary, bin);
        EXPECT_EQ(a.transport == aggrsink::Transport::kUnix, use_unix);
      }
      EXPECT_EQ(states, std::vector<std::string>{"aggregator.SendToAggregator"});
      // Only the UDP sink is checked for probes, and exactly one must arrive.
      if (!use_unix) {
        EXPECT_EQ((*sink)->Probes(), 1u);
      }
    }
  }
  // Removes the temporary directory together with the socket file left in it.
  std::system(("rm -rf " + dir).c_str());
}

// The aggregator's socket appears after the selection settled on the UDP fallback: the
// sender keeps probing it and hands the channel over as soon as it answers, with one line;
// from then on the points go there and no more over UDP, and the end is told once.
TEST_F(LogFixture, ALateUnixSocketTakesOverFromTheUdpFallback) {
  char tmpl[] = "/tmp/qz-launch-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/ipc.gob";
  auto udp = aggrsink::Sink::Start({"127.0.0.1:0", ""});
  ASSERT_TRUE(udp);
  qz::aggregator::SampleChannel samples(400);
  qz::aggregator::ExitedChannel exited(1);
  LaunchOptions o;
  o.budget = 200ms;
  o.retry = 50ms;
  // A short give_way_period lets the handover to the Unix socket happen well within the test's
  // deadline.
  o.sender.give_way_period = 100ms;
  o.start_state = [](std::string name) { return checkin::Start(std::move(name)); };
  auto task = kit::spawn("aggr", [&] {
    SendToAggregator({path, (*udp)->UdpAddress()}, true, "qz-mssql-metrics", samples, &exited, o);
  });
  int sent = 0;
  auto send = [&] {
    telemetry::Sample s{77, static_cast<uint32_t>(time(nullptr)) - 1, {}};
    s.Add({fmt::format("late.{}", sent++), 1, 'g'});
    samples.send(std::move(s));
  };
  // One 60 s deadline covers both waiting loops.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // A sample is sent every 20 ms until the UDP sink holds a point, which shows the fallback was
  // chosen.
  while ((*udp)->PointCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    send();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT((*udp)->PointCount(), 0u);
  // A Unix-only sink opens at the path that could not be reached during selection.
  auto late = aggrsink::Sink::Start({"", path});
  ASSERT_TRUE(late);
  while ((*late)->PointCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    send();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT((*late)->PointCount(), 0u) << cap->Text();
  std::this_thread::sleep_for(200ms);  // the sink has read every datagram sent before the move
  // Points that came over UDP up to now; the count must not grow once the Unix socket has taken
  // over.
  const size_t over_udp = (*udp)->PointCount();
  for (int i = 0; i < 20; ++i) send();
  samples.close();
  ASSERT_EQ(exited.recv_until(kit::SteadyClock::now() + 60s), std::optional<int>(1));
  task.join();
  // Every sample arrived once, at one of the two.
  auto late_points = [&] {
    size_t n = 0;
    for (auto* sink : {udp->get(), late->get()}) {
      for (const auto& p : sink->Points()) n += p.name.rfind("late.", 0) == 0;
    }
    return n;
  };
  for (auto until = std::chrono::steady_clock::now() + 30s;
       late_points() < static_cast<size_t>(sent) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ((*udp)->PointCount(), over_udp);
  std::set<std::string> names;
  for (auto* sink : {udp->get(), late->get()}) {
    for (const auto& p : sink->Points()) {
      if (p.name.rfind("late.", 0) == 0) {
        // A failed insert means a name arrived twice, either at one sink or at both.
        EXPECT_TRUE(names.insert(p.name).second) << p.name;
      }
    }
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(sent));
  // The handover line must appear exactly once.
  EXPECT_EQ(cap->Count("Using aggregator URI " + path + ": it answers now, in place of " + (*udp)->UdpAddress()), 1u)
      << cap->Text();
  // After sending its one value, the exited channel is also closed.
  EXPECT_TRUE(exited.closed());
  (*late)->Stop();
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace qz::common::aggregator
