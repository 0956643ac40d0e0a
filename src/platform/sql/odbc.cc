#include "platform/sql/odbc.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "kit/panic.h"
#include "kit/text.h"

namespace qz::sql {

namespace {

// sql_variant and xml as FreeTDS reports them.
constexpr SQLSMALLINT kSqlVariant = -150;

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

enum class Fetch : uint8_t { Int, Float, Text, Binary };

Fetch FetchKind(SQLSMALLINT type) {
  switch (type) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT:
    case SQL_BIT:
      return Fetch::Int;
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE:
      return Fetch::Float;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return Fetch::Binary;
    default:
      // Text of every width, decimal, numeric, money, dates, times, GUIDs, XML and
      // sql_variant: as UTF-8 text.
      (void)kSqlVariant;
      return Fetch::Text;
  }
}

}  // namespace

kit::Result<std::unique_ptr<Connection>> Connection::Open(const Settings& s, const std::string& conn_str,
                                                           std::chrono::seconds login_timeout) {
  std::unique_ptr<Connection> c(new Connection);
  c->password_ = s.password;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, Env(), &c->dbc_))) {
    c->dbc_ = SQL_NULL_HDBC;
    return kit::Error("mssql: cannot allocate a connection handle");
  }
  auto secs = std::max<int64_t>(1, login_timeout.count());
  SQLSetConnectAttr(c->dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(secs), 0);
  SQLSetConnectAttr(c->dbc_, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(secs), 0);
  SQLCHAR out[16];
  SQLSMALLINT out_len = 0;
  SQLRETURN rc = SQLDriverConnect(c->dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(conn_str.c_str())),
                                  SQLSMALLINT(conn_str.size()), out, sizeof out, &out_len, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    auto diags = Diags(SQL_HANDLE_DBC, c->dbc_);
    for (const auto& d : diags) {
      if (d.state == "HYT00" || d.native == 20003) {
        return kit::Error(fmt::format("mssql: login to {}:{} timed out after {}s", s.host, s.port, secs), kConnectTimeout);
      }
    }
    auto err = MakeError(diags, &s, "mssql: cannot connect");
    return kit::Error(Scrub(err.message(), s.password), err.code());
  }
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

void Connection::Interrupt() {
  std::lock_guard lock(cancel_mu_);
  if (!running_.load()) return;
  interrupted_ = true;
  SQLCancel(stmt_);
}

bool Connection::healthy() {
  if (broken_) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE) {
    broken_ = true;
  }
  return !broken_;
}

kit::Error Connection::StatementError(SQLRETURN rc, const QueryOptions& opts) {
  auto err = MakeError(Diags(SQL_HANDLE_STMT, stmt_), nullptr, fmt::format("mssql: statement failed ({})", rc));
  if (interrupted_ && err.code() <= 0) {
    if (opts.deadline && Clock::now() >= *opts.deadline) return kit::Error("mssql: statement timed out", kTimedOut);
    return kit::Error("mssql: statement cancelled", kCancelled);
  }
  switch (err.code()) {
    case kReadFailed:
    case kWriteFailed:
    case kUnexpectedEOF:
    case kConnectTimeout:
    case kTimedOut:
      broken_ = true;
      break;
    default:
      break;
  }
  return kit::Error(Scrub(err.message(), password_), err.code());
}

kit::Error Connection::Run(std::string_view statement, const Params& params, const QueryOptions& opts, bool want_rows,
                           Rows* out) {
  interrupted_ = false;
  kit::Error err = Execute(statement, params, opts, want_rows, out);
  {
    std::lock_guard lock(cancel_mu_);
    running_ = false;
  }
  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  if (err) healthy();
  return err;
}

kit::Error Connection::Execute(std::string_view statement, const Params& params, const QueryOptions& opts,
                               bool want_rows, Rows* out) {
  std::vector<ParamBuf> bufs;
  if (auto err = BindParams(stmt_, params, bufs)) return err;
  SQLULEN timeout = 0;
  if (opts.deadline) {
    auto left = std::chrono::duration<double>(*opts.deadline - Clock::now()).count();
    if (left <= 0) return kit::Error("mssql: statement timed out", kTimedOut);
    timeout = SQLULEN(std::ceil(left));
  }
  if (timeout) SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout), 0);

  // Registration with the caller's Cancel comes before running_, so that a Trigger racing
  // with the start either stops us here or reaches SQLCancel once the statement runs.
  if (opts.cancel && !opts.cancel->Register([this] { Interrupt(); })) {
    return kit::Error("mssql: statement cancelled", kCancelled);
  }
  struct Unreg {
    Cancel* c;
    ~Unreg() {
      if (c) c->Unregister();
    }
  } unreg{opts.cancel};
  {
    std::lock_guard lock(cancel_mu_);
    running_ = true;
  }
  SQLRETURN rc = SQLExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(statement.data())),
                               SQLINTEGER(statement.size()));
  if (rc == SQL_NO_DATA) {
    if (out) out->affected = 0;
    return kit::Error();
  }
  if (!SQL_SUCCEEDED(rc)) return StatementError(rc, opts);

  for (;;) {
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(stmt_, &ncols);
    if (ncols > 0 && want_rows) return ReadResult(out, opts);
    SQLLEN count = -1;
    if (SQL_SUCCEEDED(SQLRowCount(stmt_, &count)) && count >= 0 && out) out->affected = count;
    rc = SQLMoreResults(stmt_);
    if (rc == SQL_NO_DATA) return kit::Error();
    if (!SQL_SUCCEEDED(rc)) return StatementError(rc, opts);
  }
}

kit::Error Connection::ReadResult(Rows* out, const QueryOptions& opts) {
  SQLSMALLINT ncols = 0;
  SQLNumResultCols(stmt_, &ncols);
  std::vector<Fetch> kinds(ncols);
  out->columns.resize(ncols);
  for (SQLSMALLINT c = 0; c < ncols; ++c) {
    SQLCHAR name[512];
    SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeCol(stmt_, SQLUSMALLINT(c + 1), name, sizeof name, &name_len, &type, &size, &digits, &nullable);
    out->columns[c].assign(reinterpret_cast<char*>(name), std::min<size_t>(name_len, sizeof name - 1));
    kinds[c] = FetchKind(type);
  }
  thread_local std::vector<char> chunk(64 * 1024);
  for (;;) {
    if (opts.cancel && opts.cancel->triggered()) return kit::Error("mssql: statement cancelled", kCancelled);
    SQLRETURN rc = SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return StatementError(rc, opts);
    Row row(ncols);
    for (SQLSMALLINT c = 0; c < ncols; ++c) {
      const auto col = SQLUSMALLINT(c + 1);
      SQLLEN ind = 0;
      switch (kinds[c]) {
        case Fetch::Int: {
          SQLBIGINT v = 0;
          rc = SQLGetData(stmt_, col, SQL_C_SBIGINT, &v, 0, &ind);
          if (!SQL_SUCCEEDED(rc)) return StatementError(rc, opts);
          if (ind != SQL_NULL_DATA) row[c] = Value::Int(v);
          break;
        }
        case Fetch::Float: {
          double v = 0;
          rc = SQLGetData(stmt_, col, SQL_C_DOUBLE, &v, 0, &ind);
          if (!SQL_SUCCEEDED(rc)) return StatementError(rc, opts);
          if (ind != SQL_NULL_DATA) row[c] = Value::Float(v);
          break;
        }
        case Fetch::Text:
        case Fetch::Binary: {
          // Long values come in chunks; every chunk but the last fills the buffer (less the
          // terminating NUL for text).
          const bool text = kinds[c] == Fetch::Text;
          const SQLSMALLINT ctype = text ? SQL_C_CHAR : SQL_C_BINARY;
          const SQLLEN usable = SQLLEN(chunk.size()) - (text ? 1 : 0);
          std::string value;
          bool null = false;
          for (;;) {
            rc = SQLGetData(stmt_, col, ctype, chunk.data(), SQLLEN(chunk.size()), &ind);
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc)) return StatementError(rc, opts);
            if (ind == SQL_NULL_DATA) {
              null = true;
              break;
            }
            if (rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind > usable)) {
              if (ind != SQL_NO_TOTAL && value.empty()) value.reserve(size_t(ind));
              value.append(chunk.data(), size_t(usable));
              continue;
            }
            value.append(chunk.data(), size_t(std::min(ind, usable)));
            break;
          }
          if (!null) row[c] = text ? Value::Text(std::move(value)) : Value::Bytes(std::move(value));
          break;
        }
      }
    }
    out->rows.push_back(std::move(row));
  }
  return kit::Error();
}

}  // namespace qz::sql
