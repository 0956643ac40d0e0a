// What the deadlock end-to-end suites share: ring buffers as SQL Server writes them, a
// simulated event session that answers its status query as the server does, and the checks
// of the reports the fake API received.
#pragma once

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/digest/digest.h"
#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "fixture.h"
#include "platform/http/gzip.h"

namespace qz::e2e {

inline constexpr const char* kAddress = "0x00007F3A1C2B0040";
inline constexpr const char* kRestartedAddress = "0x00007F3A1C2B9980";  // the session after a server restart
inline constexpr const char* kStateKey = "deadlocks.buffer.state";

// The two statements of every report: their handles' texts as the server keeps them
// (scenario rule "deadlock-texts"), and the text of each process's input buffer.
inline constexpr const char* kText1 = "UPDATE [dbo].[accounts] SET [balance] = [balance]-@1 WHERE [id]=@2";
inline constexpr const char* kText2 = "UPDATE [dbo].[accounts] SET [balance] = [balance]+@1 WHERE [id]=@2";
inline constexpr const char* kInput1 = "BEGIN TRAN; UPDATE dbo.accounts SET balance = balance - 10 WHERE id = 1;";
inline constexpr const char* kInput2 = "BEGIN TRAN; UPDATE dbo.accounts SET balance = balance + 10 WHERE id = 2;";

struct Event {
  std::string timestamp;  // as the server writes it
  uint64_t sequence;
  std::string victim;
  std::string input1 = {};  // the first process's input buffer when not kInput1
};

inline std::string Timestamp(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.123Z", std::chrono::floor<std::chrono::seconds>(t));
}

// One xml_deadlock_report event of the ring buffer, as SQL Server writes it.
inline std::string EventXml(const Event& e) {
  auto process = [](const char* id, const char* handle, int spid, const char* text, const char* input) {
    return fmt::format(
        R"x(<process id="{}" taskpriority="0" logused="144" spid="{}" isolationlevel="read committed (2)">)x"
        R"(<executionStack><frame procname="adhoc" line="1" stmtstart="36" sqlhandle="{}">)"
        "\n{}    </frame></executionStack><inputbuf>\n{}   </inputbuf></process>",
        id, spid, handle, text, input);
  };
  return fmt::format(
      R"(<event name="xml_deadlock_report" package="sqlserver" timestamp="{}"><data name="xml_report">)"
      R"(<type name="xml" package="package0"/><value><deadlock><victim-list><victimProcess id="{}"/></victim-list>)"
      "<process-list>{}{}</process-list>"
      R"(<resource-list><keylock hobtid="72057594043105280" dbid="5" objectname="shop.dbo.accounts" mode="X">)"
      R"(<owner-list><owner id="process3c4d" mode="X"/></owner-list><waiter-list><waiter id="process1a2b" mode="U"/>)"
      "</waiter-list></keylock></resource-list></deadlock></value></data>"
      R"(<action name="event_sequence" package="package0"><type name="uint64" package="package0"/>)"
      "<value>{}</value></action></event>",
      e.timestamp, e.victim,
      process("process1a2b", "0x0200000051a7c1186b2b3a7f8e4e4f4b5d6a8e9f0000000000000000", 55, kText1,
              e.input1.empty() ? kInput1 : e.input1.c_str()),
      process("process3c4d", "0x02000000aa7c1186b2b3a7f8e4e4f4b5d6a8e9f00000000000000000", 56, kText2, kInput2),
      e.sequence);
}

// The status query's 13th column: COMPRESS of the ring buffer's nvarchar text, or the text
// itself from a server that is read without COMPRESS.
inline std::string TargetData(const std::vector<Event>& events, bool compressed = true) {
  std::string xml = fmt::format(R"(<RingBufferTarget truncated="0" totalEventsProcessed="{}" eventCount="{}">)",
                                events.empty() ? 0 : events.back().sequence, events.size());
  for (const auto& e : events) xml += EventXml(e);
  xml += "</RingBufferTarget>";
  if (!compressed) return events.empty() ? "" : xml;
  std::string utf16;
  for (char c : xml) {
    utf16 += c;
    utf16 += '\0';
  }
  if (events.empty()) utf16.clear();  // COMPRESS(N'')
  auto gz = http::Gzip(utf16);
  std::string hex = "0x";
  for (unsigned char c : *gz) hex += fmt::format("{:02x}", c);
  return hex;
}

inline uint64_t QueryId(const std::string& text) { return ident::IDFromString(mssql::Digest(text).digest); }

// The digest the agent makes of a text, at its default digest length (the longest one only
// matters for a long text).
inline std::string AgentDigest(const std::string& text) {
  const int64_t was = digest::MaxDigestLength();
  digest::SetMaxDigestLength(2048);
  std::string d = mssql::Digest(text).digest;
  digest::SetMaxDigestLength(was);
  return d;
}

class DeadlocksE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    UseServer("mssql-busy.json", "SQL Server", "15.0.2000.5");
  }

  // The simulator serving a scenario of tests/scenarios, with the product name and version
  // its reports carry; the capture reads it compressed from major version 13 on, and by its
  // session's buffer count from 2017 on and on Azure (5 and 8), else by its target's executions.
  void UseServer(const std::string& file, const std::string& db_name, const std::string& db_version,
                 const std::function<void(tdssim::Scenario&)>& edit = {}) {
    UseScenario(file, edit);
    WriteCredsFile();
    db_name_ = db_name;
    db_version_ = db_version;
    const auto scenario = tdssim::load_scenario_file(scenario_file_);
    const int major = std::atoi(db_version.c_str());
    compressed_ = major >= 13;
    positions_ = major >= 14 || scenario.server.engine_edition == 5 || scenario.server.engine_edition == 8;
    columns_.clear();
    for (const auto& r : scenario.rules) {
      // The scenario's own rule comes before those it includes.
      if (r.name == "deadlock-status" && columns_.empty()) columns_ = r.responses.back().results.at(0).columns;
    }
    ASSERT_FALSE(columns_.empty());
  }

  // The server's session at `address`, at `change` processed buffers (or target executions
  // where the server counts no buffers), answering the full ring buffer unless the agent
  // names this very position (the CASE of the status query). `before`: answers to the first
  // status queries (the session not there yet, for one).
  void ServeSession(const char* address, int change, const std::vector<Event>& events,
                    std::vector<tdssim::Response> before = {}) {
    auto row = [&](const std::string& data) {
      const int buffers = positions_ ? change : 0;
      std::vector<nlohmann::json> r = {65536, 2048, address, 4194304, "2024-05-06 07:00:00.0000000", 0, 0,
                                       buffers, 8192 * buffers, positions_ ? 2 * change : change, 7, 1832, data};
      return tdssim::Response::rows(columns_, {r});
    };
    before.push_back(row(TargetData(events, compressed_)));
    db_->put_rule({.name = "deadlock-status", .match = "FROM sys.server_event_sessions d", .responses = before});
    db_->put_rule({.name = "deadlock-unchanged",
                   .match = fmt::format("CASE WHEN s.address = {} AND {} = {} THEN", address,
                                        positions_ ? "s.buffer_processed_count" : "t.execution_count", change),
                   .responses = {row(TargetData({}, compressed_))}});
  }

  // The status query's answer while the session is not defined.
  tdssim::Response NoSession() const { return tdssim::Response::rows(columns_, {}); }

  AgentProcess& StartCapture(const std::string& output) {
    // On a host whose zone is not UTC, and half an hour off it: the report times are UTC.
    return Start({"--credentials-file=" + dir_ + "/creds.json", "--get-deadlocks-secs=1"}, {{"TZ", "Asia/Kolkata"}},
                 output);
  }

  void Stop(AgentProcess& agent) {
    agent.Signal(SIGTERM);
    auto status = agent.Wait(kExitWait);
    ASSERT_TRUE(status.has_value()) << agent.Output();
    EXPECT_EQ(*status, 0) << agent.Output();
  }

  // Every deadlock record of every PUT the API received, in order.
  std::vector<nlohmann::json> Reports() const {
    std::vector<nlohmann::json> all;
    for (const auto& r : api_->Requests()) {
      if (r.method != "PUT" || r.route != "/queries/deadlocks") continue;
      auto list = nlohmann::json::parse(r.body, nullptr, false);
      EXPECT_TRUE(list.is_array()) << r.body;
      if (list.is_array()) all.insert(all.end(), list.begin(), list.end());
    }
    return all;
  }

  std::string StoredState() const {
    auto s = api_->Storage();
    auto it = s.find(kStateKey);
    return it == s.end() ? "" : it->second;
  }

  static std::string State(int buffers, uint64_t sequence, const char* address = kAddress) {
    return fmt::format(R"({{"eventSessionAddress":"{}","bufferProcessedCount":{},"lastEventSequenceID":{}}})",
                       address, buffers, sequence) +
           "\n";
  }

  // The record the API must receive for an event. Without the statements' texts (their
  // fetch failed), the frames' own texts stand in, without query ids.
  void ExpectReport(const nlohmann::json& got, const Event& e, bool texts_fetched = true) const {
    SCOPED_TRACE(e.timestamp + " " + e.victim);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got.value("id", uint64_t(0)), ident::IDFromString(e.timestamp + e.victim));
    EXPECT_EQ(got.value("host", 0), kHost);
    std::tm tm{};
    strptime(e.timestamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    EXPECT_EQ(got.value("ts", int64_t(0)), int64_t(timegm(&tm)));
    EXPECT_EQ(got.value("hostType", ""), "mssql");
    EXPECT_EQ(got.value("databaseName", ""), db_name_);
    EXPECT_EQ(got.value("databaseVersion", ""), db_version_);
    const uint64_t q1 = texts_fetched ? QueryId(kText1) : 0, q2 = texts_fetched ? QueryId(kText2) : 0;
    EXPECT_EQ(got.value("queries", nlohmann::json()), nlohmann::json({q1, q2}));
    const auto samples = got.value("samples", nlohmann::json::array());
    ASSERT_EQ(samples.size(), 2u) << got.dump();
    EXPECT_EQ(samples[0].value("query", uint64_t(0)), q1);
    EXPECT_EQ(Base64Decode(samples[0].value("text", "")), kText1);
    EXPECT_EQ(samples[1].value("query", uint64_t(0)), q2);
    EXPECT_EQ(Base64Decode(samples[1].value("text", "")), kText2);

    // The report keeps its structure; every statement text in it is a digest.
    auto details = http::Gunzip(Base64Decode(got.value("details", "")));
    ASSERT_TRUE(details.ok());
    const std::string& x = *details;
    EXPECT_EQ(x.rfind("<deadlock><victim-list><victimProcess id=\"" + e.victim + "\"", 0), 0u) << x;
    EXPECT_TRUE(x.ends_with("</deadlock>")) << x;
    for (const std::string& text : {std::string(kText1), std::string(kText2), e.input1.empty() ? kInput1 : e.input1,
                                     std::string(kInput2)}) {
      EXPECT_NE(x.find(">" + AgentDigest(text) + "<"), std::string::npos)
          << text.substr(0, 200) << "\n" << x.substr(0, 4096);
    }
    EXPECT_EQ(x.find("balance - 10"), std::string::npos) << x;
    EXPECT_EQ(x.find("[balance]-@1"), std::string::npos) << x;
    EXPECT_NE(x.find(R"(objectname="shop.dbo.accounts")"), std::string::npos) << x;
  }

  std::vector<tdssim::ColumnSpec> columns_;
  std::string db_name_, db_version_;
  bool compressed_ = true, positions_ = true;
};

}  // namespace qz::e2e
