// The capture task and the statements that manage and read its event session.

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "agents/qz-mssql-metrics/collectors/deadlocks.h"
#include "agents/qz-mssql-metrics/collectors/privileges.h"
#include "agents/qz-mssql-metrics/collectors/rowsloop.h"
#include "core/ts/ts.h"
#include "kit/scope.h"
#include "kit/text.h"
#include "log/log.h"
#include "platform/http/gzip.h"
#include "platform/sql/pool.h"

namespace qz::qz_mssql_metrics {
namespace {

using SysClock = std::chrono::system_clock;

// Error code that dropXEventSession takes to mean the session is already absent, so dropping a
// session that was never created counts as success.
constexpr int64_t kNoSuchSession = 15151;
// Checked next to edition 5 in HasBufferPositions, and the only edition above 5 that getDeadlocks
// lets through.
constexpr showall::EngineEdition kManagedInstance = 8;  // Azure SQL Managed Instance
constexpr const char* kDisabled = "Deadlocks collection is disabled";
// Separator between the clauses of the generated SQL, so each clause starts on its own indented
// line.
constexpr const char* kSep = "\n\t\t";

// The scope clause and three catalog names that differ between the database-scoped form (edition
// 5) and the server-scoped form; each field is a fixed literal spliced into SQL text.
struct Scope {
  const char* scope;
  const char* event;
  const char* definitions;
  const char* running;
  const char* targets;
};

// Every edition other than 5, Managed Instance included, gets the server-scoped names.
Scope ScopeOf(showall::EngineEdition edition) {
  if (edition == 5) {
    return {"ON DATABASE", "database_xml_deadlock_report", "sys.database_event_sessions", "sys.dm_xe_database_sessions",
            "sys.dm_xe_database_session_targets"};
  }
  return {"ON SERVER", "xml_deadlock_report", "sys.server_event_sessions", "sys.dm_xe_sessions",
          "sys.dm_xe_session_targets"};
}

// One status row of the session.
struct xeSessionState {
  int64_t EventSessionID = 0;
  int64_t MaxMemory = 0;
  std::string EventSessionAddress;
  int64_t TotalBufferSize = 0;
  std::string CreateTime;
  int64_t DroppedEventCount = 0;
  int64_t DroppedBufferCount = 0;
  int64_t BufferProcessedCount = 0;
  int64_t TotalBytesGenerated = 0;
  int64_t ExecutionCount = 0;
  int64_t ExecutionDurationMs = 0;
  int64_t TargetDataLen = 0;
};

// Fills s from the first 12 of the 13 columns buildDeadlockQuery selects, in that order; the 13th,
// the target data, is left for getDeadlocks to decode from the row itself. On the first column
// error it returns with s partly filled.
kit::Error Scan(const sql::Rows& rows, const sql::Row& row, xeSessionState& s) {
  RowReader r(rows, row);
  if (auto e = r.Expect(13)) return e;
  // Slot i maps to column i; the null slots 2 and 4 are the text columns (session address and
  // create time), which the else branch routes by index.
  int64_t* ints[] = {&s.EventSessionID, &s.MaxMemory, nullptr, &s.TotalBufferSize, nullptr, &s.DroppedEventCount,
                     &s.DroppedBufferCount, &s.BufferProcessedCount, &s.TotalBytesGenerated, &s.ExecutionCount,
                     &s.ExecutionDurationMs, &s.TargetDataLen};
  for (size_t i = 0; i < 12; ++i) {
    if (ints[i] != nullptr) {
      auto v = r.Int(i);
      if (!v.ok()) return v.error();
      *ints[i] = *v;
    } else {
      auto v = r.Text(i);
      if (!v.ok()) return v.error();
      (i == 2 ? s.EventSessionAddress : s.CreateTime) = std::move(*v);
    }
  }
  return {};
}

// Parses the whole string as an int with strconv-style messages: one leading plus is allowed and
// anything left over fails. Examples: "+5" gives 5, "5x" and "" give invalid syntax, "99999999999"
// gives out of range.
kit::Result<int> Atoi(std::string_view s) {
  int v = 0;
  const char* b = s.data();
  if (!s.empty() && s[0] == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  // b at the end catches a lone "+", and p short of the end catches trailing characters such as
  // "12 ".
  if (s.empty() || b == s.data() + s.size() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return kit::Error(fmt::format("strconv.Atoi: parsing {}: invalid syntax", kit::quote(s)));
  }
  if (ec == std::errc::result_out_of_range) {
    return kit::Error(fmt::format("strconv.Atoi: parsing {}: value out of range", kit::quote(s)));
  }
  return v;
}

// UTF-16LE to UTF-8; a lone surrogate becomes U+FFFD, an odd last byte is dropped.
std::string Utf16LeToUtf8(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  // Reads the little-endian code unit at byte i; the loop keeps i + 1 inside b.
  auto unit = [&](size_t i) { return uint32_t(uint8_t(b[i])) | (uint32_t(uint8_t(b[i + 1])) << 8); };
  size_t i = 0;
  // A leading byte-order mark is skipped and not copied to the output.
  if (b.size() >= 2 && unit(0) == 0xFEFF) i = 2;
  for (; i + 1 < b.size(); i += 2) {
    uint32_t c = unit(i);
    // A high surrogate joins with a following low one: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600, written as four bytes below. A high surrogate in the last unit has no
    // partner and falls to the next branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < b.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    // UTF-8 lengths by range: one byte below 0x80, two below 0x800, three below 0x10000, four
    // above.
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The server's text column as bytes: UTF-16LE. The buffer's XML starts with "<" (or a
// byte-order mark), so its second byte is 0 in that form and never in UTF-8.
bool LooksUtf16Le(std::string_view b) {
  // Odd lengths cannot be UTF-16 and are left as they are.
  if (b.size() < 2 || b.size() % 2 != 0) return false;
  if (uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xFE) return true;
  // Example: "<" in UTF-16LE is 3C 00 and passes; UTF-8 "<e" is 3C 65 and does not.
  return b[0] != 0 && b[1] == 0;
}

}  // namespace

// Fixed prefix plus the host id; the name is put into SQL text unquoted, and this form holds only
// letters, digits and underscores.
std::string DeadlockSessionName(uint64_t host_id) { return "nortavel_jqx_deadlocks_" + std::to_string(host_id); }

// True makes buildDeadlockQuery select the target data without COMPRESS and getDeadlocks skip the
// gunzip step.
bool NoCompress(const showall::ProductVersion& v) { return v.Major < std::string("13"); }

// Whether the session view has buffer_processed_count and total_bytes_generated: always for
// editions 5 and 8, otherwise only when Major parses wholly as an integer of at least 14; an
// unparseable Major gives false.
bool HasBufferPositions(showall::EngineEdition edition, const showall::ProductVersion& v) {
  if (edition == 5 || edition == kManagedInstance) return true;
  int major = 0;
  auto [p, ec] = std::from_chars(v.Major.data(), v.Major.data() + v.Major.size(), major);
  return ec == std::errc() && p == v.Major.data() + v.Major.size() && major >= 14;
}

// Builds the status query for one session: one row per matching definition, with the
// running-session and target columns coalesced to zero or empty when the session is defined but
// not running. The column order must match Scan and the index 12 that getDeadlocks reads.
std::string buildDeadlockQuery(std::string_view marker, showall::EngineEdition edition, std::string_view session_name,
                               bool no_compress, std::string_view address, int64_t buffer_count,
                               bool buffer_positions) {
  const Scope sc = ScopeOf(edition);
  // An address that fails the hex check becomes 0x0, so the stored text goes into the SQL only in
  // checked form.
  std::string addr = IsHexLiteral(address, 16) ? std::string(address) : "0x0";
  // Without the session's buffer count, the ring-buffer target's execution count (which
  // every version has) tells whether the buffer changed.
  std::string data = fmt::format("CASE WHEN s.address = {} AND {} = {} THEN N'' ELSE COALESCE(t.target_data, N'') END",
                                 addr, buffer_positions ? "s.buffer_processed_count" : "t.execution_count",
                                 buffer_count);
  // The CASE yields empty text when both the address and the change count equal the last read:
  // with 0xAB and 7 passed in and the server still at 7, no buffer is sent. COMPRESS turns even
  // that empty text into non-empty gzip bytes.
  if (!no_compress) data = "COMPRESS(" + data + ")";
  // Without buffer positions the two session counters become constant zeros, so the row still has
  // 13 columns.
  const std::string columns[] = {"d.event_session_id",
                                 "d.max_memory",
                                 "COALESCE(CONVERT(VARCHAR(18), s.address, 1), '')",
                                 "COALESCE(s.total_buffer_size, 0)",
                                 "COALESCE(s.create_time, '')",
                                 "COALESCE(s.dropped_event_count, 0)",
                                 "COALESCE(s.dropped_buffer_count, 0)",
                                 buffer_positions ? "COALESCE(s.buffer_processed_count, 0)" : "CAST(0 AS bigint)",
                                 buffer_positions ? "COALESCE(s.total_bytes_generated, 0)" : "CAST(0 AS bigint)",
                                 "COALESCE(t.execution_count, 0)",
                                 "COALESCE(t.execution_duration_ms, 0)",
                                 "COALESCE(LEN(t.target_data), 0)",
                                 data};
  std::string q = std::string(marker) + "SELECT ";
  for (size_t i = 0; i < std::size(columns); ++i) {
    if (i > 0) q += std::string(",") + kSep;
    q += columns[i];
  }
  q += kSep + fmt::format("FROM {} d", sc.definitions);
  q += kSep + fmt::format("LEFT JOIN {} s ON d.name = s.name", sc.running);
  q += kSep + fmt::format(
                  "LEFT JOIN {} t ON s.address = t.event_session_address AND t.target_name = N'ring_buffer'",
                  sc.targets);
  // Filtering on the definition name makes the result empty when the session was never created,
  // which getDeadlocks answers by creating it.
  q += kSep + fmt::format("WHERE d.name = N'{}'", session_name);
  return q;
}

// Creates the session with the event_sequence action on each report and a ring-buffer target
// limited to memory_kb; STARTUP_STATE=ON brings it back when the server restarts.
std::string CreateXEventSessionStatement(std::string_view marker, showall::EngineEdition edition,
                                         std::string_view session_name, int64_t memory_kb) {
  const Scope sc = ScopeOf(edition);
  return std::string(marker) +
         fmt::format("CREATE EVENT SESSION {} {}{}ADD EVENT sqlserver.{}(ACTION(package0.event_sequence)){}ADD TARGET "
                     "package0.ring_buffer{}WITH (MAX_MEMORY={} KB, STARTUP_STATE=ON)",
                     session_name, sc.scope, kSep, sc.event, kSep, kSep, memory_kb);
}

std::string StartXEventSessionStatement(std::string_view marker, showall::EngineEdition edition,
                                        std::string_view session_name) {
  return std::string(marker) + fmt::format("ALTER EVENT SESSION {} {} STATE = START", session_name, ScopeOf(edition).scope);
}

std::string DropXEventSessionStatement(std::string_view marker, showall::EngineEdition edition,
                                       std::string_view session_name) {
  return std::string(marker) + fmt::format("DROP EVENT SESSION {} {}", session_name, ScopeOf(edition).scope);
}

// A created session is not yet running, so a start follows; a failed create returns before the
// start is tried.
kit::Error createAndStartXEventSession(const Env& env, showall::EngineEdition edition, std::string_view session_name,
                                       int64_t memory_kb) {
  auto r = env.pool->Exec(CreateXEventSessionStatement(env.marker, edition, session_name, memory_kb));
  if (!r.ok()) return r.error();
  return startXEventSession(env, edition, session_name);
}

kit::Error startXEventSession(const Env& env, showall::EngineEdition edition, std::string_view session_name) {
  return env.pool->Exec(StartXEventSessionStatement(env.marker, edition, session_name)).error();
}

// Treating code 15151 as success lets disabling run again and again without error.
kit::Error dropXEventSession(const Env& env, showall::EngineEdition edition, std::string_view session_name) {
  kit::Error e = env.pool->Exec(DropXEventSessionStatement(env.marker, edition, session_name)).error();
  if (e && e.code() == kNoSuchSession) return {};
  return e;
}

// Any one of the three grants is enough; an error while reading permissions counts as lacking
// them, with a warning.
bool hasAlterEventSessionPrivilege(const Env& env) {
  auto perms = getPermissions(env);
  if (!perms.ok()) {
    log::Warnf("hasAlterEventSessionPrivilege error: {}", perms.error().message());
    return false;
  }
  auto has = [](const std::vector<std::string>& list, std::string_view p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  return has(perms->server, "ALTER ANY EVENT SESSION") || has(perms->server, "ALTER ANY DATABASE EVENT SESSION") ||
         has(perms->database, "ALTER ANY DATABASE EVENT SESSION");
}

// Turns the 13th column into XML text. Empty bytes mean the buffer is unchanged and return at
// once. The cap applies first to the bytes as received, and Gunzip is then limited to max_bytes of
// output.
kit::Result<std::string> DecodeTargetData(const sql::Value& cell, bool compressed, uint64_t max_bytes) {
  std::string bytes = cell.AsText().value_or("");
  if (bytes.empty()) return bytes;
  if (bytes.size() > max_bytes) {
    return kit::Error(fmt::format("deadlocks: target data is longer than {} bytes", max_bytes));
  }
  // Only a binary cell is checked for UTF-16LE; a text-kind cell is returned as its text.
  bool raw = cell.kind() == sql::Value::Kind::Binary;
  if (compressed) {
    auto g = http::Gunzip(bytes, max_bytes);
    if (!g.ok()) return kit::Error("deadlocks: error decompressing target data: " + g.error().message());
    bytes = std::move(*g);
    // Gunzip output is bytes, so it gets the same UTF-16LE check as a binary cell.
    raw = true;
  }
  if (raw && LooksUtf16Le(bytes)) return Utf16LeToUtf8(bytes);
  return bytes;
}

// Checks once whether this server can host the session, then on each tick reads the session row,
// creates or starts the session when it is missing or stopped, and hands changed buffer text to
// processBuffer. The stored position moves only after a pass without error. Unsupported setups
// return before the tick loop.
void getDeadlocks(const DeadlockCapture& in, polytick::Subscriber& sub, polytick::TickChannel& ticks,
                  checkin::State& state) {
  const Env& env = in.env;
  // The hooks in.vars and in.now replace the live variables and the clock when set.
  showall::CurVars vars = in.vars ? in.vars() : showall::GetVars();
  auto now = in.now ? in.now : [] { return SysClock::now(); };

  auto edition = Atoi(vars.Get("EngineEdition"));
  if (!edition.ok()) {
    log::Warnf("deadlocks: error parsing EngineEdition: {}", edition.error().message());
    state.Error("");
    return;
  }
  // Managed Instance (8) has the server-scoped sessions, views and event of the server
  // editions; the other cloud and edge editions have no session the agent could use.
  if (*edition > 5 && *edition != kManagedInstance) {
    log::Warnf("deadlocks: This SQL Server Edition {} doesn't support Extended Events sessions", *edition);
    log::Printf("{}", kDisabled);
    return;
  }
  // Database-scoped sessions need a user database; a missing or empty db credential counts as
  // master.
  if (*edition == 5) {
    auto db = in.credentials.find("db");
    if (db == in.credentials.end() || db->second.empty() || db->second == "master") {
      log::Warnf("deadlocks: Deadlock collection is not supported in Azure SQL when connected to the master database");
      log::Printf("{}", kDisabled);
      return;
    }
  }
  // On Amazon RDS only editions 2 and 3 pass.
  if (showall::IsAmazonRDS(vars) && *edition != 2 && *edition != 3) {
    log::Warnf(
        "deadlocks: This RDS for SQL Server Edition {} doesn't support Extended Events sessions. Only Enterprise and "
        "Standard Editions support Extended Events.",
        *edition);
    log::Printf("{}", kDisabled);
    return;
  }
  if (!hasAlterEventSessionPrivilege(env)) {
    log::Warnf("deadlocks: lacking ALTER ANY [DATABASE] EVENT SESSION privilege");
    log::Printf("{}", kDisabled);
    return;
  }
  auto version = showall::ProductVersionOf(vars);
  if (!version.ok()) {
    log::Warnf("deadlocks: error parsing ProductVersion: {}", version.error().message());
    state.Error("");
    return;
  }
  const std::string session = DeadlockSessionName(env.host_id);
  // A zero or negative period disables capture and removes a session an earlier run left; a drop
  // error is logged and not returned.
  if (in.period_secs <= 0) {
    if (kit::Error e = dropXEventSession(env, *edition, session)) {
      log::Warnf("deadlocks: error removing xevent session: {}", e.message());
    }
    log::Printf("{}", kDisabled);
    return;
  }

  sub.SetPeriod(in.period_secs, 0);
  log::Printf("Deadlocks collection is enabled");
  std::vector<logerr::Option> opts{logerr::SetErrorDigestor(logerr::DigestorCode), logerr::SetMaxFramesToLog(1),
                                   logerr::SetIgnored(sql::IsClosed)};
  if (env.uptime) opts.push_back(logerr::SetUptimeSource(env.uptime));
  auto reporter = logerr::New("getDeadlocks error", env.warn, opts);

  // The count that moves whenever the ring buffer changes: the session's processed buffers
  // where the server has them, else the target's executions. The stored position keeps it
  // under its one name.
  const bool positions = HasBufferPositions(*edition, *version);
  auto ChangeCount = [positions](xeSessionState& s) -> int64_t& {
    return positions ? s.BufferProcessedCount : s.ExecutionCount;
  };
  // persisted is what gets saved; prev seeds the first query, so after a restart an unchanged
  // buffer is not sent again; last_sequence lets processBuffer skip reports already handed over.
  deadlocksPersistedState persisted;
  xeSessionState cur, prev;
  uint64_t last_sequence = 0;
  if (in.storage != nullptr) {
    deadlocksPersistedState loaded;
    if (kit::Error e = in.storage->Load(&loaded)) {
      if (e.code() == 404) {
        log::Printf("deadlocks: no state stored yet (a new host): {}", e.message());
      } else {
        log::Warnf("deadlocks: error loading state: {}", e.message());
      }
    } else {
      log::Printf("deadlocks: loaded state ({}, {}, {})", loaded.EventSessionAddress, loaded.BufferProcessedCount,
                  loaded.LastEventSequenceID);
      persisted = loaded;
      prev.EventSessionAddress = loaded.EventSessionAddress;
      // The saved field is named for buffer positions but holds whichever counter ChangeCount
      // picks.
      ChangeCount(prev) = loaded.BufferProcessedCount;
      last_sequence = loaded.LastEventSequenceID;
      // Gives the ledger the loaded position, so the local file is written from it.
      if (in.delivery != nullptr) in.delivery->Advanced(persisted);
    }
  }
  // With the sender's ledger, the final save waits for the sender's last try, so that it
  // stays before what that try did not deliver and passes what it did.
  QZ_DEFER(if (in.storage != nullptr && in.delivery != nullptr) {
    in.delivery->CaptureEnded(persisted, *in.storage, env.host_id);
  } else if (in.storage != nullptr) { periodicSave(persisted, *in.storage, kFinalSave, env.host_id); });

  const bool no_compress = NoCompress(*version);
  const std::string db_name = showall::DatabaseName(*edition);
  const std::string db_version = version->String();
  // The longest ring-buffer text taken: the buffer holds at most the session's memory of
  // events, whose XML is larger by some factor; 8 bytes of text per byte of memory, at least
  // 64 MiB, at most 1 GiB. A longer one is refused whole, not cut, since a cut document does
  // not parse; the capture's position stays, so its events are read once the buffer has
  // changed and fits.
  const uint64_t max_text = std::min<uint64_t>(
      1ull << 30, std::max<uint64_t>(64ull << 20, uint64_t(std::max<int64_t>(in.session_memory_kb, 0)) * 8192));

  // The owned digestor and retriever outlive the loop's use of them, since sinks keeps raw
  // pointers to them.
  std::optional<DigestQueueDigestor> digestor;
  if (in.digests != nullptr) digestor.emplace(in.digests);
  std::optional<dbSQLTextRetriever> own_retriever;
  if (in.retriever == nullptr) own_retriever.emplace(env);
  ReportSinks sinks;
  sinks.digestor = digestor ? &*digestor : nullptr;
  sinks.deadlocks = in.deadlocks;
  sinks.retriever = in.retriever != nullptr ? in.retriever : &*own_retriever;
  sinks.host_id = env.host_id;
  sinks.disable_sampling = in.disable_sampling;
  sinks.delivery = in.delivery;

  int64_t last_total = 0;
  bool session_logged = false;

  // Runs until the tick channel closes, or until processBuffer reports closed.
  while (auto tick = ticks.recv()) {
    const SysClock::time_point t = *tick;
    // prev moves only after a read that found a running session, so a failed tick queries again
    // against the last good position.
    if (!cur.EventSessionAddress.empty()) prev = cur;
    // periodicSave writes only when its due time has passed.
    if (in.storage != nullptr) periodicSave(persisted, *in.storage, t, env.host_id, in.delivery);
    cur = xeSessionState{};

    sql::QueryOptions read;
    read.max_value_bytes = max_text + 1;  // one more, to tell a report that is too long
    auto rows = env.pool->Query(buildDeadlockQuery(env.marker, *edition, session, no_compress,
                                                   prev.EventSessionAddress, ChangeCount(prev), positions),
                                {}, read);
    if (!rows.ok()) {
      reporter->Update(rows.error());
      state.Error("");
      continue;
    }
    if (!rows->empty()) {
      if (kit::Error e = Scan(*rows, rows->rows[0], cur)) {
        cur = xeSessionState{};
        reporter->Update(e);
        state.Error("");
        continue;
      }
    }
    // No row, or a row without a session id, means no definition: create and start, then read on
    // the next tick.
    if (rows->empty() || cur.EventSessionID == 0) {
      if (kit::Error e = createAndStartXEventSession(env, *edition, session, in.session_memory_kb)) {
        reporter->Update(e);
        state.Error("");
      }
      continue;
    }
    // Defined but not running, since the running view gave no address: start it and read on the
    // next tick.
    if (cur.EventSessionAddress.empty()) {
      if (kit::Error e = startXEventSession(env, *edition, session)) {
        reporter->Update(e);
        state.Error("");
      }
      continue;
    }

    // On the first read after a load, prev holds the stored address, so a session that kept its
    // address across the restart is not new.
    const bool new_session = cur.EventSessionAddress != prev.EventSessionAddress;
    if (!session_logged || new_session) {
      log::Printf("deadlocks: event session ({}, {}, {})", cur.EventSessionAddress, cur.MaxMemory, cur.CreateTime);
      session_logged = true;
    }
    if (new_session) {
      // Another run of the session: a fresh ring buffer whose totals and sequence numbers
      // start again, so positions of the old one would hide its first events.
      last_total = 0;
      last_sequence = 0;
    }

    telemetry::Sample sample;
    sample.Host = env.host_id;
    sample.Timestamp = ts::FromTime(t).value();
    const std::string p = "agents.qz_mssql_metrics.deadlocks.";
    sample.Add({p + "xe_session.buffer_processed_count", double(cur.BufferProcessedCount), 'g'});
    sample.Add({p + "xe_session.total_bytes_generated", double(cur.TotalBytesGenerated), 'g'});
    sample.Add({p + "xe_session_target.execution_count", double(cur.ExecutionCount), 'g'});
    sample.Add({p + "xe_session_target.execution_duration_ms", double(cur.ExecutionDurationMs), 'g'});
    sample.Add({p + "xe_session_target.target_data_len", double(cur.TargetDataLen), 'g'});

    // Column 12 is the CASE expression built in buildDeadlockQuery.
    const sql::Value& cell = rows->rows[0][12];
    const size_t raw_len = cell.AsText().value_or("").size();
    auto text = DecodeTargetData(cell, !no_compress, max_text);
    if (text.ok() && text->empty()) {
      // Unchanged since the last read (a compressed empty text is not empty bytes).
      state.Ok();
      env.metrics->send(std::move(sample));
      continue;
    }
    ProcessResult res;
    if (!text.ok()) {
      res.error = text.error();
    } else {
      sinks.session = cur.EventSessionAddress;
      res = processBuffer(sinks, last_total, last_sequence, db_name, db_version, t, *text);
    }
    // The count metric is added only for a pass without error.
    if (!res.error && res.handed_over > 0) {
      sample.Add({"mssql.deadlocks.total.count", double(res.handed_over), 'g'});
    }
    env.metrics->send(std::move(sample));
    // A shutdown went on without this capture. What it stores passes the reports handed over
    // but not the rest, and keeps the buffer's old change count, so that the next start
    // reads the buffer again and sends the rest once.
    if (res.closed) {
      if (res.handed_over > 0 && persisted.LastEventSequenceID != res.last_sequence) {
        persisted.LastEventSequenceID = res.last_sequence;
        persisted.dirty = true;
      }
      return;
    }
    if (res.error) {
      reporter->Update(res.error);
      state.Error("");
      continue;
    }
    const std::string address = cur.EventSessionAddress.empty() ? "0x0" : cur.EventSessionAddress;
    // Updated only on change; dirty makes the next due periodicSave write it.
    if (persisted.EventSessionAddress != address || persisted.BufferProcessedCount != ChangeCount(cur) ||
        persisted.LastEventSequenceID != res.last_sequence) {
      persisted.EventSessionAddress = address;
      persisted.BufferProcessedCount = ChangeCount(cur);
      persisted.LastEventSequenceID = res.last_sequence;
      persisted.dirty = true;
      // The local file follows at once, held before what the sender has not delivered.
      if (in.delivery != nullptr) in.delivery->Advanced(persisted);
    }
    log::Debugf("deadlocks: processBuffer {} ({}) in {}", res.handed_over, raw_len,
                kit::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(now() - t)));
    // last_total and last_sequence carry into the next processBuffer call for the same session.
    last_total = res.total;
    last_sequence = res.last_sequence;
    state.Ok();
  }
}

}  // namespace qz::qz_mssql_metrics
