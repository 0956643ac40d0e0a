#include "log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/text.h"
#include "log/logfile/logfile.h"
#include "log/syslog.h"

namespace qz::log {
namespace {

class StderrOutput final : public Output {
 public:
  void Write(std::string_view line) override {
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
      ssize_t w = ::write(2, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;  // a lost line is not the caller's concern
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
};

struct State {
  std::mutex level_mu;
  std::atomic<int> level{INFO};
  std::atomic<bool> source{false};

  std::mutex line_mu;  // serialises whole lines and guards the fields below
  std::shared_ptr<Output> out = std::make_shared<StderrOutput>();
  bool out_is_stderr = true;
  int startup_stderr = -1;  // KeepStartupStderr's copy of descriptor 2
  bool date_time = true;
  std::function<std::chrono::system_clock::time_point()> clock;
  std::mutex seam_mu;  // apart from line_mu, so a blocked output never holds up a fatal exit's body
  std::function<int()> pid;
};

State& state() {
  // Never destroyed: other threads may still log while the process ends.
  static State* s = [] {
    auto* st = new State();
    kit::on_exit_flush([] { Flush(); });
    return st;
  }();
  return *s;
}

std::string_view BaseName(const char* file) {
  std::string_view f(file ? file : "???");
  size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

}  // namespace

int Pid() {
  State& s = state();
  std::function<int()> p;
  {
    std::lock_guard<std::mutex> l(s.seam_mu);
    p = s.pid;
  }
  return p ? p() : static_cast<int>(::getpid());
}

std::string LevelName(int level) {
  static const char* const kNames[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  if (level < 0 || level > 7) kit::panicf("log level {} out of range", level);
  return kNames[level];
}

void SetLevel(int level) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.level_mu);
  if (level < DISABLED) level = DISABLED;
  if (level > SOURCE) level = SOURCE;
  if (level == SOURCE) {
    s.level.store(DEBUG);
    s.source.store(true);
  } else {
    s.level.store(level);
    s.source.store(false);
  }
}

int Level() { return state().level.load(std::memory_order_relaxed); }

std::string Body(int level, std::string_view message) {
  if (Level() < INFO) return fmt::format("[{}] {}", LevelName(level), message);
  return fmt::format("[{}] pid[{}] {}", LevelName(level), Pid(), message);
}

namespace {

// Appends body to line so that no byte of it can end the line early, reach a terminal as a
// control sequence or make the line unbounded. A final newline is the line's own end;
// with own_lines (texts the agent composed whole, such as a panic's stack) the newlines
// and tabs inside stay too.
void AppendBody(std::string& line, std::string_view body, bool own_lines) {
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::string cut;
  if (body.size() > kMaxBodyBytes) {
    cut = kit::shorten(body, kMaxBodyBytes);
    body = cut;
  }
  while (true) {
    // A stack's frames are indented by tabs; they keep their form too.
    size_t sep = own_lines ? body.find_first_of("\n\t") : std::string_view::npos;
    std::string_view part = body.substr(0, sep);
    if (kit::has_unprintable(part)) {
      line += kit::escape_unprintable(part);
    } else {
      line.append(part);
    }
    if (sep == std::string_view::npos) break;
    line.push_back(body[sep]);
    body.remove_prefix(sep + 1);
  }
  line.push_back('\n');
}

// Writes to start-up's standard error, giving up on one that takes no bytes for a second (a
// pipe no one reads any more): the fatal exit behind the line must not wait for it.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    struct pollfd p {fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text.remove_prefix(static_cast<size_t>(w));
  }
}

void WriteBody(std::string_view body, const std::source_location& where, bool own_lines, bool fatal = false);
std::string WriteBodyLocked(State& s, std::string_view body, const std::source_location& where, bool own_lines,
                            bool fatal);

// The output's own note, as a warning of its own (the output has just said it, so this
// line does not bring another).
void WriteNotice(const std::string& notice, const std::source_location& where) {
  if (!notice.empty() && Level() >= WARN) WriteBody(Body(WARN, notice), where, false);
}

void WriteBody(std::string_view body, const std::source_location& where, bool own_lines, bool fatal) {
  State& s = state();
  std::string notice;
  {
    std::lock_guard<std::mutex> l(s.line_mu);
    notice = WriteBodyLocked(s, body, where, own_lines, fatal);
  }
  WriteNotice(notice, where);
}

// REQUIRES: s.line_mu held. Returns the output's note, if any.
std::string WriteBodyLocked(State& s, std::string_view body, const std::source_location& where, bool own_lines,
                            bool fatal) {
  std::string line;
  line.reserve(std::min(body.size(), kMaxBodyBytes) + 48);
  if (s.date_time) {
    auto now = s.clock ? s.clock() : std::chrono::system_clock::now();
    time_t t = std::chrono::system_clock::to_time_t(now);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    line.append(buf, n);
  }
  if (s.source.load()) {
    fmt::format_to(std::back_inserter(line), "{}:{}: ", BaseName(where.file_name()), where.line());
  }
  AppendBody(line, body, own_lines);
  s.out->Write(line);
  if (fatal && s.startup_stderr >= 0 && !s.out_is_stderr) WriteAll(s.startup_stderr, line);
  return s.out->TakeNotice();
}

}  // namespace

void WriteLine(std::string_view body, const std::source_location& where) { WriteBody(body, where, false); }

void WriteLines(std::string_view body, const std::source_location& where) { WriteBody(body, where, true); }

void WriteFatalLine(std::string_view body, const std::source_location& where) { WriteBody(body, where, false, true); }

void WriteFatalLines(std::string_view body, const std::source_location& where) { WriteBody(body, where, true, true); }

void KeepStartupStderr() {
  State& s = state();
  std::lock_guard<std::mutex> l(s.line_mu);
  if (s.startup_stderr < 0) s.startup_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
}

void EndStartupStderr() {
  State& s = state();
  std::lock_guard<std::mutex> l(s.line_mu);
  if (s.startup_stderr >= 0) ::close(s.startup_stderr);
  s.startup_stderr = -1;
}

std::string FormatOwnText(std::string_view f, fmt::format_args args) {
  std::string out;
  out.reserve(f.size() + 32);
  size_t next_arg = 0;
  for (size_t i = 0; i < f.size();) {
    const char c = f[i];
    if (c == '{' && i + 1 < f.size() && f[i + 1] == '{') {
      out.push_back('{');
      i += 2;
    } else if (c == '{') {
      size_t close = f.find('}', i + 1);
      std::string_view field = f.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
      // A field whose width or precision comes from another argument cannot be formatted alone.
      if (close == std::string_view::npos || field.find('{') != std::string_view::npos) {
        return kit::escape_unprintable(fmt::vformat(f, args));
      }
      size_t colon = field.find(':');
      std::string_view id = field.substr(0, colon);
      std::string one = "{";
      one += id.empty() ? std::to_string(next_arg++) : std::string(id);
      if (colon != std::string_view::npos) one += field.substr(colon);
      one += "}";
      out += kit::escape_unprintable(fmt::vformat(one, args));
      i = close + 1;
    } else if (c == '}') {
      out.push_back('}');
      i += i + 1 < f.size() && f[i + 1] == '}' ? 2 : 1;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

void SetOutput(std::shared_ptr<Output> out) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.line_mu);
  s.out_is_stderr = out == nullptr;
  s.out = out ? std::move(out) : std::make_shared<StderrOutput>();
}

void SetOutput(std::shared_ptr<Output> out, bool with_date_time) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.line_mu);
  s.out_is_stderr = out == nullptr;
  s.out = out ? std::move(out) : std::make_shared<StderrOutput>();
  s.date_time = with_date_time;
}

std::shared_ptr<Output> CurrentOutput() {
  State& s = state();
  std::lock_guard<std::mutex> l(s.line_mu);
  return s.out;
}

kit::Error UseSyslog(std::string_view tag) { return UseSyslogAt(tag, {"/dev/log", "/var/run/syslog", "/var/run/log"}); }

kit::Error UseSyslogAt(std::string_view tag, const std::vector<std::string>& paths) {
  auto out = OpenSyslogAt(tag, paths);
  if (!out.ok()) return out.error();
  SetOutput(std::move(out.value()), false);
  return kit::Error();
}

kit::Error UseLogfile(const std::string& path, const logfile::Options* options) {
  auto w = logfile::Open(path, options ? *options : logfile::Options{});
  if (!w.ok()) return w.error();
  SetOutput(std::shared_ptr<Output>(std::move(w.value())));  // keeps the header flags
  return kit::Error();
}

void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.line_mu);
  s.clock = std::move(clock);
}

void SetPidForTest(std::function<int()> pid) {
  State& s = state();
  std::lock_guard<std::mutex> l(s.seam_mu);
  s.pid = std::move(pid);
}

void Flush() {
  // try_lock: a flush at exit must not wait behind a writer that blocks for ever.
  State& s = state();
  std::shared_ptr<Output> out;
  if (s.line_mu.try_lock()) {
    out = s.out;
    s.line_mu.unlock();
  }
  if (out) out->Flush();
}

namespace detail {

// A FATAL line written at the FATAL threshold is a fatal exit's (a Panic's line is written
// at ERROR and may be caught).
void Emit(int threshold, int tag, std::string_view message, const std::source_location& where) {
  if (Level() < threshold) return;
  WriteBody(Body(tag, message), where, false, threshold == FATAL);
}

void EmitLines(int threshold, int tag, std::string_view message, const std::source_location& where) {
  if (Level() < threshold) return;
  WriteBody(Body(tag, message), where, true, threshold == FATAL);
}

void Exit1() { kit::exit(1); }

void Throw(std::string message) { kit::panic(std::move(message)); }

}  // namespace detail

void Debug(std::string_view m, const std::source_location& w) { detail::Emit(DEBUG, DEBUG, m, w); }
void Debugln(std::string_view m, const std::source_location& w) { detail::Emit(DEBUG, DEBUG, std::string(m) + "\n", w); }
void Print(std::string_view m, const std::source_location& w) { detail::Emit(INFO, INFO, m, w); }
void Println(std::string_view m, const std::source_location& w) { detail::Emit(INFO, INFO, std::string(m) + "\n", w); }
void Warn(std::string_view m, const std::source_location& w) { detail::Emit(WARN, WARN, m, w); }
void Warnln(std::string_view m, const std::source_location& w) { detail::Emit(WARN, WARN, std::string(m) + "\n", w); }
void WarnLines(std::string_view m, const std::source_location& w) {
  if (Level() >= WARN) WriteLines(Body(WARN, m), w);
}
void Fatal(std::string_view m, const std::source_location& w) {
  detail::Emit(FATAL, FATAL, m, w);
  detail::Exit1();
}
void Fatalln(std::string_view m, const std::source_location& w) {
  detail::Emit(FATAL, FATAL, std::string(m) + "\n", w);
  detail::Exit1();
}
void Panic(std::string_view m, const std::source_location& w) {
  detail::Emit(ERROR, FATAL, m, w);
  detail::Throw(std::string(m));
}
void Panicln(std::string_view m, const std::source_location& w) {
  std::string msg = std::string(m) + "\n";
  detail::Emit(ERROR, FATAL, msg, w);
  detail::Throw(std::move(msg));
}

}  // namespace qz::log
