// The SQL Server client: a pool of connections over ODBC and FreeTDS, with the settings
// of a URL-form connection string, parameterised statements and typed rows.
//
// Open takes "sqlserver://user:pass@host:port?setting=value&..." (user information and
// settings URL-escaped; names of settings compared without regard to case):
//   "app name"                the application name the server sees
//   "dial timeout"            seconds allowed for reaching the server and logging in (15)
//   "database"                the database to open
//   "ApplicationIntent"       "ReadOnly" asks for a read-only session
//   "encrypt"                 "true": TLS for the whole session; "false" (default): TLS for
//                             the login only when the server offers it; "disable": none
//   "certificate"             a CA file the server's certificate must chain to
//   "TrustServerCertificate"  "true" accepts any server certificate
// With "encrypt" true and neither "certificate" nor "TrustServerCertificate", the server's
// certificate must chain to the system roots. Whenever a certificate is verified its host
// name must match the host of the connection string. Settings never come from a host's own
// FreeTDS configuration: the pool writes and owns the FreeTDS configuration it uses.
//
// Statements run with SQLExecDirect; values always travel as bound parameters, never as
// text spliced into the statement. Text columns arrive as UTF-8, whatever their length
// (unless the statement's options bound it); NULL is an absent value.
//
// Thread-safety: a Pool is shared by many tasks; every method may be called from any thread.
// A statement runs on one connection at a time; CancelAll, Close and Cancel::Trigger may be
// called from any thread while statements run. None of them calls into the driver for a
// statement under way: the driver is safe only on the statement's own thread, which acts on
// the interrupt before it sends the statement and between blocks of rows. A statement that
// waits for its reply is not cut short; it ends when the reply comes or at its deadline, and
// one without a deadline whose server never answers, on a host that still acknowledges what
// it is sent, waits until the process ends. Only a connection over which nothing at all
// comes back (a dead network path) is given up, once silent for links::kSilenceLimit
// (link_bounds.h): its statement fails as on a lost connection, and the next one connects
// again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/error.h"
#include "platform/sql/errors.h"

namespace qz::sql {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// --- parameters -------------------------------------------------------------------------

struct Binary {
  std::string bytes;  // sent as varbinary
};
struct DateTime2 {  // sent as datetime2(7)
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
};
// A statement parameter. Text is UTF-8 and is sent as nvarchar; a monostate is NULL.
using Param = std::variant<std::monostate, int32_t, int64_t, double, std::string, Binary, DateTime2>;
using Params = std::vector<Param>;

// --- results ----------------------------------------------------------------------------

// One cell. Integer columns keep their exact value (also readable as text); decimal,
// numeric, money, date and time columns arrive as their decimal or ISO text; float and real
// as doubles; sql_variant as the text of the value it holds; binary columns as raw bytes.
struct CellWriter;

class Value {
 public:
  enum class Kind : uint8_t { Null, Int, Float, Text, Binary };

  Value() = default;
  static Value Int(int64_t v);
  static Value Float(double v);
  static Value Text(std::string v);
  static Value Bytes(std::string v);

  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() { Release(); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }

  // Absent for NULL. Ints as decimal text, floats in the shortest form, bytes as they are.
  std::optional<std::string> AsText() const;
  // Absent for NULL; an error for text that is not a number and for bytes.
  kit::Result<std::optional<double>> AsDouble() const;
  // Absent for NULL; an error for text that is not an integer, for fractions and for bytes.
  kit::Result<std::optional<int64_t>> AsInt() const;
  // The text or bytes as held, without a copy (valid while the value lives and is not
  // changed); absent for NULL and for numbers.
  std::optional<std::string_view> View() const {
    if (kind_ != Kind::Text && kind_ != Kind::Binary) return std::nullopt;
    return text();
  }
  // The integer; absent for NULL and for every other kind.
  std::optional<int64_t> IntValue() const {
    if (kind_ != Kind::Int) return std::nullopt;
    int64_t v;
    std::memcpy(&v, b_, sizeof v);
    return v;
  }

  bool operator==(const Value& o) const;

 private:
  friend struct CellWriter;  // the client fills cells in place

  // A cell is 32 bytes: numbers, and texts of up to kInline bytes (names, dates, decimals,
  // states: nearly every cell of a catalog view), live inside it; a longer text is a string
  // of its own on the heap. Large results are mostly cells, so their size and the
  // allocations they avoid decide what reading a result costs.
  static constexpr size_t kInline = 30;
  static constexpr uint8_t kOnHeap = 0xff;  // len_ of a text held in a heap string

  std::string_view text() const {
    if (len_ == kOnHeap) return *heap();
    return std::string_view(reinterpret_cast<const char*>(b_), len_);
  }
  std::string* heap() const {
    std::string* s;
    std::memcpy(&s, b_, sizeof s);
    return s;
  }
  void SetInline(const char* p, size_t n, Kind kind);  // n at most kInline
  void SetText(const char* p, size_t n, Kind kind);
  void SetText(std::string&& s, Kind kind);
  void Release();

  alignas(8) unsigned char b_[kInline] = {};  // the number, the inline text or the heap pointer
  uint8_t len_ = 0;                           // bytes of inline text, or kOnHeap
  Kind kind_ = Kind::Null;
};
static_assert(sizeof(Value) == 32);

using Row = std::vector<Value>;

// The first result set of a statement, read to its end.
struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  // Rows affected as the server counted them (-1 when not reported); for Exec.
  int64_t affected = -1;

  size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
  // The index of a column by name, or none.
  std::optional<size_t> Column(std::string_view name) const;
};

// --- cancellation -----------------------------------------------------------------------

// A cancellation signal a caller hands to a statement. Trigger (from any thread) stops the
// statement running under it, if any, at its next block of rows (see the thread-safety note
// above), and makes later statements under it fail at once with kCancelled. A null Cancel
// never fires.
class Cancel {
 public:
  Cancel() = default;
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  void Trigger();
  bool triggered() const { return fired_.load(); }

  // For the pool: registers the function that interrupts the running statement; returns
  // false when already triggered. Cleared with Unregister.
  bool Register(std::function<void()> interrupt);
  void Unregister();

 private:
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::function<void()> interrupt_;
};

// Options of one statement. A deadline bounds the whole statement (sent, run and read);
// past it the statement fails with kTimedOut. While the statement waits for the server, the
// driver's own query time-out keeps it: the driver then sends the cancel, and when the
// server does not acknowledge even that within as long again, it gives the connection up.
// A server that acknowledges the cancel at once, or later but having answered the pool's
// other statements meanwhile, was running the statement all along: the failure then has
// the code kTimedOutRunning (errors.h).
// Without a deadline a statement waits for the server as long as it takes.
//
// With max_value_bytes above 0, no text or binary value of the result arrives longer than
// that: a longer one arrives as its first max_value_bytes bytes (a text may then end inside
// a character). The rest is not kept, and the server sends little of it: before such a
// statement the connection's TEXTSIZE is set to what the cut needs when it has another, a
// statement of its own that repeats the statement's leading comment. The pool hands such a
// statement a connection that already has that size where it can (it opens one of its own
// while the pool has room, and waits a moment for one of that size that is in use), so that
// the size is set about once per connection, not whenever statements of different bounds
// take turns. A caller that must tell
// a cut value from one of exactly that length asks for one byte more than it uses; SIZE_MAX
// delivers every value whole. 0 (the default) is for statements that read no long (max)
// column: they leave the text size as it is, and one that meets such a column on a
// connection whose text size is cut fails instead of reading values cut unawares.
//
// `sending`, when set, is called on the caller's thread as the statement goes to the server,
// once a connection is in hand (after any wait for a free one, or for a new one's dial and
// login), and again should the statement be sent once more on another connection: a caller
// that times the server's work starts its clock there.
struct QueryOptions {
  Cancel* cancel = nullptr;
  Deadline deadline;
  size_t max_value_bytes = 0;
  std::function<void()> sending;
};

// --- the pool ---------------------------------------------------------------------------

class Pool {
 public:
  struct Impl;
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Checks the connection string and prepares the pool; connects nothing yet (the first
  // Ping or statement does). Errors (code 0) for a malformed string or a value that cannot
  // be passed safely to the driver; their messages never hold the password.
  static kit::Result<std::shared_ptr<Pool>> Open(const std::string& dsn);

  // At most n connections open at once (0: no limit, the default); statements beyond it
  // wait for a free connection. At most n idle connections kept (default 2; 0 keeps none).
  void SetMaxOpen(int n);
  void SetMaxIdle(int n);
  // How long a statement waiting for a free connection sleeps between looks when no
  // connection handed back wakes it (default 1 s; at most 50 ms with a cancel), and how long
  // one that reads long values waits for the connection of its text size that is in use
  // (250 ms). For tests: set long, they leave a waiter to what wakes it.
  void SetWaitsForTesting(std::chrono::milliseconds recheck, std::chrono::milliseconds for_text_size);

  // Runs around every new connection's opening, on the thread that opens it: `enter` is
  // called first and the function it returns after (a server in another network namespace
  // must be dialled from inside it; a connection keeps the namespace it was opened in).
  // When `enter` fails, the connection is not opened and its error is the statement's.
  // Set before the pool is used; none by default.
  using ConnectWrapper = std::function<kit::Result<std::function<void()>>()>;
  void SetConnectWrapper(ConnectWrapper enter);

  // After a new connection fails to open (the server refuses it, its login or its TLS, or
  // cannot be reached), the pool opens none for a pause, and a statement that would need
  // one fails at once with that failure, while connections already open go on serving: a
  // refusing server sees one attempt per pause from the whole pool, not one per statement.
  // The pause starts at kDialPauseFirst and doubles with each failure up to kDialPauseMost;
  // while it lasts only one attempt is under way at a time, and a failure of an attempt that
  // began before the last one was counted does not double it again. The first connection
  // that opens ends it. A cancelled or closed opening counts as neither.
  static constexpr std::chrono::seconds kDialPauseFirst{1};
  static constexpr std::chrono::seconds kDialPauseMost{30};
  struct DialNotice {
    enum class Kind { Pausing, Back };
    Kind kind = Kind::Pausing;
    int failures = 0;                     // failed openings counted, one after another
    std::chrono::nanoseconds pause{0};    // Pausing: the first pause
    std::chrono::nanoseconds outage{0};   // Back: from the first failure to the opening
    kit::Error error;                     // Pausing: the failure
  };
  // Called, outside the pool's lock and on the thread that opened, when the first failure
  // starts the pauses and when a connection opens again after them. Set before the pool is
  // used; none by default.
  void SetDialNotices(std::function<void(const DialNotice&)> notice);

  // Checks that a connection to the server works, opening one if none is idle. Bounded by
  // the deadline when given, and always by the dial time-out for a new connection.
  kit::Error Ping(Deadline deadline = std::nullopt);

  // Runs a statement and returns its first result set. Parameters are referenced in the
  // statement as ?, in order.
  kit::Result<Rows> Query(std::string_view statement, const Params& params = {}, QueryOptions opts = {});
  // Runs a statement and hands the rows of its first result set to `each` as they arrive, one
  // at a time, none kept: a row is valid only during its call (its cells are reused for later
  // rows), and `shape` is for its column names only. An error `each` returns stops the rows
  // (the rest of the result is cancelled) and is returned. Like Query, a statement that
  // failed on an idle connection before any row arrived is sent once more on a new one.
  using RowSink = std::function<kit::Error(const Rows& shape, const Row& row)>;
  kit::Error QueryEach(std::string_view statement, const Params& params, const RowSink& each, QueryOptions opts = {});
  // The first row of Query, or an error with the text "sql: no rows in result set" (code 0).
  kit::Result<Row> QueryRow(std::string_view statement, const Params& params = {}, QueryOptions opts = {});
  // Runs a statement for its effect; returns the rows affected (-1 when not reported).
  kit::Result<int64_t> Exec(std::string_view statement, const Params& params = {}, QueryOptions opts = {});

  // Interrupts every statement under way without closing the pool: one whose connection is
  // leased but not yet sent fails before it reaches the server, a running one fails at its
  // next block of rows; both with kCancelled.
  void CancelAll();
  // Refuses new work, closes idle connections and interrupts the statements under way; never
  // blocks on the server. A statement leased but not yet sent fails with "sql: database is
  // closed" before it reaches the server; a running one fails the same way at its next block
  // of rows, once the server sends it. Close does not touch a connection whose statement
  // runs: one that waits for a server that never answers (and has no deadline) is left to
  // wait, with its caller, until the process ends. A connection in use is closed when its
  // statement returns. Safe to call twice.
  void Close();

  struct Stats {
    int open = 0;
    int idle = 0;
    int in_use = 0;
    int64_t opened_total = 0;  // connections ever opened
  };
  Stats GetStats() const;

 private:
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz::sql
