// Back-off error logger for loops that may fail the same way for a long time: the pause
// between two logged failures doubles with every logged failure (2, 4, 8, ... seconds, up to
// 2 to the power of the fail-count limit) and a success starts afresh.
//
// The caller passes the current time to every call, so tests step time. Not locked: one loop
// owns a logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qz::explogger {

using Time = std::chrono::system_clock::time_point;

class ExpLogger {
 public:
  virtual ~ExpLogger() = default;
  // Counts a failure and logs it unless the current pause has not ended yet (a failure at
  // the very end of the pause is still held back).
  virtual void Error(Time now, std::string_view error) = 0;
  // True exactly after the first failure ever, logged, and no other.
  virtual bool IsFirstError() const = 0;
  // After a logged failure: the next failure logs at once.
  virtual void Reset() = 0;
  // With an error: Error and false; without one: Reset and true.
  virtual bool VerifyNoError(Time now, std::optional<std::string_view> error) = 0;
  // On failure: Error with "operation failed." and false; on success: Reset and true.
  virtual bool VerifySuccess(Time now, bool success) = 0;
};

// The logging function gets the line: the prefix, a blank and the error's text.
std::unique_ptr<ExpLogger> NewExpLogger(int max_fail_count, std::function<void(const std::string&)> logger,
                                        std::string prefix);

}  // namespace qz::explogger
