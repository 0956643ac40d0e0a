// Starts the agent binary as a child process with its output in a file, and waits for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/waits.h"

namespace qz::e2e {

using testsupport::kExitWait;
using testsupport::kStateWait;

// The path of the agent binary of this build.
std::string AgentBinary();

class AgentProcess {
 public:
  // args without the program name; env entries are added to (or replace) the parent's.
  // binary: the program to run; the agent of this build when empty.
  AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& output_path, const std::string& binary = "");
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // The process id (for reading /proc while it runs).
  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status (or 128 + signal) once the process ended within the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Everything the process wrote to its standard output and error so far.
  std::string Output() const;
  // Waits until the output contains text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_path_;
};

}  // namespace qz::e2e
