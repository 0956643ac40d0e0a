#include "agents/sys/ps/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "agents/sys/os.h"
#include "core/os/os.h"
#include "core/version/version.h"
#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/task.h"
#include "kit/text.h"
#include "log/log.h"

namespace qz::ps {

namespace {

constexpr auto kWatchdogPeriod = std::chrono::seconds(5);
constexpr auto kWatchdogGrace = std::chrono::seconds(10);

std::string_view TrimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The file's whole records (each ended by `end`), or none when it cannot be read: a file cut
// at `limit` loses its last, partial record, so that no cut value is taken for a whole one.
std::optional<std::string> ReadRecords(const std::string& path, size_t limit, char end) {
  auto f = os::ReadBounded(path, limit);
  if (!f.ok()) return std::nullopt;
  if (f->cut) {
    const size_t last = f->content.rfind(end);
    f->content.resize(last == std::string::npos ? 0 : last + 1);
  }
  return std::move(f->content);
}

// The rest of the cgroup line after `marker` (":devices:/docker/"), checked to sit in a line
// of the form "<hierarchy number above 0><marker><rest>\n"; or the reason it is not.
struct CgroupMatch {
  std::string rest;
  std::string reason;  // empty on success
};

CgroupMatch FindCgroupLine(std::string_view cgroup, std::string_view marker, std::string_view kind) {
  auto at = cgroup.find(marker);
  if (at == std::string_view::npos || at < 1) return {"", fmt::format("/{}/ not found", kind)};
  auto line_start = cgroup.rfind('\n', at - 1);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  auto number = cgroup.substr(line_start, at - line_start);
  uint64_t hierarchy = 0;
  bool digits = !number.empty() && number.size() < 10;
  for (char c : number) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    hierarchy = hierarchy * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits || hierarchy == 0) return {"", fmt::format("{} parse LN", kind)};
  auto after = at + marker.size();
  auto eol = cgroup.find('\n', after);
  if (eol == std::string_view::npos) return {"", fmt::format("{} parse EOL", kind)};
  return {std::string(cgroup.substr(after, eol - after)), ""};
}

bool IsDockerId(std::string_view s) { return s.size() == 64 && IsHex(s); }

// The Docker container id that a cgroup file names, or none with `reason` set to why the
// devices hierarchy's "/docker/<id>" (cgroup v1, the cgroupfs driver) did not give one. Any
// hierarchy's path counts as well when one of its parts is "docker" followed by an id, or
// "docker-<id>.scope" (the systemd driver, and cgroup v2's single line "0::<path>"); the
// innermost such part of a line is the process's own container.
std::optional<std::string> DockerIdFromCgroup(std::string_view cgroup, std::string* reason) {
  auto devices = FindCgroupLine(cgroup, ":devices:/docker/", "docker");
  if (devices.reason.empty()) {
    if (IsDockerId(devices.rest)) return devices.rest;
    *reason = devices.rest.size() != 64 ? "docker id expected len 64: " + devices.rest
                                        : "docker id invalid hex: " + devices.rest;
  } else {
    *reason = devices.reason;
  }
  while (!cgroup.empty()) {
    auto nl = cgroup.find('\n');
    if (nl == std::string_view::npos) break;  // only whole lines
    std::string_view line = cgroup.substr(0, nl);
    cgroup.remove_prefix(nl + 1);
    auto c1 = line.find(':');
    auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    // "<hierarchy>:<controllers>:<path>": a v1 hierarchy is numbered from 1; v2's line is "0::".
    std::string_view number = line.substr(0, c1);
    if (number.empty() || number.size() > 9 || !std::all_of(number.begin(), number.end(), [](char ch) {
          return ch >= '0' && ch <= '9';
        })) {
      continue;
    }
    const bool v2 = number.find_first_not_of('0') == std::string_view::npos;
    if (v2 && c2 != c1 + 1) continue;
    std::string_view path = line.substr(c2 + 1);
    std::optional<std::string_view> id;
    std::string_view previous;
    while (!path.empty()) {
      auto slash = path.find('/');
      std::string_view part = path.substr(0, slash);
      path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
      if (previous == "docker" && IsDockerId(part)) id = part;
      constexpr std::string_view kScopePrefix = "docker-", kScopeSuffix = ".scope";
      if (part.size() == kScopePrefix.size() + 64 + kScopeSuffix.size() && part.substr(0, 7) == kScopePrefix &&
          part.substr(part.size() - kScopeSuffix.size()) == kScopeSuffix &&
          IsDockerId(part.substr(7, 64))) {
        id = part.substr(7, 64);
      }
      previous = part;
    }
    if (id) return std::string(*id);
  }
  return std::nullopt;
}

int RealSetns(int fd) { return ::setns(fd, CLONE_NEWNET) == 0 ? 0 : errno; }

int RealOwner(int netns_fd, NetNamespaces::NsOwner* out) {
  int user_fd = ::ioctl(netns_fd, NS_GET_USERNS);
  if (user_fd < 0) return errno;
  struct stat st {};
  int err = ::fstat(user_fd, &st) == 0 ? 0 : errno;
  uid_t uid = NetNamespaces::kNoUid;
  // Kernels 4.9 and 4.10 name the user namespace but not who made it.
  if (err == 0 && ::ioctl(user_fd, NS_GET_OWNER_UID, &uid) != 0) uid = NetNamespaces::kNoUid;
  ::close(user_fd);
  if (err != 0) return err;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->uid = uid;
  return 0;
}

// The errno of stat(path), following links; 0 when it works.
int StatErrno(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0 ? 0 : errno; }

// Why an agent that is not root cannot read what it needs, to append to a reason.
std::string UidNote(uid_t uid) { return uid == 0 ? "" : fmt::format(" (the agent runs as uid {}, not root)", uid); }

}  // namespace

NetNamespaces::NetNamespaces(Proc proc, Hooks hooks) : proc_(std::move(proc)), hooks_(std::move(hooks)) {
  if (!hooks_.setns) hooks_.setns = RealSetns;
  if (!hooks_.owner) hooks_.owner = RealOwner;
  if (!hooks_.euid) hooks_.euid = [] { return ::geteuid(); };
  if (!hooks_.sleep) hooks_.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  if (!hooks_.exit) hooks_.exit = [](int status) { kit::exit(status); };
  if (!hooks_.start) hooks_.start = [](const std::string& name, std::function<void()> fn) {
    kit::spawn(name, std::move(fn)).detach();
  };
  non_container_names_ = {"",
                          "localhost",
                          "localhost.localdomain",
                          "127.0.0.1",
                          "localhost6",
                          "localhost6.localdomain6",
                          "ip6-localhost",
                          "ip6-loopback",
                          "ip6-localnet",
                          "ip6-mcastprefix",
                          "ip6-allnodes",
                          "ip6-allrouters"};
}

NetNamespaces::~NetNamespaces() {
  if (joined_fd_ >= 0) ::close(joined_fd_);
}

void NetNamespaces::AddNonContainerName(std::string_view name) {
  std::lock_guard<std::mutex> lock(names_mu_);
  non_container_names_.insert(Lower(TrimSpace(name)));
}

void NetNamespaces::EnableNamespaces() {
  if (reference_inode_.load() != 0) return;
  auto off = [this](std::string why) {
    std::lock_guard<std::mutex> lock(names_mu_);
    off_reason_ = std::move(why);
  };
  auto release = sys::GetOsRelease(proc_.Root());
  if (!release.ok()) return off("cannot read the kernel release: " + release.error().message());
  auto v = version::NewGeneric(*release);
  if (!v.ok() || version::Compare(*v, version::Version("3.0.0")) < 0) {
    return off(fmt::format("kernel release {} is older than 3.0.0", TrimSpace(*release)));
  }
  struct stat net {};
  std::string net_path = proc_.PidPath(1, "ns/net");
  if (int err = StatErrno(net_path, &net); err != 0) {
    return off("cannot read the net namespace of PID 1: " + os::PathError("stat", net_path, err).message() +
               UidNote(hooks_.euid()));
  }
  struct stat user {};
  std::string user_path = proc_.PidPath(1, "ns/user");
  std::optional<NsOwner> reference_user;
  if (int err = StatErrno(user_path, &user); err == 0) {
    reference_user = NsOwner{static_cast<uint64_t>(user.st_dev), static_cast<uint64_t>(user.st_ino), 0};
  } else if (err != ENOENT) {  // ENOENT: a kernel without user namespaces, so every namespace is root's
    return off("cannot read the user namespace of PID 1: " + os::PathError("stat", user_path, err).message() +
               UidNote(hooks_.euid()));
  }
  {
    std::lock_guard<std::mutex> lock(names_mu_);
    reference_user_ = reference_user;
    off_reason_.clear();
  }
  reference_inode_.store(net.st_ino);
}

std::string NetNamespaces::OffReason() {
  std::lock_guard<std::mutex> lock(names_mu_);
  return off_reason_;
}

std::string NetNamespaces::ForeignOwner(int pid, int fd) {
  std::optional<NsOwner> reference;
  {
    std::lock_guard<std::mutex> lock(names_mu_);
    reference = reference_user_;
  }
  if (!reference) return "";
  const uid_t agent = hooks_.euid();
  NsOwner owner;
  int err = hooks_.owner(fd, &owner);
  if (err == 0) {
    if (owner.dev == reference->dev && owner.ino == reference->ino) return "";
    // A user namespace that root made (a remapped container) or the agent's user made.
    if (owner.uid != kNoUid && (owner.uid == 0 || owner.uid == agent)) return "";
    if (owner.uid == kNoUid) return "its net namespace belongs to another user namespace than PID 1's";
    return fmt::format("its net namespace belongs to a user namespace of uid {}", owner.uid);
  }
  if (err != ENOTTY && err != EINVAL) return "cannot tell who owns its net namespace: " + os::ErrnoText(err);
  // Before 4.9 the kernel cannot name a namespace's owner. A user without privileges gets a
  // network namespace only inside a user namespace of their own, and cannot bring a process
  // of PID 1's user namespace into it (that takes CAP_SYS_ADMIN there), so the process's
  // own user namespace being PID 1's still tells root's namespaces from the others.
  struct stat user {};
  std::string path = proc_.PidPath(pid, "ns/user");
  if (int e = StatErrno(path, &user); e != 0) return "cannot read its user namespace: " + os::ErrnoText(e);
  if (static_cast<uint64_t>(user.st_dev) == reference->dev && static_cast<uint64_t>(user.st_ino) == reference->ino) {
    return "";
  }
  return "it lives in another user namespace than PID 1";
}

kit::Result<std::string> NetNamespaces::getContainerName(int pid) {
  if (reference_inode_.load() == 0) return kit::Error("no NS support");
  // HOSTNAME is what the process set for itself, so it names the container only of a process
  // whose cgroup names none: every process of another container would otherwise claim ours.
  std::string environ_reason;
  std::optional<std::string> from_hostname;
  if (auto environ = ReadRecords(proc_.PidPath(pid, "environ"), NetNamespaces::kMaxEnvironBytes, '\0'); !environ) {
    environ_reason = "environ not found";
  } else {
    std::optional<std::string_view> hostname;
    std::string_view rest = *environ;
    while (!rest.empty()) {
      auto nul = rest.find('\0');
      auto entry = rest.substr(0, nul);
      if (entry.substr(0, 9) == "HOSTNAME=") {
        hostname = entry.substr(9);
        break;
      }
      rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
    if (!hostname) {
      environ_reason = "environ.HOSTNAME not found ";
    } else {
      auto value = TrimSpace(*hostname);
      if (value.size() == 12 && IsHex(value)) {
        from_hostname = "HN=" + Lower(value);
      } else {
        environ_reason = "invalid environ.HOSTNAME " + std::string(value);
      }
    }
  }

  std::vector<std::string> reasons;
  auto cgroup = ReadRecords(proc_.PidPath(pid, "cgroup"), NetNamespaces::kMaxCgroupBytes, '\n');
  if (!cgroup) {
    if (from_hostname) return *from_hostname;
    reasons.push_back("cgroup not found");
  } else {
    std::string docker_reason;
    if (auto id = DockerIdFromCgroup(*cgroup, &docker_reason)) return "HN=" + Lower(id->substr(0, 12));
    reasons.push_back(docker_reason);

    auto lxc = FindCgroupLine(*cgroup, ":devices:/lxc/", "lxc");
    if (!lxc.reason.empty()) {
      reasons.push_back(lxc.reason);
    } else {
      const std::string& rest = lxc.rest;
      auto slash = rest.find('/');
      if (slash == std::string::npos || slash < 1) {
        reasons.push_back("lxc parse no '/' suffix: " + rest);
      } else if (rest.compare(slash, 14, "/system.slice/") != 0) {
        reasons.push_back("lxc invalid suffix: " + rest);
      } else {
        auto id = std::string(TrimSpace(std::string_view(rest).substr(0, slash)));
        bool reserved;
        {
          std::lock_guard<std::mutex> lock(names_mu_);
          reserved = non_container_names_.count(Lower(id)) != 0;
        }
        if (reserved || id.find_first_of("@=:,") != std::string::npos) {
          reasons.push_back("lxc invalid id: " + id + " suffix: " + rest);
        } else {
          return "LX=" + id;
        }
      }
    }
    if (from_hostname) return *from_hostname;
  }

  std::string text = environ_reason;
  for (const auto& r : reasons) text += "; " + r;
  return kit::Error(text);
}

std::optional<Bindings> NetNamespaces::getProcessBindingsNS(int pid, bool quiet, bool resolve) {
  uint64_t reference = reference_inode_.load();
  if (reference == 0) return std::nullopt;
  std::vector<std::string> addresses;
  std::string name;
  uint64_t inode = getNetNamespaceInode(proc_, pid);
  if (inode != 0 && inode != reference) {
    auto container = getContainerName(pid);
    if (container.ok()) {
      return ListenBindings(pid, inode, *container, quiet, resolve);
    } else if (!quiet) {
      log::Warnf("Cannot retrieve container name: {}", container.error().message());
    }
  }
  return std::nullopt;
}

std::optional<Bindings> NetNamespaces::ListenBindings(int pid, uint64_t inode, const std::string& name, bool quiet,
                                                      bool resolve) {
  uint64_t reference = reference_inode_.load();
  std::vector<std::string> addresses;
  for (const auto& row : getListenSockets(proc_, pid)) {
    const auto& local = row[kLocalAddressField];
    auto addr = parseAddrFromProc(local);
    if (!addr) {
      if (!quiet) log::Warnf("pid {} error parsing TCP address: {}", pid, local);
      continue;
    }
    auto text = addr->String();
    if (!quiet) log::Debugf("pid {} inode {}(!={}) binding {}", pid, inode, reference, text);
    addresses.push_back(std::move(text));
  }
  if (addresses.empty()) return std::nullopt;
  return NewBindings(addresses, name, resolve);
}

std::vector<int> NetNamespaces::getBindingsPIDs(const Bindings& b, SearchStats* stats) {
  SearchStats unused;
  if (!stats) stats = &unused;
  std::vector<int> pids;
  DIR* d = ::opendir(proc_.Root().c_str());
  if (!d) return pids;
  std::vector<int> candidates;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (!*n || std::strlen(n) > 9) continue;
    bool digits = std::all_of(n, n + std::strlen(n), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) continue;
    int pid = std::atoi(n);
    if (pid > 1) candidates.push_back(pid);
  }
  ::closedir(d);
  std::sort(candidates.begin(), candidates.end());
  const uint64_t reference = reference_inode_.load();
  if (reference == 0) return pids;
  // The cheap tests first: a process of another namespace's sockets are read only once its
  // container name is the one asked for and its namespace one that root or the agent's
  // user made, so another user's processes cannot slow the search down with sockets.
  for (int pid : candidates) {
    std::string path = proc_.PidPath(pid, "ns/net");
    struct stat st {};
    if (int err = StatErrno(path, &st); err != 0) {
      if (err == EACCES || err == EPERM) ++stats->refused;
      continue;
    }
    if ((!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) || st.st_ino == reference) continue;
    auto name = getContainerName(pid);
    if (!name.ok() || *name != b.GetNamespace()) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone since
    std::string foreign = ForeignOwner(pid, fd);
    ::close(fd);
    if (!foreign.empty()) {
      log::Debugf("pid {} names container {} but is skipped: {}", pid, *name, foreign);
      ++stats->skipped;
      continue;
    }
    auto found = ListenBindings(pid, st.st_ino, *name, true, false);
    if (!found || !found->Contains(b)) continue;
    pids.push_back(pid);
  }
  return pids;
}

kit::Result<int> NetNamespaces::FindAndJoinServerNamespace(const std::optional<Bindings>& b) {
  if (!b || b->GetNamespace().empty()) {
    if (auto err = Join(0, true)) return err;
    return 0;
  }
  auto unmatched = [&](const std::string& why) {
    log::Warnf("SetupNetNamespace cannot match bindings {}: {}", b->String(), why);
    return kit::Error(why);
  };
  if (reference_inode_.load() == 0) return unmatched("namespace support is off: " + OffReason());
  SearchStats stats;
  auto pids = getBindingsPIDs(*b, &stats);
  if (pids.empty()) {
    std::string why = stats.refused > 0
                          ? fmt::format("the /proc entries of {} processes were refused{}", stats.refused,
                                        UidNote(hooks_.euid()))
                          : "no process of that container listens there";
    if (stats.skipped > 0) why += fmt::format("; {} skipped whose net namespace another user made", stats.skipped);
    return unmatched(why);
  }
  if (pids.size() > 1) {
    std::vector<std::string> texts;
    for (int p : pids) texts.push_back(std::to_string(p));
    log::Warnf("Bindings {} match {}>1 PIDs: {}", b->String(), pids.size(), kit::format_list(texts));
    return kit::Error::format("{} processes match: {}", pids.size(), kit::format_list(texts));
  }
  // The join proves the namespace can be entered; the thread itself goes back, or every
  // task started from it later would live in the server's namespace.
  auto own = OpenOwnNamespace();
  if (!own.ok()) {
    log::Warnf("Cannot find own net namespace: {}", own.error().message());
    return kit::Error("cannot find own net namespace: " + own.error().message());
  }
  const bool first = joined_pid_.load() == 0;
  if (auto err = Join(pids[0], true)) {
    ::close(*own);
    return err;
  }
  // A thread stuck in the server's namespace would take every later task with it.
  if (!Rejoin(*own)) return kit::Error("cannot return to own net namespace");
  // Started from here, out of the server's namespace: a thread is born in its parent's.
  if (first) {
    int pid = pids[0];
    hooks_.start("pidWatchdog", [this, pid] { pidWatchdog(pid); });
  }
  return pids[0];
}

kit::Error NetNamespaces::Join(int pid, bool verbose) {
  int joined = joined_pid_.load();
  if (pid == 0) {
    if (joined == 0) return {};
    log::Warnf("Cannot change non-default namespace {} to {}", joined, 0);
    return kit::Error::format("the net namespace of PID {} is joined", joined);
  }
  if (joined != 0 && joined != pid) kit::panic("EnterProcessNamespace: tried to join a 2nd namespace");
  auto refuse = [pid](const std::string& why) {
    log::Warnf("Cannot join net namespace of PID {}: {}", pid, why);
    return kit::Error::format("cannot join net namespace of PID {}: {}", pid, why);
  };
  if (joined != 0) {
    // Never by pid again: the descriptor kept from the join, owner-checked then.
    if (!JoinedServerUnchanged()) return refuse("the process has gone");
    if (int err = hooks_.setns(joined_fd_); err != 0) return refuse("setns: " + os::ErrnoText(err));
    if (verbose) log::Printf("Joined net namespace of PID {}", pid);
    return {};
  }
  // The start time around the open tells that the descriptor is of the process seen before
  // and after it, not of one that took over the pid in between.
  auto started = getProcessStartTime(proc_, pid);
  std::string path = proc_.PidPath(pid, "ns/net");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto why = os::PathError("open", path, errno).message();
    log::Warnf("Cannot find net namespace of PID {}: {}", pid, why);
    return kit::Error::format("cannot find net namespace of PID {}: {}", pid, why);
  }
  if (!started || getProcessStartTime(proc_, pid) != started) {
    ::close(fd);
    return refuse("cannot read its start time, or it changed while the namespace was opened");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return refuse("fstat: " + os::ErrnoText(e));
  }
  // Checked on the descriptor that is joined and kept: the pid may have been reused meanwhile.
  if (std::string foreign = ForeignOwner(pid, fd); !foreign.empty()) {
    ::close(fd);
    return refuse(foreign);
  }
  if (int err = hooks_.setns(fd); err != 0) {
    ::close(fd);
    return refuse("setns: " + os::ErrnoText(err));
  }
  if (verbose) log::Printf("Joined net namespace of PID {}", pid);
  joined_fd_ = fd;
  joined_inode_ = static_cast<uint64_t>(st.st_ino);
  joined_start_ = *started;
  joined_pid_.store(pid);
  return {};
}

bool NetNamespaces::JoinedServerUnchanged() {
  int pid = joined_pid_.load();
  if (pid == 0) return true;
  if (server_changed_.load()) return false;
  if (getNetNamespaceInode(proc_, pid) == joined_inode_ && getProcessStartTime(proc_, pid) == joined_start_) {
    return true;
  }
  server_changed_.store(true);
  return false;
}

kit::Result<std::function<void()>> NetNamespaces::SetDefaultNetNamespace() {
  int joined = joined_pid_.load();
  if (joined == 0) return std::function<void()>([] {});
  if (!JoinedServerUnchanged()) {
    if (!gone_told_.exchange(true)) {
      log::Warnf("PID {} is no longer the server whose net namespace was joined: no connection is made", joined);
    }
    return kit::Error::format("cannot enter net namespace of PID {}: the process has gone", joined);
  }
  auto own = OpenOwnNamespace();
  if (!own.ok()) {
    log::Warnf("Cannot find own net namespace: {}", own.error().message());
    return kit::Error::format("cannot return to own net namespace: {}", own.error().message());
  }
  if (!EnterProcessNamespace(joined, false)) {
    ::close(*own);
    return kit::Error::format("cannot enter net namespace of PID {}", joined);
  }
  // Closes the saved descriptor should the undo function be dropped without running.
  struct OwnFd {
    int fd = -1;
    ~OwnFd() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto saved = std::make_shared<OwnFd>();
  saved->fd = *own;
  long tid = ::syscall(SYS_gettid);
  return std::function<void()>([this, saved, tid] {
    if (saved->fd < 0) return;
    if (::syscall(SYS_gettid) != tid) {
      // Rejoining here would leave the first thread in the server's namespace for good.
      log::Write(log::ERROR, "SetDefaultNetNamespace undone on another thread than thread {}", tid);
      return;
    }
    Rejoin(saved->fd);
    saved->fd = -1;
  });
}

kit::Result<int> NetNamespaces::OpenOwnNamespace() {
  std::string path = proc_.Path("thread-self/ns/net");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  // Kernels before 3.17 have no thread-self.
  std::string task_path = proc_.Path(fmt::format("self/task/{}/ns/net", ::syscall(SYS_gettid)));
  fd = ::open(task_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  return os::PathError("open", path, errno);
}

bool NetNamespaces::Rejoin(int own_fd) {
  int err = hooks_.setns(own_fd);
  ::close(own_fd);
  if (err != 0) {
    log::Write(log::ERROR, "Cannot return to own net namespace: setns: {}", os::ErrnoText(err));
    return false;
  }
  return true;
}

void NetNamespaces::pidWatchdog(int pid) {
  log::Debugf("pidWatchdog({})", pid);
  while (true) {
    hooks_.sleep(kWatchdogPeriod);
    if (JoinedServerUnchanged()) continue;
    log::Warnf("PID {} disappeared, exiting in 10 seconds", pid);
    hooks_.sleep(kWatchdogGrace);
    hooks_.exit(0);
    return;
  }
}

NetNamespaces& Namespaces() {
  static NetNamespaces* instance = [] {
    auto* ns = new NetNamespaces();
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) ns->AddNonContainerName(host);
    ns->EnableNamespaces();
    return ns;
  }();
  return *instance;
}

void EnableNamespaces() { Namespaces().EnableNamespaces(); }

kit::Result<int> FindAndJoinServerNamespace(const std::optional<Bindings>& b) {
  return Namespaces().FindAndJoinServerNamespace(b);
}

kit::Result<std::function<void()>> SetDefaultNetNamespace() { return Namespaces().SetDefaultNetNamespace(); }

}  // namespace qz::ps
