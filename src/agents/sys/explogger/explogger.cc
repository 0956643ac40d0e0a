/*
 * Keeps the back-off state behind the ExpLogger interface, which only NewExpLogger creates. Every
 * Error raises a total count. Once the pause set by the last logged failure has ended, it raises
 * fail_count_ up to max_fail_count_, sets a new pause of 2 to that power in seconds, and hands the
 * prefix and text to the logging function. Reset drops the pause, and the Verify methods choose
 * between Error and Reset.
 */
#include "agents/sys/explogger/explogger.h"

namespace qz::explogger {
namespace {

class ExpLoggerState final : public ExpLogger {
 public:
  ExpLoggerState(int max_fail_count, std::function<void(const std::string&)> logger, std::string prefix)
      : max_fail_count_(max_fail_count), logger_(std::move(logger)), prefix_(std::move(prefix)) {}

  void Error(Time now, std::string_view error) override {
    ++total_fail_count_;
    if (next_log_ && now <= *next_log_) return;
    // With a limit of 0 or below, the count stays 0 and each pause is 1 second.
    if (fail_count_ < max_fail_count_) ++fail_count_;
    // Clamped so that a huge limit cannot overflow the shift.
    int exp = fail_count_ < 0 ? 0 : (fail_count_ > 40 ? 40 : fail_count_);
    // With a limit of 3 and a failure every second from 0: logs at 0 (pause to 2), 3 (to 7), 8 (to
    // 16) and 17 (to 25), and the pause stays 8 seconds from then on.
    next_log_ = now + std::chrono::seconds(int64_t{1} << exp);
    if (logger_) logger_(prefix_ + " " + std::string(error));
  }

  bool IsFirstError() const override { return total_fail_count_ == 1 && fail_count_ == 1; }

  void Reset() override {
    if (fail_count_ != 0) {
      fail_count_ = 0;
      next_log_.reset();
    }
  }

  bool VerifyNoError(Time now, std::optional<std::string_view> error) override {
    if (error) {
      Error(now, *error);
      return false;
    }
    Reset();
    return true;
  }

  bool VerifySuccess(Time now, bool success) override {
    if (!success) {
      Error(now, "operation failed.");
      return false;
    }
    Reset();
    return true;
  }

 private:
  int max_fail_count_;
  int fail_count_ = 0;
  uint64_t total_fail_count_ = 0;
  std::optional<Time> next_log_;
  std::function<void(const std::string&)> logger_;
  std::string prefix_;
};

}  // namespace

std::unique_ptr<ExpLogger> NewExpLogger(int max_fail_count, std::function<void(const std::string&)> logger,
                                        std::string prefix) {
  return std::make_unique<ExpLoggerState>(max_fail_count, std::move(logger), std::move(prefix));
}

}  // namespace qz::explogger
