// Joining the database server's network namespace.
//
// A server in a container listens on addresses that exist only in the container's network
// namespace. The `binding` option names them together with the container;
// FindAndJoinServerNamespace finds the one process listening there, keeps a descriptor of its
// namespace and starts a watchdog that ends the agent (status 0) when that process goes. A
// namespace belongs to a thread, not to the process, and threads inherit it from the thread
// that starts them, so the agent never leaves a thread in the server's namespace: every
// database connect runs between SetDefaultNetNamespace and its undo function, which puts the
// calling thread into the kept namespace and back into its own. A connection keeps the
// namespace it was opened in, so only the opening of connections needs this.
//
// The namespace is entered through the descriptor opened at the join, never again by pid: a
// pid is reused once its process ends, and its next owner may be anyone. The server is the
// pid together with the namespace inode and start time seen at the join; once either
// differs, no connect is made and the watchdog ends the agent.
//
// Thread-safety: the process-wide instance is set up on the main task during start-up
// (EnableNamespaces, FindAndJoinServerNamespace) and only read afterwards;
// SetDefaultNetNamespace may run on any thread and affects that thread only. Joining
// requires CAP_SYS_ADMIN.
//
// Only a namespace that the host's root (or the agent's own user) made can be the server's:
// one owned by process 1's user namespace, or by a user namespace that root or the agent's
// user made. Any local user may make a network namespace inside a user namespace of their
// own and run a listener there under the container's name; such a process is no candidate
// of the search (skipped, at DEBUG), and the join refuses its namespace, so the login never
// goes there and a plant beside the real container does not make the search ambiguous.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/procfs.h"
#include "kit/error.h"

namespace qz::ps {

class NetNamespaces {
 public:
  // Who made a network namespace: the user namespace that owns it (its nsfs device and
  // inode) and the uid that made that user namespace (kNoUid when the kernel cannot say).
  struct NsOwner {
    uint64_t dev = 0, ino = 0;
    uid_t uid = kNoUid;
  };
  static constexpr uid_t kNoUid = static_cast<uid_t>(-1);
  // The most read of another process's environ and cgroup files (both are read for every
  // process of another net namespace); the rest of a longer file is not looked at.
  static constexpr size_t kMaxEnvironBytes = size_t{1} << 20;
  static constexpr size_t kMaxCgroupBytes = size_t{64} << 10;

  // The operating-system side, replaced in tests. Null members take the real ones.
  struct Hooks {
    // Joins the network namespace open at `fd` on the calling thread: 0 or an errno value.
    std::function<int(int fd)> setns;
    // The owner of the network namespace open at `fd`: 0 or an errno value (ENOTTY on
    // kernels before 4.9, which cannot tell).
    std::function<int(int fd, NsOwner* out)> owner;
    // The agent's own user (geteuid by default).
    std::function<uid_t()> euid;
    std::function<void(std::chrono::seconds)> sleep;
    // Ends the process (kit::exit by default).
    std::function<void(int status)> exit;
    // Runs `fn` as its own task.
    std::function<void(const std::string& name, std::function<void()> fn)> start;
  };

  explicit NetNamespaces(Proc proc = Proc(), Hooks hooks = {});
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // Adds a host name (trimmed, lower-cased) that never counts as an LXC container id.
  void AddNonContainerName(std::string_view name);

  // Turns namespace support on when the kernel release is 3.0.0 or later and process 1's
  // network and user namespaces can be read, recording them as the reference. Once only;
  // any failure leaves support off, and OffReason says why.
  void EnableNamespaces();
  std::string OffReason();

  // Finds the one process whose listening addresses cover `b`, when `b` names a container,
  // joins its namespace (kept for every later connect) and starts the watchdog once the
  // calling thread is back in its own namespace. The joined pid, or 0 when `b` (none or
  // without a container) asks for no namespace and none was joined. Otherwise the error
  // says why (no candidate, several, namespace support off, /proc entries refused, the
  // join refused), as its WARN line did.
  kit::Result<int> FindAndJoinServerNamespace(const std::optional<Bindings>& b);

  // Puts the calling thread into the joined namespace and returns the function that puts
  // it back; it must run on the same thread. Without a joined namespace the returned
  // function does nothing. When a namespace was joined but its server has gone (its pid
  // ended or now belongs to another process: logged at WARN once), or the thread cannot
  // enter it, an error: the connect must fail rather than dial from anywhere else, where
  // another listener on the same port would receive the login. Do not start threads in
  // between: they would inherit the namespace.
  kit::Result<std::function<void()>> SetDefaultNetNamespace();

  // Whether the joined pid still has the namespace inode and start time it had at the join
  // (true when nothing was joined). Once false, false for good.
  bool JoinedServerUnchanged();

  // The container name of a process: "HN=" + 12 hex digits (from its HOSTNAME or its Docker
  // cgroup) or "LX=" + an LXC id. The error lists why each way failed, joined by "; ".
  kit::Result<std::string> getContainerName(int pid);

  // The listening addresses of a process that lives in another namespace than the
  // reference and has a container name, as bindings in that container; none otherwise.
  std::optional<Bindings> getProcessBindingsNS(int pid, bool quiet, bool resolve);

  // What a search met besides its matches: processes whose /proc entries were refused,
  // and processes of the container skipped since another user made their namespace.
  struct SearchStats {
    int refused = 0;
    int skipped = 0;
  };

  // The processes (ids above 1, ascending) whose bindings cover `b` and whose namespace
  // root or the agent's user made; each one of the container skipped for its owner is
  // logged at DEBUG, before its sockets are read.
  std::vector<int> getBindingsPIDs(const Bindings& b, SearchStats* stats = nullptr);

  // Why the network namespace open at `fd` (that of `pid`) is not one the host's root or
  // the agent's user made; empty when it is.
  std::string ForeignOwner(int pid, int fd);

  // Enters the namespace of `pid` on the calling thread and leaves the thread there. pid 0
  // asks for the agent's own namespace: true exactly when none was joined. A namespace
  // another user made is refused. The first successful entry records the pid, its
  // namespace's descriptor, inode and the process's start time (the watchdog is
  // FindAndJoinServerNamespace's to start); the recorded pid again enters the kept
  // descriptor; a second, different pid is a programming error (panic).
  bool EnterProcessNamespace(int pid, bool verbose) { return Join(pid, verbose).ok(); }

  // Every 5 s checks that the joined server is unchanged (JoinedServerUnchanged); once it
  // is not, logs, waits 10 s and ends the process with status 0.
  void pidWatchdog(int pid);

  uint64_t ReferenceInode() const { return reference_inode_.load(); }
  int JoinedPid() const { return joined_pid_.load(); }

 private:
  // The listening addresses of `pid` (whose namespace inode is `inode`) as bindings in the
  // container `name`; none when it listens nowhere.
  std::optional<Bindings> ListenBindings(int pid, uint64_t inode, const std::string& name, bool quiet, bool resolve);
  // EnterProcessNamespace, with the reason of a failure (logged at WARN as well).
  kit::Error Join(int pid, bool verbose);
  // Opens the calling thread's own namespace, so that it can be rejoined.
  kit::Result<int> OpenOwnNamespace();
  // Joins `own_fd` again and closes it; false (logged at ERROR) when the kernel refuses.
  bool Rejoin(int own_fd);

  Proc proc_;
  Hooks hooks_;
  std::atomic<uint64_t> reference_inode_{0};
  std::atomic<int> joined_pid_{0};
  // Set before joined_pid_, never changed after: the joined namespace and what identifies
  // its process.
  int joined_fd_ = -1;
  uint64_t joined_inode_ = 0;
  uint64_t joined_start_ = 0;
  std::atomic<bool> server_changed_{false};
  std::atomic<bool> gone_told_{false};
  // Process 1's user namespace; none when the kernel has no user namespaces.
  std::optional<NsOwner> reference_user_;
  std::mutex names_mu_;  // also guards off_reason_
  std::set<std::string, std::less<>> non_container_names_;
  std::string off_reason_ = "namespaces were never enabled";
};

// The process-wide instance on the real /proc. Made on first use, with the agent's host
// name among the non-container names and EnableNamespaces already run.
NetNamespaces& Namespaces();

// The process-wide instance's operations (see NetNamespaces).
void EnableNamespaces();
kit::Result<int> FindAndJoinServerNamespace(const std::optional<Bindings>& b);
kit::Result<std::function<void()>> SetDefaultNetNamespace();

}  // namespace qz::ps
