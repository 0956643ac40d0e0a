// The agent as a child process, started with its output in a file and reaped with wait4,
// so that the kernel's own account of its peak memory and CPU time is read at the end.
//
// Not safe from several threads. The destructor kills (SIGKILL) and reaps a child that is
// still running, so an aborted measurement leaves no process behind.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/error.h"

namespace qz::footprint {

struct Ended {
  int status = 0;  // exit status, or 128 + signal
  rusage usage{};  // of the child alone (all its threads)
};

class Child {
 public:
  // Runs `binary` with `args`. The environment is the parent's without the agent's own
  // variables (QZ_*, __QZ_SUPERVISOR), plus `env`. Standard output and error go to
  // `output_path`.
  static kit::Result<std::unique_ptr<Child>> Start(const std::string& binary, const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& env,
                                                   const std::string& output_path);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return !ended_; }
  void Signal(int sig) const;
  // Reaps the child when it ends within `limit`; nullopt while it still runs.
  std::optional<Ended> Wait(std::chrono::milliseconds limit);
  // The child's output so far.
  std::string Output() const;

 private:
  Child() = default;
  pid_t pid_ = -1;
  std::optional<Ended> ended_;
  std::string output_path_;
};

}  // namespace qz::footprint
