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
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return kit::Error(fmt::format("open {}: {}", path, std::strerror(errno)), errno);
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
  if (LockProcess(dir, name)) {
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
