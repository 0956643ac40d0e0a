// Cost of the per-call work of the runtime helpers: sketch lookups and updates, the CRC-64
// byte key, a suppressed error report, and (with the ident package) a query id.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/log/logerr/logerr.h"
#include "core/stats/sketch/crc64.h"
#include "core/stats/sketch/lastseen.h"
#include "core/stats/sketch/lastseen32.h"
#include "core/stats/sketch/set.h"
#if QZ_BENCH_IDENT
#include "core/ident/ident.h"
#endif

namespace {

std::vector<uint64_t> Keys(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> keys(n);
  for (auto& k : keys) k = rng();
  return keys;
}

void BM_LastSeen32Lookup(benchmark::State& state) {
  auto s = qz::lastseen32::NewSketch(state.range(0));
  auto keys = Keys(4096);
  for (size_t i = 0; i < keys.size(); i += 2) s.Update(keys[i], static_cast<uint32_t>(i + 1));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Lookup(keys[i++ & 4095]));
  }
}
BENCHMARK(BM_LastSeen32Lookup)->Arg(100)->Arg(100000);

// The row index: a hardware division against the multiply-only remainder the sketches use.
void BM_RowIndexDivision(benchmark::State& state) {
  auto keys = Keys(4096);
  volatile uint32_t d = 179;
  uint32_t m = d;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(keys[i++ & 4095] % m);
}
BENCHMARK(BM_RowIndexDivision);

void BM_RowIndexFastMod(benchmark::State& state) {
  auto keys = Keys(4096);
  qz::lastseen::FastMod m(179);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m(keys[i++ & 4095]));
}
BENCHMARK(BM_RowIndexFastMod);

void BM_SetUpdate(benchmark::State& state) {
  auto s = qz::set::NewSketch(state.range(0));
  auto keys = Keys(4096);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Update(keys[i++ & 4095]));
  }
}
BENCHMARK(BM_SetUpdate)->Arg(100)->Arg(100000);

void BM_Crc64_100Bytes(benchmark::State& state) {
  std::string text(100, 'q');
  for (auto _ : state) benchmark::DoNotOptimize(qz::sketch::Crc64Ecma(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_Crc64_100Bytes);

// The common case of a failing task: a repeat within the minute, dropped.
void BM_LogerrSuppressedUpdate(benchmark::State& state) {
  auto r = qz::logerr::New("bench error", [](const std::string&) {},
                           {qz::logerr::SetMaxFramesToLog(0), qz::logerr::SetUptimeSource([] { return 5u; })});
  const qz::kit::Error e("Transaction was deadlocked", 1205);
  r->Update(e);
  for (auto _ : state) r->Update(e);
}
BENCHMARK(BM_LogerrSuppressedUpdate);

#if QZ_BENCH_IDENT
void BM_IDFromString_100Bytes(benchmark::State& state) {
  std::string text = "SELECT name, value FROM sys.configurations WHERE configuration_id = ? AND value_in_use <> ?";
  text.resize(100, ' ');
  for (auto _ : state) benchmark::DoNotOptimize(qz::ident::IDFromString(text));
}
BENCHMARK(BM_IDFromString_100Bytes);
#endif

}  // namespace

BENCHMARK_MAIN();
