// Scope guard: runs a function on every way out of a scope, normal or by exception.
#pragma once

#include <utility>

namespace qz::kit {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) f_();
  }
  // Keeps the function from running.
  void dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

template <typename F>
ScopeGuard(F) -> ScopeGuard<F>;

}  // namespace qz::kit

#define QZ_CONCAT_INNER(a, b) a##b
#define QZ_CONCAT(a, b) QZ_CONCAT_INNER(a, b)
// QZ_DEFER(statement;) runs the statement when the enclosing scope ends.
#define QZ_DEFER(...) ::qz::kit::ScopeGuard QZ_CONCAT(qz_defer_, __LINE__)([&]() { __VA_ARGS__; })
