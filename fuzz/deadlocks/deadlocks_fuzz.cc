// libFuzzer target for the deadlock capture's reading of a ring buffer: the server's XML
// to records. The first byte picks the saved position (0 to 15), whether sampling is off
// and whether the texts behind the handles come back, fail half way, come back partly
// empty or are not asked for; the rest is the buffer. Checks that the records handed over
// are the ones counted, that the position never goes back (but to 0, for an event without
// a sequence), that every record's report unpacks to well-formed XML (or nothing), and
// that a record carries one sample per statement it names. The texts the retriever gives
// carry a mark inside a string literal: no report may hold it (statement texts travel
// only as samples), unless the input itself holds it. The JSON body built for the API
// from the records must parse and carry every record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/qz-mssql-metrics/collectors/deadlocks.h"
#include "log/log.h"
#include "log/output.h"
#include "platform/http/gzip.h"
#include "platform/xml/xml.h"
#include "../support/check.h"

using namespace qz;
using namespace qz::qz_mssql_metrics;

namespace {

using qz::fuzzcheck::Require;

class Quiet final : public log::Output {
 public:
  void Write(std::string_view) override {}
};

const std::string kMark = "L3AKM4RK";

class Texts final : public sqlTextRetriever {
 public:
  // 0: one text per handle, 1: half of them and an error, 2: every other one empty
  int mode = 0;
  kit::Error Retrieve(const std::vector<std::string>& handles, std::vector<std::string>* out) override {
    out->clear();
    for (size_t i = 0; i < handles.size(); i++) {
      if (mode == 1 && i >= handles.size() / 2) return kit::Error("lost connection");
      if (mode == 2 && i % 2 == 1) {
        out->emplace_back();
        continue;
      }
      out->push_back("(@P1 int)SELECT a FROM t WHERE id = @P1 AND h = '" + kMark + handles[i] + "'");
    }
    return {};
  }
};

class Counted final : public queryDigestor {
 public:
  void QueueQueryDigest(const api_client::Query& q) override {
    Require(q.Id != 0, "a digest without an id was queued");
  }
};

bool WellFormed(const std::string& text) {
  xml::Reader r(text);
  for (;;) {
    auto t = r.Next();
    if (!t.ok()) return false;
    if (!t->has_value()) return true;
  }
}

const bool kQuiet = [] {
  log::SetOutput(std::make_shared<Quiet>(), false);
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint64_t last_sequence = data[0] & 0x0F;
  Texts texts;
  texts.mode = (data[0] >> 4) % 4;
  Counted digestor;
  DeadlockChannel records(kDeadlockChannelCapacity);
  ReportSinks sinks;
  sinks.digestor = &digestor;
  sinks.deadlocks = &records;
  sinks.retriever = texts.mode == 3 ? nullptr : &texts;
  sinks.host_id = 42;
  sinks.disable_sampling = (data[0] & 0x80) != 0;
  // 2024-05-06T07:08:09Z: reports of the ten minutes before it are recent.
  const auto tick = std::chrono::system_clock::time_point(std::chrono::seconds(1714979289));
  const std::string xml_text(reinterpret_cast<const char*>(data + 1), size - 1);

  ProcessResult r = processBuffer(sinks, -1, last_sequence, "SQL Server", "15.0.2000.5", tick, xml_text);
  // An event's sequence, once read, is above the position; an event without one (never
  // so in the agent's own session) counts as 0. So the position never goes back but to 0.
  Require(r.last_sequence >= last_sequence || r.last_sequence == 0, "the position went back");
  std::vector<Deadlock> got;
  while (auto d = records.try_recv()) got.push_back(std::move(*d));
  Require(got.size() == static_cast<size_t>(r.handed_over), "records handed over and records sent differ");
  if (r.handed_over == 0) Require(r.last_sequence == last_sequence, "the position moved without a record");

  const bool marked = xml_text.find(kMark) != std::string::npos;
  for (const Deadlock& d : got) {
    Require(d.Host == 42 && d.HostType == "mssql", "a record lost its host");
    auto report = http::Gunzip(d.Details);
    Require(report.ok(), "a record's report does not unpack");
    // An event that holds no "deadlock" element gives an empty report.
    Require(report->empty() || WellFormed(*report), "a record's report is not well-formed XML");
    if (!marked) Require(report->find(kMark) == std::string::npos, "a retrieved statement text is in the report");
    if (sinks.disable_sampling) {
      Require(d.Samples.empty(), "a sample was kept with sampling off");
    } else {
      Require(d.Samples.size() == d.Queries.size(), "samples and statements differ in number");
    }
  }
  if (!got.empty()) {
    auto j = nlohmann::json::parse(DeadlocksToJson(got), nullptr, false);
    Require(!j.is_discarded() && j.is_array() && j.size() == got.size(), "the records' JSON does not parse");
  }
  return 0;
}
