#include "core/os/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "core/os/os.h"
#include "core/os/trusted.h"

namespace qz::os {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

kit::Error MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return PathError("mkdir", part, errno);
  }
  return {};
}

}  // namespace

kit::Error ReplaceFile(const std::string& dir, const std::string& name, std::string_view content) {
  const std::string path = dir + "/" + name;
  auto fail = [&path](const std::string& why, int64_t code) { return kit::Error(path + ": " + why, code); };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail("not a file name", EINVAL);
  }
  auto opened = OpenDirectory(dir);
  if (!opened.ok() && opened.error().code() == ENOENT) {
    if (kit::Error e = MakeDirs(dir)) return e;
    opened = OpenDirectory(dir);
  }
  if (!opened.ok()) {
    const kit::Error& e = opened.error();
    if (e.code() == kUntrusted) return fail(fmt::format("its directory: {}", e.message()), kUntrusted);
    return fail(ErrnoText(int(e.code())), e.code());
  }
  Fd d{*opened};
  if (kit::Error e = CheckDirectory(d.fd, /*sticky_suffices=*/true)) {
    return fail(fmt::format("its directory: {}", e.message()), e.code());
  }

  // A name no one can have put there first: made here, never opened if it exists.
  std::random_device rd;
  const std::string tmp = fmt::format(".{}.{:08x}{:08x}", name, rd(), rd());
  Fd f{::openat(d.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return fail(ErrnoText(errno), errno);
  auto abandon = [&](int err) {
    ::unlinkat(d.fd, tmp.c_str(), 0);
    return fail(ErrnoText(err), err);
  };
  // The creation mode passed the umask; the file is the user's alone whatever it is.
  if (::fchmod(f.fd, 0600) != 0) return abandon(errno);
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    done += size_t(n);
  }
  if (::fsync(f.fd) != 0) return abandon(errno);
  const int closed = ::close(f.fd);
  f.fd = -1;
  if (closed != 0) return abandon(errno);
  if (::renameat(d.fd, tmp.c_str(), d.fd, name.c_str()) != 0) return abandon(errno);
  // The new name itself on the disk; a failure here loses nothing the rename did not keep.
  ::fsync(d.fd);
  return {};
}

}  // namespace qz::os
