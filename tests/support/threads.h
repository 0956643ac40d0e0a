// What /proc shows of a process's threads, for tests that must know that a thread sleeps,
// how often it slept, or in which system call it is; and a bounded wait for a condition.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "waits.h"

namespace qz::testsupport {

struct ThreadInfo {
  pid_t tid = 0;
  std::string comm;     // the name, at most 15 bytes
  char state = '?';     // 'R' running, 'S' sleeping, 'D' in uninterruptible wait, ...
  uint64_t voluntary_switches = 0;  // times it went to sleep
  // /proc's "syscall": the number and arguments of the system call it is blocked in
  // ("7 0x7f.. 0x1 0x3e8 ..."), "running", or "-1 ..." outside any.
  std::string syscall;
};

inline std::string ReadFirstLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// Empty once the thread has ended.
inline std::optional<ThreadInfo> ReadThread(pid_t pid, pid_t tid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  const std::string stat = ReadFirstLine(dir / "stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return std::nullopt;
  ThreadInfo t;
  t.tid = tid;
  t.state = stat[paren + 2];
  t.comm = ReadFirstLine(dir / "comm");
  t.syscall = ReadFirstLine(dir / "syscall");
  std::ifstream status(dir / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntary_switches = std::stoull(line.substr(24));
  }
  return t;
}

inline std::vector<ThreadInfo> ReadThreads(pid_t pid) {
  std::vector<ThreadInfo> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (auto t = ReadThread(pid, static_cast<pid_t>(std::stol(e.path().filename().string())))) out.push_back(*t);
  }
  return out;
}

// True as soon as cond holds; false when it still does not after `limit`.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = kStateWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True once the calling process's thread `tid` sleeps (state 'S').
inline bool WaitUntilAsleep(pid_t tid, std::chrono::milliseconds limit = kStateWait) {
  return WaitUntil(
      [&] {
        auto t = ReadThread(::getpid(), tid);
        return t && t->state == 'S';
      },
      limit);
}

}  // namespace qz::testsupport
