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

bool Trusted(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// Opens dir, refusing a link at its name that another user owns. The check and the open are
// of one object: a name opened without following a link is the directory the descriptor
// holds; a link is opened only when its owner may be trusted, and is looked at again after
// the open, so that another user cannot swap a link of theirs in and out around the check.
// Returns the descriptor, or -1 with `why` set (and `refused` when the directory is one
// this process must not use, rather than one it cannot open).
int OpenLockDir(const std::string& dir, std::string& why, bool& refused) {
  refused = false;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno != ELOOP && errno != ENOTDIR) {
    why = std::strerror(errno);
    return -1;
  }
  refused = true;
  struct stat before {};
  if (::lstat(dir.c_str(), &before) != 0) {
    why = fmt::format("stat: {}", std::strerror(errno));
    return -1;
  }
  if (!S_ISLNK(before.st_mode)) {
    why = S_ISDIR(before.st_mode) ? "it was replaced while it was opened" : "it is not a directory";
    return -1;
  }
  const uid_t me = ::geteuid();
  if (!Trusted(before.st_uid)) {
    why = fmt::format("it is a symbolic link owned by uid {}, not by uid {} of this process", before.st_uid, me);
    return -1;
  }
  fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    refused = false;
    why = std::strerror(errno);
    return -1;
  }
  struct stat after {};
  if (::lstat(dir.c_str(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
      after.st_uid != before.st_uid) {
    ::close(fd);
    why = "it was replaced while it was opened";
    return -1;
  }
  return fd;
}

// A directory in which no one but this process's user (or root) can create, replace or
// remove names: otherwise another local user could put a link where the lock file goes, or
// take the lock first. The error names what is wrong; dir_fd is the opened directory.
kit::Error CheckLockDir(int dir_fd) {
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return kit::Error::format("stat: {}", std::strerror(errno));
  if (!Trusted(st.st_uid)) {
    return kit::Error::format("it is owned by uid {}, not by uid {} of this process", st.st_uid, me);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return kit::Error::format("it is writable by group or others (mode {:04o})", st.st_mode & 07777);
  }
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
  std::string why;
  bool refused = false;
  // The name as the system resolves it without a trailing "/" or "/.", which would make it
  // follow a link at the last name.
  const std::string clean = common::CleanPath(dir);
  const int dir_fd = OpenLockDir(clean, why, refused);
  if (dir_fd < 0 && refused) log::Fatalf("refusing locking directory ({}): {}", dir, why);
  if (dir_fd < 0) log::Fatalf("error opening locking directory ({}): {}", dir, why);
  if (auto err = CheckLockDir(dir_fd)) {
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
