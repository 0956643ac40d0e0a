#include "platform/sql/odbc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "kit/panic.h"
#include "kit/text.h"
#include "platform/sql/cells.h"
#include "platform/sql/driver_log.h"
#include "platform/sql/prelogin.h"
#include "platform/sql/link_bounds.h"

namespace qz::sql {

namespace {

SQLHENV Env() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) kit::panic("cannot allocate the ODBC environment");
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

struct Diag {
  std::string state;
  SQLINTEGER native = 0;
  std::string message;
};

std::vector<Diag> Diags(SQLSMALLINT type, SQLHANDLE h) {
  std::vector<Diag> out;
  if (!h) return out;
  for (SQLSMALLINT i = 1; i < 20; ++i) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR msg[1024];
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    std::string m(reinterpret_cast<char*>(msg), std::min<size_t>(len, sizeof msg - 1));
    // Drop the "[FreeTDS][SQL Server]" origin tags.
    while (!m.empty() && m.front() == '[') {
      auto close = m.find(']');
      if (close == std::string::npos) break;
      m.erase(0, close + 1);
    }
    out.push_back({reinterpret_cast<char*>(state), native, m});
  }
  return out;
}

bool ClientNumber(SQLINTEGER n) { return n >= 20000 && n <= 20999; }

std::string Scrub(std::string text, const std::string& password) {
  if (password.size() < 3) return text;
  for (size_t pos; (pos = text.find(password)) != std::string::npos;) text.replace(pos, password.size(), "****");
  return text;
}

// One error from the diagnostic records: a server error number wins over client-side
// codes, except that a failed name lookup is always reported as such.
kit::Error MakeError(const std::vector<Diag>& diags, const Settings* s, const std::string& fallback) {
  for (const auto& d : diags) {
    if (d.native == 20013) {
      return kit::Error(fmt::format("lookup {}: unknown host", s ? s->host : std::string("server")), kUnknownHost);
    }
  }
  for (const auto& d : diags) {
    if (d.native > 0 && !ClientNumber(d.native)) {
      return kit::Error(fmt::format("mssql: {} (error {})", d.message, d.native), d.native);
    }
  }
  for (const auto& d : diags) {
    if (d.state == "HY008") return kit::Error("mssql: statement cancelled", kCancelled);
    if (d.state == "HYT00") return kit::Error("mssql: statement timed out", kTimedOut);
  }
  for (const auto& d : diags) {
    if (!ClientNumber(d.native)) continue;
    if (d.native == 20009 && s) {
      return kit::Error(fmt::format("dial tcp {}:{}: connection refused or unreachable", s->host, s->port), kConnectFailed);
    }
    if (s) {
      // At the login the driver's own text does not say where it was going.
      const std::string host = s->host.find(':') != std::string::npos ? "[" + s->host + "]" : s->host;
      return kit::Error(fmt::format("mssql: {} ({}:{}, state {})", d.message, host, s->port, d.state),
                        -int64_t(d.native));
    }
    return kit::Error(fmt::format("mssql: {}", d.message), -int64_t(d.native));
  }
  if (!diags.empty()) return kit::Error(fmt::format("mssql: {} ({})", diags.front().message, diags.front().state));
  return kit::Error(fallback);
}

// Parameter buffers that must live until the statement has run.
struct ParamBuf {
  SQLLEN ind = 0;
  int64_t i = 0;
  SQLINTEGER i32 = 0;
  double d = 0;
  SQL_TIMESTAMP_STRUCT ts{};
  std::string s;
};

kit::Error BindParams(SQLHSTMT stmt, const Params& params, std::vector<ParamBuf>& bufs) {
  bufs.resize(params.size());
  for (size_t k = 0; k < params.size(); ++k) {
    auto& b = bufs[k];
    const auto n = SQLUSMALLINT(k + 1);
    SQLRETURN rc = SQL_SUCCESS;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            b.ind = SQL_NULL_DATA;
            rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 1, 0, nullptr, 0, &b.ind);
          } else if constexpr (std::is_same_v<T, int32_t>) {
            b.i32 = v;
            rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &b.i32, 0, &b.ind);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            b.i = v;
            rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &b.i, 0, &b.ind);
          } else if constexpr (std::is_same_v<T, double>) {
            b.d = v;
            rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &b.d, 0, &b.ind);
          } else if constexpr (std::is_same_v<T, std::string>) {
            b.s = v;
            b.ind = SQLLEN(b.s.size());
            // Bytes bound the UTF-16 length from above; past 4000 it must be nvarchar(max).
            SQLULEN size = std::max<SQLULEN>(1, b.s.size());
            SQLSMALLINT type = size > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
            rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, type, size, 0, b.s.data(), SQLLEN(b.s.size()), &b.ind);
          } else if constexpr (std::is_same_v<T, Binary>) {
            b.s = v.bytes;
            b.ind = SQLLEN(b.s.size());
            SQLULEN size = std::max<SQLULEN>(1, b.s.size());
            SQLSMALLINT type = size > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
            rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_BINARY, type, size, 0, b.s.data(), SQLLEN(b.s.size()), &b.ind);
          } else if constexpr (std::is_same_v<T, DateTime2>) {
            b.ts.year = SQLSMALLINT(v.year);
            b.ts.month = SQLUSMALLINT(v.month);
            b.ts.day = SQLUSMALLINT(v.day);
            b.ts.hour = SQLUSMALLINT(v.hour);
            b.ts.minute = SQLUSMALLINT(v.minute);
            b.ts.second = SQLUSMALLINT(v.second);
            b.ts.fraction = SQLUINTEGER(v.nanos);
            b.ind = sizeof b.ts;
            rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7, &b.ts, 0, &b.ind);
          }
        },
        params[k]);
    if (!SQL_SUCCEEDED(rc)) return MakeError(Diags(SQL_HANDLE_STMT, stmt), nullptr, fmt::format("cannot bind parameter {}", k + 1));
  }
  return kit::Error();
}
}  // namespace

kit::Result<std::unique_ptr<Connection>> Connection::Open(const Settings& s, const std::string& conn_str,
                                                           const std::string& dsn_name,
                                                           std::chrono::seconds login_timeout) {
  std::unique_ptr<Connection> c(new Connection);
  c->password_ = s.password;
  c->address_ = s.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", s.host, s.port)
                                                       : fmt::format("{}:{}", s.host, s.port);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, Env(), &c->dbc_))) {
    c->dbc_ = SQL_NULL_HDBC;
    return kit::Error("mssql: cannot allocate a connection handle");
  }
  auto secs = std::max<int64_t>(1, login_timeout.count());
  SQLSetConnectAttr(c->dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(secs), 0);
  SQLSetConnectAttr(c->dbc_, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(secs), 0);
  // Through a data source the user name and password go as they are, with their lengths:
  // no escaping, and never into a file.
  auto text = [](const std::string& v) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(v.data())); };
  SQLRETURN rc;
  const uint64_t driver_mark = driverlog::Mark();
  // The driver connects its socket on this thread, inside the call.
  links::Capture sockets;
  if (!conn_str.empty()) {
    SQLCHAR out[16];
    SQLSMALLINT out_len = 0;
    rc = SQLDriverConnect(c->dbc_, nullptr, text(conn_str), SQLSMALLINT(conn_str.size()), out, sizeof out, &out_len,
                          SQL_DRIVER_NOPROMPT);
  } else {
    rc = SQLConnect(c->dbc_, text(dsn_name), SQLSMALLINT(dsn_name.size()), text(s.user), SQLSMALLINT(s.user.size()),
                    text(s.password), SQLSMALLINT(s.password.size()));
  }
  if (!SQL_SUCCEEDED(rc)) {
    auto diags = Diags(SQL_HANDLE_DBC, c->dbc_);
    // A server's own error says why; for the driver's one text for every failure of TLS and
    // of the exchange, its own log holds the reason.
    auto with_reason = [&](const kit::Error& err) {
      std::string text = err.message();
      if (err.code() <= 0) {
        std::string reason = driverlog::Join(driverlog::Since(driver_mark));
        if (!reason.empty()) text += "; the driver logged: " + reason;
      }
      return kit::Error(Scrub(text, s.password), err.code());
    };
    for (const auto& d : diags) {
      if (d.state == "HYT00" || d.native == 20003) {
        return with_reason(kit::Error(
            fmt::format("mssql: login to {}:{} timed out after {}s", s.host, s.port, secs), kConnectTimeout));
      }
    }
    // The driver says the same of a dial nothing answered as of one refused.
    for (const auto& d : diags) {
      if (d.native == 20009 && sockets.DialUnanswered()) {
        return with_reason(kit::Error(fmt::format("dial tcp {}:{}: timed out after {}s", s.host, s.port, secs),
                                      kConnectTimeout));
      }
    }
    auto err = MakeError(diags, &s, "mssql: cannot connect");
    if (s.encrypt == Encrypt::Full && err.code() <= 0) {
      // The driver says only that it gave the login up. When TLS never began, the server may
      // have answered that it has no encryption at all: ask it, on a connection of our own
      // that sends no login.
      const std::string reason = driverlog::Join(driverlog::Since(driver_mark));
      if (reason.find("handshake") == std::string::npos && reason.find("socket") == std::string::npos &&
          AskServerEncryption(s.host, s.port, std::chrono::seconds(std::min<int64_t>(secs, 5))) ==
              ServerEncryption::NotSupported) {
        return kit::Error(fmt::format("mssql: the server at {} offers no encryption, which the connection "
                                      "requires; no login was sent",
                                      c->address_),
                          kNoEncryption);
      }
    }
    return with_reason(err);
  }
  sockets.Bound();
  // The login took as long as it took; statements have their own bounds.
  SQLSetConnectAttr(c->dbc_, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, c->dbc_, &c->stmt_))) {
    c->stmt_ = SQL_NULL_HSTMT;
    return kit::Error("mssql: cannot allocate a statement handle");
  }
  return c;
}

Connection::~Connection() {
  if (stmt_) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
  if (dbc_) {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }
}

void Connection::Interrupt(bool closing) {
  if (closing) closing_ = true;
  interrupted_ = true;
}

kit::Error Connection::Interrupted(const QueryOptions& opts) const {
  // In the reverse order of Interrupt's stores, so that a close seen as an interrupt is also
  // seen as a close.
  const bool interrupted = interrupted_.load();
  if (closing_.load()) return kit::Error("sql: database is closed", kClosed);
  if (interrupted || (opts.cancel && opts.cancel->triggered())) {
    return kit::Error("mssql: statement cancelled", kCancelled);
  }
  return kit::Error();
}

void Connection::ClearInterrupt() { interrupted_ = false; }

bool Connection::healthy() {
  if (broken_) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE) {
    broken_ = true;
  }
  return !broken_;
}

kit::Error Connection::StatementError(SQLRETURN rc, const QueryOptions& opts) {
  auto diags = Diags(SQL_HANDLE_STMT, stmt_);
  auto err = MakeError(diags, nullptr, fmt::format("mssql: statement failed ({})", rc));
  {
    // A dropped or reset connection: the driver gives a read or write failure, or only a bare
    // state with no number ("Unknown error", HY000) once it has noticed. Say what happened,
    // where, and the driver's state.
    const std::string state = diags.empty() ? std::string("HY000") : diags.front().state;
    const bool lost = err.code() == kLinkFailed || err.code() == kReadFailed || err.code() == kWriteFailed ||
                      err.code() == kUnexpectedEOF ||
                      (err.code() == 0 && (state.rfind("08", 0) == 0 || !healthy()));
    if (lost) {
      broken_ = true;
      return kit::Error(fmt::format("mssql: connection to {} lost (state {})", address_, state),
                        err.code() == 0 ? kConnectionLost : err.code());
    }
  }
  if (err.code() == kTimedOut) {
    // The driver cut the statement at its query time-out and sent the cancel. A server that
    // was running it acknowledges the cancel, and the connection lives on: the statement
    // itself ran that long. An idle server does so at once; a loaded one may take seconds,
    // but meanwhile it went on answering the other connections' statements. A server that
    // had stopped answering acknowledges it only once it resumes, having answered nothing
    // else either, or never (the driver then gives the connection up).
    const bool prompt = Clock::now() < driver_cut_ + kCancelAnswered;
    const bool others =
        answers_ && answers_->HeardBetween(std::max(started_, driver_cut_ - kOthersAnswered), driver_cut_);
    const bool answered = healthy() && (prompt || others);
    broken_ = true;
    return kit::Error(Scrub(err.message(), password_), answered ? kTimedOutRunning : kTimedOut);
  }
  switch (err.code()) {
    case kReadFailed:
    case kWriteFailed:
    case kUnexpectedEOF:
    case kConnectTimeout:
      broken_ = true;
      break;
    default:
      break;
  }
  return kit::Error(Scrub(err.message(), password_), err.code());
}

void Answers::Heard(Clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  seconds_[size_t(ns / kSecond % kSeconds)].store(ns + 1, std::memory_order_relaxed);
}

bool Answers::HeardBetween(Clock::time_point from, Clock::time_point to) const {
  using std::chrono::nanoseconds;
  const int64_t first = std::chrono::duration_cast<nanoseconds>(from.time_since_epoch()).count();
  const int64_t last = std::chrono::duration_cast<nanoseconds>(to.time_since_epoch()).count();
  if (last < 0) return false;
  for (int64_t s = std::max(first / kSecond, last / kSecond - kSeconds + 1); s <= last / kSecond; ++s) {
    if (s < 0) continue;
    const int64_t heard = seconds_[size_t(s % kSeconds)].load(std::memory_order_relaxed) - 1;
    if (heard / kSecond == s && heard >= first && heard <= last) return true;
  }
  return false;
}

kit::Error Connection::Run(std::string_view statement, const Params& params, const QueryOptions& opts, bool want_rows,
                           Rows* out, const Pool::RowSink* sink) {
  kit::Error err = Execute(statement, params, opts, want_rows, out, sink);
  // The server answered: with its result, or with an error of its own.
  if (answers_ && (!err || IsServerError(err))) answers_->Heard(Clock::now());
  // On this thread, so also after an interrupt: a result left unread is cancelled here and
  // the driver reads the server's acknowledgement.
  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  // The block buffers and the fetched count belong to this statement only.
  SQLFreeStmt(stmt_, SQL_UNBIND);
  SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
  if (err) healthy();
  return err;
}

// The TEXTSIZE that delivers at least `max_value_bytes` bytes of UTF-8 of any long value
// that has them. The server counts its own bytes: two per UTF-16 unit, at least one per
// character of a code page, while every character takes at least one byte of UTF-8 (and a
// surrogate pair four); a few more allow for a character the server cuts in two.
int64_t TextSizeFor(size_t max_value_bytes) {
  if (max_value_bytes == 0 || max_value_bytes >= size_t(kTextSizeWhole / 2 - 8)) return kTextSizeWhole;
  return 2 * int64_t(max_value_bytes) + 8;
}

namespace {

// The block comment a statement begins with (such as the agent's marker), or nothing.
std::string_view LeadingComment(std::string_view statement) {
  if (statement.substr(0, 2) != "/*") return {};
  const size_t end = statement.find("*/", 2);
  return end == std::string_view::npos ? std::string_view() : statement.substr(0, end + 2);
}

}  // namespace

kit::Error Connection::FitTextSize(std::string_view statement, const QueryOptions& opts) {
  // Most statements read no long value, and leave the text size as the last one set it:
  // switching back and forth would cost a round trip for nearly every statement.
  if (opts.max_value_bytes == 0) return kit::Error();
  const int64_t want = TextSizeFor(opts.max_value_bytes);
  if (want == text_size_) return kit::Error();
  // The statement's own comment goes in front, so that whoever watches the server's requests
  // takes this one for part of the same work (the agent leaves its own statements out).
  std::string set(LeadingComment(statement));
  if (!set.empty()) set += ' ';
  set += fmt::format("SET TEXTSIZE {}", want);
  text_size_ = 0;
  SQLRETURN rc = SQLExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(set.data()), SQLINTEGER(set.size()));
  while (SQL_SUCCEEDED(rc)) rc = SQLMoreResults(stmt_);
  if (rc != SQL_NO_DATA) return StatementError(rc, opts);
  SQLFreeStmt(stmt_, SQL_CLOSE);
  text_size_ = want;
  return kit::Error();
}

kit::Error Connection::Execute(std::string_view statement, const Params& params, const QueryOptions& opts,
                               bool want_rows, Rows* out, const Pool::RowSink* sink) {
  // The deadline is the driver's own query time-out, which it acts on while it waits for the
  // server: it sends the cancel itself, and gives the connection up when the server does not
  // acknowledge it within a second time-out. Set for every statement, 0 (none) included, so
  // that no statement keeps the time-out of the one before it on this handle. The text size
  // statement below runs under the same time-out.
  SQLULEN timeout = 0;
  if (opts.deadline) {
    auto left = std::chrono::duration<double>(*opts.deadline - Clock::now()).count();
    if (left <= 0) return kit::Error("mssql: statement timed out", kTimedOut);
    timeout = SQLULEN(std::ceil(left));
  }
  SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout), 0);
  started_ = Clock::now();
  driver_cut_ = started_ + std::chrono::seconds(timeout);

  // Registration with the caller's Cancel comes before the check below, so that a Trigger
  // racing with the start either stops us there or is seen at the next block of rows.
  if (opts.cancel && !opts.cancel->Register([this] { Interrupt(); })) {
    return kit::Error("mssql: statement cancelled", kCancelled);
  }
  struct Unreg {
    Cancel* c;
    ~Unreg() {
      if (c) c->Unregister();
    }
  } unreg{opts.cancel};
  // An interrupt that came before the start is kept, so that the statement never reaches the
  // server: a pool closed at shutdown must not send work to a server that has stopped
  // answering.
  if (auto err = Interrupted(opts)) return err;
  if (auto err = FitTextSize(statement, opts)) return err;
  // Bound only now: the text size statement runs on the same handle, without them.
  std::vector<ParamBuf> bufs;
  if (auto err = BindParams(stmt_, params, bufs)) return err;
  if (auto err = Interrupted(opts)) return err;
  SQLRETURN rc = SQLExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(statement.data())),
                               SQLINTEGER(statement.size()));
  if (rc == SQL_NO_DATA) {
    if (auto err = Interrupted(opts)) return err;
    if (out) out->affected = 0;
    return kit::Error();
  }
  if (!SQL_SUCCEEDED(rc)) return StatementError(rc, opts);

  for (;;) {
    if (auto err = Interrupted(opts)) return err;
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(stmt_, &ncols);
    if (ncols > 0 && want_rows) return ReadResult(out, opts, sink);
    SQLLEN count = -1;
    if (SQL_SUCCEEDED(SQLRowCount(stmt_, &count)) && count >= 0 && out) out->affected = count;
    rc = SQLMoreResults(stmt_);
    if (rc == SQL_NO_DATA) return kit::Error();
    if (!SQL_SUCCEEDED(rc)) return StatementError(rc, opts);
  }
}

namespace {

enum class Decoded : uint8_t { Ok, TooLong, BadSize };

}  // namespace

// Fills the cells of a fresh row in place, without a temporary Value per cell.
struct CellWriter {
  template <typename I>
  static Decoded Int(Value& v, I x) {
    if (v.len_ == Value::kOnHeap) v.Release();
    v.len_ = 0;
    v.kind_ = Value::Kind::Int;
    const int64_t i = int64_t(x);
    std::memcpy(v.b_, &i, sizeof i);
    return Decoded::Ok;
  }
  template <typename F>
  static Decoded Float(Value& v, F x) {
    if (v.len_ == Value::kOnHeap) v.Release();
    v.len_ = 0;
    v.kind_ = Value::Kind::Float;
    const double d = double(x);
    std::memcpy(v.b_, &d, sizeof d);
    return Decoded::Ok;
  }
  static Decoded Text(Value& v, const char* p, size_t n, Value::Kind kind = Value::Kind::Text) {
    // A streamed row's cell that held a long value of about this length keeps its string
    // (a handle per row of a plan-cache view, say): no allocation per row.
    if (n > Value::kInline && v.len_ == Value::kOnHeap) {
      std::string* s = v.heap();
      if (s->capacity() >= n && s->capacity() <= 2 * n) {
        s->assign(p, n);
        v.kind_ = kind;
        return Decoded::Ok;
      }
    }
    v.SetText(p, n, kind);
    return Decoded::Ok;
  }
  // Empties a cell of a streamed row for its next value.
  static void Clear(Value& v) {
    if (v.len_ == Value::kOnHeap) v.Release();
    v.len_ = 0;
    v.kind_ = Value::Kind::Null;
  }
};

namespace {

// How a cell is read from the driver's buffer. The driver's own conversions (to text, to
// 64-bit integers) cost several times what decoding the raw value costs, so every column
// whose raw form is fixed comes as bytes and is decoded here.
enum class Cell : uint8_t {
  Int,        // SQL_C_BINARY: the integer's (or bit's) own 1, 2, 4 or 8 bytes
  Float,      // SQL_C_BINARY: the IEEE value of a real (4 bytes) or float (8)
  Decimal,    // SQL_C_BINARY: SQL_NUMERIC_STRUCT of a decimal or numeric, formatted here
  Chars,      // SQL_C_CHAR: UTF-8 text as the driver converts it
  Wide,       // SQL_C_BINARY of an nchar/nvarchar: the server's UTF-16LE, converted here
  Bytes,      // SQL_C_BINARY
  Timestamp,  // SQL_C_TYPE_TIMESTAMP, formatted here
  Date,       // SQL_C_TYPE_DATE, formatted here
};

// How a column travels from the driver: bound to a block buffer, fetched many rows at a
// time, or read cell by cell with SQLGetData when its width has no useful bound.
struct ColumnPlan {
  Cell cell = Cell::Chars;
  bool bound = false;
  SQLSMALLINT ctype = SQL_C_CHAR;
  SQLLEN width = 0;   // bytes of one cell in the block buffer
  size_t offset = 0;  // of the column's cells in the block buffer
  int scale = 0;      // digits of a second's fraction, for timestamps
};

// The buffer a long value is read through with SQLGetData, a chunk at a time.
constexpr SQLLEN kLongChunk = 64 * 1024;
// Declared widths past which a column is read with SQLGetData: long enough for the
// everyday names and texts of catalog views, short enough that a block stays small.
constexpr SQLULEN kMaxBoundChars = 4000;
constexpr SQLULEN kMaxBoundBytes = 8000;
// A block's bound cells. Enough for the rows of a typical result to come in a few fetches;
// small results touch only the first rows' pages of it.
constexpr size_t kBlockBytes = 256 << 10;
constexpr SQLULEN kMaxBlockRows = 256;
// Time, money and GUID text is short whatever the column.
constexpr SQLLEN kShortTextWidth = 64;

// FreeTDS's time and datetimeoffset types.
constexpr SQLSMALLINT kSsTime2 = -154;
constexpr SQLSMALLINT kSsTimestampOffset = -155;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// `type_name` tells decimal and numeric (raw as SQL_NUMERIC_STRUCT) from money, which the
// driver also reports as SQL_DECIMAL but hands over raw in its own 8-byte layout.
// Whether the server cuts the column's values to the text size: the (max) types, whose
// declared size the driver reports as 0, and text, ntext and image.
bool CutByTextSize(SQLSMALLINT type, SQLULEN size) {
  switch (type) {
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR:
    case SQL_LONGVARBINARY:
      return true;
    case SQL_VARCHAR:
    case SQL_WVARCHAR:
    case SQL_VARBINARY:
      return size == 0 || size > 8000;
    default:
      return false;
  }
}

void Plan(ColumnPlan& p, SQLSMALLINT type, SQLULEN size, SQLSMALLINT digits, std::string_view type_name) {
  auto bind = [&](Cell cell, SQLSMALLINT ctype, SQLLEN width) {
    p.cell = cell, p.ctype = ctype, p.width = width, p.bound = true;
  };
  p.cell = Cell::Chars, p.ctype = SQL_C_CHAR;
  switch (type) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT:
    case SQL_BIT:
      return bind(Cell::Int, SQL_C_BINARY, 8);
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE:
      return bind(Cell::Float, SQL_C_BINARY, 8);
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      p.cell = Cell::Bytes, p.ctype = SQL_C_BINARY;
      if (type != SQL_LONGVARBINARY && size > 0 && size <= kMaxBoundBytes) bind(Cell::Bytes, SQL_C_BINARY, SQLLEN(size));
      return;
    case SQL_CHAR:
    case SQL_VARCHAR:
      // A declared size counts bytes of the column's code page; none takes more than three
      // bytes of UTF-8. The NUL needs one more. These stay with the driver's conversion,
      // costly as it is: only the driver knows the column's collation (hence its code
      // page), and a cell once read raw cannot be read again converted, so no raw path
      // could fall back for a cell that turns out not to be ASCII.
      if (size > 0 && size <= kMaxBoundChars) bind(Cell::Chars, SQL_C_CHAR, SQLLEN(3 * size + 1));
      return;
    case SQL_WCHAR:
    case SQL_WVARCHAR:
      if (size > 0 && size <= kMaxBoundChars) bind(Cell::Wide, SQL_C_BINARY, SQLLEN(2 * size));
      return;
    case SQL_TYPE_TIMESTAMP:
      p.scale = std::clamp<int>(digits, 0, 9);
      return bind(Cell::Timestamp, SQL_C_TYPE_TIMESTAMP, sizeof(SQL_TIMESTAMP_STRUCT));
    case SQL_TYPE_DATE:
      return bind(Cell::Date, SQL_C_TYPE_DATE, sizeof(SQL_DATE_STRUCT));
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      if (StartsWith(type_name, "decimal") || StartsWith(type_name, "numeric")) {
        return bind(Cell::Decimal, SQL_C_BINARY, sizeof(SQL_NUMERIC_STRUCT));
      }
      return bind(Cell::Chars, SQL_C_CHAR, kShortTextWidth);
    case SQL_TYPE_TIME:
    case SQL_GUID:
    case kSsTime2:
    case kSsTimestampOffset:
      return bind(Cell::Chars, SQL_C_CHAR, kShortTextWidth);
    default:
      return;  // long text, XML, sql_variant and the unknown: as UTF-8 text
  }
}


template <typename T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One bound cell (not NULL) of `ind` bytes into `v` (fresh, or the same column's cell of the
// last block), a text or binary one cut to `limit` bytes; `wide` has room for the UTF-8 of
// the widest nvarchar cell.
Decoded Decode(const ColumnPlan& p, const char* cell, SQLLEN ind, size_t limit, Value& v, char* wide) {
  switch (p.cell) {
    case Cell::Int:
      switch (ind) {
        case 1:  // tinyint and bit are unsigned
          return CellWriter::Int(v, static_cast<unsigned char>(cell[0]));
        case 2:
          return CellWriter::Int(v, Load<int16_t>(cell));
        case 4:
          return CellWriter::Int(v, Load<int32_t>(cell));
        case 8:
          return CellWriter::Int(v, Load<int64_t>(cell));
        default:
          return Decoded::BadSize;
      }
    case Cell::Float:
      if (ind == 8) return CellWriter::Float(v, Load<double>(cell));
      if (ind == 4) return CellWriter::Float(v, Load<float>(cell));
      return Decoded::BadSize;
    case Cell::Decimal: {
      if (ind != SQLLEN(sizeof(SQL_NUMERIC_STRUCT))) return Decoded::BadSize;
      const auto n = Load<SQL_NUMERIC_STRUCT>(cell);
      if (n.scale < 0 || n.scale > 38) return Decoded::BadSize;
      char text[kDecimalTextMax];
      // The structure's sign is 1 for a positive value and 0 for a negative one.
      return CellWriter::Text(v, text, FormatDecimal(n.val, n.scale, n.sign == 0, text));
    }
    case Cell::Timestamp: {
      const auto t = Load<SQL_TIMESTAMP_STRUCT>(cell);
      char text[kTimestampTextMax];
      return CellWriter::Text(v, text,
                              FormatTimestamp(t.year, t.month, t.day, t.hour, t.minute, t.second, t.fraction, p.scale, text));
    }
    case Cell::Date: {
      const auto d = Load<SQL_DATE_STRUCT>(cell);
      char text[kTimestampTextMax];
      return CellWriter::Text(v, text, FormatDate(d.year, d.month, d.day, text));
    }
    case Cell::Chars:
    case Cell::Wide:
    case Cell::Bytes:
      break;
  }
  // The widths leave room for any value the column can hold; a longer one is refused
  // rather than cut short.
  const SQLLEN room = p.width - (p.cell == Cell::Chars ? 1 : 0);
  if (ind < 0 || ind > room) return Decoded::TooLong;
  if (p.cell == Cell::Wide) {
    const size_t n = Utf16ToUtf8(reinterpret_cast<const unsigned char*>(cell), size_t(ind) / 2, wide);
    return CellWriter::Text(v, wide, std::min(n, limit));
  }
  return CellWriter::Text(v, cell, std::min(size_t(ind), limit),
                          p.cell == Cell::Chars ? Value::Kind::Text : Value::Kind::Binary);
}

}  // namespace

kit::Error Connection::ReadLongCell(SQLUSMALLINT col, bool text, SQLSMALLINT ctype, size_t limit, char* chunk,
                                    Value& v, const QueryOptions& opts) {
  // Long values come in chunks; every chunk but the last fills the buffer (less the
  // terminating NUL for text). sql_variant warns of truncation on every call, so the chunk is
  // large enough to hold any such value at once. Past the limit nothing more is asked for:
  // the driver drops the rest of the value with the row.
  const SQLLEN usable = kLongChunk - (text ? 1 : 0);
  std::string value;
  SQLLEN ind = 0;
  while (value.size() < limit) {
    SQLRETURN rc = SQLGetData(stmt_, col, ctype, chunk, kLongChunk, &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return StatementError(rc, opts);
    if (ind == SQL_NULL_DATA) return kit::Error();  // v stays NULL
    const bool more = rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind > usable);
    const size_t got = more ? size_t(usable) : size_t(std::min(ind, usable));
    if (more && ind != SQL_NO_TOTAL && value.empty()) value.reserve(std::min(size_t(ind), limit));
    value.append(chunk, std::min(got, limit - value.size()));
    if (!more) break;
  }
  v = text ? Value::Text(std::move(value)) : Value::Bytes(std::move(value));
  return kit::Error();
}

kit::Error Connection::ReadResult(Rows* out, const QueryOptions& opts, const Pool::RowSink* sink) {
  SQLSMALLINT ncols = 0;
  SQLNumResultCols(stmt_, &ncols);
  std::vector<ColumnPlan> plan(ncols);
  out->columns.resize(ncols);
  bool any_long = false;
  size_t row_width = 0;
  for (SQLSMALLINT c = 0; c < ncols; ++c) {
    SQLCHAR name[512];
    SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeCol(stmt_, SQLUSMALLINT(c + 1), name, sizeof name, &name_len, &type, &size, &digits, &nullable);
    out->columns[c].assign(reinterpret_cast<char*>(name), std::min<size_t>(name_len, sizeof name - 1));
    char type_name[64] = {};
    if (type == SQL_DECIMAL || type == SQL_NUMERIC) {
      SQLSMALLINT len = 0;
      SQLLEN unused = 0;
      SQLColAttribute(stmt_, SQLUSMALLINT(c + 1), SQL_DESC_TYPE_NAME, type_name, sizeof type_name - 1, &len, &unused);
    }
    Plan(plan[c], type, size, digits, type_name);
    // A statement without a bound on its values expects none that the text size could cut;
    // one that meets such a column on a connection whose text size is cut would read values
    // cut without knowing it.
    if (opts.max_value_bytes == 0 && text_size_ != kTextSizeWhole && CutByTextSize(type, size)) {
      return kit::Error::format("sql: column {} holds long values, but the statement sets no bound for them",
                                out->columns[c]);
    }
    if (plan[c].bound) {
      row_width += size_t(plan[c].width);
    } else {
      any_long = true;
    }
  }

  // SQLGetData reads from the last row of a block, so a result with a long column is read
  // one row at a time (its short columns still bound).
  const SQLULEN block =
      any_long ? 1 : std::clamp<SQLULEN>(kBlockBytes / std::max<size_t>(row_width, 1), 1, kMaxBlockRows);
  // Column-wise: each column's cells side by side, at the width of its C type (the driver
  // steps fixed-size types by their size, whatever the buffer length). Every column starts
  // on an 8-byte boundary.
  size_t total = 0;
  for (auto& p : plan) {
    if (!p.bound) continue;
    p.offset = total;
    total += (size_t(p.width) * block + 7) & ~size_t(7);
  }
  // Made on a thread's first long value: most threads never read one. Left unwritten, so
  // that only as much of it becomes resident as the longest value has filled.
  thread_local std::unique_ptr<char[]> chunk;
  if (any_long && !chunk) chunk.reset(new char[kLongChunk]);
  const size_t limit = opts.max_value_bytes > 0 ? opts.max_value_bytes : SIZE_MAX;
  // UTF-8 of the widest bound nvarchar cell, built here so that a short value stays in its
  // string's own storage.
  size_t wide_units = 0;
  for (const auto& p : plan) {
    if (p.bound && p.cell == Cell::Wide) wide_units = std::max(wide_units, size_t(p.width) / 2);
  }
  std::vector<char> wide(3 * wide_units);
  // Left uninitialised: the driver writes every cell it reports, and pages never written
  // (the rows past a short result's end) are never made resident.
  if (block_buf_size_ < total / 8) {
    block_buf_.reset(new uint64_t[total / 8]);
    block_buf_size_ = total / 8;
  }
  block_ind_.resize(size_t(ncols) * block);
  char* base = reinterpret_cast<char*>(block_buf_.get());
  SQLLEN* inds = block_ind_.data();

  SQLULEN fetched = 0;
  if (!SQL_SUCCEEDED(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0)) ||
      !SQL_SUCCEEDED(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(block), 0)) ||
      !SQL_SUCCEEDED(SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0))) {
    return StatementError(SQL_ERROR, opts);
  }
  for (SQLSMALLINT c = 0; c < ncols; ++c) {
    const auto& p = plan[c];
    if (!p.bound) continue;
    SQLRETURN rc = SQLBindCol(stmt_, SQLUSMALLINT(c + 1), p.ctype, base + p.offset, p.width, &inds[size_t(c) * block]);
    if (!SQL_SUCCEEDED(rc)) return StatementError(rc, opts);
  }

  auto too_long = [&](SQLSMALLINT c) {
    return kit::Error(fmt::format("mssql: column {} holds a value longer than its declared size", kit::quote(out->columns[c])));
  };
  auto bad_cell = [&](SQLSMALLINT c, SQLLEN ind) {
    return kit::Error(fmt::format("mssql: column {} arrived as {} bytes, not a value of its type", kit::quote(out->columns[c]), ind));
  };

  for (;;) {
    // An interrupt is acted on here, between blocks, by the thread the statement runs on.
    if (auto err = Interrupted(opts)) return err;
    if (opts.deadline && Clock::now() >= *opts.deadline) return kit::Error("mssql: statement timed out", kTimedOut);
    fetched = 0;
    SQLRETURN rc = SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return StatementError(rc, opts);
    size_t first = 0;
    if (sink != nullptr) {
      // Streamed: one block's rows, their cells filled again for each block (every cell
      // below is written: a value, or emptied for a NULL).
      if (out->rows.size() > fetched) out->rows.resize(fetched);
      while (out->rows.size() < fetched) out->rows.emplace_back(size_t(ncols));
    } else {
      if (out->rows.empty()) out->rows.reserve(fetched < block ? fetched : 4 * block);
      first = out->rows.size();
      for (SQLULEN r = 0; r < fetched; ++r) out->rows.emplace_back(size_t(ncols));
    }
    // Column by column: the decoding of one type over a run of cells, with no choice per
    // cell.
    Row* rows = out->rows.data() + first;
    for (SQLSMALLINT c = 0; c < ncols; ++c) {
      const auto& p = plan[c];
      if (!p.bound) continue;
      const SQLLEN* col_inds = inds + size_t(c) * block;
      const char* cells = base + p.offset;
      for (SQLULEN r = 0; r < fetched; ++r) {
        const SQLLEN ind = col_inds[r];
        if (ind == SQL_NULL_DATA) {
          CellWriter::Clear(rows[r][size_t(c)]);
          continue;
        }
        switch (Decode(p, cells + size_t(p.width) * r, ind, limit, rows[r][size_t(c)], wide.data())) {
          case Decoded::Ok:
            continue;
          case Decoded::TooLong:
            return too_long(c);
          case Decoded::BadSize:
            return bad_cell(c, ind);
        }
      }
    }
    // Long columns in column order, as SQLGetData wants them; their blocks are one row.
    for (SQLULEN r = 0; r < fetched; ++r) {
      for (SQLSMALLINT c = 0; c < ncols; ++c) {
        const auto& p = plan[c];
        if (p.bound) continue;
        CellWriter::Clear(rows[r][size_t(c)]);  // a NULL leaves it so
        if (auto err = ReadLongCell(SQLUSMALLINT(c + 1), p.cell != Cell::Bytes, p.ctype, limit, chunk.get(),
                                    rows[r][size_t(c)], opts)) {
          return err;
        }
      }
    }
    if (sink != nullptr) {
      for (SQLULEN r = 0; r < fetched; ++r) {
        if (auto err = (*sink)(*out, rows[r])) {
          out->rows.clear();
          return err;
        }
      }
    }
  }
  if (sink != nullptr) out->rows.clear();
  return kit::Error();
}

}  // namespace qz::sql
