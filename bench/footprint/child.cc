/*
 * Runs a program as a forked child whose standard output and error are appended to a file, then
 * lets the caller signal it, poll for its end and read what it wrote. Start merges the filtered
 * parent environment with the given one, opens the file, forks and execs. Wait polls wait4 until a
 * deadline and caches the status and resource usage in ended_. After that, Signal and the
 * destructor leave the pid alone.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "procstat.h"

extern char** environ;

namespace qz::footprint {

kit::Result<std::unique_ptr<Child>> Child::Start(const std::string& binary, const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& env,
                                                 const std::string& output_path) {
  // A map sorts the entries, and the loop at 30 runs after this one, so a key in `env` overrides
  // an inherited value.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    // The machine's own agent settings and a supervisor marker would change what is measured.
    if (k.rfind("QZ_", 0) == 0 || k == "__QZ_SUPERVISOR") continue;
    all[k] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;

  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : all) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // These pointers point into argv_s and env_s, which must stay alive until execve.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Opened before the fork: the child only duplicates it, and a bad path fails here.
  int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return kit::Error("cannot open " + output_path);
  std::unique_ptr<Child> c(new Child());
  c->output_path_ = output_path;
  c->pid_ = ::fork();
  if (c->pid_ < 0) {
    ::close(fd);
    return kit::Error("fork failed");
  }
  if (c->pid_ == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // A blocked signal mask is inherited across fork and exec, so it is cleared here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fd);
  return c;
}

Child::~Child() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void Child::Signal(int sig) const {
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

std::optional<Ended> Child::Wait(std::chrono::milliseconds limit) {
  if (ended_) return ended_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    rusage ru{};
    pid_t r = ::wait4(pid_, &st, WNOHANG, &ru);
    if (r == pid_) {
      Ended e;
      // A child killed by SIGTERM (15) gives 143.
      e.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      e.usage = ru;
      ended_ = e;
      return ended_;
    }
    // With a zero limit, wait4 is tried once before returning nullopt.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Child::Output() const { return ReadFile(output_path_).value_or(""); }

}  // namespace qz::footprint
