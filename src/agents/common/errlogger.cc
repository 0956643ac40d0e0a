/*
 * Tracks one loop's failures: a code unlike the last one logs at WARN at once, a repeated code
 * logs at WARN again only after the interval, and with a zero interval each repeat goes to DEBUG.
 * The remembered code and time of the last log are shared by Update and Set, so Set can make a
 * later Update treat a known code as a repeat.
 */
#include "agents/common/errlogger.h"

#include "log/log.h"

namespace qz::common {

std::string CodedError::Code() const {
  if (!err_) return {};
  // An error without a code of its own is keyed by its message, so two failures with different
  // texts count as different codes.
  return code_.empty() ? err_.message() : code_;
}

CodedError GetCodedError(const kit::Error& err, const std::string& code) {
  if (!err) return {};
  if (code.empty()) return CodedError(err);
  return CodedError(err, code);
}

ErrLogger::ErrLogger(std::string prefix, std::chrono::nanoseconds interval, bool sticky, Clock clock, LogFunc warn,
                     LogFunc debug)
    : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), clock_(std::move(clock)),
      warn_(std::move(warn)), debug_(std::move(debug)) {
  // The blank is added once here, so every log call can simply join prefix and message.
  if (!prefix_.empty()) prefix_ += ' ';
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!warn_) warn_ = [](const std::string& m) { log::Warnln(m); };
  if (!debug_) debug_ = [](const std::string& m) { log::Debugln(m); };
}

bool ErrLogger::Update(const CodedError& err) {
  // Only a non-sticky logger forgets on success, so after it the same failure logs again at once
  // as new.
  if (!err) {
    if (!sticky_) {
      last_code_.clear();
      last_log_.reset();
    }
    return false;
  }
  std::string code = err.Code();
  if (code != last_code_) {
    last_code_ = std::move(code);
    last_log_ = clock_();
    warn_(prefix_ + err.message());
    return true;
  }
  // E.g. interval 60 s, last log at 10 s: a repeat at 40 s is silent, one at 70 s logs and moves
  // the mark to 70 s.
  if (interval_ > std::chrono::nanoseconds(0)) {
    auto now = clock_();
    if (!last_log_ || now - *last_log_ >= interval_) {
      last_log_ = now;
      warn_(prefix_ + err.message());
    }
    return false;
  }
  debug_(prefix_ + err.message());
  return false;
}

void ErrLogger::Set(const CodedError& err) {
  last_code_ = err.Code();
  // No error leaves no time mark.
  if (last_code_.empty()) {
    last_log_.reset();
  } else {
    last_log_ = clock_();
  }
}

}  // namespace qz::common
