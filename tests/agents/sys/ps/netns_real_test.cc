// Joins a real network namespace: a child process (this program, started again) makes its
// own namespace, brings its loopback up and listens on 127.0.0.1:1433 there, so the address
// is reachable only from inside. Needs CAP_SYS_ADMIN; skipped where the kernel refuses.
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
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// The child's side; never returns. Reports 'R' when listening, or 'E' and the reason.
[[noreturn]] void RunChild(int report_fd) {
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
  a.sin_port = htons(1433);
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
  if (const char* fd = std::getenv(kChildEnv)) RunChild(std::atoi(fd));
  return false;
}();

uint64_t ThreadNamespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// What 127.0.0.1:1433 says from the calling thread's namespace ("" when nothing answers).
std::string Dial() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1433);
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

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  ::fcntl(report[0], F_SETFD, FD_CLOEXEC);
  auto exe = os::Readlink("/proc/self/exe");
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  std::string env_fd = fmt::format("{}={}", kChildEnv, report[1]);
  std::string env_host = "HOSTNAME=" + hostname;
  std::string filter = "--gtest_filter=-*";
  char* argv[] = {exe->data(), filter.data(), nullptr};
  char* envp[] = {env_fd.data(), env_host.data(), nullptr};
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
  hooks.start = [&](const std::string&, std::function<void()> fn) { watchdog = std::move(fn); };
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/qz-ps-realproc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "1/ns");
  fs::create_symlink("/proc/self/ns/net", root / "1/ns/net");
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
  auto b = ParseBindings("HN=" + hostname + "@(127.0.0.1:1433)", false);
  ASSERT_TRUE(ns.SetupNetNamespace(b));
  EXPECT_EQ(ns.JoinedPid(), child);
  EXPECT_EQ(ThreadNamespace(), own);

  // A connect from a thread of its own, as the connection loop makes them.
  std::thread([&] {
    auto undo = *ns.SetDefaultNetNamespace();
    EXPECT_EQ(ThreadNamespace(), server);
    EXPECT_EQ(Dial(), "inside");
    undo();
    EXPECT_EQ(ThreadNamespace(), own);
    EXPECT_NE(Dial(), "inside");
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
