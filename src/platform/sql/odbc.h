// One ODBC connection to SQL Server through FreeTDS, and the statement it runs. Internal to
// the pool: the only header besides odbc.cc that sees ODBC types.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/sql/dsn.h"
#include "platform/sql/pool.h"

namespace qz::sql {

// The FreeTDS ODBC driver, loaded by absolute path (no odbcinst.ini entry is needed).
constexpr const char* kDriverPath = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";

// The TEXTSIZE a statement with QueryOptions::max_value_bytes runs with (the largest for 0).
int64_t TextSizeFor(size_t max_value_bytes);

// The seconds in which the server answered a statement on any connection of one pool. A
// statement cut at its deadline while the server answered others was running all along,
// however late the server then acknowledges the cancel; one that went unanswered with
// everything else had a server that stopped answering. Every method may be called from any
// thread.
class Answers {
 public:
  void Heard(Clock::time_point t);
  // Whether an answer came within [from, to], as far as the latest answer of each second
  // tells; looks back at most kSeconds from `to`.
  bool HeardBetween(Clock::time_point from, Clock::time_point to) const;
  static constexpr int64_t kSeconds = 128;

 private:
  static constexpr int64_t kSecond = 1'000'000'000;
  // The latest answer of second s, in nanoseconds + 1 (0: none yet), at [s % kSeconds].
  std::array<std::atomic<int64_t>, kSeconds> seconds_{};
};

class Connection {
 public:
  // Connects with `conn_str`, or when it is empty through the data source `dsn_name` as
  // s.user, and logs in within `login_timeout`.
  static kit::Result<std::unique_ptr<Connection>> Open(const Settings& s, const std::string& conn_str,
                                                        const std::string& dsn_name,
                                                        std::chrono::seconds login_timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement. With `want_rows` the first result set is read into `out`; otherwise
  // every result is drained and the last row count kept.
  // With `sink`, the rows go to it as they arrive and `out` keeps only the column names.
  kit::Error Run(std::string_view statement, const Params& params, const QueryOptions& opts, bool want_rows,
                 Rows* out, const Pool::RowSink* sink = nullptr);

  // Interrupts the statement of this lease: the one about to start fails without reaching
  // the server, and a running one stops at its next block of rows, on its own thread. With
  // `closing` every later statement on the connection fails too ("sql: database is closed").
  // Any thread; never blocks, and never calls into the driver: the driver is not safe to
  // call from another thread while a statement runs (a cancel sent while it writes the
  // request corrupts the request and aborts the process). A statement that waits for its
  // reply therefore waits on until the reply comes or its deadline passes.
  void Interrupt(bool closing = false);
  // Forgets an interrupt meant for an earlier lease; called before the connection is handed out.
  void ClearInterrupt();

  // False once the connection is known to be unusable.
  bool healthy();

  // The session's TEXTSIZE, as the last statement left it; 0 when unknown. Read it only
  // while no statement runs on the connection.
  int64_t text_size() const { return text_size_; }

  // Where this connection notes its server's answers and looks for those of the others.
  void SetAnswers(std::shared_ptr<Answers> answers) { answers_ = std::move(answers); }

 private:
  Connection() = default;
  kit::Error Execute(std::string_view statement, const Params& params, const QueryOptions& opts, bool want_rows,
                     Rows* out, const Pool::RowSink* sink);
  kit::Error ReadResult(Rows* out, const QueryOptions& opts, const Pool::RowSink* sink);
  // Sets the session's TEXTSIZE when the statement needs another one than it has.
  kit::Error FitTextSize(std::string_view statement, const QueryOptions& opts);
  // Reads the long cell of column `col` of the current row into v, in chunks of `chunk`
  // (kLongChunk bytes), keeping at most `limit` bytes.
  kit::Error ReadLongCell(SQLUSMALLINT col, bool text, SQLSMALLINT ctype, size_t limit, char* chunk, Value& v,
                          const QueryOptions& opts);
  kit::Error StatementError(SQLRETURN rc, const QueryOptions& opts);
  // The error of an interrupt the statement's thread has seen, or none.
  kit::Error Interrupted(const QueryOptions& opts) const;

  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  // The block of rows bound for SQLFetch, kept for the connection's next statement.
  std::unique_ptr<uint64_t[]> block_buf_;  // 8-byte aligned, uninitialised
  size_t block_buf_size_ = 0;              // in uint64_t
  std::vector<SQLLEN> block_ind_;
  // The session's TEXTSIZE: the login sets the largest; 0 once unknown (a SET failed).
  int64_t text_size_ = kTextSizeWhole;
  std::string address_;   // host:port, for the errors of a lost connection
  std::string password_;  // only to scrub it from messages, should a driver ever echo it
  // When the driver's query time-out cuts the running statement, if it waits for a single
  // reply. An acknowledgement of the cancel within kCancelAnswered after that comes from a
  // server that was running the statement; so does a later one when the server answered
  // other statements while this one ran, in the kOthersAnswered before the cut. Otherwise
  // the server had stopped answering.
  Clock::time_point started_{};
  Clock::time_point driver_cut_{};
  static constexpr std::chrono::seconds kCancelAnswered{1};
  static constexpr std::chrono::seconds kOthersAnswered{5};
  std::shared_ptr<Answers> answers_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> broken_{false};
};

}  // namespace qz::sql
