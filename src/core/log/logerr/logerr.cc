#include "core/log/logerr/logerr.h"

#include <fmt/format.h>

#include "core/stats/sketch/crc64.h"
#include "core/uptime/uptime.h"
#include "kit/stack.h"
#include "log/log.h"

namespace qz::logerr {
namespace {

constexpr int kMaxStack = 99;

std::string_view AfterLastSlash(std::string_view s) {
  size_t p = s.rfind('/');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

// Frames of the reporter itself and of the runtime (standard library, kit) before the
// caller's first frame.
// The runtime's frames: the standard library (its headers live under /usr), the kit, and
// code without a line table or with the relative paths of a distribution's build (the C
// library). libbacktrace names functions by their short DWARF names, so the file tells them
// apart, not the name; this program is built from absolute source paths.
bool IsRuntime(const kit::Frame& f) {
  return f.file.empty() || f.function.empty() || f.file[0] != '/' || f.file.rfind("/usr/", 0) == 0 ||
         f.file.find("/src/kit/") != std::string::npos;
}

bool IsOwn(const kit::Frame& f) { return AfterLastSlash(f.file) == "logerr.cc"; }

}  // namespace

std::unique_ptr<ErrorState> New(std::string prefix, LogFunc warn, const std::vector<Option>& options) {
  std::unique_ptr<ErrorState> s(new ErrorState());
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

std::pair<std::string, bool> DigestorCode(const kit::Error& err) {
  if (err.code() != 0) return {std::to_string(err.code()), true};
  return {err.message(), false};
}

std::pair<std::string, bool> DigestorPlain(const kit::Error& err) { return {err.message(), false}; }

void ErrorState::Update(const kit::Error& err, std::optional<std::string_view> code) {
  if (!err) return;
  std::string code_text;
  bool has_code = true;
  if (code) {
    code_text = std::string(*code);
  } else {
    std::tie(code_text, has_code) = digestor_(err);
  }
  const uint32_t now = uptime_();
  const uint64_t key = sketch::Crc64Ecma(code_text);

  const LogFunc* out = nullptr;
  {
    std::lock_guard<std::mutex> l(mu_);
    uint32_t last = last_error_->Lookup(key);
    if (last == 0 || now >= static_cast<uint32_t>(last + min_warn_interval_secs_)) {
      last_error_->Update(key, now);
      out = &log_warn_;
    } else if (log_debug_) {
      out = &log_debug_;
    }
  }
  if (out == nullptr) return;
  std::string trace = max_frames_ >= 1 ? Trace() : std::string();
  (*out)(fmt::format("{}{}({}): {}", prefix_, trace, has_code ? code_text : std::string(), err.message()));
}

std::string ErrorState::Trace() const {
  std::vector<kit::Frame> frames = kit::symbolize(kit::capture_stack(0, kMaxStack));
  std::vector<std::string> kept;
  size_t tail = 0;  // kept entries from the last one that is not a runtime tail frame
  for (const kit::Frame& f : frames) {
    if (kept.empty() && (IsOwn(f) || IsRuntime(f))) continue;
    kept.push_back(fmt::format("{}:{}:{}", AfterLastSlash(f.function), AfterLastSlash(f.file), f.line));
    if (!IsRuntime(f)) tail = kept.size();
  }
  kept.resize(tail);
  if (kept.size() > static_cast<size_t>(max_frames_)) {
    kept.erase(kept.begin(), kept.end() - max_frames_);
  }
  std::string out = "[";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += " ; ";
    out += kept[i];
  }
  return out + "] ";
}

}  // namespace qz::logerr
