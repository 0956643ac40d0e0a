// Deadlock capture: the agent's own extended-events session with a ring-buffer target, the
// reading of that buffer when it changed, and the turning of each new deadlock report into
// a Deadlock record for the hosted API.
//
// getDeadlocks is the body of one long-lived task. With a period above 0 it keeps the
// session created and started (the only change the agent ever makes to the server),
// reads the ring buffer only when the session's address or its change count moved (the
// processed-buffer count, or the target's execution count on servers older than 2017),
// sends the session's counters as gauges, and hands new reports to the deadlock channel
// without waiting (a full channel loses the record with a warning). With a period of 0 or
// less it drops the session and returns. Its position in the ring buffer survives restarts
// in the hosted API's agent storage (deadlocks_state.h).
//
// Statements splice in only the fixed session name made from the host id, fixed scope
// words, numbers and binary literals checked to be "0x" and hexadecimal digits.
//
// A report's XML comes from outside: it is read by the bounded, network-free XML reader
// of platform/xml; a malformed buffer is an error of that cycle and leaves the position
// where it was, so the capture goes on.
//
// Everything here runs on the capture task; nothing is shared but the channels, the pool
// and the digest queue, which are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agents/qz-mssql-metrics/collectors/collectors.h"
#include "agents/qz-mssql-metrics/collectors/deadlocks_state.h"
#include "agents/qz-mssql-metrics/showall/showall.h"
#include "api-client/records.h"
#include "kit/channel.h"
#include "kit/error.h"
#include "platform/sql/pool.h"

namespace qz::queries {
class DigestQueue;
}

namespace qz::qz_mssql_metrics {

// ---- the event session ----------------------------------------------------------------

// "nortavel_jqx_deadlocks_" and the host id in decimal.
std::string DeadlockSessionName(uint64_t host_id);

// True for "0x" followed by 1 to max_digits hexadecimal digits (0: any number).
bool IsHexLiteral(std::string_view s, size_t max_digits = 0);

// The status query. An address that is not "0x" and 1 to 16 hexadecimal digits is written
// as 0x0, so that the read returns the whole buffer. Without buffer positions (servers that
// lack buffer_processed_count and total_bytes_generated) both columns read 0 and
// buffer_count is compared with the ring-buffer target's execution_count instead.
std::string buildDeadlockQuery(std::string_view marker, showall::EngineEdition edition,
                               std::string_view session_name, bool no_compress, std::string_view address,
                               int64_t buffer_count, bool buffer_positions = true);

// The three statements (marker in front), run as an exec without time-out.
std::string CreateXEventSessionStatement(std::string_view marker, showall::EngineEdition edition,
                                         std::string_view session_name, int64_t memory_kb);
std::string StartXEventSessionStatement(std::string_view marker, showall::EngineEdition edition,
                                        std::string_view session_name);
std::string DropXEventSessionStatement(std::string_view marker, showall::EngineEdition edition,
                                       std::string_view session_name);
// Create, then start at once; the first error is the result.
kit::Error createAndStartXEventSession(const Env& env, showall::EngineEdition edition, std::string_view session_name,
                                       int64_t memory_kb);
kit::Error startXEventSession(const Env& env, showall::EngineEdition edition, std::string_view session_name);
// Server error 15151 (no such session) counts as success.
kit::Error dropXEventSession(const Env& env, showall::EngineEdition edition, std::string_view session_name);

// Whether the login may manage event sessions; false with the warning
// "hasAlterEventSessionPrivilege error: ..." when the permissions cannot be read.
bool hasAlterEventSessionPrivilege(const Env& env);

// True when the major version sorts before "13" as text: those servers lack COMPRESS.
bool NoCompress(const showall::ProductVersion& v);

// True when the server's session view has buffer_processed_count and total_bytes_generated:
// SQL Server 2017 (major 14) and later, Azure SQL Database (edition 5) and Managed Instance
// (edition 8), which both report major version 12.
bool HasBufferPositions(showall::EngineEdition edition, const showall::ProductVersion& v);

// The ring buffer's text as the XML reader takes it (UTF-8), from the bytes the status
// query returned: gunzipped when the query compressed them (at most max_bytes), then
// decoded from UTF-16LE when they are in that form. Empty when the server sent an empty
// (or compressed empty) value. Bytes longer than max_bytes (the status query reads one more)
// are refused whole: a document cut short cannot be walked.
kit::Result<std::string> DecodeTargetData(const sql::Value& cell, bool compressed, uint64_t max_bytes);

// ---- report processing --------------------------------------------------------------

// The statement texts behind sql handles.
class sqlTextRetriever {
 public:
  virtual ~sqlTextRetriever() = default;
  // One text per handle, in the handles' order (as many as were read on an error).
  virtual kit::Error Retrieve(const std::vector<std::string>& handles, std::vector<std::string>* texts) = 0;
};

// Over the pool: one statement for all handles, without time-out; no handles, no statement.
// Each text is read no further than env.max_text_bytes, which holds more than its digest
// and a sample use; a text longer than that is its beginning.
class dbSQLTextRetriever final : public sqlTextRetriever {
 public:
  explicit dbSQLTextRetriever(const Env& env) : env_(env) {}
  kit::Error Retrieve(const std::vector<std::string>& handles, std::vector<std::string>* texts) override;
  // The statement for valid handles (marker in front).
  static std::string Statement(std::string_view marker, const std::vector<std::string>& handles);

 private:
  Env env_;
};

// Where new digests go; the digest queue in the program.
class queryDigestor {
 public:
  virtual ~queryDigestor() = default;
  virtual void QueueQueryDigest(const api_client::Query& query) = 0;
};

class DigestQueueDigestor final : public queryDigestor {
 public:
  explicit DigestQueueDigestor(queries::DigestQueue* queue) : queue_(queue) {}
  void QueueQueryDigest(const api_client::Query& query) override;

 private:
  queries::DigestQueue* queue_;
};

// What the processing is handed besides the buffer. Any pointer may be null: no digest
// queue, no deadlock channel (records are then built and counted only), no retriever
// (frames keep their own texts).
struct ReportSinks {
  queryDigestor* digestor = nullptr;
  DeadlockChannel* deadlocks = nullptr;
  sqlTextRetriever* retriever = nullptr;
  uint64_t host_id = 0;
  // disable-sampling: records then carry no statement texts.
  bool disable_sampling = false;
  // Told of every record before it goes on the channel; may be null.
  DeadlockDelivery* delivery = nullptr;
  // The address of the session whose buffer is read, which the records carry.
  std::string session;
};

struct ProcessResult {
  int64_t total = 0;           // totalEventsProcessed of the buffer
  uint64_t last_sequence = 0;  // event_sequence of the last record handed over
  int handed_over = 0;
  // The channel was found closed (a shutdown that could not wait): the records from the
  // first one not handed over are left for the next start, whose position must not pass them.
  bool closed = false;
  kit::Error error;
};

// Walks one ring buffer; hands over the deadlock events whose event_sequence is above
// last_sequence and whose timestamp is at most 600 s before tick. A buffer whose
// totalEventsProcessed equals last_total is skipped at once.
ProcessResult processBuffer(const ReportSinks& sinks, int64_t last_total, uint64_t last_sequence,
                            std::string_view database_name, std::string_view database_version,
                            std::chrono::system_clock::time_point tick, std::string_view xml);

// Rewrites a record's Details (the report's XML) with every frame and input-buffer text
// replaced by its digest, gzip-compressed, and fills Queries and Samples. A frame with a
// valid sqlhandle takes texts[*index] and moves *index on; a frame whose text is empty (or
// that has no handle) keeps its own trimmed text.
kit::Error processDeadlock(queryDigestor* digestor, const std::vector<std::string>& texts, size_t* index,
                           Deadlock& deadlock, bool disable_sampling);

// ---- the task ------------------------------------------------------------------------

struct DeadlockCapture {
  Env env;
  queries::DigestQueue* digests = nullptr;  // may be null
  DeadlockChannel* deadlocks = nullptr;     // null while get-deadlocks-secs is 0
  int period_secs = 0;                      // get-deadlocks-secs
  std::map<std::string, std::string> credentials;
  deadlocksStateStorage* storage = nullptr;
  // The sender's ledger (null: no save waits for the sender, and none is bounded by it).
  DeadlockDelivery* delivery = nullptr;
  sqlTextRetriever* retriever = nullptr;
  int64_t session_memory_kb = 2048;  // deadlocks-session-memory, already clamped
  bool disable_sampling = false;
  // Seams: the server variables (showall::GetVars when empty) and the wall clock.
  std::function<showall::CurVars()> vars;
  std::function<std::chrono::system_clock::time_point()> now;
};

// The task body; returns when ticks is closed, or at once when a gate fails or the period
// is 0 or less.
void getDeadlocks(const DeadlockCapture& in, polytick::Subscriber& sub, polytick::TickChannel& ticks,
                  checkin::State& state);

}  // namespace qz::qz_mssql_metrics
