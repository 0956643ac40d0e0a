#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agents/common/helpers.h"
#include "core/os/trusted.h"
#include "kit/exit.h"
#include "log/log.h"

namespace qz::locking {
namespace {

int g_lock_fd = -1;  // held open until the process ends

kit::Error MkdirAll(const std::string& dir) {
  std::string path;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    path = dir.substr(0, j);
    i = j + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return kit::Error::format("mkdir {}: {}", path, std::strerror(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return kit::Error::format("stat {}: {}", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return kit::Error::format("mkdir {}: not a directory", dir);
  return {};
}

}  // namespace

kit::Error LockFile_NoBlock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return kit::Error(std::strerror(errno), errno);
  return {};
}

namespace {

// The lock directory made and checked, or the fatal line that refuses it; `foreign` when
// another user made it or could change it.
struct LockDir {
  int fd = -1;
  std::string fatal;
  bool foreign = false;
};

LockDir OpenLockDir(const std::string& dir) {
  if (auto err = MkdirAll(dir)) {
    // Something of another user's at the name, which is no directory.
    struct stat st {};
    const bool foreign = ::lstat(common::CleanPath(dir).c_str(), &st) == 0 && !os::TrustedOwner(st.st_uid);
    return {-1, fmt::format("error creating locking directory ({}): {}", dir, err.message()), foreign};
  }
  // The name as the system resolves it without a trailing "/" or "/.", which would make it
  // follow a link at the last name.
  const std::string clean = common::CleanPath(dir);
  auto opened = os::OpenDirectory(clean);
  if (!opened.ok() && opened.error().code() == os::kUntrusted) {
    return {-1, fmt::format("refusing locking directory ({}): {}", dir, opened.error().message()), true};
  }
  if (!opened.ok()) return {-1, fmt::format("error opening locking directory ({}): {}", dir, opened.error().message())};
  // No one but this user or root may create, replace or remove names in it, not even
  // beside a sticky bit: another local user could otherwise take the lock first.
  if (auto err = os::CheckDirectory(*opened, /*sticky_suffices=*/false)) {
    ::close(*opened);
    return {-1, fmt::format("refusing locking directory ({}): {}", dir, err.message()), err.code() == os::kUntrusted};
  }
  return {*opened, "", false};
}

}  // namespace

kit::Error LockProcess(const std::string& dir, const std::string& name, const std::string& fallback,
                       std::string* note) {
  std::string used = dir;
  LockDir d = OpenLockDir(dir);
  if (d.fd < 0 && d.foreign && !fallback.empty()) {
    // Any local user may make the default directory first (it lies in a directory every
    // user may write): the lock moves to one only root may make, the same for every agent
    // of the host, so that they still exclude each other.
    if (note != nullptr) {
      *note = fmt::format("the default lock directory is not used: {}; the lock is taken in {} instead, which "
                          "only root can make",
                          d.fatal, fallback);
    }
    used = fallback;
    d = OpenLockDir(fallback);
  }
  if (d.fd < 0) log::Fatalf("{}", d.fatal);
  const int dir_fd = d.fd;
  // Opened in the directory just checked, never through a link at the file's own name.
  std::string path = common::CleanPath(used) + "/" + name;
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0400);
  const int open_errno = errno;
  ::close(dir_fd);
  if (fd < 0 && open_errno == ELOOP) {
    return kit::Error(fmt::format("lock file {} is a symbolic link, which is not followed", path), ELOOP);
  }
  if (fd < 0) return kit::Error(fmt::format("open {}: {}", path, std::strerror(open_errno)), open_errno);
  kit::Error err = LockFile_NoBlock(fd);
  if (err) {
    ::close(fd);
    return err;
  }
  if (g_lock_fd >= 0) ::close(g_lock_fd);
  g_lock_fd = fd;
  return {};
}

void LockProcessOrExit(const std::string& dir, const std::string& name, const std::string& fallback,
                       std::string* note) {
  if (kit::Error err = LockProcess(dir, name, fallback, note)) {
    if (err.code() == EWOULDBLOCK) {
      std::fputs("another instance appears to be running\n", stderr);
    } else {
      // Not another agent: a file this user may not make, a read-only file system, a link.
      std::string hint;
      if (err.code() == EACCES || err.code() == EPERM || err.code() == EROFS) {
        hint = "; the lock directory (lock-dir) must be one this user may create files in";
      }
      log::Write(log::ERROR, "cannot take the single-instance lock: {}{}", err.message(), hint);
    }
    kit::exit(5);
  }
}

bool IsSupervisorChild() {
  const char* v = std::getenv("__QZ_SUPERVISOR");
  bool child = v != nullptr && *v != '\0';
  static std::once_flag once;
  std::call_once(once, [child] { log::Debugf("IsSupervisorChild {}", child); });
  return child;
}

}  // namespace qz::locking
