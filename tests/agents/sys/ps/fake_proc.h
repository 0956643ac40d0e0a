// A fake /proc tree in a temporary directory, and a log capture, for the process-inspection
// tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/log_capture.h"

namespace qz::ps::testing {

namespace fs = std::filesystem;

class FakeProc {
 public:
  FakeProc() {
    char tmpl[] = "/tmp/qz-ps-proc-XXXXXX";
    if (!mkdtemp(tmpl)) ADD_FAILURE() << "mkdtemp failed";
    root_ = tmpl;
  }
  ~FakeProc() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  std::string Root() const { return root_.string(); }
  fs::path Dir(int pid) const { return root_ / std::to_string(pid); }

  // Writes root/rel with `content`, making its directories.
  void Write(const std::string& rel, const std::string& content) const {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void Write(int pid, const std::string& rel, const std::string& content) const {
    Write(std::to_string(pid) + "/" + rel, content);
  }
  // A descriptor entry: fd/<name> -> target (dangling is fine, as on /proc).
  void Fd(int pid, const std::string& name, const std::string& target) const {
    auto dir = Dir(pid) / "fd";
    fs::create_directories(dir);
    fs::create_symlink(target, dir / name);
  }
  // Its own network namespace: a file of its own, so a distinct inode.
  void OwnNamespace(int pid) const { Write(pid, "ns/net", "net:[" + std::to_string(pid) + "]"); }
  // The namespace of `other`: a link, which stat follows to the same inode.
  void SharedNamespace(int pid, int other) const {
    fs::create_directories(Dir(pid) / "ns");
    fs::create_symlink(Dir(other) / "ns/net", Dir(pid) / "ns/net");
  }
  // Its stat line, started `start` clock ticks after boot (field 22), with a command name
  // that holds blanks and a parenthesis as a process may choose.
  void Stat(int pid, uint64_t start) const {
    Write(pid, "stat", std::to_string(pid) + " (my srv) x) S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 3 0 " +
                           std::to_string(start) + " 123456 789 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 2 0 0\n");
  }
  uint64_t Inode(const std::string& rel) const {
    struct stat st {};
    if (::stat((root_ / rel).c_str(), &st) != 0) return 0;
    return st.st_ino;
  }

 private:
  fs::path root_;
};

// Captures log lines at DEBUG while alive.
class LogCapture final : public test_support::LogCapture {
 public:
  static std::shared_ptr<LogCapture> Start() {
    auto c = std::make_shared<LogCapture>();
    log::SetOutput(c, false);
    log::SetLevel(log::DEBUG);
    return c;
  }
  static void Stop() {
    log::SetOutput(nullptr, true);
    log::SetLevel(log::INFO);
  }
};

// The socket-file header line of the kernel.
inline const std::string kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One socket line with the given local address, state and inode.
inline std::string TcpLine(int sl, const std::string& local, const std::string& state, const std::string& inode) {
  return "   " + std::to_string(sl) + ": " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000   999        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
}

}  // namespace qz::ps::testing
