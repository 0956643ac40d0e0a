#include "core/os/trusted.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/os/os.h"

namespace qz::os {
namespace {

constexpr int kMaxLinks = 8;

kit::Error Refused(std::string why) { return kit::Error(std::move(why), kUntrusted); }

std::string NotOwnedText(const char* what, uid_t owner) {
  return fmt::format("{} owned by uid {}, not by uid {} of this process", what, owner, ::geteuid());
}

std::string SizeText(size_t n) {
  constexpr size_t kMiB = size_t{1} << 20;
  return n % kMiB == 0 ? fmt::format("{} MiB", n / kMiB) : fmt::format("{} bytes", n);
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The checks of ReadTrustedFile; `depth` counts the links followed so far.
kit::Result<TrustedFile> Load(const std::string& path, size_t max_bytes, bool read, int depth) {
  auto fail = [&path](const kit::Error& e) { return kit::Error(path + ": " + e.message(), e.code()); };
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return fail(Refused("it is not a regular file"));

  auto opened = OpenDirectory(dir);
  if (!opened.ok()) {
    const kit::Error e = opened.error();
    if (e.code() == kUntrusted) return fail(Refused(fmt::format("its directory {}: {}", dir, e.message())));
    return fail(kit::Error(ErrnoText(int(e.code())), e.code()));
  }
  Fd d{*opened};
  if (kit::Error e = CheckDirectory(d.fd, /*sticky_suffices=*/true)) {
    return fail(Refused(fmt::format("its directory {}: {}", dir, e.message())));
  }

  struct stat st {};
  if (::fstatat(d.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int e = errno;
    return fail(kit::Error(ErrnoText(e), e));
  }
  if (S_ISLNK(st.st_mode)) {
    // The directory is one no other user can change, so the link stays what was looked at.
    if (!TrustedOwner(st.st_uid)) return fail(Refused(NotOwnedText("it is a symbolic link", st.st_uid)));
    if (depth >= kMaxLinks) return fail(kit::Error(ErrnoText(ELOOP), ELOOP));
    auto target = Readlink(path);
    if (!target.ok()) return fail(kit::Error(ErrnoText(int(target.error().code())), target.error().code()));
    if (target->empty()) return fail(kit::Error(ErrnoText(ENOENT), ENOENT));
    const std::string next = target->front() == '/' ? *target : dir + "/" + *target;
    auto got = Load(next, max_bytes, read, depth + 1);
    if (!got.ok()) return fail(got.error());
    return got;
  }
  if (!S_ISREG(st.st_mode)) return fail(Refused("it is not a regular file"));
  if (!TrustedOwner(st.st_uid)) return fail(Refused(NotOwnedText("it is", st.st_uid)));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(Refused(fmt::format("it is writable by group or others (mode {:04o})", st.st_mode & 07777)));
  }
  if (static_cast<uintmax_t>(st.st_size) > max_bytes) {
    return fail(Refused(fmt::format("it is larger than {} ({} bytes)", SizeText(max_bytes), st.st_size)));
  }

  // Not waiting in the open whatever is found there now, nor following a link put there
  // since: only root or this user could have changed the name meanwhile, but the checks
  // above hold for what was looked at.
  Fd f{::openat(d.fd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) {
    const int e = errno;
    if (e == ELOOP) return fail(Refused("it was replaced while it was opened"));
    return fail(kit::Error(ErrnoText(e), e));
  }
  struct stat now {};
  if (::fstat(f.fd, &now) != 0) {
    const int e = errno;
    return fail(kit::Error(ErrnoText(e), e));
  }
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode)) {
    return fail(Refused("it was replaced while it was opened"));
  }
  TrustedFile out;
  out.mode = now.st_mode & 07777;
  if (!read) return out;
  // The size may have grown since; at most one byte past the bound is read to tell.
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(f.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      return fail(kit::Error(ErrnoText(e), e));
    }
    if (n == 0) break;
    out.content.append(chunk, static_cast<size_t>(n));
    if (out.content.size() > max_bytes) {
      return fail(Refused(fmt::format("it is larger than {}", SizeText(max_bytes))));
    }
  }
  return out;
}

// OpenDirectory; `depth` counts the links followed so far. A link at the name is held open
// itself while it is looked at: its owner and its target are read from that one object, so
// no one can put another link in its place between the check and the use.
kit::Result<int> OpenDirectoryVia(const std::string& dir, int depth) {
  // As a path only: looking up names in it takes no more than the right to search it, which
  // is all an agent of its own user may have in a directory of root's.
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno != ELOOP && errno != ENOTDIR) return kit::Error(std::strerror(errno), errno);
  Fd link{::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (link.fd < 0) return kit::Error(std::strerror(errno), errno);
  struct stat st {};
  if (::fstat(link.fd, &st) != 0) return Refused(fmt::format("stat: {}", std::strerror(errno)));
  if (!S_ISLNK(st.st_mode)) {
    return Refused(S_ISDIR(st.st_mode) ? "it was replaced while it was opened" : "it is not a directory");
  }
  if (!TrustedOwner(st.st_uid)) return Refused(NotOwnedText("it is a symbolic link", st.st_uid));
  if (depth >= kMaxLinks) return kit::Error(std::strerror(ELOOP), ELOOP);
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(link.fd, "", target.data(), target.size());
  if (n < 0) return kit::Error(std::strerror(errno), errno);
  if (static_cast<size_t>(n) >= target.size()) return kit::Error(std::strerror(ENAMETOOLONG), ENAMETOOLONG);
  target.resize(static_cast<size_t>(n));
  if (target.empty()) return kit::Error(std::strerror(ENOENT), ENOENT);
  if (target.front() != '/') {
    // Relative to the link's own directory, as the system would follow it.
    const size_t slash = dir.rfind('/');
    target = (slash == std::string::npos ? "." : slash == 0 ? "" : dir.substr(0, slash)) + "/" + target;
  }
  return OpenDirectoryVia(target, depth + 1);
}

}  // namespace

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

kit::Result<int> OpenDirectory(const std::string& dir) { return OpenDirectoryVia(dir, 0); }

kit::Error CheckDirectory(int dir_fd, bool sticky_suffices) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return kit::Error(fmt::format("stat: {}", std::strerror(errno)), errno);
  if (!TrustedOwner(st.st_uid)) return Refused(NotOwnedText("it is", st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  if (sticky_suffices && (st.st_mode & S_ISVTX) != 0) return {};
  const unsigned mode = st.st_mode & 07777;
  if (sticky_suffices) {
    return Refused(fmt::format("it is writable by group or others without the sticky bit (mode {:04o})", mode));
  }
  return Refused(fmt::format("it is writable by group or others (mode {:04o})", mode));
}

kit::Result<TrustedFile> ReadTrustedFile(const std::string& path, size_t max_bytes) {
  return Load(path, max_bytes, true, 0);
}

kit::Result<TrustedFile> CheckTrustedFile(const std::string& path, size_t max_bytes) {
  return Load(path, max_bytes, false, 0);
}

}  // namespace qz::os
