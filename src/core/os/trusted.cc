#include "core/os/trusted.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/os/os.h"

namespace qz::os {
namespace {

// Links followed in one look-up, on the way and at the name together.
constexpr int kMaxLinks = 8;

kit::Error Refused(std::string why) { return kit::Error(std::move(why), kUntrusted); }
kit::Error System(int e) { return kit::Error(std::strerror(e), e); }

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
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The names of a path in order, without the empty ones and ".": "a//b/./c/" is a, b, c. A
// relative path begins at the current directory, whose own names are taken first, so that
// the directories above it are looked at too.
kit::Result<std::deque<std::string>> Names(std::string_view path) {
  std::string whole;
  if (path.empty() || path.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return System(errno);
    whole = std::string(cwd) + "/";
  }
  whole += path;
  std::deque<std::string> out;
  size_t start = 0;
  while (start < whole.size()) {
    size_t slash = whole.find('/', start);
    if (slash == std::string::npos) slash = whole.size();
    std::string name = whole.substr(start, slash - start);
    if (!name.empty() && name != ".") out.push_back(std::move(name));
    start = slash + 1;
  }
  return out;
}

std::deque<std::string> TargetNames(std::string_view target) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start < target.size()) {
    size_t slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    std::string name(target.substr(start, slash - start));
    if (!name.empty() && name != ".") out.push_back(std::move(name));
    start = slash + 1;
  }
  return out;
}

std::string Join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// The target of the link held open as `link_fd` (O_PATH, not followed).
kit::Result<std::string> LinkTarget(int link_fd) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
  if (n < 0) return System(errno);
  if (static_cast<size_t>(n) >= target.size()) return System(ENAMETOOLONG);
  target.resize(static_cast<size_t>(n));
  if (target.empty()) return System(ENOENT);
  return target;
}

// The directories from the root down to the one a look-up has reached, each held open as a
// path (looking up names in it takes no more than the right to search it, which is all an
// agent of its own user may have in a directory of root's).
class Walk {
 public:
  Walk() = default;
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() {
    for (const Step& s : steps_) ::close(s.fd);
  }

  // Goes down the names from the root, following links of root's or this user's own (from
  // the very link object that was checked, so that no one can swap a link in around the
  // check). Every directory a name is looked up in is checked first: owned by root or this
  // user, and writable by no one else unless its sticky bit keeps them from replacing what
  // they do not own. Then no one else could have chosen what any name on the way leads to.
  // The last directory reached is not checked: that is the caller's rule. `named` says
  // whether that directory is the one the caller was asked about (a link at its name is "it")
  // or the one holding it.
  kit::Error Down(std::deque<std::string> names, int* links, bool named) {
    if (steps_.empty()) {
      const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return System(errno);
      steps_.push_back({fd, "/", false});
    }
    while (!names.empty()) {
      std::string name = std::move(names.front());
      names.pop_front();
      if (name == "..") {
        // The directory above, as the system goes up: from where the links led.
        if (steps_.size() > 1) {
          ::close(steps_.back().fd);
          steps_.pop_back();
        }
        continue;
      }
      if (kit::Error e = CheckHere()) return e;
      Step& here = steps_.back();
      const std::string path = Join(here.path, name);
      const int fd = ::openat(here.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        steps_.push_back({fd, path, false});
        continue;
      }
      if (errno != ELOOP && errno != ENOTDIR) return System(errno);
      Fd link(::openat(here.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (link.fd < 0) return System(errno);
      struct stat st {};
      if (::fstat(link.fd, &st) != 0) return Refused(fmt::format("stat: {}", std::strerror(errno)));
      if (!S_ISLNK(st.st_mode)) {
        if (!S_ISDIR(st.st_mode)) return names.empty() && named ? Refused("it is not a directory") : System(ENOTDIR);
        return Refused("it was replaced while it was opened");
      }
      if (!TrustedOwner(st.st_uid)) {
        if (names.empty() && named) return Refused(NotOwnedText("it is a symbolic link", st.st_uid));
        return Refused(NotOwnedText(fmt::format("the symbolic link {} above it is", path).c_str(), st.st_uid));
      }
      if (++*links > kMaxLinks) return System(ELOOP);
      auto target = LinkTarget(link.fd);
      if (!target.ok()) return target.error();
      if (target->front() == '/') {
        while (steps_.size() > 1) {
          ::close(steps_.back().fd);
          steps_.pop_back();
        }
      }
      std::deque<std::string> more = TargetNames(*target);
      names.insert(names.begin(), more.begin(), more.end());
    }
    return {};
  }

  int fd() const { return steps_.back().fd; }
  const std::string& path() const { return steps_.back().path; }
  // The descriptor of the last directory, now the caller's.
  int Release() {
    const int fd = steps_.back().fd;
    steps_.pop_back();
    return fd;
  }

 private:
  struct Step {
    int fd;
    std::string path;
    bool checked;
  };

  kit::Error CheckHere() {
    Step& here = steps_.back();
    if (here.checked) return {};
    if (kit::Error e = CheckDirectory(here.fd, /*sticky_suffices=*/true)) {
      if (e.code() != kUntrusted) return e;
      return Refused(fmt::format("the directory {} above it: {}", here.path, e.message()));
    }
    here.checked = true;
    return {};
  }

  std::vector<Step> steps_;
};

// The checks of ReadTrustedFile; `links` counts the links followed so far.
kit::Result<TrustedFile> Load(const std::string& path, size_t max_bytes, bool read, int* links) {
  auto fail = [&path](const kit::Error& e) {
    // System errors in the agent's lower-case form; refusals as they are.
    if (e.code() != kUntrusted) return kit::Error(path + ": " + ErrnoText(int(e.code())), e.code());
    return kit::Error(path + ": " + e.message(), e.code());
  };
  auto names = Names(path);
  if (!names.ok()) return fail(names.error());
  // The name the file has in its directory; a trailing "/" or "/." is no part of it.
  if (names->empty() || names->back() == "..") return fail(Refused("it is not a regular file"));
  const std::string base = names->back();
  names->pop_back();

  Walk walk;
  if (kit::Error e = walk.Down(std::move(*names), links, /*named=*/false)) return fail(e);
  const int dir_fd = walk.fd();
  const std::string dir = walk.path();
  if (kit::Error e = CheckDirectory(dir_fd, /*sticky_suffices=*/true)) {
    if (e.code() != kUntrusted) return fail(e);
    return fail(Refused(fmt::format("its directory {}: {}", dir, e.message())));
  }

  struct stat st {};
  if (::fstatat(dir_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(System(errno));
  if (S_ISLNK(st.st_mode)) {
    // The directory is one no other user can change, so the link stays what was looked at.
    if (!TrustedOwner(st.st_uid)) return fail(Refused(NotOwnedText("it is a symbolic link", st.st_uid)));
    if (++*links > kMaxLinks) return fail(System(ELOOP));
    Fd link(::openat(dir_fd, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (link.fd < 0) return fail(System(errno));
    auto target = LinkTarget(link.fd);
    if (!target.ok()) return fail(target.error());
    const std::string next = target->front() == '/' ? *target : Join(dir, *target);
    auto got = Load(next, max_bytes, read, links);
    // The target's own error names it already.
    if (!got.ok()) return kit::Error(path + ": " + got.error().message(), got.error().code());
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
  Fd f(::openat(dir_fd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ELOOP) return fail(Refused("it was replaced while it was opened"));
    return fail(System(errno));
  }
  struct stat now {};
  if (::fstat(f.fd, &now) != 0) return fail(System(errno));
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode)) {
    return fail(Refused("it was replaced while it was opened"));
  }
  TrustedFile out;
  out.mode = now.st_mode & 07777;
  if (!read) return out;
  // The size may have grown since; at most one byte past the bound is read to tell.
  if (kit::Error e = ReadUpTo(f.fd, max_bytes + 1, out.content)) return fail(System(int(e.code())));
  if (out.content.size() > max_bytes) return fail(Refused(fmt::format("it is larger than {}", SizeText(max_bytes))));
  return out;
}

}  // namespace

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

kit::Result<int> OpenDirectory(const std::string& dir) {
  auto names = Names(dir);
  if (!names.ok()) return names.error();
  Walk walk;
  int links = 0;
  if (kit::Error e = walk.Down(std::move(*names), &links, /*named=*/true)) return e;
  return walk.Release();
}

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
  int links = 0;
  return Load(path, max_bytes, true, &links);
}

kit::Result<TrustedFile> CheckTrustedFile(const std::string& path, size_t max_bytes) {
  int links = 0;
  return Load(path, max_bytes, false, &links);
}

}  // namespace qz::os
