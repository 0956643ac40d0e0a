// mountns-exec: runs a program in a mount namespace of its own, with some files of the
// system replaced by others, so that a test can hand the real C library a resolver
// configuration, a hosts file or a home directory of its own without touching the machine's.
//
//   mountns-exec [--tmpfs DIR]... [--file SRC:DST]... [--unsetenv NAME]... -- PROGRAM [ARGS...]
//
// --tmpfs mounts an empty private file system on DIR (DIR,size=N bounds it to N bytes); --file binds SRC over DST (a DST that
// does not exist is made only inside a --tmpfs directory); --unsetenv removes a variable
// from the environment the program gets (a service started without HOME, for example). The
// program replaces this one (same process id). Needs root (CAP_SYS_ADMIN); exits 125 when
// the namespace cannot be made or a mount fails, with the reason on standard error.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "mountns-exec: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

bool Under(const std::string& path, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    if (path.size() > d.size() && path.compare(0, d.size(), d) == 0 && path[d.size()] == '/') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> tmpfs;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> unset;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--tmpfs" && i + 1 < argc) {
      tmpfs.emplace_back(argv[++i]);
    } else if (a == "--unsetenv" && i + 1 < argc) {
      unset.emplace_back(argv[++i]);
    } else if (a == "--file" && i + 1 < argc) {
      std::string pair = argv[++i];
      auto colon = pair.find(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "mountns-exec: --file wants SRC:DST, not %s\n", pair.c_str());
        return 125;
      }
      files.emplace_back(pair.substr(0, colon), pair.substr(colon + 1));
    } else {
      std::fprintf(stderr, "mountns-exec: unknown argument %s\n", a.c_str());
      return 125;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: mountns-exec [--tmpfs DIR]... [--file SRC:DST]... [--unsetenv NAME]... -- PROGRAM [ARGS...]\n");
    return 125;
  }
  if (::unshare(CLONE_NEWNS) != 0) Fail("unshare");
  // Nothing mounted here may reach the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("making / private");
  for (auto& d : tmpfs) {
    // DIR,size=64k: a file system that fills up.
    std::string options = "mode=0700";
    if (size_t comma = d.find(','); comma != std::string::npos) {
      options += d.substr(comma);
      d.resize(comma);
    }
    if (::mount("tmpfs", d.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) Fail("tmpfs on " + d);
  }
  for (const auto& [src, dst] : files) {
    struct stat st {};
    if (::stat(dst.c_str(), &st) != 0) {
      if (!Under(dst, tmpfs)) Fail(dst + " does not exist");
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(dst).parent_path(), ec);
      int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) Fail("creating " + dst);
      ::close(fd);
    }
    if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) Fail("binding " + src + " over " + dst);
  }
  for (const auto& name : unset) ::unsetenv(name.c_str());
  ::execv(argv[i], argv + i);
  Fail(std::string("exec ") + argv[i]);
}
