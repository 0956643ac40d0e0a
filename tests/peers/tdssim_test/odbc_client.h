// A small raw-ODBC client for the simulator's tests: FreeTDS loaded by path,
// statements with bound parameters through SQLExecDirect, every result set read
// back as text (binary as upper-case hex), and the diagnostic record of failures.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qz::tdssim::testing {

constexpr const char* kDriver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";

struct Diag {
  std::string state;
  int native = 0;
  std::string text;
};

using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

struct Param {
  enum Kind { Int, BigInt, NText, Binary, Timestamp } kind;
  long long i = 0;
  std::string s;  // text (UTF-8), bytes, or "YYYY-MM-DD HH:MM:SS.fffffff"
  static Param of_int(int v) { return {Int, v, {}}; }
  static Param of_bigint(long long v) { return {BigInt, v, {}}; }
  static Param of_text(std::string v) { return {NText, 0, std::move(v)}; }
  static Param of_binary(std::string v) { return {Binary, 0, std::move(v)}; }
  static Param of_timestamp(std::string v) { return {Timestamp, 0, std::move(v)}; }
};

// "DRIVER={...};SERVER=host;PORT=port;UID={user};PWD={pwd};DATABASE=db;TDS_Version=7.4;
// ClientCharset=UTF-8;" plus `extra`.
std::string conn_str(const std::string& host, int port, const std::string& user, const std::string& pwd,
                     const std::string& extra = "Encryption=off;", const std::string& db = "master");

class Conn {
 public:
  Conn();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connect(const std::string& cs, int login_timeout_s = 5);
  // Runs a statement and reads all its result sets; false with diag() on failure.
  bool exec(const std::string& sql, const std::vector<Param>& params = {});
  // Runs a statement and reads only `rows` rows of its first result set, leaving the
  // rest pending (for cancel tests).
  bool exec_partial(const std::string& sql, int rows);
  bool cancel();                 // SQLCancel on the open statement
  void* stmt() const { return stmt_; }

  const std::vector<Rows>& results() const { return results_; }
  const Rows& rows() const;  // the first result set
  std::vector<std::string> column_names;  // of the first result set
  const Diag& diag() const { return diag_; }     // the first record of the last failure
  const std::vector<Diag>& diags() const { return diags_; }  // all of them, in order

 private:
  bool fetch_all();
  bool fetch_rows(Rows& out, int limit);
  void take_diag(short type, void* handle);
  void* env_ = nullptr;
  void* dbc_ = nullptr;
  void* stmt_ = nullptr;
  bool connected_ = false;
  std::vector<Rows> results_;
  Diag diag_;
  std::vector<Diag> diags_;
};

}  // namespace qz::tdssim::testing
