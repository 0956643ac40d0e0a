// Per-code error reporter: keeps a task that fails every second from flooding the log. An
// error is logged as a warning the first time its code is seen and then at most once per
// interval (60 s of process uptime by default) per code; repeats in between go to the debug
// function, or nowhere when there is none.
//
// Codes are remembered in a fixed-size last-seen sketch keyed by the CRC-64 of the code, so
// memory stays fixed; a collision can delay an unseen code's first warning by up to the
// interval. Update is safe from several threads: the sketch is guarded by the reporter's
// mutex and the message is built and logged outside it.
//
// The call frame a message shows is the place of the Update call (function, file and line),
// as the compiler recorded it there. It costs nothing to find and needs no debug information:
// symbolising the stack would read and keep the binary's line tables (tens of megabytes of
// resident memory for the rest of the process) on the first logged error, and a binary
// without them would show an empty frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stats/sketch/lastseen32.h"
#include "kit/error.h"

namespace qz::logerr {

// What the program's SQL tasks see of a reporter.
class Updater {
 public:
  virtual ~Updater() = default;
  // Reports one occurrence of err; an explicit code wins over the digestor. A no-error
  // value does nothing. `at` is the caller's place, the frame a message shows.
  virtual void Update(const kit::Error& err, std::optional<std::string_view> code = std::nullopt,
                      std::source_location at = std::source_location::current()) = 0;
};

using LogFunc = std::function<void(const std::string&)>;
// An error's code text and whether it is a real code (false: the code is the error's text).
using Digestor = std::function<std::pair<std::string, bool>(const kit::Error&)>;

class ErrorState;
// Adjusts a reporter during creation, before its sketch is made.
using Option = std::function<void(ErrorState&)>;

class ErrorState final : public Updater {
 public:
  ErrorState(const ErrorState&) = delete;
  ErrorState& operator=(const ErrorState&) = delete;

  void Update(const kit::Error& err, std::optional<std::string_view> code = std::nullopt,
              std::source_location at = std::source_location::current()) override;

  // The reporter's mutex, for its owner.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  const std::string& prefix() const { return prefix_; }

 private:
  friend std::unique_ptr<ErrorState> New(std::string prefix, LogFunc warn, const std::vector<Option>& options);
  friend Option SetErrorDigestor(Digestor d);
  friend Option SetMaxFramesToLog(int n);
  friend Option SetDebugFunction(LogFunc f);
  friend Option SetSketchSize(int64_t n);
  friend Option SetMinWarnIntervalSecs(uint32_t secs);
  friend Option SetUptimeSource(std::function<uint32_t()> uptime);
  friend Option SetIgnored(std::function<bool(const kit::Error&)> ignored);

  ErrorState() = default;

  std::mutex mu_;
  std::string prefix_;
  std::optional<lastseen32::Sketch> last_error_;
  LogFunc log_warn_;
  LogFunc log_debug_;
  Digestor digestor_;
  int max_frames_ = 10;
  int64_t sketch_size_ = 100;
  uint32_t min_warn_interval_secs_ = 60;
  std::function<uint32_t()> uptime_;
  std::function<bool(const kit::Error&)> ignored_;
};

// A reporter whose messages read prefix (plus a blank unless empty or ending in one), the
// call frame in square brackets when frames are logged, "(code): " and the error's text.
// A null warn function logs through the levelled logger's Warnln. Options apply in order.
std::unique_ptr<ErrorState> New(std::string prefix, LogFunc warn, const std::vector<Option>& options = {});

Option SetErrorDigestor(Digestor d);
// How many call frames a message shows (default 10; 0 = none). There is one to show, the
// Update call's: "function:file:line", the function qualified by its namespaces and classes,
// without its parameters, the file without its directory.
Option SetMaxFramesToLog(int n);
// Where suppressed repeats go (default: dropped).
Option SetDebugFunction(LogFunc f);
// Size of the last-seen sketch (default 100); panics on an unsupported size.
Option SetSketchSize(int64_t n);
// Least uptime seconds between two warnings of one code (default 60).
Option SetMinWarnIntervalSecs(uint32_t secs);
// Seam: the uptime counter (default uptime::GetUptimeSeconds).
Option SetUptimeSource(std::function<uint32_t()> uptime);
// Errors for which `ignored` holds are not reported at all (a failure that only means the
// program is ending, say). None by default.
Option SetIgnored(std::function<bool(const kit::Error&)> ignored);

// The SQL Server error number in decimal when the error carries a number, with true;
// otherwise the error's text with false.
std::pair<std::string, bool> DigestorCode(const kit::Error& err);
// The error's text, false: the default digestor.
std::pair<std::string, bool> DigestorPlain(const kit::Error& err);

}  // namespace qz::logerr
