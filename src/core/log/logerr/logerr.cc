/*
 * Builds ErrorState objects that rate-limit warnings per error. Each error is reduced to a code
 * text, hashed with CRC-64, and looked up in a last-seen sketch holding the uptime of that code's
 * last warning. New applies its options in order over the defaults and only then makes the sketch,
 * so SetSketchSize takes effect. Update warns at most once per interval for a given code, sends
 * repeats to the debug function when one is set, and can prefix the source frame.
 */
#include "core/log/logerr/logerr.h"

#include <fmt/format.h>

#include "core/stats/sketch/crc64.h"
#include "core/uptime/uptime.h"
#include "log/log.h"

namespace qz::logerr {
namespace {

std::string_view AfterLastSlash(std::string_view s) {
  size_t p = s.rfind('/');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

// The function's name in the compiler's signature text ("void qz::x::f(int) const",
// "qz::x::g()::<lambda()>", "int qz::x::h(T) [with T = int]"): what comes before the
// parameter list and after the return type; a lambda is named by the function it is in.
std::string FunctionName(std::string_view sig) {
  // Template arguments after " [with " are cut first, so their blanks are not taken as the end of
  // the return type.
  if (size_t w = sig.find(" [with "); w != std::string_view::npos) sig = sig.substr(0, w);
  size_t from = 0, to = sig.size();
  int angles = 0;
  for (size_t i = 0; i < sig.size(); ++i) {
    // Operator symbols are stepped over, so their '(' or angle brackets neither end the name nor
    // change the angle depth.
    if (sig.compare(i, 8, "operator") == 0) {  // its symbol may be "()", or hold '<' or '>'
      size_t j = i + 8;
      if (sig.compare(j, 2, "()") == 0) j += 2;
      while (j < sig.size() && std::string_view("<>=!+-*/%&|^~[],").find(sig[j]) != std::string_view::npos) ++j;
      i = j - 1;
      continue;
    }
    const char c = sig[i];
    if (c == '<') {
      ++angles;
    } else if (c == '>') {
      if (angles > 0) --angles;
    } else if (angles == 0 && c == ' ') {
      from = i + 1;
    } else if (angles == 0 && c == '(') {
      to = i;
      break;
    }
  }
  std::string name(sig.substr(from, to - from));
  // Removes every "{anonymous}::" (13 bytes), and falls back to the whole signature when nothing
  // is left.
  for (size_t p; (p = name.find("{anonymous}::")) != std::string::npos;) name.erase(p, 13);
  return name.empty() ? std::string(sig) : name;
}

std::string FrameText(const std::source_location& at) {
  return fmt::format("{}:{}:{}", FunctionName(at.function_name()), AfterLastSlash(at.file_name()), at.line());
}

}  // namespace

std::unique_ptr<ErrorState> New(std::string prefix, LogFunc warn, const std::vector<Option>& options) {
  std::unique_ptr<ErrorState> s(new ErrorState());
  // A non-empty prefix always ends in a blank before the rest of the message.
  if (!prefix.empty() && prefix.back() != ' ') prefix += ' ';
  s->prefix_ = std::move(prefix);
  s->log_warn_ = warn ? std::move(warn) : LogFunc([](const std::string& m) { log::Warnln(m); });
  s->digestor_ = DigestorPlain;
  s->uptime_ = uptime::GetUptimeSeconds;
  for (const Option& o : options) o(*s);
  s->last_error_ = lastseen32::NewSketch(s->sketch_size_);
  return s;
}

Option SetErrorDigestor(Digestor d) {
  return [d = std::move(d)](ErrorState& s) { s.digestor_ = d; };
}
Option SetMaxFramesToLog(int n) {
  return [n](ErrorState& s) { s.max_frames_ = n; };
}
Option SetDebugFunction(LogFunc f) {
  return [f = std::move(f)](ErrorState& s) { s.log_debug_ = f; };
}
Option SetSketchSize(int64_t n) {
  return [n](ErrorState& s) { s.sketch_size_ = n; };
}
Option SetMinWarnIntervalSecs(uint32_t secs) {
  return [secs](ErrorState& s) { s.min_warn_interval_secs_ = secs; };
}
Option SetUptimeSource(std::function<uint32_t()> uptime) {
  return [u = std::move(uptime)](ErrorState& s) { s.uptime_ = u; };
}

Option SetIgnored(std::function<bool(const kit::Error&)> ignored) {
  return [i = std::move(ignored)](ErrorState& s) { s.ignored_ = i; };
}

std::pair<std::string, bool> DigestorCode(const kit::Error& err) {
  if (err.code() != 0) return {std::to_string(err.code()), true};
  return {err.message(), false};
}

std::pair<std::string, bool> DigestorPlain(const kit::Error& err) { return {err.message(), false}; }

void ErrorState::Update(const kit::Error& err, std::optional<std::string_view> code, std::source_location at) {
  // Null errors, and those the ignore predicate accepts, return before any hashing, lookup or
  // lock.
  if (!err || (ignored_ && ignored_(err))) return;
  std::string code_text;
  bool has_code = true;
  if (code) {
    code_text = std::string(*code);
  } else {
    // An explicit code takes precedence over the digestor, and has_code stays true for it.
    std::tie(code_text, has_code) = digestor_(err);
  }
  const uint32_t now = uptime_();
  const uint64_t key = sketch::Crc64Ecma(code_text);

  const LogFunc* out = nullptr;
  {
    std::lock_guard<std::mutex> l(mu_);
    uint32_t last = last_error_->Lookup(key);
    // A zero lookup counts as never seen. Otherwise the error warns once now reaches last plus the
    // interval: with last 100 and an interval of 60, warnings resume from 160. Only a warning
    // updates the sketch, so suppressed repeats do not push the window forward.
    if (last == 0 || now >= static_cast<uint32_t>(last + min_warn_interval_secs_)) {
      last_error_->Update(key, now);
      out = &log_warn_;
    } else if (log_debug_) {
      out = &log_debug_;
    }
  }
  // The sink is chosen under mu_ but called after the lock is released.
  if (out == nullptr) return;
  // The line reads prefix, an optional "[function:file:line] ", then "(code): message", with empty
  // parentheses when the digestor reported no code.
  std::string trace = max_frames_ >= 1 ? "[" + FrameText(at) + "] " : std::string();
  (*out)(fmt::format("{}{}({}): {}", prefix_, trace, has_code ? code_text : std::string(), err.message()));
}

}  // namespace qz::logerr
