// Tasks: named threads. A task is a function that returns when its work ends (usually when
// its input channel closes). A panic or exception that escapes a task ends the process with
// status 2 after writing the message and the stack to standard error, as an unrecovered
// panic would; tasks that must survive panics run under the panic-restart runner.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace qz::kit {

class Task {
 public:
  Task() = default;
  explicit Task(std::thread t) : t_(std::move(t)) {}
  Task(Task&&) = default;
  Task& operator=(Task&&) = default;
  ~Task() {
    if (t_.joinable()) t_.detach();
  }
  bool joinable() const { return t_.joinable(); }
  void join() {
    if (t_.joinable()) t_.join();
  }
  void detach() {
    if (t_.joinable()) t_.detach();
  }

 private:
  std::thread t_;
};

// Starts `fn` on a new thread named `name` (the first 15 bytes show in /proc).
// The returned handle may be dropped: the thread then runs detached.
Task spawn(std::string name, std::function<void()> fn);

// The name given to the calling thread by spawn ("main" for the main thread).
const std::string& current_task_name();

}  // namespace qz::kit
