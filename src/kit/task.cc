/*
 * Runs each task on its own std::thread, keeping its name in a thread-local for current_task_name
 * and as the kernel thread name; anything the task throws is written to standard error and ends
 * the process with status 2.
 */
#include "kit/task.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "kit/exit.h"
#include "kit/panic.h"

namespace qz::kit {
namespace {
thread_local std::string g_task_name = "main";
}

const std::string& current_task_name() { return g_task_name; }

Task spawn(std::string name, std::function<void()> fn) {
  std::thread t([name, fn = std::move(fn)]() mutable {
    g_task_name = name;
    // The kernel thread name holds at most 15 bytes plus its terminator, so longer names are cut
    // here.
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
    try {
      fn();
    } catch (const Panic& p) {
      std::string msg = "panic: " + p.message() + "\n\ntask " + name + ":\n" + p.stack_text();
      (void)!::write(2, msg.data(), msg.size());
      exit(2);
    } catch (...) {
      std::string msg = "panic: " + describe_current_exception() + "\n\ntask " + name + "\n";
      (void)!::write(2, msg.data(), msg.size());
      exit(2);
    }
  });
  return Task(std::move(t));
}

}  // namespace qz::kit
