// The size-rotated log file behind the "file" log output.
//
// A Writer appends to the file at its path and follows the path rather than the open file:
// when an outside tool moves, deletes or replaces the file, the next write reopens the path.
// A symbolic link at the path is never followed, nor is anything but a regular file (a
// named pipe) written, nor a file owned by anyone but root and this process's user, nor one
// with more than one name: the open fails, so the link's target (or another user's file) is
// never written and no open or write waits for a reader. When the path cannot be reopened
// after it was moved or replaced (logrotate made a file there this user may not write), the
// lines go on into the file in hand, the logger is told once (TakeNotice), and every later
// write tries the path again. A write the disk cut short inside a line is ended with a line
// feed at the next write, so that the next line is not glued to it.
// Before a write would make the file larger than MaxSize, the file is renamed to a dated
// backup (path.YYYYMMDD.HHMM, then .1, .2 ... within one minute) and the oldest backups
// beyond MaxBackups are removed. A rename never replaces an existing file, so a clock that
// steps back never costs an older backup, and backups are recognised by their literal names,
// never by a file-name pattern, so characters such as '*', '?' or '[' in the path are safe.
//
// With the capture flags, descriptors 2 and 1 are pointed at the file on every open, so
// whatever the process prints follows the file across rotations and reopens.
//
// Thread-safe: writes are serialised by the writer's own mutex.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "log/output.h"

namespace qz::logfile {

struct Options {
  // Largest size of the file in bytes; 0 or less: never rotate.
  int64_t MaxSize = 0;
  // Backups kept, the one made by the current rotation included; below 1: never remove.
  int MaxBackups = 0;
  // Point descriptor 2 (standard error) at the file.
  bool CaptureStderr = false;
  // Point descriptor 1 (standard output) at the file.
  bool CaptureStdout = false;
  // Seam: the clock that dates the backups (local time); empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// One backup: ts is YYYYMMDD.HHMM, index 0 means no further suffix.
struct BackupInfo {
  std::string ts;
  int index = 0;
  bool operator==(const BackupInfo&) const = default;
};

class Writer final : public log::Output {
 public:
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() override;

  // Checks the path (reopen, rotate) and appends the bytes. On a failed check nothing is
  // written and the error is returned; the next write tries again.
  kit::Result<size_t> WriteBytes(std::string_view bytes);
  // log::Output: one line; errors are dropped, as the logger wants.
  void Write(std::string_view line) override { (void)WriteBytes(line); }
  // log::Output: the note, once, that the path could not be reopened.
  std::string TakeNotice() override;
  // Closes the open file; an error when none is open.
  kit::Error Close();

  const std::string& path() const { return path_; }

 private:
  friend kit::Result<std::shared_ptr<Writer>> Open(const std::string& path, const Options& options);
  Writer(std::string path, Options options) : path_(std::move(path)), options_(std::move(options)) {}

  kit::Error CheckLocked(size_t n);
  kit::Error OpenLocked();
  void CloseLocked();
  void RotateLocked(std::chrono::system_clock::time_point t);

  std::mutex mu_;
  const std::string path_;
  const Options options_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // The last write ended inside a line (a full disk): the next one ends it first.
  bool torn_ = false;
  // The path could not be reopened, which notice_ says until the logger takes it.
  bool reopen_failed_ = false;
  std::string notice_;
  bool last_backup_known_ = false;
  BackupInfo last_backup_;
};

// Makes the writer and opens the file at once, creating its directory when missing. The
// error names the path: the directory cannot be created, or the file cannot be opened.
kit::Result<std::shared_ptr<Writer>> Open(const std::string& path, const Options& options);

// The backups of the file at path, newest first (ts descending, then index descending).
std::vector<BackupInfo> ListBackups(const std::string& path);
// The name of a backup: path.ts, or path.ts.index for an index above 0.
std::string BackupName(const std::string& path, const BackupInfo& b);
// The local time as YYYYMMDD.HHMM.
std::string FormatTs(std::chrono::system_clock::time_point t);

}  // namespace qz::logfile
