// Digest throughput on one core with the SQL Server flags and default settings: MB/s of
// text in and statements per second, with and without the query id, over a generated
// corpus, beside the same figures of the frozen reference scan; the time of one 65,000-byte statement of each expensive shape; and the cost of
// the query id's MD5 through EVP and through the low-level one-shot.
#include <benchmark/benchmark.h>
// MD5() is deprecated in OpenSSL 3 but still shipped; the benchmark weighs it against EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <fmt/format.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <map>
#include <string_view>

#include "core/digest/digest.h"
#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "corpus.h"
#include "reference/digest_ref.h"

namespace qz::digest::bench {
namespace {

// The agent's allocator settings (its main sets them before anything runs), so that what a
// long statement costs in the allocator and in page faults is measured as in the agent;
// DIGEST_BENCH_MALLOC=default keeps the C library's own, as the digest tool runs.
const bool kAgentAllocator = [] {
  const char* m = std::getenv("DIGEST_BENCH_MALLOC");
  if (m != nullptr && std::string_view(m) == "default") return false;
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  return true;
}();

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> c = OltpCorpus(20240101, 8 << 20);
  return c;
}

const std::vector<std::string>& Procedures() {
  static const std::vector<std::string> p = [] {
    std::vector<std::string> v;
    for (uint64_t i = 0; i < 64; i++) v.push_back(Procedure(i, 20000 + i * 1000));
    return v;
  }();
  return p;
}

// The scan as it was before its rewrite, with the same flags.
DigestResult Reference(std::string s) { return digest_ref::Digest(std::move(s), mssql::DigestFlags()); }

template <typename Fn = DigestResult (*)(std::string, std::string_view)>
void Run(benchmark::State& state, const std::vector<std::string>& stmts, bool with_id, Fn fn = mssql::Digest) {
  size_t bytes = 0;
  for (const auto& s : stmts) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : stmts) {
      auto res = fn(s, {});
      if (with_id) benchmark::DoNotOptimize(ident::IDFromString(res.digest));
      benchmark::DoNotOptimize(res.digest.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stmts.size()));
}

void BM_Oltp(benchmark::State& state) { Run(state, Corpus(), false); }
void BM_OltpWithQueryId(benchmark::State& state) { Run(state, Corpus(), true); }
void BM_Procedures(benchmark::State& state) { Run(state, Procedures(), false); }
void BM_ProceduresWithQueryId(benchmark::State& state) { Run(state, Procedures(), true); }
void BM_OltpReference(benchmark::State& state) {
  Run(state, Corpus(), false, [](std::string s, std::string_view) { return Reference(std::move(s)); });
}
void BM_OltpReferenceWithQueryId(benchmark::State& state) {
  Run(state, Corpus(), true, [](std::string s, std::string_view) { return Reference(std::move(s)); });
}
void BM_ProceduresReference(benchmark::State& state) {
  Run(state, Procedures(), false, [](std::string s, std::string_view) { return Reference(std::move(s)); });
}
BENCHMARK(BM_Oltp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OltpReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OltpReferenceWithQueryId)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProceduresReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OltpWithQueryId)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Procedures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProceduresWithQueryId)->Unit(benchmark::kMillisecond);

void BM_Worst65000(benchmark::State& state, std::string text, bool reference) {
  for (auto _ : state) {
    auto res = reference ? Reference(text) : mssql::Digest(text);
    benchmark::DoNotOptimize(ident::IDFromString(res.digest));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const int kRegistered = [] {
  for (auto& [name, text] : WorstCases(65000)) {
    benchmark::RegisterBenchmark(("BM_Worst65000/" + name).c_str(), BM_Worst65000, text, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Worst65000Reference/" + name).c_str(), BM_Worst65000, text, true)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

// Cost per byte against statement size: every expensive shape and every shape the
// repeated-group rule compares, at 4,000 and at 65,000 bytes, with the agent's
// max-digest-length of 65,000, beside the frozen reference scan. CPU time per MB at 65,000
// bytes should stay within twice that at 4,000 for every shape.
long MinorFaults() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

void BM_Scaling(benchmark::State& state, std::string text, bool reference) {
  ResetSettings();
  SetMaxDigestLength(65000);
  const long faults = MinorFaults();
  for (auto _ : state) {
    auto res = reference ? Reference(text) : mssql::Digest(text);
    benchmark::DoNotOptimize(ident::IDFromString(res.digest));
  }
  state.counters["faults_per_stmt"] = double(MinorFaults() - faults) / double(state.iterations());
  ResetSettings();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const int kScalingRegistered = [] {
  for (size_t bytes : {size_t{4000}, size_t{65000}}) {
    auto shapes = GroupShapes(bytes);
    for (auto& shape : WorstCases(bytes)) shapes.push_back(shape);
    for (auto& [name, text] : shapes) {
      const std::string suffix = name + "/" + std::to_string(bytes);
      benchmark::RegisterBenchmark(("BM_Scaling/" + suffix).c_str(), BM_Scaling, text, false)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("BM_ScalingReference/" + suffix).c_str(), BM_Scaling, text, true)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return 0;
}();

// The same shapes under the settings that make a digest do more than one pass: a flag
// trigger (re-checked for every statement after ";" and every subquery), a preserve
// pattern (tried at every word), and both.
void BM_Worst65000Settings(benchmark::State& state, std::string text, int setting) {
  ResetSettings();
  if (setting & 1) SetDigestFlagTriggers(static_cast<SqlDigestFlags>(0x2A0), {"select", " from users"});
  if (setting & 2) (void)SetPreserveLiteralRegexp("[a-z ]*;");
  for (auto _ : state) {
    auto res = mssql::Digest(text);
    benchmark::DoNotOptimize(ident::IDFromString(res.digest));
  }
  ResetSettings();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const int kSettingsRegistered = [] {
  static const std::pair<const char*, int> kSettings[] = {{"triggers", 1}, {"protect", 2}, {"both", 3}};
  for (auto& [name, text] : WorstCases(65000))
    for (const auto& [setting, bits] : kSettings)
      benchmark::RegisterBenchmark(("BM_Worst65000/" + std::string(setting) + "/" + name).c_str(),
                                   BM_Worst65000Settings, text, bits)
          ->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
}  // namespace qz::digest::bench

namespace qz::digest::bench {
namespace {
// The floor: copy each statement and lower-case it byte by byte.
void BM_CopyAndLowerFloor(benchmark::State& state) {
  size_t bytes = 0;
  for (const auto& s : Corpus()) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : Corpus()) {
      std::string c = s;
      for (auto& ch : c) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
      benchmark::DoNotOptimize(c.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CopyAndLowerFloor)->Unit(benchmark::kMillisecond);
}  // namespace
}  // namespace qz::digest::bench

namespace qz::digest::bench {
namespace {
// One short statement over and over: the cost of a call beyond its bytes.
void BM_ShortStatement(benchmark::State& state, bool reference) {
  const std::string s = "SELECT a, b, c FROM dbo.Orders WHERE id = 1 AND x = 'abc'";
  for (auto _ : state) {
    auto res = reference ? Reference(s) : mssql::Digest(s);
    benchmark::DoNotOptimize(res.digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK_CAPTURE(BM_ShortStatement, new, false);
BENCHMARK_CAPTURE(BM_ShortStatement, reference, true);
}  // namespace
}  // namespace qz::digest::bench

namespace qz::digest::bench {
namespace {
// A second floor: a byte-at-a-time scan that cannot be vectorised (the compiler cannot
// hide its per-byte branch), writing each byte back lower-cased, blanks squeezed.
void BM_ScalarScanFloor(benchmark::State& state) {
  size_t bytes = 0;
  for (const auto& s : Corpus()) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : Corpus()) {
      std::string c = s;
      size_t w = 0;
      for (size_t r = 0; r < c.size(); r++) {
        char ch = c[r];
        if (ch == ' ' || ch == '\n') {
          if (w > 0 && c[w - 1] == ' ') continue;
          ch = ' ';
        } else if (ch >= 'A' && ch <= 'Z') {
          ch = static_cast<char>(ch + 32);
        } else if (ch >= '0' && ch <= '9') {
          if (w > 0 && c[w - 1] == '?') continue;
          ch = '?';
        }
        c[w++] = ch;
      }
      c.resize(w);
      benchmark::DoNotOptimize(c.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ScalarScanFloor)->Unit(benchmark::kMillisecond);
}  // namespace
}  // namespace qz::digest::bench

// The query id's hash alone, over the digests of the corpus: the reused EVP context that
// ident uses against OpenSSL's low-level one-shot MD5() and the one-shot EVP_Digest.
namespace qz::digest::bench {
namespace {
const std::vector<std::string>& CorpusDigests() {
  static const std::vector<std::string> d = [] {
    std::vector<std::string> v;
    for (const auto& s : Corpus()) v.push_back(mssql::Digest(s).digest);
    return v;
  }();
  return d;
}

template <typename Hash>
void RunHash(benchmark::State& state, Hash hash) {
  size_t bytes = 0;
  for (const auto& d : CorpusDigests()) bytes += d.size();
  for (auto _ : state) {
    for (const auto& d : CorpusDigests()) benchmark::DoNotOptimize(hash(d));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * CorpusDigests().size()));
}

void BM_IdIdent(benchmark::State& state) {
  RunHash(state, [](const std::string& d) { return ident::IDFromString(d); });
}
void BM_IdMd5OneShot(benchmark::State& state) {
  RunHash(state, [](const std::string& d) {
    unsigned char out[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const unsigned char*>(d.data()), d.size(), out);
    return out[0];
  });
}
void BM_IdEvpDigestOneShot(benchmark::State& state) {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  RunHash(state, [](const std::string& d) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(d.data(), d.size(), out, &len, md, nullptr);
    return out[0];
  });
}
BENCHMARK(BM_IdIdent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdMd5OneShot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdEvpDigestOneShot)->Unit(benchmark::kMillisecond);
}  // namespace
}  // namespace qz::digest::bench

// The corpus split by statement shape, to see where its time goes: each shape's MB/s,
// and (in the label) its share of the corpus's bytes.
namespace qz::digest::bench {
namespace {
const char* ShapeOf(const std::string& s) {
  static const std::pair<const char*, const char*> kShapes[] = {
      {"SELECT TOP", "select_top"}, {"SELECT o.", "join_in_list"}, {"UPDATE", "update"},
      {"INSERT", "insert_values"},  {"DELETE", "delete"},          {"EXEC", "exec"},
      {"/*", "comment_subquery"},   {"SELECT COUNT", "count_batch"}};
  for (const auto& [prefix, name] : kShapes)
    if (s.rfind(prefix, 0) == 0) return name;
  return "other";
}

const int kShapesRegistered = [] {
  std::map<std::string, std::vector<std::string>> by;
  size_t total = 0;
  for (const auto& s : Corpus()) {
    by[ShapeOf(s)].push_back(s);
    total += s.size();
  }
  for (auto& [name, stmts] : by) {
    size_t bytes = 0;
    for (const auto& s : stmts) bytes += s.size();
    const std::string label = fmt::format("{:.1f}% of bytes", 100.0 * static_cast<double>(bytes) / static_cast<double>(total));
    benchmark::RegisterBenchmark(("BM_OltpShape/" + name).c_str(), [stmts, label](benchmark::State& state) {
      Run(state, stmts, false);
      state.SetLabel(label);
    })->Unit(benchmark::kMillisecond);
  }
  return 0;
}();
}  // namespace
}  // namespace qz::digest::bench
