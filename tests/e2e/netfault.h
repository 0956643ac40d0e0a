// Network faults for the end-to-end tests: a network namespace of the test's own, and a
// TCP port black-holed inside it with nftables, so that nothing sent to or from the port
// arrives and nothing is refused or reset either, as on a dead network path.
//
// EnterOwnNetNamespace moves the calling thread into a fresh network namespace with its
// loopback up; the threads and processes it starts afterwards (peers, the agent) live there
// too, and nothing else on the machine can see or disturb it. It needs CAP_SYS_ADMIN.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace qz::e2e {

// False, with the reason, when the kernel refuses.
inline bool EnterOwnNetNamespace(std::string* why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
                  ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (!up) *why = std::string("bringing the loopback up: ") + std::strerror(errno);
  if (s >= 0) ::close(s);
  return up;
}

// Runs nft with the rules in `ruleset` (written to `file`); an empty text on success, else
// what went wrong.
inline std::string RunNft(const std::string& file, const std::string& ruleset) {
  std::ofstream(file) << ruleset;
  std::vector<std::string> args_s{"nft", "-f", file};
  std::vector<char*> args;
  for (auto& a : args_s) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (::access(path, X_OK) != 0) continue;
    if (::posix_spawn(&pid, path, nullptr, nullptr, args.data(), environ) != 0) return "cannot start nft";
    break;
  }
  if (pid < 0) return "nft is not installed (scripts/install-deps.sh installs nftables)";
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "nft refused the rules in " + file;
  }
  return "";
}

// Drops every TCP packet to or from `port` as it arrives, in both directions, until lifted
// (or destroyed). Only inside a namespace of the test's own: the table is the namespace's.
class BlackHole {
 public:
  explicit BlackHole(std::string dir) : dir_(std::move(dir)) {}
  ~BlackHole() { Lift(); }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  std::string Start(int port) {
    const std::string p = std::to_string(port);
    std::string err = RunNft(dir_ + "/blackhole.nft",
                             "table inet qz_blackhole {\n"
                             "  chain in {\n"
                             "    type filter hook input priority 0; policy accept;\n"
                             "    tcp dport " + p + " drop\n"
                             "    tcp sport " + p + " drop\n"
                             "  }\n"
                             "}\n");
    on_ = err.empty();
    return err;
  }

  void Lift() {
    if (on_) RunNft(dir_ + "/lift.nft", "delete table inet qz_blackhole\n");
    on_ = false;
  }

 private:
  std::string dir_;
  bool on_ = false;
};

}  // namespace qz::e2e
