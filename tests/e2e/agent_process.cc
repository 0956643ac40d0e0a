/*
 * Runs the agent binary as a forked child for end-to-end tests. The constructor builds a filtered
 * copy of the parent environment, then forks and execs with stdout and stderr appended to a file.
 * Wait polls for the exit and caches the status once it is seen, and Output rereads the file on
 * each call. The destructor kills and reaps a child whose status was never collected.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qz::e2e {

std::string AgentBinary() { return QZ_AGENT_BINARY; }

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           const std::string& output_path, const std::string& binary)
    : output_path_(output_path) {
  // The parent environment goes into a map, so entries from env replace earlier ones and the child
  // gets them sorted by name; entries without '=' are dropped.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The agent must not pick up the machine's own settings or a supervisor marker.
  for (auto it = all.begin(); it != all.end();) {
    if (it->first.rfind("QZ_", 0) == 0 || it->first == "__QZ_SUPERVISOR") it = all.erase(it);
    else ++it;
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : all) envs.push_back(k + "=" + v);
  std::vector<std::string> argv_s{binary.empty() ? AgentBinary() : binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());

  // argv and envp point into argv_s and envs, which stay alive until execve. They are built before
  // fork, so the child allocates nothing between fork and execve.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  // If fork fails pid_ stays -1, so Signal and the destructor do nothing.
  pid_ = ::fork();
  if (pid_ == 0) {
    // If the file cannot be opened, the child keeps the parent's stdout and stderr. O_APPEND lets
    // several runs write to one file.
    int fd = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // The signal mask survives fork and execve, so it is cleared here; a signal blocked in the
    // test process would otherwise stay blocked in the agent. Exit code 127 then marks a failed
    // execve.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

AgentProcess::~AgentProcess() {
  // Only a child whose status was never collected is killed, and waitpid reaps it so no zombie
  // remains.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void AgentProcess::Signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // The status is the exit code, or 128 plus the signal (SIGKILL gives 137). It is cached, so
      // later calls return it without calling waitpid again.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // A sanitizer build checks for leaks as it exits; a report fails the test that ran it.
      const std::string out = Output();
      if (out.find("ERROR: LeakSanitizer") != std::string::npos) {
        ADD_FAILURE() << "the agent leaked memory (" << output_path_ << "):\n" << out.substr(out.find("ERROR: LeakSanitizer"));
      }
      return status_;
    }
    // The child is polled every 20 ms; at the deadline nullopt is returned and the child keeps
    // running.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string AgentProcess::Output() const {
  std::ifstream in(output_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool AgentProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // One more read after the deadline lets text written during the last sleep count, and with a
  // zero limit the output is still checked once.
  return Output().find(text) != std::string::npos;
}

}  // namespace qz::e2e
