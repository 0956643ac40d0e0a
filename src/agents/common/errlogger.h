// ErrLogger: an error logger for loops that may fail the same way many times in a row. An
// error whose code differs from the last one is logged at once (WARN); an unchanged code is
// repeated only once the interval has passed (or at DEBUG when the interval is 0). A sticky
// logger keeps the remembered code across successes, so a flapping connection does not log
// the same failure again and again.
//
// The clock and the log functions are seams. Not locked: one loop owns a logger.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "kit/error.h"

namespace qz::common {

// An error with an optional code text of its own. Its code is that text when given,
// otherwise the error's message; an empty CodedError means no error.
class CodedError {
 public:
  CodedError() = default;
  CodedError(kit::Error err) : err_(std::move(err)) {}  // NOLINT: implicit by design
  CodedError(kit::Error err, std::string code) : err_(std::move(err)), code_(std::move(code)) {}

  explicit operator bool() const { return static_cast<bool>(err_); }
  const kit::Error& error() const { return err_; }
  const std::string& message() const { return err_.message(); }
  // The code: empty for no error.
  std::string Code() const;

 private:
  kit::Error err_;
  std::string code_;
};

// err carrying code. With no error, no error; with an empty code, err unchanged (its code is
// then its text), so the failure is never lost.
CodedError GetCodedError(const kit::Error& err, const std::string& code);

class ErrLogger {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using LogFunc = std::function<void(const std::string&)>;

  // A non-empty prefix gets a blank appended. Empty warn/debug functions log through the
  // levelled logger; an empty clock is the monotonic clock.
  ErrLogger(std::string prefix, std::chrono::nanoseconds interval, bool sticky, Clock clock = nullptr,
            LogFunc warn = nullptr, LogFunc debug = nullptr);

  // Reports the outcome of one attempt (an empty err is a success). True when the error was
  // logged as a new one.
  bool Update(const CodedError& err);
  // Remembers err's code as logged now, without logging.
  void Set(const CodedError& err);

  const std::string& last_code() const { return last_code_; }

 private:
  std::string last_code_;
  std::string prefix_;
  std::optional<std::chrono::steady_clock::time_point> last_log_;
  std::chrono::nanoseconds interval_;
  bool sticky_;
  Clock clock_;
  LogFunc warn_;
  LogFunc debug_;
};

}  // namespace qz::common
