// Joins a real network namespace: a child process (this program, started again) makes its
// own namespace, brings its loopback up and listens on 127.0.0.1:<port> there, so the address
// is reachable only from inside. The port is one this process holds bound (never listening)
// in its own namespace, so outside nothing can answer on it, whatever else runs on the
// machine. Needs CAP_SYS_ADMIN; skipped where the kernel refuses.
//
// The /proc root handed to the code is a small tree of links into the real /proc: process 1
// there is this process (its namespace may be unreadable, as in sandboxes), and the only
// other process is the child, so the search cannot meet other processes of the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/sys/ps/netns.h"
#include "core/os/os.h"

namespace qz::ps {
namespace {

constexpr char kChildEnv[] = "QZ_PS_NETNS_CHILD_FD";
constexpr char kPortEnv[] = "QZ_PS_NETNS_CHILD_PORT";

// The child's side; never returns. Reports 'R' when listening, or 'E' and the reason.
[[noreturn]] void RunChild(int report_fd, uint16_t port) {
  auto fail = [&](const char* what) {
    std::string msg = fmt::format("E{}: {}", what, std::strerror(errno));
    (void)!::write(report_fd, msg.data(), msg.size());
    ::_exit(0);
  };
  if (::unshare(CLONE_NEWNET) != 0) fail("unshare");
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail("SIOCGIFFLAGS");
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("SIOCSIFFLAGS");
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  if (::listen(l, 8) != 0) fail("listen");
  (void)!::write(report_fd, "R", 1);
  ::close(report_fd);
  while (true) {
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) continue;
    (void)!::write(c, "inside", 6);
    ::close(c);
  }
}

[[maybe_unused]] const bool kIsChild = [] {
  const char* fd = std::getenv(kChildEnv);
  const char* port = std::getenv(kPortEnv);
  if (fd && port) RunChild(std::atoi(fd), static_cast<uint16_t>(std::atoi(port)));
  return false;
}();

uint64_t ThreadNamespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// What 127.0.0.1:<port> says from the calling thread's namespace ("" when nothing answers).
// Bounded, so that a peer that never closes fails the test instead of hanging it.
std::string Dial(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[16];
    ssize_t n;
    while ((n = ::read(s, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return got;
}

TEST(RealNetNamespace, JoinConnectReturnAndWatch) {
  std::mt19937_64 rng(std::random_device{}());
  std::string hostname = fmt::format("{:012x}", rng() & 0xffffffffffffull);

  // Held for the whole test, so that no one else can listen on the port out here.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } held_closer{held};
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0) << std::strerror(errno);
  socklen_t bound_len = sizeof bound;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&bound), &bound_len), 0);
  const uint16_t port = ntohs(bound.sin_port);

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  ::fcntl(report[0], F_SETFD, FD_CLOEXEC);
  auto exe = os::Readlink("/proc/self/exe");
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  std::string env_fd = fmt::format("{}={}", kChildEnv, report[1]);
  std::string env_host = "HOSTNAME=" + hostname;
  std::string env_port = fmt::format("{}={}", kPortEnv, port);
  std::string filter = "--gtest_filter=-*";
  char* argv[] = {exe->data(), filter.data(), nullptr};
  char* envp[] = {env_fd.data(), env_host.data(), env_port.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, exe->c_str(), nullptr, nullptr, argv, envp), 0);
  ::close(report[1]);
  auto reap = [&] {
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      child = 0;
    }
  };
  std::string status;
  char buf[256];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) {
    status.append(buf, static_cast<size_t>(n));
    if (status == "R") break;
  }
  ::close(report[0]);
  if (status != "R") {
    reap();
    if (!status.empty() && status[0] == 'E') GTEST_SKIP() << "cannot make a network namespace here: " << status.substr(1);
    FAIL() << "the namespace child said nothing";
  }

  std::vector<std::chrono::seconds> sleeps;
  std::vector<int> exits;
  std::function<void()> watchdog;
  NetNamespaces::Hooks hooks;  // the real setns
  hooks.sleep = [&](std::chrono::seconds d) { sleeps.push_back(d); };
  hooks.exit = [&](int status) { exits.push_back(status); };
  uint64_t watchdog_born_in = 0;
  hooks.start = [&](const std::string&, std::function<void()> fn) {
    watchdog_born_in = ThreadNamespace();
    watchdog = std::move(fn);
  };
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/qz-ps-realproc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "1/ns");
  fs::create_symlink("/proc/self/ns/net", root / "1/ns/net");
  fs::create_symlink("/proc/self/ns/user", root / "1/ns/user");
  fs::create_symlink("/proc/sys", root / "sys");
  fs::create_symlink("/proc/self", root / "self");
  fs::create_symlink("/proc/thread-self", root / "thread-self");
  fs::create_symlink("/proc/" + std::to_string(child), root / std::to_string(child));
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{root};

  NetNamespaces ns(Proc(root.string()), hooks);
  ns.EnableNamespaces();
  if (ns.ReferenceInode() == 0) {
    reap();
    GTEST_SKIP() << "namespace support is off here (old kernel)";
  }

  const uint64_t own = ThreadNamespace();
  const uint64_t server = getNetNamespaceInode(Proc(), child);
  ASSERT_NE(server, 0u);
  ASSERT_NE(server, own);
  auto b = ParseBindings(fmt::format("HN={}@(127.0.0.1:{})", hostname, port), false);
  ASSERT_TRUE(ns.FindAndJoinServerNamespace(b));
  EXPECT_EQ(ns.JoinedPid(), child);
  EXPECT_EQ(ThreadNamespace(), own);
  // The watchdog's thread is born in the agent's namespace, not the server's.
  EXPECT_EQ(watchdog_born_in, own);

  // A connect from a thread of its own, as the connection loop makes them.
  std::thread([&] {
    auto undo = *ns.SetDefaultNetNamespace();
    EXPECT_EQ(ThreadNamespace(), server);
    EXPECT_EQ(Dial(port), "inside");
    undo();
    EXPECT_EQ(ThreadNamespace(), own);
    EXPECT_EQ(Dial(port), "");
  }).join();
  EXPECT_EQ(ThreadNamespace(), own);

  ASSERT_TRUE(watchdog);
  reap();
  // The server has gone: a connect can no longer enter its namespace and must not go on
  // from this one, where 127.0.0.1:1433 may be someone else.
  std::thread([&] {
    auto entered = ns.SetDefaultNetNamespace();
    EXPECT_FALSE(entered.ok());
    EXPECT_EQ(ThreadNamespace(), own);
  }).join();
  watchdog();
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(sleeps.back(), std::chrono::seconds(10));
}

}  // namespace
}  // namespace qz::ps
