// Panics: programming errors. `panic` throws a `Panic` that carries its message and the
// stack where it was thrown; the panic-restart runner and the main task's catcher read both.
// Expected failures never panic: they return an Error (error.h).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace qz::kit {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  // Return addresses where the panic was raised, innermost first.
  const std::vector<uintptr_t>& stack() const { return stack_; }
  // The stack as text (symbolised on demand).
  std::string stack_text() const;

 private:
  std::string message_;
  std::vector<uintptr_t> stack_;
};

[[noreturn]] void panic(std::string message);

template <typename... Args>
[[noreturn]] void panicf(fmt::format_string<Args...> f, Args&&... args) {
  panic(fmt::format(f, std::forward<Args>(args)...));
}

// The message of any exception caught by catch (...): a Panic's message, what() of a
// std::exception, or "unknown exception".
std::string describe_current_exception();

}  // namespace qz::kit
