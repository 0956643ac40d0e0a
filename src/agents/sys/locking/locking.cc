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

kit::Error LockProcess(const std::string& dir, const std::string& name) {
  if (auto err = MkdirAll(dir)) log::Fatalf("error creating locking directory ({}): {}", dir, err.message());
  // The name as the system resolves it without a trailing "/" or "/.", which would make it
  // follow a link at the last name.
  const std::string clean = common::CleanPath(dir);
  auto opened = os::OpenDirectory(clean);
  if (!opened.ok() && opened.error().code() == os::kUntrusted) {
    log::Fatalf("refusing locking directory ({}): {}", dir, opened.error().message());
  }
  if (!opened.ok()) log::Fatalf("error opening locking directory ({}): {}", dir, opened.error().message());
  const int dir_fd = *opened;
  // No one but this user or root may create, replace or remove names in it, not even
  // beside a sticky bit: another local user could otherwise take the lock first.
  if (auto err = os::CheckDirectory(dir_fd, /*sticky_suffices=*/false)) {
    log::Fatalf("refusing locking directory ({}): {}", dir, err.message());
  }
  // Opened in the directory just checked, never through a link at the file's own name.
  std::string path = clean + "/" + name;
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

void LockProcessOrExit(const std::string& dir, const std::string& name) {
  if (kit::Error err = LockProcess(dir, name)) {
    // A lock held elsewhere says so in the line below; anything else is named first.
    if (err.code() != EWOULDBLOCK) log::Write(log::ERROR, "cannot take the single-instance lock: {}", err.message());
    std::fputs("another instance appears to be running\n", stderr);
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
