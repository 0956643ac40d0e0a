// A log output that keeps every line written to it, for tests that check what was logged.
// Safe to write from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/output.h"

namespace qz::test_support {

class LogCapture : public log::Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Every line as written, one after the other.
  std::string Text() {
    std::string out;
    for (const auto& s : Lines()) out += s;
    return out;
  }
  // Whether some line holds `part`, and how many do.
  bool Has(std::string_view part) { return Count(part) > 0; }
  size_t Count(std::string_view part) {
    size_t n = 0;
    for (const auto& s : Lines()) n += s.find(part) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qz::test_support
