// The process-wide levelled logger.
//
// Every part of the agent logs through the functions below. Each function compares its
// threshold with the one configured level, builds the message, wraps it into the body
// "[LEVEL] message" (or "[LEVEL] pid[N] message" while the configured level is INFO or
// above) and hands it to the line logger, which prefixes the date, the local time and,
// at level SOURCE, the caller's "file.cc:123: ", and writes the line with one write.
//
// Thread-safety: any thread may log at any time; whole lines never interleave. SetLevel and
// the output replacements (SetOutput, UseSyslog, UseLogfile) belong to start-up.
//
// Messages use libfmt "{}" formats. A format is the agent's own constant text: the tabs and
// line breaks it holds are written as they are (a DEBUG line may begin with a tab), while
// every value put into it is escaped as WriteLine escapes a body. Fatal functions end the
// process with status 1 through kit::exit even when their line is filtered out; Panic
// functions always throw kit::Panic carrying the message.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "kit/error.h"
#include "log/output.h"

namespace qz::logfile {
struct Options;
}

namespace qz::log {

enum LogLevel : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,
};

// "DISABLED" ... "SOURCE"; panics for a value outside 0..7.
std::string LevelName(int level);

// Clamps into 0..7. SOURCE stores DEBUG and turns the source position on; every other
// level is stored as it is and turns the position off.
void SetLevel(int level);
// The stored level (0..6).
int Level();

// A format string that also remembers where it was written, so that the SOURCE level can
// show the caller's position. Built implicitly from a string literal at the call site.
template <typename... Args>
struct FormatAt {
  fmt::format_string<Args...> format;
  std::source_location where;
  // The format's own text holds a tab or a line break.
  bool own_lines = false;

  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location w = std::source_location::current())  // NOLINT
      : format(s), where(w), own_lines(std::string_view(s).find_first_of("\t\n") != std::string_view::npos) {}
};

template <typename... Args>
using format_at = FormatAt<std::type_identity_t<Args>...>;

// --- the line logger, below the level filter -------------------------------------------

// Prepends the header to `body` and writes the line (adding a newline unless the body ends
// with one). No level test: the fatal exits and the aggregator's statistics use it directly.
//
// Every body is made safe here, whatever its source: a message may carry text from outside
// the process (server rows, API replies, files, credentials), so every byte that is not
// printable is written escaped as kit::escape_unprintable does (a newline as "\n", ESC as
// "\x1b"), and a body longer than kMaxBodyBytes is cut with a note of its length. Only the
// final newline stays raw, so one call is one line. Printable text is written unchanged.
void WriteLine(std::string_view body, const std::source_location& where = std::source_location::current());

// The same for a text the agent composed whole over several lines (a panic with its stack):
// its newlines and tabs stay, every other byte is treated as WriteLine does. Outside values
// inside it must have been escaped by the caller (kit::outside_text).
void WriteLines(std::string_view body, const std::source_location& where = std::source_location::current());

// `format` filled with `args`, its own text kept byte for byte and every value escaped as
// WriteLine escapes a body (kit::escape_unprintable): a message fit for WriteLines. A format
// with nested replacement fields ("{:{}}") comes out escaped whole.
std::string FormatOwnText(std::string_view format, fmt::format_args args);

// The bound of one body; longer ones are cut.
inline constexpr size_t kMaxBodyBytes = 32 * 1024;

// The body for a message at `level` under the configured level.
std::string Body(int level, std::string_view message);

// Replaces the output (standard error at start). The header flags stay as they are unless
// `with_time` says otherwise. A null output restores standard error.
void SetOutput(std::shared_ptr<Output> out);
void SetOutput(std::shared_ptr<Output> out, bool with_date_time);
// The current output.
std::shared_ptr<Output> CurrentOutput();

// Connects to the local syslog with `tag` at priority kern.info for every line and makes it
// the output, without date or time in the header. On error the old output stays.
kit::Error UseSyslog(std::string_view tag);

// Opens the size-rotated log file (options null: all zero) and makes it the output, keeping
// the header flags. On error the old output stays.
kit::Error UseLogfile(const std::string& path, const logfile::Options* options = nullptr);

// Start-up's own standard error. KeepStartupStderr keeps a copy of descriptor 2 as it is
// when called (before the log file captures it, or syslog takes the lines); until
// EndStartupStderr, every line of a fatal exit (log::Fatal..., WriteFatalLine) is written
// there too, unless the output is standard error itself. So whoever started the agent by
// hand, or the service manager's journal, sees why it ended, not only the log file.
void KeepStartupStderr();
void EndStartupStderr();

// WriteLine and WriteLines for the line of a fatal exit: also to start-up's standard error.
void WriteFatalLine(std::string_view body, const std::source_location& where = std::source_location::current());
void WriteFatalLines(std::string_view body, const std::source_location& where = std::source_location::current());

// Test seams: the clock of the header and the process id of the body. A null function
// restores the real one.
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock);
void SetPidForTest(std::function<int()> pid);

// The process id the bodies show (the test seam's when one is set).
int Pid();

// Flushes the output; also registered with kit::on_exit_flush.
void Flush();

namespace detail {
// Writes `message` at `tag` when the configured level is at least `threshold`.
void Emit(int threshold, int tag, std::string_view message, const std::source_location& where);
// The same for a message made by FormatOwnText.
void EmitLines(int threshold, int tag, std::string_view message, const std::source_location& where);
// Formats and writes; a format with its own tabs or line breaks keeps them.
template <typename F, typename... A>
void EmitF(int threshold, int tag, const F& f, A&&... args) {
  if (f.own_lines) {
    const fmt::string_view text = f.format;
    EmitLines(threshold, tag, FormatOwnText({text.data(), text.size()}, fmt::make_format_args(args...)), f.where);
  } else {
    Emit(threshold, tag, fmt::format(f.format, std::forward<A>(args)...), f.where);
  }
}
[[noreturn]] void Exit1();
[[noreturn]] void Throw(std::string message);
inline bool Enabled(int threshold) { return Level() >= threshold; }
}  // namespace detail

// --- logging functions --------------------------------------------------------------------

template <typename... Args>
void Debugf(format_at<Args...> f, Args&&... args) {
  if (detail::Enabled(DEBUG)) detail::EmitF(DEBUG, DEBUG, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Printf(format_at<Args...> f, Args&&... args) {
  if (detail::Enabled(INFO)) detail::EmitF(INFO, INFO, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(format_at<Args...> f, Args&&... args) {
  if (detail::Enabled(WARN)) detail::EmitF(WARN, WARN, f, std::forward<Args>(args)...);
}
// Written at the given level under its own name (VERBOSE is only written this way).
template <typename... Args>
void Write(int level, format_at<Args...> f, Args&&... args) {
  if (detail::Enabled(level)) detail::EmitF(level, level, f, std::forward<Args>(args)...);
}
template <typename... Args>
[[noreturn]] void Fatalf(format_at<Args...> f, Args&&... args) {
  if (detail::Enabled(FATAL)) detail::EmitF(FATAL, FATAL, f, std::forward<Args>(args)...);
  detail::Exit1();
}
// Builds the message first, so the panic carries it even when the line is filtered out.
template <typename... Args>
[[noreturn]] void Panicf(format_at<Args...> f, Args&&... args) {
  std::string m = fmt::format(f.format, std::forward<Args>(args)...);
  detail::Emit(ERROR, FATAL, m, f.where);
  detail::Throw(std::move(m));
}

// Plain messages; the ln forms end the message with a newline.
void Debug(std::string_view msg, const std::source_location& where = std::source_location::current());
void Debugln(std::string_view msg, const std::source_location& where = std::source_location::current());
void Print(std::string_view msg, const std::source_location& where = std::source_location::current());
void Println(std::string_view msg, const std::source_location& where = std::source_location::current());
void Warn(std::string_view msg, const std::source_location& where = std::source_location::current());
void Warnln(std::string_view msg, const std::source_location& where = std::source_location::current());
// A warning whose message the agent composed over several lines (WriteLines).
void WarnLines(std::string_view msg, const std::source_location& where = std::source_location::current());
[[noreturn]] void Fatal(std::string_view msg, const std::source_location& where = std::source_location::current());
[[noreturn]] void Fatalln(std::string_view msg, const std::source_location& where = std::source_location::current());
[[noreturn]] void Panic(std::string_view msg, const std::source_location& where = std::source_location::current());
[[noreturn]] void Panicln(std::string_view msg, const std::source_location& where = std::source_location::current());

// An empty record whose methods forward to the functions above, for components that take a
// logger object.
struct Logger {
  template <typename... Args>
  void Warnf(format_at<Args...> f, Args&&... args) const {
    if (detail::Enabled(WARN)) detail::EmitF(WARN, WARN, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Printf(format_at<Args...> f, Args&&... args) const {
    if (detail::Enabled(INFO)) detail::EmitF(INFO, INFO, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(format_at<Args...> f, Args&&... args) const {
    if (detail::Enabled(DEBUG)) detail::EmitF(DEBUG, DEBUG, f, std::forward<Args>(args)...);
  }
  void Print(std::string_view m, const std::source_location& w = std::source_location::current()) const { log::Print(m, w); }
  void Warn(std::string_view m, const std::source_location& w = std::source_location::current()) const { log::Warn(m, w); }
  void Debug(std::string_view m, const std::source_location& w = std::source_location::current()) const { log::Debug(m, w); }
};

}  // namespace qz::log
