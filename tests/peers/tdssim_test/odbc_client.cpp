/*
 * Runs statements against the FreeTDS ODBC driver for the simulator tests. Conn owns one
 * environment, connection and statement handle; the statement handle exists only after connect
 * succeeds, and exec, exec_partial and cancel use it. exec binds parameters, executes, then
 * fetch_all walks every result set through fetch_rows, which turns each cell into text or hex. Any
 * failing call ends in take_diag, which replaces diag_ and diags_ with the records of that handle.
 */
#include "odbc_client.h"

#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstring>

namespace qz::tdssim::testing {

namespace {
constexpr SQLSMALLINT kSqlVariant = -150;  // SQL_SS_VARIANT
}  // namespace

std::string conn_str(const std::string& host, int port, const std::string& user, const std::string& pwd,
                     const std::string& extra, const std::string& db) {
  // Braces around UID and PWD keep a ';' inside them part of the value.
  return std::string("DRIVER={") + kDriver + "};SERVER=" + host + ";PORT=" + std::to_string(port) + ";UID={" + user +
         "};PWD={" + pwd + "};DATABASE=" + db + ";TDS_Version=7.4;ClientCharset=UTF-8;" + extra;
}

Conn::Conn() {
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
  // The ODBC version must be set on the environment before a connection handle is allocated from
  // it.
  SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
}

Conn::~Conn() {
  // Handles are released in reverse order of allocation: statement, session, connection,
  // environment.
  if (stmt_) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
  if (connected_) SQLDisconnect(dbc_);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

void Conn::take_diag(short type, void* handle) {
  SQLCHAR state[6] = {}, text[1024] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  diag_ = {};
  diags_.clear();
  // Record numbers start at 1 and go up until SQLGetDiagRec stops succeeding; texts longer than
  // 1023 bytes are cut at the buffer.
  for (SQLSMALLINT i = 1; SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len)); ++i)
    diags_.push_back({reinterpret_cast<char*>(state), native, reinterpret_cast<char*>(text)});
  if (!diags_.empty()) diag_ = diags_.front();
}

bool Conn::connect(const std::string& cs, int login_timeout_s) {
  // ODBC takes the integer timeout in seconds passed in the pointer argument itself.
  SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(intptr_t(login_timeout_s)), 0);
  SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)cs.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                  SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    take_diag(SQL_HANDLE_DBC, dbc_);
    return false;
  }
  connected_ = true;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_);
  return true;
}

const Rows& Conn::rows() const {
  // A shared empty set stands in when no result set was read.
  static const Rows none;
  return results_.empty() ? none : results_[0];
}

bool Conn::fetch_rows(Rows& out, int limit) {
  SQLSMALLINT ncols = 0;
  SQLNumResultCols(stmt_, &ncols);
  std::vector<SQLSMALLINT> types(static_cast<size_t>(ncols));
  // column_names is cleared only at the start of a statement's first result set and filled only
  // while results_ is empty, so later sets never change it.
  if (out.empty() && results_.empty()) column_names.clear();
  for (SQLSMALLINT c = 1; c <= ncols; ++c) {
    SQLCHAR name[256];
    SQLSMALLINT nlen, type, digits, nullable;
    SQLULEN size;
    SQLDescribeCol(stmt_, c, name, sizeof name, &nlen, &type, &size, &digits, &nullable);
    types[size_t(c - 1)] = type;
    if (results_.empty()) column_names.push_back(reinterpret_cast<char*>(name));
  }
  // A negative limit reads to SQL_NO_DATA. exec_partial passes a count and leaves the remaining
  // rows pending on the cursor.
  for (int n = 0; limit < 0 || n < limit; ++n) {
    SQLRETURN rc = SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) return true;
    if (!SQL_SUCCEEDED(rc)) {
      take_diag(SQL_HANDLE_STMT, stmt_);
      return false;
    }
    std::vector<Cell> row;
    for (SQLSMALLINT c = 1; c <= ncols; ++c) {
      SQLSMALLINT t = types[size_t(c - 1)];
      bool bin = t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY;
      SQLSMALLINT ctype = bin ? SQL_C_BINARY : SQL_C_CHAR;
      std::string value;
      bool null = false;
      std::vector<char> buf(1 << 16);
      for (;;) {
        SQLLEN ind = 0;
        rc = SQLGetData(stmt_, c, ctype, buf.data(), SQLLEN(buf.size()), &ind);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) {
          take_diag(SQL_HANDLE_STMT, stmt_);
          return false;
        }
        if (ind == SQL_NULL_DATA) {
          null = true;
          break;
        }
        // Character reads keep one byte back for the terminating NUL. A 100000-byte text therefore
        // arrives as 65535 bytes with SQL_SUCCESS_WITH_INFO, then 34465 bytes with SQL_SUCCESS.
        size_t room = bin ? buf.size() : buf.size() - 1;
        size_t got = (ind == SQL_NO_TOTAL || size_t(ind) > room) ? room : size_t(ind);
        value.append(buf.data(), got);
        // FreeTDS 1.3 keeps answering 01004 for a sql_variant read as text, however
        // large the buffer; one read holds every variant value (8000 bytes at most).
        if (rc == SQL_SUCCESS || t == kSqlVariant) {
          // When the indicator gave no usable length, got is the whole buffer, so the text is cut
          // at its first NUL.
          if (t == kSqlVariant) value.resize(strlen(value.c_str()));
          break;
        }
      }
      if (null) {
        row.emplace_back(std::nullopt);
      } else if (bin) {
        std::string h;
        char two[3];
        for (unsigned char ch : value) {
          // Two upper-case hex digits per byte, e.g. byte 0x0A becomes "0A".
          snprintf(two, sizeof two, "%02X", ch);
          h += two;
        }
        row.emplace_back(h);
      } else {
        row.emplace_back(value);
      }
    }
    out.push_back(std::move(row));
  }
  return true;
}

bool Conn::fetch_all() {
  for (;;) {
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(stmt_, &ncols);
    if (ncols > 0) {
      Rows r;
      if (!fetch_rows(r, -1)) return false;
      results_.push_back(std::move(r));
    }
    SQLRETURN rc = SQLMoreResults(stmt_);
    if (rc == SQL_NO_DATA) return true;
    if (!SQL_SUCCEEDED(rc)) {
      take_diag(SQL_HANDLE_STMT, stmt_);
      return false;
    }
  }
}

bool Conn::exec(const std::string& sql, const std::vector<Param>& params) {
  results_.clear();
  // Closes any open cursor and drops old bindings before this statement binds its own.
  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  // lens and ts are bound by address and must stay alive until SQLExecDirect returns, which
  // happens inside this function.
  std::vector<SQLLEN> lens(params.size());
  std::vector<SQL_TIMESTAMP_STRUCT> ts(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    SQLUSMALLINT n = SQLUSMALLINT(i + 1);
    // Int and BigInt both bind p.i as a 64-bit C value; only the declared SQL type differs.
    void* v = const_cast<long long*>(&p.i);
    SQLRETURN rc = SQL_ERROR;
    switch (p.kind) {
      case Param::Int:
        lens[i] = 0;
        rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, v, 0, &lens[i]);
        break;
      case Param::BigInt:
        lens[i] = 0;
        rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, v, 0, &lens[i]);
        break;
      case Param::NText:
        lens[i] = SQLLEN(p.s.size());
        // An empty string is bound with length 0 but column size 1, so the column size is never
        // zero.
        rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, p.s.size() ? p.s.size() : 1, 0,
                              const_cast<char*>(p.s.data()), SQLLEN(p.s.size()), &lens[i]);
        break;
      case Param::Binary:
        lens[i] = SQLLEN(p.s.size());
        rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, p.s.size() ? p.s.size() : 1, 0,
                              const_cast<char*>(p.s.data()), SQLLEN(p.s.size()), &lens[i]);
        break;
      case Param::Timestamp: {
        auto& t = ts[i];
        unsigned y, mo, d, h, mi, s, f = 0;
        // The fraction is read as a plain integer and times 100 gives nanoseconds, e.g. ".1234567"
        // becomes 123456700; a missing fraction leaves f at 0.
        sscanf(p.s.c_str(), "%u-%u-%u %u:%u:%u.%u", &y, &mo, &d, &h, &mi, &s, &f);
        t = {SQLSMALLINT(y), SQLUSMALLINT(mo), SQLUSMALLINT(d), SQLUSMALLINT(h), SQLUSMALLINT(mi), SQLUSMALLINT(s),
             SQLUINTEGER(f * 100)};
        lens[i] = sizeof t;
        // Column size 27 is the length of "YYYY-MM-DD HH:MM:SS.fffffff", and 7 is its number of
        // fraction digits.
        rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7, &t, 0,
                              &lens[i]);
        break;
      }
    }
    if (!SQL_SUCCEEDED(rc)) {
      take_diag(SQL_HANDLE_STMT, stmt_);
      return false;
    }
  }
  SQLRETURN rc = SQLExecDirect(stmt_, (SQLCHAR*)sql.c_str(), SQL_NTS);
  // SQL_NO_DATA, as from a searched update or delete that touched no rows, is not a failure, and
  // any later result sets are still read.
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    take_diag(SQL_HANDLE_STMT, stmt_);
    return false;
  }
  return fetch_all();
}

bool Conn::exec_partial(const std::string& sql, int rows) {
  results_.clear();
  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  SQLRETURN rc = SQLExecDirect(stmt_, (SQLCHAR*)sql.c_str(), SQL_NTS);
  if (!SQL_SUCCEEDED(rc)) {
    take_diag(SQL_HANDLE_STMT, stmt_);
    return false;
  }
  Rows r;
  // The rows read so far are kept even when fetching fails, so a test can inspect them alongside
  // diag().
  bool ok = fetch_rows(r, rows);
  results_.push_back(std::move(r));
  return ok;
}

bool Conn::cancel() {
  // May run on another thread while exec blocks on the same statement; a failure here replaces
  // diag_.
  SQLRETURN rc = SQLCancel(stmt_);
  if (!SQL_SUCCEEDED(rc)) take_diag(SQL_HANDLE_STMT, stmt_);
  return SQL_SUCCEEDED(rc);
}

}  // namespace qz::tdssim::testing
