// Error values and results for expected failures.
//
// Expected failures (a refused connection, a bad option value, a server error) travel as
// `Error` values up to the task loop; programming errors panic (see panic.h). An `Error`
// carries a message and an optional numeric code, such as the server's error number.
// Both types are plain values: copyable, and safe to hand between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace qz::kit {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message, int64_t code = 0) : message_(std::move(message)), code_(code), set_(true) {}

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // True when this holds an error.
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }

  const std::string& message() const { return message_; }
  int64_t code() const { return code_; }

  // A new error whose message is prefix + ": " + this message, keeping the code.
  Error wrap(std::string_view prefix) const {
    return Error(std::string(prefix) + ": " + message_, code_);
  }

  bool operator==(const Error& o) const = default;

 private:
  std::string message_;
  int64_t code_ = 0;
  bool set_ = false;
};

// Result<T>: either a value or an Error. Result<void> is spelled Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}      // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qz::kit
