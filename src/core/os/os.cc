#include "core/os/os.h"

#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qz::os {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

kit::Error PathError(std::string_view op, std::string_view path, int errnum) {
  return kit::Error(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)), errnum);
}

kit::Error ReadUpTo(int fd, size_t limit, std::string& out) {
  char chunk[8192];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kit::Error("read: " + ErrnoText(errno), errno);
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return {};
}

kit::Result<BoundedFile> ReadBounded(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  BoundedFile f;
  // One byte past the bound tells a file that holds more.
  kit::Error err = ReadUpTo(fd, limit + 1, f.content);
  ::close(fd);
  if (err) return PathError("read", path, static_cast<int>(err.code()));
  if (f.content.size() > limit) {
    f.content.resize(limit);
    f.cut = true;
  }
  return f;
}

kit::Result<std::string> Readlink(const std::string& path) {
  // readlink never says how long the target is, only that it filled the buffer; a full
  // buffer may hold a cut target, so read again with twice the room.
  std::string buf(128, '\0');
  while (true) {
    ssize_t n = ::readlinkat(AT_FDCWD, path.c_str(), buf.data(), buf.size());
    if (n < 0) return PathError("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      auto nul = buf.find('\0');
      if (nul != std::string::npos) buf.resize(nul);
      return buf;
    }
    buf.assign(buf.size() * 2, '\0');
  }
}

std::chrono::microseconds ReturnFreeHeap() {
  auto cpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto start = cpu();
  ::malloc_trim(0);
  return std::chrono::duration_cast<std::chrono::microseconds>(cpu() - start);
}

}  // namespace qz::os
