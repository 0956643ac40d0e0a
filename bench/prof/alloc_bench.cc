// The cost of the allocation hooks: the same new/delete loop in a program with the hooks
// (prof_alloc_bench_hooks) and without (prof_alloc_bench_plain), with heap sampling off and
// on at the profile's rate of one sample per 4,096 bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/prof/heap.h"

namespace {

void NewDelete(benchmark::State& state, int64_t rate) {
  const size_t size = static_cast<size_t>(state.range(0));
  int64_t previous = qz::prof::heap::SetRate(rate);
  for (auto _ : state) {
    char* p = new char[size];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
  qz::prof::heap::SetRate(previous);
  state.SetLabel(qz::prof::heap::HooksLinked() ? "hooks" : "plain");
}

// Many objects alive at once, so frees meet a populated table while sampling.
void KeepMany(benchmark::State& state, int64_t rate) {
  int64_t previous = qz::prof::heap::SetRate(rate);
  std::vector<std::unique_ptr<char[]>> keep(4096);
  size_t i = 0;
  for (auto _ : state) {
    keep[i++ % keep.size()].reset(new char[256]);
  }
  qz::prof::heap::SetRate(previous);
  state.SetLabel(qz::prof::heap::HooksLinked() ? "hooks" : "plain");
}

BENCHMARK_CAPTURE(NewDelete, off, 0)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_CAPTURE(NewDelete, sampling, 4096)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_CAPTURE(KeepMany, off, 0);
BENCHMARK_CAPTURE(KeepMany, sampling, 4096);

}  // namespace

BENCHMARK_MAIN();
