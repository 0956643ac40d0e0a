// The container binding end to end: the agent, run as root, looks in /proc for the process
// that listens on the binding's address under the container's name and logs in inside that
// process's network namespace. A listener that another local user (nobody) runs under the
// same name, in a user and network namespace of its own, is no candidate: it gets no login,
// and beside the real container it does not make the search ambiguous.
//
// A process of another container (its cgroup names that container) that sets the container's
// HOSTNAME for itself in a namespace root made is that other container: it gets no login and
// does not make the search ambiguous. Once the joined server ends, its pid reused by nobody
// listening on the binding's address out here gets no login either: the agent keeps the
// namespace it joined and ends.
//
// Everything runs in a PID namespace of the test's own with its own /proc: its process 1 is
// a root process in the machine's namespaces (readable even where the machine's process 1
// is not, as in sandboxes), and the search meets only the processes the test started. The
// containers are SQL Server simulators (the tdssim program) recording what they received.
// Needs root; skipped where the namespaces cannot be made or, for the plant, where this
// kernel does not let unprivileged users make user namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fixture.h"

extern char** environ;

namespace qz::e2e {
namespace {

constexpr const char* kHostname = "0a1b2c3d4e5f";
constexpr uid_t kNobody = 65534;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FirstExecutable(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Starts argv with `env` added to this environment, standard output and error into `out`.
pid_t Spawn(const std::vector<std::string>& argv_s, const std::string& out,
            const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) env_s.push_back(kv);
  }
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto s : argv_s) argv.push_back(::strdup(s.c_str()));
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  for (char* a : argv) std::free(a);
  return pid;
}

// The first child of `pid`, 0 while it has none.
pid_t FirstChild(pid_t pid) {
  std::istringstream in(Slurp(fmt::format("/proc/{}/task/{}/children", pid, pid)));
  pid_t child = 0;
  in >> child;
  return child;
}

class ContainerE2E : public AgentE2E {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces and become nobody";
    AgentE2E::SetUp();
    nsenter_ = FirstExecutable({"/usr/bin/nsenter", "/bin/nsenter"});
    unshare_ = FirstExecutable({"/usr/bin/unshare", "/bin/unshare"});
    setpriv_ = FirstExecutable({"/usr/bin/setpriv", "/bin/setpriv"});
    ip_ = FirstExecutable({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    if (nsenter_.empty() || unshare_.empty() || setpriv_.empty()) GTEST_SKIP() << "util-linux is not installed";
    if (ip_.empty()) GTEST_SKIP() << "iproute2 is not installed (scripts/install-deps.sh installs it)";

    // Held bound (never listening) for the whole test: out here nothing can answer on it.
    held_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(held_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(::getsockname(held_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    binding_ = fmt::format("HN={}@(127.0.0.1:{})", kHostname, port_);

    // The plant's own directory, as nobody would have one.
    char tmpl[] = "/tmp/qz-e2e-plant-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    plant_dir_ = tmpl;
    ASSERT_EQ(::chown(plant_dir_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(plant_dir_.c_str(), 0755), 0);
    // nobody runs a copy of its own: the build tree may be out of its reach.
    fs::copy_file(QZ_TDSSIM_BINARY, plant_dir_ + "/tdssim");

    std::string err;
    ASSERT_TRUE(StartPidNamespace(&err)) << err;
    if (!err.empty()) GTEST_SKIP() << err;

    std::ofstream(dir_ + "/creds.json") << R"({"host":"127.0.0.1","port":")" << port_
                                        << R"(","user":"monitor","pass":")" << kSentinel << R"("})";
    ::chmod((dir_ + "/creds.json").c_str(), 0600);
  }

  void TearDown() override {
    // Process 1 of the namespace takes every process inside with it.
    for (pid_t p : {holder_}) {
      if (p > 0) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    }
    for (pid_t p : spawned_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    // A cgroup goes once its last process has; the kernel takes a moment after the reap.
    for (auto it = cgroups_.rbegin(); it != cgroups_.rend(); ++it) {
      const std::string& dir = *it;
      for (int i = 0; i < 200 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) std::this_thread::sleep_for(50ms);
    }
    if (held_ >= 0) ::close(held_);
    AgentE2E::TearDown();
    std::error_code ec;
    if (!plant_dir_.empty()) fs::remove_all(plant_dir_, ec);
  }

  // The PID namespace and its process 1; false on a failure of the test, true with `why`
  // set when this machine cannot make one.
  bool StartPidNamespace(std::string* why) {
    const std::string out = dir_ + "/pidns.out";
    holder_ = Spawn({unshare_, "--pid", "--fork", "--mount-proc", "--kill-child", "sleep", "600"}, out);
    if (holder_ < 0) return *why = "cannot start unshare", false;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(holder_, &st, WNOHANG) == holder_) {
        holder_ = -1;
        *why = "cannot make a PID namespace here: " + Slurp(out);
        return true;
      }
      // Ready once process 1 runs sleep: its /proc is mounted by then.
      if (pid_t init = FirstChild(holder_); init > 0) {
        std::error_code ec;
        auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", init), ec).filename().string();
        if (exe == "sleep") {
          init_ = init;
          return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    *why = "";
    return false;
  }

  // The command line that runs argv inside the PID namespace.
  std::vector<std::string> Inside(std::vector<std::string> argv) const {
    std::vector<std::string> all{nsenter_, "--target", std::to_string(init_), "--pid", "--mount", "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }

  struct Listener {
    pid_t nsenter = -1;
    int inner_pid = 0;   // as the agent sees it
    std::string record;  // the simulator's record of what it received
  };

  // Who runs a listener, and in which network namespace.
  enum class Kind {
    kContainer,      // root, in a namespace of its own (`unshare -n`), as a container runtime
    kPlant,          // nobody, in a user and network namespace of its own (`unshare -rn`)
    kOtherWorkload,  // nobody, in a network namespace root made for it (another container's)
  };

  // A simulator on 127.0.0.1:<port> in a network namespace of its own, with HOSTNAME set to
  // `hostname`, and moved into the cgroup whose cgroup.procs is `cgroup_procs` first when
  // given. Empty `why` and a listener, or why it could not start.
  Listener StartListener(Kind kind, std::string* why, const std::string& hostname = kHostname,
                         const std::string& cgroup_procs = "") {
    Listener l;
    const bool as_nobody = kind != Kind::kContainer;
    const std::string dir = as_nobody ? plant_dir_ : dir_;
    std::string name = kind == Kind::kContainer ? "container" : kind == Kind::kPlant ? "plant" : "workload";
    if (listeners_++ > 0) name += std::to_string(listeners_);
    l.record = dir + "/" + name + ".jsonl";
    const std::string out = dir_ + "/" + name + ".out";
    std::string server = fmt::format("{} --listen 127.0.0.1:{} --record {}",
                                     as_nobody ? plant_dir_ + "/tdssim" : QZ_TDSSIM_BINARY, port_, l.record);
    if (!as_nobody) server += " --scenario " + scenario_file_;
    const std::string nobody = setpriv_ + " --reuid=65534 --regid=65534 --clear-groups";
    std::string run = cgroup_procs.empty() ? "" : "echo 0 > " + cgroup_procs + " && ";
    run += ip_ + " link set lo up && exec ";
    run += kind == Kind::kOtherWorkload ? nobody + " " + server : server;
    std::vector<std::string> argv;
    if (kind == Kind::kPlant) {
      argv = {setpriv_, "--reuid=65534", "--regid=65534", "--clear-groups", unshare_, "-rn", "/bin/sh", "-c", run};
    } else {
      argv = {unshare_, "-n", "/bin/sh", "-c", run};
    }
    l.nsenter = Spawn(Inside(argv), out, {{"HOSTNAME", hostname}});
    if (l.nsenter < 0) return *why = "cannot start nsenter", l;
    spawned_.push_back(l.nsenter);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Slurp(out).find("listening ") == std::string::npos) {
      int st = 0;
      if (::waitpid(l.nsenter, &st, WNOHANG) == l.nsenter || std::chrono::steady_clock::now() > deadline) {
        *why = name + " did not start: " + Slurp(out);
        return l;
      }
      std::this_thread::sleep_for(20ms);
    }
    // NSpid: the pid out here, then the one in the namespace.
    std::istringstream status(Slurp(fmt::format("/proc/{}/status", FirstChild(l.nsenter))));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("NSpid:", 0) == 0) {
        std::istringstream ids(line.substr(6));
        int outer = 0;
        ids >> outer >> l.inner_pid;
      }
    }
    why->clear();
    return l;
  }

  // The plant; skips the test where this kernel refuses nobody a user namespace.
  void StartPlant(Listener* l) {
    std::string why;
    *l = StartListener(Kind::kPlant, &why);
    if (why.find("unshare failed") != std::string::npos) {
      GTEST_SKIP() << "unprivileged user namespaces are unavailable here: " << why;
    }
    ASSERT_TRUE(why.empty()) << why;
  }

  // The logins a simulator recorded, as user and password.
  static std::vector<std::pair<std::string, std::string>> Logins(const Listener& l) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(Slurp(l.record));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("kind", "") == "login") {
        out.emplace_back(j.value("user", ""), j.value("password", ""));
      }
    }
    return out;
  }

  AgentProcess& StartAgent(std::vector<std::string> extra = {}, std::map<std::string, std::string> env_edits = {}) {
    std::vector<std::string> argv{AgentBinary()};
    for (auto& a : BaseArgs()) argv.push_back(a);
    argv.push_back("--credentials-file=" + dir_ + "/creds.json");
    argv.push_back("--binding=" + binding_);
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto args = Inside(argv);
    args.erase(args.begin());  // the program itself
    auto env = Env();
    for (auto& [k, v] : env_edits) env[k] = v;
    agent_ = std::make_unique<AgentProcess>(args, env, dir_ + "/agent.out", nsenter_);
    return *agent_;
  }

  // Connects to the real container, with the plant beside it when asked.
  void ExpectTheRealContainerChosen(bool with_plant) {
    Listener plant;
    if (with_plant) {
      StartPlant(&plant);
      if (IsSkipped() || HasFailure()) return;
    }
    std::string why;
    Listener real = StartListener(Kind::kContainer, &why);
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_GT(real.inner_pid, 1);
    auto& agent = StartAgent();
    auto connected = [&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0; };
    WaitFor([&] { return connected() || agent.Wait(0ms).has_value(); }, kStateWait);
    if (with_plant) {
      EXPECT_TRUE(Logins(plant).empty()) << Slurp(plant.record);
    }
    ASSERT_TRUE(connected()) << agent.Output();
    EXPECT_TRUE(agent.WaitForOutput(fmt::format("Joined net namespace of PID {}\n", real.inner_pid), kStateWait))
        << agent.Output();
    auto logins = Logins(real);
    ASSERT_FALSE(logins.empty()) << Slurp(real.record);
    EXPECT_EQ(logins[0], std::make_pair(std::string("monitor"), std::string(kSentinel)));
    if (with_plant) {
      EXPECT_TRUE(Logins(plant).empty()) << Slurp(plant.record);
    }
    // Still running: the plant did not make the binding ambiguous.
    EXPECT_FALSE(agent.Wait(0ms).has_value()) << agent.Output();
  }

  std::string nsenter_, unshare_, setpriv_, ip_;
  int held_ = -1;
  uint16_t port_ = 0;
  std::string binding_;
  std::string plant_dir_;
  pid_t holder_ = -1;  // unshare, whose child is process 1 of the namespace
  pid_t init_ = -1;
  std::vector<pid_t> spawned_;
  std::vector<std::string> cgroups_;  // made by the test, removed at the end

  // A cgroup named as Docker's systemd driver names a container's, docker-<id>.scope, in the
  // unified hierarchy (cgroup v2, alone or beside v1). Its cgroup.procs, or empty with `why`.
  std::string ContainerCgroup(const std::string& id, std::string* why) {
    std::string root;
    for (const char* r : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
      if (::access((std::string(r) + "/cgroup.procs").c_str(), W_OK) == 0 &&
          ::access((std::string(r) + "/cgroup.controllers").c_str(), F_OK) == 0) {
        root = r;
        break;
      }
    }
    if (root.empty()) return *why = "no writable cgroup v2 hierarchy here", "";
    const std::string parent = root + "/qz-e2e-" + std::to_string(::getpid());
    if (std::find(cgroups_.begin(), cgroups_.end(), parent) == cgroups_.end()) {
      if (::mkdir(parent.c_str(), 0755) != 0) return *why = "cannot make " + parent + ": " + std::strerror(errno), "";
      cgroups_.push_back(parent);
    }
    std::string dir = parent + "/docker-" + id + ".scope";
    if (::mkdir(dir.c_str(), 0755) != 0) return *why = "cannot make " + dir + ": " + std::strerror(errno), "";
    cgroups_.push_back(dir);
    return dir + "/cgroup.procs";
  }

  // A Docker container id (64 hex digits) that begins with `prefix`.
  static std::string DockerId(const std::string& prefix) {
    std::string id = prefix;
    while (id.size() < 64) id += "9";
    return id;
  }

  // The pid out here of a listener's process.
  static pid_t OuterPid(const Listener& l) { return FirstChild(l.nsenter); }

  // Ends a listener: its process inside the namespace, then nsenter.
  static void Stop(const Listener& l) {
    if (l.nsenter <= 0) return;
    if (pid_t p = OuterPid(l); p > 0) ::kill(p, SIGKILL);
    ::waitpid(l.nsenter, nullptr, 0);
  }

  int listeners_ = 0;
};

TEST_F(ContainerE2E, APlantOfAnotherUserGetsNoLogin) {
  Listener plant;
  StartPlant(&plant);
  if (IsSkipped() || HasFailure()) return;
  auto& agent = StartAgent({"--log-level=6"});  // DEBUG
  // Nothing else listens there, so nothing is joined and start-up ends, naming why.
  auto status = agent.Wait(60s);
  EXPECT_TRUE(Logins(plant).empty()) << Slurp(plant.record);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 1) << agent.Output();
  const std::string out = agent.Output();
  EXPECT_NE(out.find(fmt::format("pid {} names container {} but is skipped: its net namespace belongs to a user "
                                 "namespace of uid 65534",
                                 plant.inner_pid, std::string("HN=") + kHostname)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("invalid binding namespace " + binding_ +
                     ": no process of that container listens there; 1 skipped whose net namespace another user made"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Joined net namespace"), std::string::npos) << out;
}

TEST_F(ContainerE2E, TheContainerOfRootIsJoined) { ExpectTheRealContainerChosen(false); }

TEST_F(ContainerE2E, TheContainerOfRootIsChosenBesideAPlant) { ExpectTheRealContainerChosen(true); }

// Another container's workload sets the container's HOSTNAME for itself, in a namespace that
// root made for it: its cgroup names its own container, so it is that one. Alone it is no
// candidate (start-up ends, nothing logs in there); beside the real container, whose cgroup
// names it and whose HOSTNAME is something else, it does not make the search ambiguous.
TEST_F(ContainerE2E, AnotherContainersWorkloadWithTheHostnameGetsNoLogin) {
  std::string why;
  const std::string other = ContainerCgroup(DockerId("fedcba987654"), &why);
  if (other.empty()) GTEST_SKIP() << why;
  const std::string own = ContainerCgroup(DockerId(kHostname), &why);
  ASSERT_FALSE(own.empty()) << why;
  for (bool with_real : {false, true}) {
    SCOPED_TRACE(with_real ? "beside the real container" : "alone");
    Listener workload = StartListener(Kind::kOtherWorkload, &why, kHostname, other);
    ASSERT_TRUE(why.empty()) << why;
    Listener real;
    if (with_real) {
      real = StartListener(Kind::kContainer, &why, "db-server", own);
      ASSERT_TRUE(why.empty()) << why;
    }
    auto& agent = StartAgent({"--log-level=6"});
    if (!with_real) {
      auto status = agent.Wait(60s);
      EXPECT_TRUE(Logins(workload).empty()) << Slurp(workload.record);
      ASSERT_TRUE(status.has_value()) << agent.Output();
      EXPECT_EQ(*status, 1) << agent.Output();
      EXPECT_NE(agent.Output().find("invalid binding namespace " + binding_ +
                                    ": no process of that container listens there"),
                std::string::npos)
          << agent.Output();
    } else {
      auto connected = [&] {
        return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0;
      };
      WaitFor([&] { return connected() || agent.Wait(0ms).has_value(); }, kStateWait);
      ASSERT_TRUE(connected()) << agent.Output();
      EXPECT_NE(agent.Output().find(fmt::format("Joined net namespace of PID {}\n", real.inner_pid)), std::string::npos)
          << agent.Output();
      ASSERT_FALSE(Logins(real).empty()) << Slurp(real.record);
      EXPECT_FALSE(agent.Wait(0ms).has_value()) << agent.Output();
      EXPECT_EQ(agent.Output().find("match 2>1 PIDs"), std::string::npos) << agent.Output();
    }
    EXPECT_TRUE(Logins(workload).empty()) << Slurp(workload.record);
    agent_.reset();
    Stop(workload);
    Stop(real);
  }
}

// The joined server ends and nobody takes over its pid, listening on the binding's address in
// the agent's own namespace. The agent enters only the namespace it joined, sees that the pid
// is another process now, makes no connect and ends (status 0): nobody's listener gets no login.
TEST_F(ContainerE2E, AReusedPidGetsNoLogin) {
  std::string why;
  Listener real = StartListener(Kind::kContainer, &why);
  ASSERT_TRUE(why.empty()) << why;
  // The watchdog ends the agent with every task still running, where an AddressSanitizer
  // build's leak check at the exit took the memory of running tasks for leaks (2 of 9 runs
  // with every core busy): it is left out for this agent, which is ended mid-run by design.
  auto& agent = StartAgent({}, {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
  auto connected = [&] { return Count("POST", "/asserts/asserts", "Connected to the database successfully.") > 0; };
  WaitFor([&] { return connected() || agent.Wait(0ms).has_value(); }, kStateWait);
  ASSERT_TRUE(connected()) << agent.Output();

  // Out here the address is nobody's to take once the test lets go of it.
  ::close(held_);
  held_ = -1;
  const pid_t server = OuterPid(real);
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  // nobody forks until holding the pid: here the next pid is set to it, and tried again
  // while another process of the namespace (a thread of the agent) came first.
  const std::string record = plant_dir_ + "/reuser.jsonl";
  Listener reuser;
  pid_t reuser_outer = 0;
  for (int attempt = 0; attempt < 50 && reuser.inner_pid != real.inner_pid; ++attempt) {
    if (reuser.nsenter > 0) {
      if (reuser_outer > 0) ::kill(reuser_outer, SIGKILL);
      ::waitpid(reuser.nsenter, nullptr, 0);
      std::this_thread::sleep_for(20ms);
    }
    const std::string out = dir_ + "/reuser.out";
    std::ofstream(out, std::ios::trunc).close();
    std::string run = fmt::format(
        "echo {} > /proc/sys/kernel/ns_last_pid; {} --reuid=65534 --regid=65534 --clear-groups {}/tdssim "
        "--listen 127.0.0.1:{} --record {} & wait",
        real.inner_pid - 1, setpriv_, plant_dir_, port_, record);
    reuser = Listener{};
    reuser.record = record;
    reuser.nsenter = Spawn(Inside({"/bin/sh", "-c", run}), out);
    ASSERT_GT(reuser.nsenter, 0);
    spawned_.push_back(reuser.nsenter);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Slurp(out).find("listening ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // nsenter -> sh -> the listener.
    pid_t sh = FirstChild(reuser.nsenter);
    reuser_outer = sh > 0 ? FirstChild(sh) : 0;
    std::istringstream status(Slurp(fmt::format("/proc/{}/status", reuser_outer)));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("NSpid:", 0) == 0) {
        std::istringstream ids(line.substr(6));
        int outer = 0;
        ids >> outer >> reuser.inner_pid;
      }
    }
  }
  ASSERT_EQ(reuser.inner_pid, real.inner_pid) << "could not take over pid " << real.inner_pid;
  // The watchdog sees the change within 5 s and ends the agent 10 s later.
  auto status = agent.Wait(90s);
  EXPECT_TRUE(Logins(reuser).empty()) << Slurp(reuser.record);
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
  EXPECT_NE(agent.Output().find(fmt::format("PID {} disappeared, exiting in 10 seconds", real.inner_pid)),
            std::string::npos)
      << agent.Output();
  EXPECT_TRUE(Logins(reuser).empty()) << Slurp(reuser.record);
}

// An agent run as a service user cannot read process 1's namespace: start-up ends saying so.
TEST_F(ContainerE2E, ASearchThatCannotWorkSaysWhy) {
  // nobody needs to reach the agent binary, its certificates and its directories.
  pid_t probe = ::fork();
  if (probe == 0) {
    bool ok = ::setresgid(kNobody, kNobody, kNobody) == 0 && ::setresuid(kNobody, kNobody, kNobody) == 0 &&
              ::access(AgentBinary().c_str(), X_OK) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  ::waitpid(probe, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) GTEST_SKIP() << "uid 65534 cannot run " << AgentBinary();
  fs::copy_file(dir_ + "/ca.pem", plant_dir_ + "/ca.pem");
  std::vector<std::string> argv{setpriv_, "--reuid=65534", "--regid=65534", "--clear-groups", AgentBinary()};
  for (auto& a : BaseArgs()) {
    if (a.rfind("--lock-dir=", 0) == 0) a = "--lock-dir=" + plant_dir_ + "/lock";
    if (a.rfind("--run-dir=", 0) == 0) a = "--run-dir=" + plant_dir_ + "/run";
    argv.push_back(a);
  }
  argv.push_back("--binding=" + binding_);
  auto args = Inside(argv);
  args.erase(args.begin());
  auto env = Env();
  env["SSL_CERT_FILE"] = plant_dir_ + "/ca.pem";
  agent_ = std::make_unique<AgentProcess>(args, env, dir_ + "/agent.out", nsenter_);
  auto status = agent_->Wait(60s);
  ASSERT_TRUE(status.has_value()) << agent_->Output();
  EXPECT_EQ(*status, 1) << agent_->Output();
  const std::string why =
      "namespace support is off: cannot read the net namespace of PID 1: stat /proc/1/ns/net: permission denied "
      "(the agent runs as uid 65534, not root)";
  const std::string out = agent_->Output();
  const auto warn = out.find("SetupNetNamespace cannot match bindings " + binding_ + ": " + why);
  ASSERT_NE(warn, std::string::npos) << out;
  EXPECT_NE(out.rfind("[WARN]", warn), std::string::npos) << out;
  EXPECT_NE(out.find("invalid binding namespace " + binding_ + ": " + why), std::string::npos) << out;
}

}  // namespace
}  // namespace qz::e2e
