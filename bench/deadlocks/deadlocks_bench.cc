// How fast a full ring buffer is walked and its reports rewritten: the work of one changed
// buffer, without the server round trips (no retriever, no channel).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "agents/qz-mssql-metrics/collectors/deadlocks.h"
#include "log/log.h"
#include "platform/xml/xml.h"

namespace {

using qz::qz_mssql_metrics::processBuffer;
using qz::qz_mssql_metrics::ReportSinks;

const auto kTick = std::chrono::system_clock::time_point(std::chrono::seconds(1714979289));

// n events; the first `recent` of them are within the age limit.
std::string Buffer(int n, int recent) {
  std::string s = fmt::format("<RingBufferTarget totalEventsProcessed=\"{}\" eventCount=\"{}\">", n, n);
  for (int i = 0; i < n; ++i) {
    const char* ts = i < recent ? "2024-05-06T07:08:00.123Z" : "2024-05-06T05:00:00.123Z";
    s += fmt::format(
        "<event name=\"xml_deadlock_report\" package=\"sqlserver\" timestamp=\"{}\"><data name=\"xml_report\">"
        "<value><deadlock><victim-list><victimProcess id=\"process{}\"/></victim-list><process-list>", ts, i);
    for (int p = 0; p < 2; ++p) {
      s += fmt::format(
          "<process id=\"process{}{}\" taskpriority=\"0\" logused=\"144\" waitresource=\"KEY: 5:72057594043105280 "
          "(8194443284a0)\" waittime=\"4006\" spid=\"5{}\" isolationlevel=\"read committed (2)\"><executionStack>"
          "<frame procname=\"adhoc\" line=\"1\" stmtstart=\"36\" sqlhandle=\"0x02000000aabbccddeeff00112233445566778899"
          "00000000\">\nUPDATE [dbo].[accounts] SET [balance] = [balance] - @1 WHERE [id] = @2    </frame>"
          "</executionStack><inputbuf>\nBEGIN TRAN; UPDATE dbo.accounts SET balance = balance - 10 WHERE id = {};"
          "   </inputbuf></process>",
          i, p, p, i);
    }
    s += fmt::format(
        "</process-list><resource-list><keylock hobtid=\"72057594043105280\" dbid=\"5\" objectname=\"db.dbo.accounts\" "
        "indexname=\"PK_accounts\" mode=\"X\"><owner-list><owner id=\"process{}0\" mode=\"X\"/></owner-list>"
        "<waiter-list><waiter id=\"process{}1\" mode=\"U\" requestType=\"wait\"/></waiter-list></keylock>"
        "</resource-list></deadlock></value></data><action name=\"event_sequence\" package=\"package0\">"
        "<value>{}</value></action></event>",
        i, i, i + 1);
  }
  return s + "</RingBufferTarget>";
}

// A buffer where every event is too old: the cost of the walk alone.
void BM_WalkOldBuffer(benchmark::State& state) {
  std::string xml = Buffer(int(state.range(0)), 0);
  ReportSinks sinks;
  for (auto _ : state) {
    auto r = processBuffer(sinks, 0, 0, "SQL Server", "15.0.2000.5", kTick, xml);
    benchmark::DoNotOptimize(r.handed_over);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(xml.size()));
}
BENCHMARK(BM_WalkOldBuffer)->Arg(100)->Arg(1000);

// Every event new: walk, digest, rewrite and compress each report.
void BM_ProcessNewBuffer(benchmark::State& state) {
  std::string xml = Buffer(int(state.range(0)), int(state.range(0)));
  ReportSinks sinks;
  for (auto _ : state) {
    auto r = processBuffer(sinks, 0, 0, "SQL Server", "15.0.2000.5", kTick, xml);
    if (r.error) state.SkipWithError(r.error.message().c_str());
    benchmark::DoNotOptimize(r.handed_over);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(xml.size()));
  state.counters["reports/s"] =
      benchmark::Counter(double(state.iterations()) * double(state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessNewBuffer)->Arg(100)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
  qz::log::SetLevel(2);  // no debug lines per report
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
