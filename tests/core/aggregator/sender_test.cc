// The clients and the senders against aggrsink on loopback.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "core/aggregator/client.h"
#include "core/aggregator/encode.h"
#include "core/aggregator/sender.h"
#include "kit/panic.h"
#include "kit/task.h"
#include "peers/aggrsink/aggrsink.h"
#include "support/threads.h"

namespace qz::aggregator {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qz-aggr-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class CaptureLogger final : public LineLogger {
 public:
  void Printf(std::string line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(std::move(line));
  }
  [[noreturn]] void Fatalln(std::string line) override { kit::panic("fatal: " + line); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

std::unique_ptr<aggrsink::Sink> StartSink(const std::string& unix_path = "") {
  auto s = aggrsink::Sink::Start({"127.0.0.1:0", unix_path});
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

uint32_t NowSec() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count());
}

Sample Make(uint64_t host, uint32_t ts, int points, int tag) {
  Sample s{host, ts, {}};
  for (int i = 0; i < points; ++i) s.Add({fmt::format("e2e.s{}.p{}", tag, i), i + 0.5, 'g'});
  return s;
}

// A socket that cannot be reached says why, in the system's words: an operator must tell a
// missing aggregator from a path of something else or one too long.
TEST(UnixClient, CannotConnectSaysWhy) {
  TempDir dir;
  std::ofstream(dir / "file") << "not a socket";
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {dir / "missing", "No such file or directory"},
      {dir / "file", "Connection refused"},
      {dir / std::string(120, 'x'), "File name too long"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnixClient(c.path)->Write("").err.message(), "UnixClient.Write: cannot connect: " + c.why) << c.path;
  }
}

TEST(UnixClient, ConnectCloseAndReconnect) {
  TempDir dir;
  std::string path = dir / "ipc.gob";
  auto c = UnixClient(path);
  EXPECT_EQ(c->Write("").err.message(), "UnixClient.Write: cannot connect: No such file or directory");
  EXPECT_FALSE(c->IsPacketOriented());

  auto sink = StartSink(path);
  EXPECT_FALSE(c->Write("").err);  // the probe: connects, sends nothing
  Binbuf buf(kStreamRecordCapacity);
  Counters ctr;
  SendSampleBinary(Make(1, 2, 3, 0), *c, buf, ctr);
  ASSERT_TRUE(sink->WaitForPoints(3, testsupport::kStateWait));

  // The aggregator restarts: the write on the dead connection fails (EPIPE, no SIGPIPE
  // that would end this test), the next one connects anew.
  sink.reset();
  auto sink2 = StartSink(path);
  WriteResult r;
  for (int i = 0; i < 3 && !(r = c->Write(buf.bytes())).err; ++i) {
  }
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(c->Write(buf.bytes()).err);
  EXPECT_TRUE(sink2->WaitForPoints(3, testsupport::kStateWait));
  EXPECT_TRUE(sink2->Errors().empty());

  c->Close();
  EXPECT_EQ(c->Write("x").err.message(), "UnixClient.Write: closed");
  EXPECT_EQ(c->Addr(), "<nil>");
}

TEST(UnixClient, StuckAggregatorBoundsTheWrite) {
  TempDir dir;
  std::string path = dir / "ipc.gob";
  auto sink = StartSink(path);
  sink->SetPaused(true);  // accepts nothing, reads nothing
  auto c = UnixClient(path, 100ms);
  std::string chunk(64 * 1024, 'x');
  auto start = std::chrono::steady_clock::now();
  WriteResult r;
  for (int i = 0; i < 200 && !(r = c->Write(chunk)).err; ++i) {
  }
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("timed out"), std::string::npos) << r.err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The connection was dropped: the next write starts a fresh one (or cannot connect
  // while the listener's backlog is full), and neither blocks for long.
  start = std::chrono::steady_clock::now();
  c->Write(chunk);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A write that the time-out cuts short leaves part of a record on the connection: the
// connection goes with it, so the aggregator sees that record end with the connection
// (once it reads again), and the next record arrives whole on a new one, never glued to
// the cut one. (The kernel takes a write of one record whole or not at all; a write of
// several records can stop inside one.)
TEST(UnixClient, AWriteCutShortByTheTimeOutNeverRunsIntoTheNext) {
  TempDir dir;
  std::string path = dir / "ipc.gob";
  auto sink = StartSink(path);
  auto c = UnixClient(path, 50ms);
  auto record = [](int tag) {
    Sample s = Make(1, 2, 150, tag);
    std::vector<const telemetry::Specimen*> points;
    for (const auto& [name, sp] : s.Points) points.push_back(&sp);
    Binbuf buf(kStreamRecordCapacity);
    EncodeResult r = EncodeSpecimensBinbuf(points, s.Host, s.Timestamp, buf);
    EXPECT_EQ(r.taken, points.size());
    return std::string(buf.bytes());
  };
  const std::string first = record(0), one = record(1), next = record(2);
  std::string filler;
  for (int i = 0; i < 40; ++i) filler += one;
  ASSERT_FALSE(c->Write(first).err);
  ASSERT_TRUE(sink->WaitForPoints(150, testsupport::kStateWait));

  sink->SetPaused(true);  // the aggregator stops reading
  size_t cut = 0;
  for (int i = 0; i < 5000 && cut == 0; ++i) {
    WriteResult r = c->Write(filler);
    if (r.err && r.n % one.size() != 0) cut = r.n % one.size();
  }
  ASSERT_GT(cut, 0u) << "no write was cut short inside a record";
  sink->SetPaused(false);
  ASSERT_FALSE(c->Write(next).err);

  auto arrived = [&] {
    for (const auto& p : sink->Points())
      if (p.name == "e2e.s2.p149") return true;
    return false;
  };
  const std::string cut_line = fmt::format("unix: connection closed inside a record ({} bytes left)", cut);
  auto cut_ended = [&] {
    for (const auto& e : sink->Errors())
      if (e == cut_line) return true;
    return false;
  };
  // The old connection holds much more to read than the new one: wait for both.
  for (int i = 0; i < 500 && !(arrived() && cut_ended()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(arrived()) << "the record after the cut one never arrived whole";
  EXPECT_TRUE(cut_ended()) << "the cut record did not end with its connection";
  // Only whole records were decoded, and the only complaints are connections that ended
  // inside a record.
  for (const auto& p : sink->Points()) {
    EXPECT_TRUE(p.name.rfind("e2e.s0.", 0) == 0 || p.name.rfind("e2e.s1.", 0) == 0 || p.name.rfind("e2e.s2.", 0) == 0)
        << p.name;
  }
  for (const auto& e : sink->Errors()) EXPECT_EQ(e.rfind("unix: connection closed inside a record (", 0), 0u) << e;
}

// WriteNow takes what the connection holds and never waits or connects: nothing without a
// connection, a prefix once the aggregator stops reading, nothing once full, and after the
// aggregator went away an error that drops the connection (the next Write connects anew).
TEST(UnixClient, WriteNowTakesWhatFitsWithoutWaiting) {
  TempDir dir;
  std::string path = dir / "ipc.gob";
  auto sink = StartSink(path);
  auto c = UnixClient(path, 100ms);
  WriteResult r = c->WriteNow("abc");
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  ASSERT_FALSE(c->Write("").err);  // connects
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink->Connections() == 1; }));
  sink->SetPaused(true);
  std::string chunk(64 * 1024, 'x');
  size_t total = 0;
  for (int i = 0; i < 1000; ++i) {
    r = c->WriteNow(chunk);
    ASSERT_FALSE(r.err) << r.err.message();
    if (r.n == 0) break;
    total += r.n;
  }
  EXPECT_EQ(r.n, 0u) << "full";
  EXPECT_GT(total, 0u);

  sink.reset();  // closes the connection unread
  for (int i = 0; i < 3 && !(r = c->WriteNow(chunk)).err; ++i) {
  }
  EXPECT_TRUE(r.err);
  r = c->WriteNow(chunk);
  EXPECT_EQ(r.n, 0u) << "dropped, and not connected again";
  EXPECT_FALSE(r.err);
  auto sink2 = StartSink(path);
  EXPECT_FALSE(c->Write("").err);
}

TEST(NewClient, Addresses) {
  auto udp = NewClient("auto", "127.0.0.1:8034");
  ASSERT_TRUE(udp);
  EXPECT_TRUE((*udp)->IsPacketOriented());
  EXPECT_EQ((*udp)->Addr(), "127.0.0.1:8034");
  EXPECT_FALSE((*udp)->Write("").err);  // a UDP probe needs no listener

  auto v6 = NewClient("auto", "[::1]:8034");
  if (v6) {
    EXPECT_EQ((*v6)->Addr(), "[::1]:8034");
  }

  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:http0", "127.0.0.1:70000", "[::1]8034", "a:b:c"}) {
    auto r = NewClient("auto", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), kMalformedAddress) << bad;
    EXPECT_NE(r.error().message().find(bad), std::string::npos) << r.error().message();
  }
  EXPECT_THROW((void)NewClient("tcp", "x:1"), kit::Panic);
  auto stream = NewClient("auto", "/nonexistent/ipc.gob");
  ASSERT_TRUE(stream);  // never fails: it connects on the first write
  EXPECT_FALSE((*stream)->IsPacketOriented());
}

// A stream sender on its own task, writing to a sink on a Unix socket. The channel is closed
// and the task joined on every way out, also when an assertion ends the test early.
struct StreamSender {
  explicit StreamSender(SenderOptions o = {}) : opts(std::move(o)) {}
  TempDir dir;
  std::string path = dir / "ipc.gob";
  std::unique_ptr<aggrsink::Sink> sink = StartSink(path);
  SampleChannel samples{400};
  ExitedChannel exited{1};
  CaptureLogger log;
  SenderOptions opts;
  std::atomic<pid_t> tid{0};  // the sender's thread
  kit::Task task = kit::spawn("sender", [this] {
    tid = ::gettid();
    SendGobsToAggregator(samples, &exited, path, "qz-mssql-metrics", &log, opts);
  });

  // The sender waits for a sample, asleep.
  bool Waiting() const {
    if (tid == 0 || samples.waiting_receivers() != 1) return false;
    auto t = testsupport::ReadThread(::getpid(), tid);
    return t && t->state == 'S';
  }
  uint64_t Sleeps() const {
    auto t = testsupport::ReadThread(::getpid(), tid);
    return t ? t->voluntary_switches : 0;
  }

  void Finish() {
    samples.close();
    task.join();
  }
  ~StreamSender() { Finish(); }
};

TEST(Senders, BinaryOverUnixStream) {
  StreamSender run;
  run.samples.send(Make(7, 300, 3, 1));
  run.samples.send(Sample{7, 301, {}});  // no points: nothing sent, no self-metric
  run.samples.send(Make(7, 302, 40, 2));
  run.Finish();

  ASSERT_TRUE(run.sink->WaitForPoints(3 + 1 + 40 + 1, testsupport::kStateWait));
  EXPECT_TRUE(run.sink->Errors().empty());
  auto pts = run.sink->Points();
  int sent_counts = 0;
  for (const auto& p : pts) {
    EXPECT_EQ(p.host, 7u);
    if (p.name == "agents.qz_mssql_metrics.metrics_sent.count") {
      ++sent_counts;
      EXPECT_TRUE((p.ts == 300 && p.value == 3) || (p.ts == 302 && p.value == 40)) << p.ts << " " << p.value;
    }
  }
  EXPECT_EQ(sent_counts, 2);
  EXPECT_EQ(run.exited.try_recv(), std::optional<int>(1));
  EXPECT_TRUE(run.exited.closed());  // exactly one notice
  auto lines = run.log.Lines();
  ASSERT_FALSE(lines.empty());
  size_t bytes = 0;
  for (const auto& a : run.sink->Arrivals()) bytes += a.bytes;
  EXPECT_EQ(lines.back(), "sendGobsToAggregatorStream(" + run.path + ") (exiting): cntMetrics=45  cntBytes=" +
                              std::to_string(bytes) + "  cntWrites=2  cntWriteErrors=0 (last error: <nil>)");
}

// Samples that come one by one while the stream sender waits are written on the producers'
// threads: the sender sleeps through them (its thread's count of sleeps does not move), the
// sink gets every record whole, in order, and the statistics count them all. The first one
// finds no connection yet and is written by the sender, which connects.
TEST(Senders, StreamSamplesThatFindTheSenderWaitingArriveWholeAndCounted) {
  using testsupport::WaitUntil;
  StreamSender run;
  int points = 0;
  uint64_t sleeps = 0;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return run.Waiting(); })) << i;
    if (i == 1) sleeps = run.Sleeps();
    ASSERT_TRUE(run.samples.send(Make(7, 400 + i, 2 + i, i)));
    points += 2 + i + 1;
    ASSERT_TRUE(run.sink->WaitForPoints(points, testsupport::kStateWait)) << i;
  }
  EXPECT_EQ(run.Sleeps(), sleeps) << "the sender was woken for samples their producers could write";
  run.Finish();
  EXPECT_TRUE(run.sink->Errors().empty());
  auto arrivals = run.sink->Arrivals();
  ASSERT_EQ(arrivals.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(arrivals[i].points.size(), size_t(2 + i + 1)) << i;
    EXPECT_EQ(arrivals[i].points.front().ts, uint32_t(400 + i));
  }
  size_t bytes = 0;
  for (const auto& a : arrivals) bytes += a.bytes;
  EXPECT_EQ(run.log.Lines().back(), "sendGobsToAggregatorStream(" + run.path + ") (exiting): cntMetrics=" +
                                    std::to_string(points) + "  cntBytes=" + std::to_string(bytes) +
                                    "  cntWrites=6  cntWriteErrors=0 (last error: <nil>)");
}

// An aggregator that stops reading: a producer whose sample finds the sender waiting writes
// what the connection takes at once and returns; the sender writes the rest, ahead of a
// sample sent after it, and waits for the aggregator itself. Once the aggregator reads
// again, every record arrives whole and in order, and each point once.
TEST(Senders, AProducerNeverWaitsForAStoppedAggregator) {
  using testsupport::WaitUntil;
  SenderOptions o;
  o.unix_write_timeout = 60s;  // the sender's wait outlasts the stop
  StreamSender run(o);
  ASSERT_TRUE(run.samples.send(Make(7, 500, 3, 0)));  // connects
  ASSERT_TRUE(run.sink->WaitForPoints(4, testsupport::kStateWait));
  run.sink->SetPaused(true);
  ASSERT_TRUE(WaitUntil([&] { return run.Waiting(); }));

  // About 1.2 MB, far more than the connection holds.
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_TRUE(run.samples.send(Make(7, 501, 20000, 1)));
    returned = true;
  });
  const bool producer_returned = WaitUntil([&] { return returned.load(); }, testsupport::kStateWait);
  EXPECT_TRUE(producer_returned) << "the producer waited for the aggregator";
  EXPECT_TRUE(run.samples.send(Make(7, 502, 5, 2)));
  EXPECT_TRUE(run.sink->Errors().empty());
  run.sink->SetPaused(false);
  producer.join();
  ASSERT_TRUE(run.sink->WaitForPoints(4 + 20001 + 6, testsupport::kStateWait)) << run.sink->PointCount();
  run.Finish();

  EXPECT_TRUE(run.sink->Errors().empty()) << run.sink->Errors().front();
  auto arrivals = run.sink->Arrivals();
  std::vector<uint32_t> order;
  std::set<std::string> names;
  size_t bytes = 0, big = 0;
  for (const auto& a : arrivals) {
    bytes += a.bytes;
    ASSERT_FALSE(a.points.empty());
    if (order.empty() || order.back() != a.points.front().ts) order.push_back(a.points.front().ts);
    for (const auto& p : a.points) {
      EXPECT_EQ(p.ts, a.points.front().ts) << "a record holds points of one sample";
      if (p.ts == 501) {
        ++big;
        names.insert(p.name);
      }
    }
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{500, 501, 502})) << "records of another sample came between";
  EXPECT_EQ(big, 20001u);
  EXPECT_EQ(names.size(), 20001u);
  EXPECT_EQ(run.log.Lines().back(), fmt::format("sendGobsToAggregatorStream({}) (exiting): cntMetrics={}  cntBytes={}  "
                                                "cntWrites={}  cntWriteErrors=0 (last error: <nil>)",
                                                run.path, 4 + 20001 + 6, bytes, arrivals.size()));
}

// A producer that comes by while the rest of another's record waits for the sender, with
// room in the connection again: it writes nothing of its own ahead of that rest. Both
// samples arrive whole, the earlier one first.
TEST(Senders, AProducerNeverWritesIntoTheRestOfAnotherRecord) {
  using testsupport::WaitUntil;
  SenderOptions o;
  o.unix_write_timeout = 60s;
  StreamSender* self = nullptr;
  std::atomic<int> handovers{0};
  o.after_handover = [&] {
    if (handovers++ != 0) return;
    // The aggregator reads some of what waits, then another sample comes.
    const size_t before = self->sink->StreamBytesRead();
    self->sink->SetPaused(false);
    EXPECT_TRUE(WaitUntil([&] { return self->sink->StreamBytesRead() > before; }, testsupport::kStateWait));
    EXPECT_TRUE(self->samples.send(Make(7, 702, 5, 2)));
  };
  StreamSender run(o);
  self = &run;
  ASSERT_TRUE(run.samples.send(Make(7, 700, 3, 0)));  // connects
  ASSERT_TRUE(run.sink->WaitForPoints(4, testsupport::kStateWait));
  run.sink->SetPaused(true);
  ASSERT_TRUE(WaitUntil([&] { return run.Waiting(); }));
  ASSERT_TRUE(run.samples.send(Make(7, 701, 20000, 1)));  // far more than the connection holds
  EXPECT_EQ(handovers.load(), 1);
  run.sink->SetPaused(false);
  ASSERT_TRUE(run.sink->WaitForPoints(4 + 20001 + 6, testsupport::kStateWait)) << run.sink->PointCount();
  run.Finish();
  ASSERT_TRUE(run.sink->Errors().empty()) << run.sink->Errors().front();
  std::vector<uint32_t> order;
  for (const auto& a : run.sink->Arrivals()) {
    ASSERT_FALSE(a.points.empty());
    if (order.empty() || order.back() != a.points.front().ts) order.push_back(a.points.front().ts);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{700, 701, 702}));
}

TEST(Senders, BinaryOverUdpFlushesTheQueueAtTheEnd) {
  auto sink = StartSink();
  SampleChannel samples(400);
  ExitedChannel exited(1);
  CaptureLogger log;
  // Stamped a second ahead, so every sample waits in the pacing queue until the end.
  uint32_t ahead = NowSec() + 1;
  for (int i = 0; i < 20; ++i) samples.send(Make(9, ahead, 5, i));
  samples.send(Make(9, NowSec() - 10, 2, 99));  // an old one goes at once
  samples.close();
  SendGobsToAggregator(samples, &exited, sink->UdpAddress(), "qz-mssql-metrics", &log);
  ASSERT_TRUE(sink->WaitForPoints(20 * 6 + 3, testsupport::kStateWait)) << sink->PointCount();
  for (const auto& a : sink->Arrivals()) {
    EXPECT_TRUE(a.binary);
    EXPECT_LE(a.bytes, kDatagramRecordCapacity);
  }
  EXPECT_TRUE(sink->Errors().empty());
  EXPECT_EQ(exited.try_recv(), std::optional<int>(1));
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.Lines().back().rfind("sendGobsToAggregatorPacket(" + sink->UdpAddress() + ") (exiting): cntMetrics=123  ", 0), 0u)
      << log.Lines().back();
}

TEST(Senders, PacedDatagramsSpreadOverTheSecond) {
  auto sink = StartSink();
  SampleChannel samples(400);
  auto task = kit::spawn("sender", [&] { SendGobsToAggregator(samples, nullptr, sink->UdpAddress(), "", nullptr); });
  // Wait for the start of a second, then hand over 40 samples of it at once.
  auto now = WallClock::now();
  auto next = std::chrono::ceil<std::chrono::seconds>(now);
  std::this_thread::sleep_until(next + 35ms);
  uint32_t sec = NowSec();
  for (int i = 0; i < 40; ++i) samples.send(Make(1, sec, 10, i));
  ASSERT_TRUE(sink->WaitForPoints(400, testsupport::kStateWait));
  samples.close();
  task.join();
  auto arrivals = sink->Arrivals();
  auto first = arrivals.front().at, last = arrivals.back().at;
  // With an average of 100 points a second and 6 points a tick, 400 points cannot all go in
  // the first tick: they are released tick by tick, the rest flushed after 725 ms.
  EXPECT_GT(last - first, 300ms);
  EXPECT_LT(last - first, 1500ms);
}

TEST(Senders, TextOverUdp) {
  auto sink = StartSink();
  SampleChannel samples(400);
  ExitedChannel exited(1);
  CaptureLogger log;
  Sample s{12, 300, {}};
  s.Add({"a.b", 0.5, 'g'});
  s.Add({"a.t", 1500, 't'});
  samples.send(std::move(s));
  samples.send(Make(12, 300, 60, 3));
  samples.close();
  SendToAggregator(samples, &exited, sink->UdpAddress(), "qz-mssql-metrics", &log);
  ASSERT_TRUE(sink->WaitForPoints(2 + 1 + 60 + 1, testsupport::kStateWait));
  EXPECT_TRUE(sink->Errors().empty());
  for (const auto& a : sink->Arrivals()) EXPECT_FALSE(a.binary);
  bool timer = false;
  for (const auto& p : sink->Points()) {
    EXPECT_EQ(p.host, 12u);
    if (p.name == "a.t") {
      timer = true;
      EXPECT_EQ(p.value, 1500);
    }
  }
  EXPECT_TRUE(timer);
  EXPECT_EQ(exited.try_recv(), std::optional<int>(1));
  EXPECT_EQ(log.Lines().back().rfind("SendToAggregator(" + sink->UdpAddress() + ") (exiting): cntMetrics=64  ", 0), 0u);
}

TEST(Senders, TextRefusesAStreamAndGivesNoEndNotice) {
  SampleChannel samples(400);
  ExitedChannel exited(1);
  try {
    SendToAggregator(samples, &exited, "/tmp/qz-none/ipc.gob", "x", nullptr);
    FAIL() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_STREQ(p.what(), "plain over unix socket not yet supported");
  }
  // A failed run is restarted; its notice would be stale (and fill the channel).
  EXPECT_FALSE(exited.closed());
  EXPECT_EQ(exited.size(), 0u);
}

TEST(Senders, TextToTheDummy) {
  SampleChannel samples(400);
  samples.send(Make(3, 1, 30, 0));
  samples.close();
  SendToAggregator(samples, nullptr, "STA_test_dummy", "", nullptr);
  const std::string& d = DummyBuffer();
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back(), '\n');
  size_t lines = 0;
  for (char ch : d) lines += ch == '\n';
  EXPECT_EQ(lines, 30u);
}

}  // namespace
}  // namespace qz::aggregator
