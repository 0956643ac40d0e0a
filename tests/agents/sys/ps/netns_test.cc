#include "agents/sys/ps/netns.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "fake_proc.h"
#include "kit/panic.h"

namespace qz::ps {
namespace {

using testing::FakeProc;
using testing::LogCapture;
using testing::TcpLine;
using testing::kTcpHeader;

// The fake kernel's view of which namespace each thread is in: the inode of the file it
// last joined.
thread_local uint64_t current_ns = 0;

int FakeSetns(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return EBADF;
  current_ns = st.st_ino;
  return 0;
}

constexpr char kDockerId[] = "4f3c2b1a0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a";

class NetNsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = LogCapture::Start();
    current_ns = 0;
    fake.Write("sys/kernel/osrelease", "5.10.0-8-amd64\n");
    fake.OwnNamespace(1);
    fake.Write("1/ns/user", "user:[1]");
    fake.Write("thread-self/ns/net", "agent");
  }
  void TearDown() override { LogCapture::Stop(); }

  NetNamespaces::Hooks Hooks() {
    NetNamespaces::Hooks h;
    h.setns = FakeSetns;
    h.sleep = [this](std::chrono::seconds d) {
      sleeps.push_back(d);
      if (on_sleep) on_sleep();
    };
    h.exit = [this](int status) { exits.push_back(status); };
    // The fake kernel's owners: by net namespace inode; a namespace not listed is root's.
    h.owner = [this](int fd, NetNamespaces::NsOwner* out) {
      struct stat st {};
      if (fstat(fd, &st) != 0) return EBADF;
      auto it = owners.find(st.st_ino);
      if (it != owners.end() && it->second.err != 0) return it->second.err;
      *out = it != owners.end() ? it->second.owner : RootOwner();
      return 0;
    };
    h.euid = [this] { return euid; };
    h.start = [this](const std::string& name, std::function<void()> fn) {
      started.push_back(name);
      started_in.push_back(current_ns);
      watchdog = std::move(fn);
    };
    return h;
  }

  // A server process in its own namespace, listening on `local` (proc form).
  void Server(int pid, const std::string& hostname, const std::string& local, const std::string& inode) {
    fake.OwnNamespace(pid);
    fake.Write(pid, "environ", std::string("PATH=/bin\0HOSTNAME=", 19) + hostname + std::string("\0", 1));
    fake.Write(pid, "cgroup", "1:name=systemd:/\n");
    fake.Write(pid, "net/tcp", kTcpHeader + TcpLine(0, local, "0A", inode) + TcpLine(1, "0100007F:D431", "01", "9"));
    fake.Write(pid, "net/tcp6", kTcpHeader);
    fake.Fd(pid, "0", "/dev/null");
    fake.Fd(pid, "3", "socket:[" + inode + "]");
    fake.Stat(pid, 4000 + static_cast<uint64_t>(pid));
  }

  // The owner of the initial user namespace (process 1's).
  NetNamespaces::NsOwner RootOwner() const {
    struct stat st {};
    ::stat((fake.Root() + "/1/ns/user").c_str(), &st);
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0};
  }
  // A user namespace of its own for `pid`, made by `uid`; its net namespace belongs to it.
  void OwnUserNamespace(int pid, uid_t uid) {
    fake.Write(pid, "ns/user", "user:[" + std::to_string(pid) + "]");
    struct stat st {};
    ::stat((fake.Dir(pid) / "ns/user").c_str(), &st);
    owners[fake.Inode(std::to_string(pid) + "/ns/net")] = {
        {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), uid}, 0};
  }

  struct FakeOwner {
    NetNamespaces::NsOwner owner;
    int err = 0;  // what the kernel answers instead
  };
  std::map<uint64_t, FakeOwner> owners;
  uid_t euid = 0;
  FakeProc fake;
  std::shared_ptr<LogCapture> logs;
  std::vector<std::chrono::seconds> sleeps;
  std::function<void()> on_sleep;
  std::vector<int> exits;
  std::vector<std::string> started;
  std::vector<uint64_t> started_in;  // the namespace of the thread that started each task
  std::function<void()> watchdog;
};

// The container name pid's files give: `want`, or, where `err` is not empty, that error.
void ExpectContainerName(NetNamespaces& ns, int pid, const char* what, const std::string& want,
                         const std::string& err) {
  auto got = ns.getContainerName(pid);
  if (err.empty()) {
    ASSERT_TRUE(got.ok()) << what << ": " << got.error().message();
    EXPECT_EQ(*got, want) << what;
  } else {
    ASSERT_FALSE(got.ok()) << what << ": " << *got;
    EXPECT_EQ(got.error().message(), err) << what;
  }
}

TEST_F(NetNsTest, ContainerNames) {
  const std::string docker64 = kDockerId;
  struct Case {
    const char* what;
    std::optional<std::string> environ, cgroup;  // none = the file is missing
    std::string want, err;
  } cases[] = {
      {"hostname", std::string("A=1\0HOSTNAME=0A1B2C3D4E5F\0", 26), "", "HN=0a1b2c3d4e5f", ""},
      {"hostname trimmed", std::string("HOSTNAME= 0a1b2c3d4e5f \0", 24), "", "HN=0a1b2c3d4e5f", ""},
      {"docker", std::string("HOSTNAME=web01\0", 15),
       "12:pids:/docker/x\n4:devices:/docker/" + docker64 + "\n1:name=systemd:/\n", "HN=4f3c2b1a0d9e", ""},
      {"docker on the first line, no environ", std::nullopt, "4:devices:/docker/" + docker64 + "\n",
       "HN=4f3c2b1a0d9e", ""},
      {"lxc", std::string("PATH=/bin", 9), "5:devices:/lxc/mydb/system.slice/sshd.service\n", "LX=mydb", ""},
      {"lxc reserved id", std::string("PATH=/bin", 9), "5:devices:/lxc/localhost/system.slice/sshd.service\n", "",
       "environ.HOSTNAME not found ; /docker/ not found; lxc invalid id: localhost suffix: "
       "localhost/system.slice/sshd.service"},
      {"lxc id with '='", std::string(), "5:devices:/lxc/a=b/system.slice/x\n", "",
       "environ.HOSTNAME not found ; /docker/ not found; lxc invalid id: a=b suffix: a=b/system.slice/x"},
      {"lxc other suffix", std::string(), "5:devices:/lxc/mydb/user.slice/x\n", "",
       "environ.HOSTNAME not found ; /docker/ not found; lxc invalid suffix: mydb/user.slice/x"},
      {"lxc no suffix", std::string(), "5:devices:/lxc/mydb\n", "",
       "environ.HOSTNAME not found ; /docker/ not found; lxc parse no '/' suffix: mydb"},
      {"bad hostname, short docker id", std::string("HOSTNAME=web01\0", 15), "4:devices:/docker/abc\n", "",
       "invalid environ.HOSTNAME web01; docker id expected len 64: abc; /lxc/ not found"},
      {"docker id not hex", std::string(), "4:devices:/docker/" + std::string(64, 'g') + "\n", "",
       "environ.HOSTNAME not found ; docker id invalid hex: " + std::string(64, 'g') + "; /lxc/ not found"},
      {"hierarchy 0", std::string(), "0:devices:/docker/" + docker64 + "\n", "",
       "environ.HOSTNAME not found ; docker parse LN; /lxc/ not found"},
      {"no newline", std::string(), "4:devices:/docker/" + docker64, "",
       "environ.HOSTNAME not found ; docker parse EOL; /lxc/ not found"},
      {"marker at the start", std::string(), ":devices:/docker/" + docker64 + "\n", "",
       "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found"},
      {"no cgroup", std::string("HOSTNAME=web01\0", 15), std::nullopt, "",
       "invalid environ.HOSTNAME web01; cgroup not found"},
      {"vanished", std::nullopt, std::nullopt, "", "environ not found; cgroup not found"},
      // A cgroup that names a container wins over what the process says of itself.
      {"hostname of another container, cgroup v2 scope", std::string("HOSTNAME=0a1b2c3d4e5f\0", 22),
       "0::/system.slice/docker-" + docker64 + ".scope\n", "HN=4f3c2b1a0d9e", ""},
      {"hostname of another container, cgroup v1 scope", std::string("HOSTNAME=0a1b2c3d4e5f\0", 22),
       "5:devices:/system.slice/docker-" + docker64 + ".scope\n1:name=systemd:/system.slice/docker-" + docker64 +
           ".scope\n",
       "HN=4f3c2b1a0d9e", ""},
      {"hostname of another container, cgroup v1 /docker/", std::string("HOSTNAME=0a1b2c3d4e5f\0", 22),
       "4:devices:/docker/" + docker64 + "\n", "HN=4f3c2b1a0d9e", ""},
      {"hostname of another container, cgroup v2 /docker/", std::string("HOSTNAME=0a1b2c3d4e5f\0", 22),
       "0::/docker/" + docker64 + "\n", "HN=4f3c2b1a0d9e", ""},
      {"docker in docker: the innermost", std::string(),
       "0::/docker/" + std::string(64, 'a') + "/docker/" + docker64 + "/init\n", "HN=4f3c2b1a0d9e", ""},
      {"hostname in an lxc container", std::string("HOSTNAME=0a1b2c3d4e5f\0", 22),
       "5:devices:/lxc/mydb/system.slice/sshd.service\n", "LX=mydb", ""},
      {"hostname, a cgroup that names no container", std::string("HOSTNAME=0a1b2c3d4e5f\0", 22),
       "0::/user.slice/user-0.slice/session-3.scope\n", "HN=0a1b2c3d4e5f", ""},
      {"hostname, no cgroup file", std::string("HOSTNAME=0a1b2c3d4e5f\0", 22), std::nullopt, "HN=0a1b2c3d4e5f", ""},
      {"not a docker id: short, not hex, not a scope", std::string("HOSTNAME=0a1b2c3d4e5f\0", 22),
       "0::/docker/abc/docker-" + std::string(64, 'g') + ".scope/docker-" + docker64 + ".mount\n",
       "HN=0a1b2c3d4e5f", ""},
  };
  NetNamespaces ns(Proc(fake.Root()), Hooks());
  EXPECT_EQ(ns.getContainerName(7).error().message(), "no NS support");
  ns.EnableNamespaces();
  ASSERT_NE(ns.ReferenceInode(), 0u);
  int pid = 100;
  for (const auto& c : cases) {
    ++pid;
    if (c.environ) fake.Write(pid, "environ", *c.environ);
    if (c.cgroup) fake.Write(pid, "cgroup", *c.cgroup);
    ASSERT_NO_FATAL_FAILURE(ExpectContainerName(ns, pid, c.what, c.want, c.err));
  }
  // The agent's own host name is no LXC id either.
  fake.Write(200, "cgroup", "5:devices:/lxc/DbHost /system.slice/x\n");
  EXPECT_EQ(*ns.getContainerName(200), "LX=DbHost");
  ns.AddNonContainerName(" dbhost\n");
  EXPECT_FALSE(ns.getContainerName(200).ok());
}

// Another process's environ and cgroup files are read up to a bound, whatever they hold or
// are: a record cut at the bound is not taken for a whole one, and a pipe or an endless file
// at the name gives no hang.
TEST_F(NetNsTest, ContainerNameFilesReadUpToTheirBound) {
  const std::string docker64 = kDockerId;
  constexpr size_t kEnv = NetNamespaces::kMaxEnvironBytes, kCg = NetNamespaces::kMaxCgroupBytes;
  const std::string host = "HOSTNAME=0a1b2c3d4e5f";
  const std::string cg_line = "4:devices:/docker/" + docker64 + "\n";
  auto filler = [](size_t n, char end) { return std::string(n - 1, 'x') + end; };
  struct Case {
    const char* what;
    std::string environ, cgroup;
    std::string want, err;
  } cases[] = {
      {"hostname inside the bound, a long tail", host + '\0' + filler(4 * kEnv, '\0'), "1:name=systemd:/\n",
       "HN=0a1b2c3d4e5f", ""},
      {"hostname past the bound", filler(kEnv, '\0') + host + '\0', "1:name=systemd:/\n", "",
       "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found"},
      // The bound falls right after "HOSTNAME=0a1b2c3d4e5f": the value is longer, so no id.
      {"hostname cut at the bound", filler(kEnv - host.size(), '\0') + host + "77\0", "1:name=systemd:/\n", "",
       "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found"},
      {"docker line inside the bound, a long tail", "", cg_line + filler(4 * kCg, '\n'), "HN=4f3c2b1a0d9e", ""},
      {"docker line past the bound", "", filler(kCg, '\n') + cg_line, "",
       "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found"},
  };
  NetNamespaces ns(Proc(fake.Root()), Hooks());
  ns.EnableNamespaces();
  ASSERT_NE(ns.ReferenceInode(), 0u);
  int pid = 300;
  for (const auto& c : cases) {
    ++pid;
    fake.Write(pid, "environ", c.environ);
    fake.Write(pid, "cgroup", c.cgroup);
    ASSERT_NO_FATAL_FAILURE(ExpectContainerName(ns, pid, c.what, c.want, c.err));
  }
  // A pipe no one writes (the open would wait for a writer) and an endless device.
  ++pid;
  std::filesystem::create_directories(fake.Dir(pid));
  ASSERT_EQ(::mkfifo((fake.Dir(pid) / "environ").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", fake.Dir(pid) / "cgroup");
  auto got = ns.getContainerName(pid);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found");
}

TEST_F(NetNsTest, ProcessBindings) {
  Server(200, "0A1B2C3D4E5F", "0100007F:0599", "555");
  Server(300, "111111111111", "0500000A:0599", "556");
  fake.SharedNamespace(400, 1);  // in the agent's namespace: never bindings
  fake.Write(400, "environ", std::string("HOSTNAME=222222222222\0", 22));
  fake.Write(400, "net/tcp", kTcpHeader + TcpLine(0, "0100007F:0599", "0A", "557"));
  fake.Fd(400, "3", "socket:[557]");
  fake.OwnNamespace(500);  // no container name
  NetNamespaces ns(Proc(fake.Root()), Hooks());
  EXPECT_FALSE(ns.getProcessBindingsNS(200, false, false));  // support still off
  ns.EnableNamespaces();
  EXPECT_EQ(String(ns.getProcessBindingsNS(200, false, false)), "HN=0a1b2c3d4e5f@(127.0.0.1:1433)");
  EXPECT_TRUE(logs->Has(fmt::format("pid 200 inode {}(!={}) binding 127.0.0.1:1433", fake.Inode("200/ns/net"),
                                    fake.Inode("1/ns/net"))));
  EXPECT_FALSE(ns.getProcessBindingsNS(400, false, false));
  EXPECT_FALSE(ns.getProcessBindingsNS(500, false, false));
  EXPECT_TRUE(logs->Has("Cannot retrieve container name: environ not found; cgroup not found"));
  EXPECT_FALSE(ns.getProcessBindingsNS(999, false, false));

  auto b = ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1433)", false);
  EXPECT_EQ(ns.getBindingsPIDs(*b), std::vector<int>{200});
  EXPECT_TRUE(ns.getBindingsPIDs(*ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1434)", false)).empty());
  EXPECT_TRUE(ns.getBindingsPIDs(*ParseBindings("127.0.0.1:1433", false)).empty());
}

TEST_F(NetNsTest, SetupJoinsTheOneMatchingProcessAndReturns) {
  Server(200, "0A1B2C3D4E5F", "0100007F:0599", "555");
  NetNamespaces ns(Proc(fake.Root()), Hooks());
  ns.EnableNamespaces();
  ASSERT_TRUE(ns.FindAndJoinServerNamespace(ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1433)", false)));
  EXPECT_EQ(ns.JoinedPid(), 200);
  EXPECT_TRUE(logs->Has("Joined net namespace of PID 200"));
  EXPECT_EQ(started, std::vector<std::string>{"pidWatchdog"});
  // The start-up thread is back in its own namespace, and was before the watchdog started.
  EXPECT_EQ(current_ns, fake.Inode("thread-self/ns/net"));
  EXPECT_EQ(started_in, std::vector<uint64_t>{fake.Inode("thread-self/ns/net")});

  // Every connect enters the server's namespace and leaves it again.
  current_ns = 0;
  {
    auto undo = *ns.SetDefaultNetNamespace();
    EXPECT_EQ(current_ns, fake.Inode("200/ns/net"));
    undo();
    EXPECT_EQ(current_ns, fake.Inode("thread-self/ns/net"));
    current_ns = 0;
    undo();  // a second call does nothing
    EXPECT_EQ(current_ns, 0u);
  }
  // Undone on another thread: refused, so neither thread moves.
  auto undo = *ns.SetDefaultNetNamespace();
  std::thread([&] {
    current_ns = 7;
    undo();
    EXPECT_EQ(current_ns, 7u);
  }).join();
  EXPECT_TRUE(logs->Has("SetDefaultNetNamespace undone on another thread"));
  EXPECT_EQ(current_ns, fake.Inode("200/ns/net"));
  undo();
  EXPECT_EQ(current_ns, fake.Inode("thread-self/ns/net"));

  // No way to another namespace, nor back to the first one.
  EXPECT_FALSE(ns.FindAndJoinServerNamespace(ParseBindings("127.0.0.1:1433", false)));
  EXPECT_TRUE(logs->Has("Cannot change non-default namespace 200 to 0"));
  EXPECT_THROW(ns.EnterProcessNamespace(300, false), kit::Panic);
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(NetNsTest, SetupFailures) {
  Server(200, "0A1B2C3D4E5F", "0100007F:0599", "555");
  Server(300, "0A1B2C3D4E5F", "0100007F:0599", "556");
  NetNamespaces ns(Proc(fake.Root()), Hooks());
  ns.EnableNamespaces();
  // Nothing to join.
  EXPECT_TRUE(ns.FindAndJoinServerNamespace(std::nullopt));
  EXPECT_TRUE(ns.FindAndJoinServerNamespace(ParseBindings("127.0.0.1:1433", false)));
  EXPECT_EQ(current_ns, 0u);

  EXPECT_FALSE(ns.FindAndJoinServerNamespace(ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1433)", false)));
  EXPECT_TRUE(logs->Has("Bindings HN=0a1b2c3d4e5f@(127.0.0.1:1433) match 2>1 PIDs: [200 300]"));
  EXPECT_FALSE(ns.FindAndJoinServerNamespace(ParseBindings("HN=ffffffffffff@(127.0.0.1:1433)", false)));
  EXPECT_TRUE(logs->Has("SetupNetNamespace cannot match bindings HN=ffffffffffff@(127.0.0.1:1433)"));

  // The kernel refuses the join.
  NetNamespaces::Hooks h = Hooks();
  h.setns = [](int) { return EPERM; };
  NetNamespaces refused(Proc(fake.Root()), h);
  refused.EnableNamespaces();
  EXPECT_FALSE(refused.EnterProcessNamespace(200, true));
  EXPECT_TRUE(logs->Has("Cannot join net namespace of PID 200: setns: operation not permitted"));
  EXPECT_FALSE(refused.EnterProcessNamespace(999, true));
  EXPECT_TRUE(logs->Has("Cannot find net namespace of PID 999: open "));
  EXPECT_EQ(refused.JoinedPid(), 0);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(current_ns, 0u);
}

TEST_F(NetNsTest, SetupFailsWhenTheThreadCannotComeBack) {
  Server(200, "0A1B2C3D4E5F", "0100007F:0599", "555");
  NetNamespaces::Hooks h = Hooks();
  int calls = 0;
  h.setns = [&calls](int fd) { return ++calls == 1 ? FakeSetns(fd) : EPERM; };
  NetNamespaces ns(Proc(fake.Root()), h);
  ns.EnableNamespaces();
  EXPECT_FALSE(ns.FindAndJoinServerNamespace(ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1433)", false)));
  EXPECT_TRUE(logs->Has("Cannot return to own net namespace: setns: operation not permitted"));
  EXPECT_TRUE(logs->Has("[ERROR]"));
}

TEST_F(NetNsTest, OldKernelTurnsNamespacesOff) {
  Server(200, "0A1B2C3D4E5F", "0100007F:0599", "555");
  for (const char* release : {"2.6.32-754.el6.x86_64\n", "garbage\n"}) {
    fake.Write("sys/kernel/osrelease", release);
    NetNamespaces ns(Proc(fake.Root()), Hooks());
    ns.EnableNamespaces();
    EXPECT_EQ(ns.ReferenceInode(), 0u) << release;
    EXPECT_FALSE(ns.getProcessBindingsNS(200, false, false)) << release;
    EXPECT_FALSE(ns.FindAndJoinServerNamespace(ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1433)", false))) << release;
    EXPECT_TRUE(ns.FindAndJoinServerNamespace(ParseBindings("127.0.0.1:1433", false))) << release;
  }
}

// Once bound to the server's namespace, a connect is made only into the namespace kept from
// the join and only while the joined pid is still that server: a pid reused by another
// process, in whatever namespace, gets no connect, and neither does the agent's own
// namespace, where another listener on the same port would receive the login. The watchdog
// sees the same change and ends the agent.
TEST_F(NetNsTest, NoConnectOnceTheJoinedServerHasGone) {
  struct Case {
    const char* what;
    std::function<void()> change;  // applied to pid 200 after the join
  } cases[] = {
      {"the process has gone", [&] { std::filesystem::remove_all(fake.Dir(200)); }},
      {"the pid is reused in the agent's namespace",
       [&] {
         std::filesystem::remove(fake.Dir(200) / "ns/net");
         fake.SharedNamespace(200, 1);
         fake.Stat(200, 9000);
       }},
      {"the pid is reused by a process of the same namespace", [&] { fake.Stat(200, 9000); }},
      {"the pid now has another namespace",
       [&] {
         std::filesystem::remove(fake.Dir(200) / "ns/net");
         fake.Write(200, "ns/net", "net:[other]");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(fake.Dir(200));
    Server(200, "0A1B2C3D4E5F", "0100007F:0599", "555");
    logs = LogCapture::Start();
    sleeps.clear();
    exits.clear();
    watchdog = nullptr;
    NetNamespaces ns(Proc(fake.Root()), Hooks());
    // Before any join: nothing happens.
    auto noop = ns.SetDefaultNetNamespace();
    ASSERT_TRUE(noop.ok());
    current_ns = 0;
    (*noop)();
    EXPECT_EQ(current_ns, 0u);

    ns.EnableNamespaces();
    ASSERT_TRUE(ns.FindAndJoinServerNamespace(ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1433)", false)));
    const uint64_t server = fake.Inode("200/ns/net");
    {
      auto undo = ns.SetDefaultNetNamespace();
      ASSERT_TRUE(undo.ok());
      EXPECT_EQ(current_ns, server);
      (*undo)();
    }
    c.change();
    current_ns = 0;
    for (int i = 0; i < 2; ++i) {
      auto entered = ns.SetDefaultNetNamespace();
      ASSERT_FALSE(entered.ok());
      EXPECT_EQ(entered.error().message(), "cannot enter net namespace of PID 200: the process has gone");
      EXPECT_EQ(current_ns, 0u);
    }
    EXPECT_EQ(logs->Count("PID 200 is no longer the server whose net namespace was joined: no connection is made"), 1u)
        << logs->Text();
    EXPECT_FALSE(ns.EnterProcessNamespace(200, false));
    EXPECT_EQ(current_ns, 0u);
    ASSERT_TRUE(watchdog);
    watchdog();
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(5), std::chrono::seconds(10)}));
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(logs->Has("PID 200 disappeared, exiting in 10 seconds"));
  }
}

// The namespace is entered through the descriptor kept from the join, not by the pid's
// entry again: while the server runs, its /proc entry is not opened again.
TEST_F(NetNsTest, ConnectsEnterTheDescriptorKeptFromTheJoin) {
  Server(200, "0A1B2C3D4E5F", "0100007F:0599", "555");
  std::vector<int> fds;
  NetNamespaces::Hooks h = Hooks();
  h.setns = [&fds](int fd) {
    fds.push_back(fd);
    return FakeSetns(fd);
  };
  NetNamespaces ns(Proc(fake.Root()), h);
  ns.EnableNamespaces();
  ASSERT_TRUE(ns.FindAndJoinServerNamespace(ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1433)", false)));
  ASSERT_EQ(fds.size(), 2u);  // the join and the way back
  const int kept = fds[0];
  for (int i = 0; i < 3; ++i) {
    fds.clear();
    auto undo = ns.SetDefaultNetNamespace();
    ASSERT_TRUE(undo.ok());
    ASSERT_FALSE(fds.empty());
    EXPECT_EQ(fds[0], kept);
    EXPECT_EQ(current_ns, fake.Inode("200/ns/net"));
    (*undo)();
  }
}

TEST_F(NetNsTest, WatchdogExitsTenSecondsAfterTheServerGoes) {
  Server(200, "0A1B2C3D4E5F", "0100007F:0599", "555");
  NetNamespaces ns(Proc(fake.Root()), Hooks());
  ns.EnableNamespaces();
  ASSERT_TRUE(ns.FindAndJoinServerNamespace(ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1433)", false)));
  ASSERT_TRUE(watchdog);
  on_sleep = [&] {
    if (sleeps.size() == 3) std::filesystem::remove_all(fake.Dir(200));
  };
  watchdog();
  using std::chrono::seconds;
  EXPECT_EQ(sleeps, (std::vector<seconds>{seconds(5), seconds(5), seconds(5), seconds(10)}));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(logs->Has("pidWatchdog(200)"));
  EXPECT_TRUE(logs->Has("PID 200 disappeared, exiting in 10 seconds"));
}

// Any user may make a network namespace (inside a user namespace of their own) and listen
// there under the container's name: only namespaces of root, or of the agent's own user,
// are candidates. A plant is skipped, so it neither gets the login nor makes the real
// container ambiguous.
TEST_F(NetNsTest, OnlyNamespacesOfRootOrTheAgentsUserAreCandidates) {
  const auto b = ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1433)", false);
  constexpr uid_t kAgent = 998, kNobody = 65534;
  // A kernel that answers `err` when asked who owns a namespace: pid 300 in a user namespace
  // of nobody's, pid 200 in PID 1's.
  auto old_kernel = [&](int err) {
    return [&, err] {
      OwnUserNamespace(300, kNobody);
      owners[fake.Inode("300/ns/net")].err = err;
      owners[fake.Inode("200/ns/net")].err = err;
      std::filesystem::remove(fake.Dir(200) / "ns/user");
      std::filesystem::create_symlink(fake.Dir(1) / "ns/user", fake.Dir(200) / "ns/user");
    };
  };
  struct Case {
    const char* what;
    std::function<void()> plant;  // makes the owner of pid 300's namespace
    std::vector<int> want;
    std::string skipped;  // the reason logged for pid 300, when skipped
  } cases[] = {
      {"another user's user namespace", [&] { OwnUserNamespace(300, kNobody); }, {200},
       "its net namespace belongs to a user namespace of uid 65534"},
      {"a user namespace root made (a remapped container)", [&] { OwnUserNamespace(300, 0); }, {200, 300}, ""},
      {"a user namespace the agent's user made", [&] { OwnUserNamespace(300, kAgent); }, {200, 300}, ""},
      {"another user namespace, its maker unknown (kernel 4.9)",
       [&] {
         OwnUserNamespace(300, kNobody);
         owners[fake.Inode("300/ns/net")].owner.uid = NetNamespaces::kNoUid;
       },
       {200}, "its net namespace belongs to another user namespace than PID 1's"},
      {"the owner cannot be read", [&] { owners[fake.Inode("300/ns/net")] = {{}, EPERM}; }, {200},
       "cannot tell who owns its net namespace: operation not permitted"},
      // Before 4.9 no owner can be asked for: the process's own user namespace tells.
      {"old kernel, the process in its own user namespace", old_kernel(ENOTTY), {200},
       "it lives in another user namespace than PID 1"},
      // Some kernels answer EINVAL where others answer ENOTTY.
      {"old kernel answering EINVAL, the process in its own user namespace", old_kernel(EINVAL), {200},
       "it lives in another user namespace than PID 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(fake.Dir(200));
    std::filesystem::remove_all(fake.Dir(300));
    owners.clear();
    Server(200, "0A1B2C3D4E5F", "0100007F:0599", "555");
    Server(300, "0A1B2C3D4E5F", "0100007F:0599", "556");
    euid = kAgent;
    c.plant();
    logs = LogCapture::Start();
    NetNamespaces ns(Proc(fake.Root()), Hooks());
    ns.EnableNamespaces();
    NetNamespaces::SearchStats stats;
    EXPECT_EQ(ns.getBindingsPIDs(*b, &stats), c.want);
    EXPECT_EQ(stats.skipped, c.skipped.empty() ? 0 : 1);
    const std::string line = "pid 300 names container HN=0a1b2c3d4e5f but is skipped: ";
    EXPECT_EQ(logs->Count(line + c.skipped), c.skipped.empty() ? 0u : 1u) << logs->Text();
    EXPECT_TRUE(c.skipped.empty() || logs->Has("[DEBUG]")) << logs->Text();
    if (c.want.size() == 1) {
      // The real container is joined, the plant never.
      ASSERT_TRUE(ns.FindAndJoinServerNamespace(b)) << logs->Text();
      EXPECT_EQ(ns.JoinedPid(), 200);
    } else {
      auto r = ns.FindAndJoinServerNamespace(b);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "2 processes match: [200 300]");
    }
  }
}

// Whatever another user's or another container's processes hold, their sockets are not read:
// a process is skipped on its container name and its namespace's owner first.
TEST_F(NetNsTest, SkippedProcessesSocketsAreNotRead) {
  Server(200, "0A1B2C3D4E5F", "0100007F:0599", "555");
  Server(300, "0A1B2C3D4E5F", "0100007F:0599", "556");
  OwnUserNamespace(300, 65534);
  Server(400, "0A1B2C3D4E5F", "0100007F:0599", "557");
  fake.Write(400, "cgroup", "0::/system.slice/docker-" + std::string(kDockerId) + ".scope\n");
  // Lines that would be warned about if they were read.
  for (int pid : {300, 400}) fake.Write(pid, "net/tcp", kTcpHeader + "garbage line " + std::to_string(pid) + "\n");
  NetNamespaces ns(Proc(fake.Root()), Hooks());
  ns.EnableNamespaces();
  NetNamespaces::SearchStats stats;
  EXPECT_EQ(ns.getBindingsPIDs(*ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1433)", false), &stats),
            std::vector<int>{200});
  EXPECT_EQ(stats.skipped, 1);
  EXPECT_FALSE(logs->Has("garbage line")) << logs->Text();
  // Read when asked for that container, so the lines above would show.
  EXPECT_TRUE(ns.getBindingsPIDs(*ParseBindings("HN=4f3c2b1a0d9e@(127.0.0.1:1433)", false)).empty());
  EXPECT_TRUE(logs->Has("garbage line 400")) << logs->Text();
}

TEST_F(NetNsTest, APlantAloneIsNeitherFoundNorJoined) {
  Server(300, "0A1B2C3D4E5F", "0100007F:0599", "556");
  OwnUserNamespace(300, 65534);
  NetNamespaces ns(Proc(fake.Root()), Hooks());
  ns.EnableNamespaces();
  auto r = ns.FindAndJoinServerNamespace(ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1433)", false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "no process of that container listens there; 1 skipped whose net namespace another user made");
  EXPECT_TRUE(logs->Has("SetupNetNamespace cannot match bindings HN=0a1b2c3d4e5f@(127.0.0.1:1433): no process"));
  // Nor is it joined when named directly, as a reused pid would be.
  EXPECT_FALSE(ns.EnterProcessNamespace(300, true));
  EXPECT_TRUE(logs->Has("Cannot join net namespace of PID 300: its net namespace belongs to a user namespace of uid 65534"));
  EXPECT_EQ(current_ns, 0u);
  EXPECT_EQ(ns.JoinedPid(), 0);
  EXPECT_TRUE(started.empty());
}

// A search that cannot work says why, in its warning and in the error start-up ends with.
TEST_F(NetNsTest, ASearchThatCannotWorkSaysWhy) {
  Server(200, "0A1B2C3D4E5F", "0100007F:0599", "555");
  const auto b = ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1433)", false);
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string why;
  } cases[] = {
      {"old kernel", [&] { fake.Write("sys/kernel/osrelease", "2.6.32-754.el6.x86_64\n"); },
       "namespace support is off: kernel release 2.6.32-754.el6.x86_64 is older than 3.0.0"},
      {"PID 1 unreadable", [&] { std::filesystem::remove(fake.Dir(1) / "ns/net"); },
       "namespace support is off: cannot read the net namespace of PID 1: stat " + fake.Root() +
           "/1/ns/net: no such file or directory (the agent runs as uid 998, not root)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Write("sys/kernel/osrelease", "5.10.0-8-amd64\n");
    fake.OwnNamespace(1);
    logs = LogCapture::Start();
    c.prepare();
    euid = 998;
    NetNamespaces ns(Proc(fake.Root()), Hooks());
    ns.EnableNamespaces();
    EXPECT_EQ(ns.OffReason(), c.why.substr(std::string("namespace support is off: ").size()));
    auto r = ns.FindAndJoinServerNamespace(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.why);
    EXPECT_EQ(logs->Count("SetupNetNamespace cannot match bindings HN=0a1b2c3d4e5f@(127.0.0.1:1433): " + c.why), 1u)
        << logs->Text();
    // Bindings without a container still need nothing.
    EXPECT_TRUE(ns.FindAndJoinServerNamespace(ParseBindings("127.0.0.1:1433", false)));
  }
}

// An agent run as a service user may read process 1 but not the server's entries: the
// search says that it was refused, not that nothing listens.
TEST_F(NetNsTest, RefusedProcEntriesAreNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  Server(200, "0A1B2C3D4E5F", "0100007F:0599", "555");
  Server(300, "111111111111", "0100007F:0599", "556");
  namespace fs = std::filesystem;
  // Process 1 and the /proc root are readable by all, the servers' entries by root only.
  fs::permissions(fake.Root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  for (const char* d : {"1", "1/ns", "sys", "sys/kernel"}) {
    fs::permissions(fs::path(fake.Root()) / d, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  for (int pid : {200, 300}) fs::permissions(fake.Dir(pid), fs::perms::owner_all);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    std::string msg;
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      msg = "cannot become uid 65534";
    } else {
      NetNamespaces::Hooks h;
      h.setns = FakeSetns;
      h.start = [](const std::string&, std::function<void()>) {};
      NetNamespaces ns(Proc(fake.Root()), h);
      ns.EnableNamespaces();
      auto r = ns.FindAndJoinServerNamespace(ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1433)", false));
      msg = r.ok() ? "joined" : r.error().message();
    }
    (void)!::write(report[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(got, "the /proc entries of 2 processes were refused (the agent runs as uid 65534, not root)");
}

}  // namespace
}  // namespace qz::ps
