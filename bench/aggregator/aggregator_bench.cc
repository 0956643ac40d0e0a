// Encoding and Unix-stream delivery of metric samples, in points per second.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/aggregator/client.h"
#include "core/aggregator/encode.h"
#include "core/aggregator/sender.h"

namespace qz::aggregator {
namespace {

// Observation count per sample; each benchmark multiplies its iterations by this count to report
// items per second.
constexpr int kPoints = 30;

// One sample of kPoints observations, each with the type character 'g', a distinct name ending in
// 0 to 29, and the value i * 1.5 (0, 1.5, up to 43.5).
telemetry::Sample MakeSample() {
  telemetry::Sample s{123456, 1700000000, {}};
  for (int i = 0; i < kPoints; ++i) {
    s.Add({"mssql.perf_counters.sql_statistics.batch_req_" + std::to_string(i), i * 1.5, 'g'});
  }
  return s;
}

// Accepts every write in full and does no I/O, so the send benchmarks time encoding and
// bookkeeping alone.
class NullClient final : public Client {
 public:
  std::string Addr() override { return "null"; }
  kit::Error Close() override { return {}; }
  bool IsPacketOriented() override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view b) override {
    // Keeps the buffer pointer live so that the encoding that filled it cannot be optimized away.
    benchmark::DoNotOptimize(b.data());
    return {b.size(), {}};
  }
};

// Records only, from observations already taken.
void BM_EncodeRecords(benchmark::State& state) {
  auto obs = MakeSample().GetObservations();
  // The capacity is the benchmark argument; one run is registered for each record capacity.
  Binbuf buf(state.range(0));
  for (auto _ : state) {
    // Each iteration re-encodes every observation. When the buffer fills, the call reports how
    // many observations it took, and the loop goes on with the rest, so a smaller capacity means
    // more encode calls per sample.
    std::span<const telemetry::Observation> rest(obs);
    while (!rest.empty()) {
      auto r = EncodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(buf.data());
      rest = rest.subspan(r.taken);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_EncodeRecords)->Arg(kDatagramRecordCapacity)->Arg(kStreamRecordCapacity);

// What the sender does per sample: take the observations, encode, write.
void BM_SendSampleBinary(benchmark::State& state) {
  auto s = MakeSample();
  NullClient c;
  Binbuf buf(kStreamRecordCapacity);
  Counters ctr;
  // Reuses one buffer across iterations, and the counters accumulate over all of them.
  for (auto _ : state) SendSampleBinary(s, c, buf, ctr);
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_SendSampleBinary);

void BM_SendSampleText(benchmark::State& state) {
  auto s = MakeSample();
  NullClient c;
  std::string buf;
  // Reserving before the timed loop keeps the string's growth out of the measurement.
  buf.reserve(kTextDatagramCapacity);
  Counters ctr;
  for (auto _ : state) SendSampleText(s, c, buf, ctr);
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_SendSampleText);

// Delivery to a reader on a Unix stream socket on this host.
void BM_UnixStreamDelivery(benchmark::State& state) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/qz-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/ipc.gob";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(lfd, 4);
  // The reader thread writes this count and the main thread reads it, hence the atomic.
  std::atomic<uint64_t> received{0};
  // Accepts one connection and counts bytes until read returns zero (the peer closed) or an error.
  std::thread reader([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    std::vector<char> b(1 << 18);
    ssize_t n;
    while ((n = ::read(c, b.data(), b.size())) > 0) received += static_cast<uint64_t>(n);
    ::close(c);
  });
  auto client = UnixClient(path, std::chrono::milliseconds(5000));
  auto s = MakeSample();
  Binbuf buf(kStreamRecordCapacity);
  Counters ctr;
  for (auto _ : state) SendSampleBinary(s, *client, buf, ctr);
  // Closing the client is what makes the reader's read return zero; reader.join() must come after
  // this call, or it would wait forever.
  client->Close();
  reader.join();
  ::close(lfd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  // The run fails if any write reported an error or if the reader's byte count differs from the
  // sender's.
  if (ctr.write_errors != 0 || received != ctr.bytes) state.SkipWithError("bytes lost on the way");
  state.SetItemsProcessed(state.iterations() * kPoints);
  // ctr.bytes is the total over all iterations, giving bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(ctr.bytes));
}
// Real time, because delivery includes the reader thread and the kernel.
BENCHMARK(BM_UnixStreamDelivery)->UseRealTime();

// The whole stream sender: the metric channel, the metrics-sent point, encoding and writing.
void BM_StreamSenderThroughChannel(benchmark::State& state) {
  char tmpl[] = "/tmp/qz-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/ipc.gob";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(lfd, 4);
  std::thread reader([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    std::vector<char> b(1 << 18);
    while (::read(c, b.data(), b.size()) > 0) {
    }
    ::close(c);
  });
  SampleChannel samples(400);
  ExitedChannel exited(1);
  // The sender thread runs SendGobsToAggregator against the socket path until the sample channel
  // is closed; the main thread then waits for its signal on exited.
  std::thread sender([&] { SendGobsToAggregator(samples, &exited, path, "qz-mssql-metrics", nullptr); });
  // Producers build their samples; only the hand-over is the sender's cost.
  std::vector<telemetry::Sample> ready(static_cast<size_t>(state.max_iterations), MakeSample());
  size_t i = 0;
  for (auto _ : state) samples.send(std::move(ready[i++]));
  samples.close();
  exited.recv();
  sender.join();
  reader.join();
  ::close(lfd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  // Counts kPoints + 1 points per sample: the extra one is the metrics-sent point.
  state.SetItemsProcessed(state.iterations() * (kPoints + 1));
}
// The iteration count is fixed because the ready vector is sized by it.
BENCHMARK(BM_StreamSenderThroughChannel)->UseRealTime()->Iterations(50000);

}  // namespace
}  // namespace qz::aggregator

BENCHMARK_MAIN();
