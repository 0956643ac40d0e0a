// Where the logger's finished lines go.
//
// An `Output` takes whole lines (header, body and the final newline) one at a time; the line
// logger serialises calls, so an implementation need not lock for the logger's sake. A failed
// write is the output's own business: the logger never learns of it and the line is lost.
// Header-only, so that outputs living in other libraries (the rotated log file) need not link
// the logger.
#pragma once

#include <string>
#include <string_view>

namespace qz::log {

class Output {
 public:
  virtual ~Output() = default;
  // Writes one complete line, ideally with one system call.
  virtual void Write(std::string_view line) = 0;
  // Pushes out anything buffered; called before the process exits.
  virtual void Flush() {}
  // A note of the output's own (it cannot reach where it should), which the logger writes as
  // a warning after the line that raised it; empty when there is none. Asked after every line.
  virtual std::string TakeNotice() { return {}; }
};

}  // namespace qz::log
