/*
 * Reads the kernel release from the proc file system with plain open and read calls, closing the
 * descriptor on every path. The operating-system id has no source here and always fails.
 */
#include "agents/sys/os.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/os/os.h"

namespace qz::sys {

kit::Result<std::string> GetOsRelease(std::string_view proc_root) {
  std::string path = std::string(proc_root) + "/sys/kernel/osrelease";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os::PathError("open", path, errno);
  std::string text;
  char buf[256];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return os::PathError("read", path, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A release is one short line; a huge file is not one.
    if (text.size() > 4096) break;
  }
  ::close(fd);
  auto nl = text.find('\n');
  // Keeps only the first line: the trailing newline is dropped, and text without one comes back
  // whole.
  if (nl != std::string::npos) text.resize(nl);
  return text;
}

kit::Result<std::string> GetOsUUID() { return kit::Error("getOsUUID unsupported"); }

}  // namespace qz::sys
