#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "kit/text.h"

namespace qz::logfile {
namespace {

using Clock = std::chrono::system_clock;

// Name collisions tolerated before a rotation gives up (and the file keeps growing).
constexpr int kMaxRenameAttempts = 1000;

std::string ErrnoText(int e) { return std::strerror(e); }

// The directory part of a path ("." for a bare name) and the bare name.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  size_t p = path.rfind('/');
  if (p == std::string::npos) return {".", path};
  if (p == 0) return {"/", path.substr(1)};
  return {path.substr(0, p), path.substr(p + 1)};
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The backup named by the text after "path.": ^\d{8}\.\d{4}(\.\d+)?$.
bool ParseSuffix(std::string_view s, BackupInfo& out) {
  if (s.size() < 13 || !AllDigits(s.substr(0, 8)) || s[8] != '.' || !AllDigits(s.substr(9, 4))) return false;
  out.ts = std::string(s.substr(0, 13));
  out.index = 0;
  if (s.size() == 13) return true;
  if (s[13] != '.' || !AllDigits(s.substr(14))) return false;
  int64_t v = 0;
  for (char c : s.substr(14)) {
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return false;
  }
  out.index = static_cast<int>(v);
  return true;
}

kit::Error MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return kit::Error();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return kit::Error::format("{} is not a directory", kit::quote(dir));
    return kit::Error();
  }
  auto [parent, name] = SplitPath(dir);
  if (kit::Error e = MakeDirs(parent)) return e;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return kit::Error::format("cannot create directory {}: {}", kit::quote(dir), ErrnoText(errno));
  }
  return kit::Error();
}

// Renames without replacing an existing file; EEXIST when the target exists.
int RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // A file system without the flag: a hard link fails on an existing target.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string FormatTs(Clock::time_point t) {
  time_t tt = Clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return buf;
}

std::string BackupName(const std::string& path, const BackupInfo& b) {
  std::string name;
  name.reserve(path.size() + b.ts.size() + 12);
  name.append(path).append(".").append(b.ts);
  if (b.index != 0) name.append(".").append(std::to_string(b.index));
  return name;
}

std::vector<BackupInfo> ListBackups(const std::string& path) {
  std::vector<BackupInfo> out;
  auto [dir, base] = SplitPath(path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const std::string lead = base + ".";
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= lead.size() || name.substr(0, lead.size()) != lead) continue;
    BackupInfo b;
    if (ParseSuffix(name.substr(lead.size()), b)) out.push_back(std::move(b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

kit::Result<std::shared_ptr<Writer>> Open(const std::string& path, const Options& options) {
  if (path.empty()) return kit::Error("log file: empty path");
  auto [dir, base] = SplitPath(path);
  if (base.empty()) return kit::Error::format("log file {}: the path names a directory", kit::quote(path));
  if (kit::Error e = MakeDirs(dir)) return e.wrap(fmt::format("log file {}", kit::quote(path)));
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return kit::Error::format("log file {}: directory {} is not writable: {}", kit::quote(path), kit::quote(dir),
                              ErrnoText(errno));
  }
  std::shared_ptr<Writer> w(new Writer(path, options));
  std::lock_guard<std::mutex> l(w->mu_);
  if (kit::Error e = w->CheckLocked(0)) return e;
  return w;
}

Writer::~Writer() { CloseLocked(); }

kit::Result<size_t> Writer::WriteBytes(std::string_view bytes) {
  std::lock_guard<std::mutex> l(mu_);
  if (kit::Error e = CheckLocked(bytes.size())) return e;
  // A line an earlier write left unfinished (the disk was full) is ended first, so that the
  // next one is not glued to it.
  std::string ended;
  std::string_view out = bytes;
  if (torn_ && !bytes.empty()) {
    ended.reserve(bytes.size() + 1);
    ended.push_back('\n');
    ended.append(bytes);
    out = ended;
  }
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r = ::write(fd_, out.data() + done, out.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      // Cut short: unless the cut fell right after a line feed, a line stays open.
      if (done > 0) torn_ = out[done - 1] != '\n';
      return kit::Error::format("write log file {}: {}", kit::quote(path_), ErrnoText(e));
    }
    done += static_cast<size_t>(r);
  }
  torn_ = false;
  return bytes.size();
}

std::string Writer::TakeNotice() {
  std::lock_guard<std::mutex> l(mu_);
  return std::exchange(notice_, std::string());
}

kit::Error Writer::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ < 0) return kit::Error::format("close log file {}: invalid argument", kit::quote(path_));
  CloseLocked();
  return kit::Error();
}

void Writer::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

kit::Error Writer::CheckLocked(size_t n) {
  if (fd_ >= 0) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      // Moved, deleted or replaced: the path is opened anew. When that fails (a file made
      // in its place that this user may not write, or may not trust), the lines go on into
      // the file in hand rather than nowhere, and the path is tried again at the next write.
      if (kit::Error e = OpenLocked()) {
        if (!reopen_failed_) {
          reopen_failed_ = true;
          notice_ = e.message() +
                    "; the log file could not be reopened at its path, so the lines go on into the file that "
                    "was at it until it can";
        }
      }
      return kit::Error();
    }
    if (options_.MaxSize > 0 && st.st_size + static_cast<int64_t>(n) > options_.MaxSize) {
      CloseLocked();
      RotateLocked(options_.Now ? options_.Now() : Clock::now());
    }
  }
  if (fd_ < 0) return OpenLocked();
  return kit::Error();
}

kit::Error Writer::OpenLocked() {
  // Never through a link at the file's name: whoever may write the directory could point it
  // at any file, which this process would then append to.
  // Nor into anything but a plain file: a named pipe put there would hold the open, or
  // later every write, and with it every thread that logs. Not waiting in the open, the
  // pipe is refused below (or fails the open when no one reads it).
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (fd < 0 && errno == ELOOP) {
    return kit::Error::format("open log file {}: it is a symbolic link, which is not followed", kit::quote(path_));
  }
  if (fd < 0 && errno == ENXIO) {
    return kit::Error::format("open log file {}: it is not a regular file", kit::quote(path_));
  }
  if (fd < 0) return kit::Error::format("open log file {}: {}", kit::quote(path_), ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return kit::Error::format("stat log file {}: {}", kit::quote(path_), ErrnoText(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return kit::Error::format("open log file {}: it is not a regular file", kit::quote(path_));
  }
  // A file someone else made at the name (in a directory others may write) stays theirs to
  // read and truncate; a second name of the file may be one of theirs, or someone else's
  // file this process would append to.
  const uid_t self = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != self) {
    ::close(fd);
    return kit::Error::format("open log file {}: it is owned by uid {}, neither root nor uid {} of this process",
                              kit::quote(path_), st.st_uid, self);
  }
  if (st.st_nlink > 1) {
    ::close(fd);
    return kit::Error::format("open log file {}: it has {} names (hard links), and another name may be anyone's",
                              kit::quote(path_), st.st_nlink);
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  CloseLocked();
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  torn_ = false;
  reopen_failed_ = false;
  if (options_.CaptureStderr) ::dup2(fd_, STDERR_FILENO);
  if (options_.CaptureStdout) ::dup2(fd_, STDOUT_FILENO);
  return kit::Error();
}

void Writer::RotateLocked(Clock::time_point t) {
  std::vector<BackupInfo> backups;
  bool listed = false;
  if (options_.MaxBackups >= 1) {
    backups = ListBackups(path_);
    listed = true;
    const size_t keep = static_cast<size_t>(options_.MaxBackups) - 1;
    for (size_t i = keep; i < backups.size(); ++i) ::unlink(BackupName(path_, backups[i]).c_str());
  }
  const std::string ts = FormatTs(t);
  if (!last_backup_known_) {
    if (!listed) backups = ListBackups(path_);
    if (!backups.empty()) last_backup_ = backups.front();
    last_backup_known_ = true;
  }
  if (last_backup_.ts == ts) {
    ++last_backup_.index;
  } else {
    last_backup_ = BackupInfo{ts, 0};
  }
  // A name already taken (the clock stepped back, the end of daylight-saving time, a file
  // left by someone else) moves on to the next index instead of replacing it.
  for (int attempt = 0; attempt < kMaxRenameAttempts; ++attempt) {
    int r = RenameNoReplace(path_, BackupName(path_, last_backup_));
    if (r != EEXIST) return;  // done, or failed: the next write appends to the path again
    ++last_backup_.index;
  }
}

}  // namespace qz::logfile
