/*
 * Sends each log line to the local syslog daemon over a Unix socket. OpenSyslogAt tries each path
 * in turn, datagram first and then stream, and keeps the first socket that connects in a
 * SyslogOutput. Write frames the line with priority, local time, tag and pid, and sends it in one
 * call. On a failed or short send it reconnects once to the same path with the same socket type,
 * and if that fails too the line is dropped.
 */
#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace qz::log {
namespace {

// The socket, or -1 with errno set.
int Dial(const char* path, int type) {
  // SOCK_CLOEXEC keeps the socket out of any program this process executes.
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most size-1 bytes are copied, so sun_path always ends in a NUL;
  // a longer path is cut short.
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so connect's reason is saved and restored; OpenSyslogAt reports
    // it.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

class SyslogOutput final : public Output {
 public:
  SyslogOutput(std::string tag, std::string path, int fd, int type)
      : tag_(std::move(tag)), path_(std::move(path)), fd_(fd), type_(type) {}
  ~SyslogOutput() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void Write(std::string_view line) override {
    std::string msg = Frame(line);
    // Send is true only when the whole message went out in one call.
    if (Send(msg)) return;
    // The daemon may have restarted: one reconnect, then the line is dropped.
    if (fd_ >= 0) ::close(fd_);
    fd_ = Dial(path_.c_str(), type_);
    if (fd_ >= 0) Send(msg);
  }

 private:
  std::string Frame(std::string_view line) const {
    time_t t = ::time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    char stamp[32];
    // %e pads the day with a space, as in "May  1 12:00:00"; if the stamp did not fit, n is 0 and
    // the stamp is empty.
    size_t n = strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    std::string msg = fmt::format("<6>{} {}[{}]: {}", std::string_view(stamp, n), tag_, ::getpid(), line);
    // A stream has no record boundaries, so each stream message must end in a newline to be told
    // from the next; a datagram is already one record.
    if (type_ == SOCK_STREAM && (msg.empty() || msg.back() != '\n')) msg.push_back('\n');
    return msg;
  }

  bool Send(const std::string& msg) {
    if (fd_ < 0) return false;
    ssize_t w;
    do {
      // MSG_NOSIGNAL turns a send on a closed stream into an EPIPE error instead of a SIGPIPE.
      w = ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    // A partial send counts as a failure, so Write reconnects and sends the whole message again.
    return w == static_cast<ssize_t>(msg.size());
  }

  std::string tag_;
  std::string path_;
  int fd_;
  int type_;
};

}  // namespace

kit::Result<std::shared_ptr<Output>> OpenSyslog(std::string_view tag) {
  return OpenSyslogAt(tag, {"/dev/log", "/var/run/syslog", "/var/run/log"});
}

kit::Result<std::shared_ptr<Output>> OpenSyslogAt(std::string_view tag, const std::vector<std::string>& paths) {
  std::string tried;
  for (const std::string& path : paths) {
    int err = 0;
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = Dial(path.c_str(), type);
      if (fd >= 0) return std::shared_ptr<Output>(std::make_shared<SyslogOutput>(std::string(tag), path, fd, type));
      // The datagram attempt's reason: a stream attempt on a datagram socket only adds a
      // wrong-type error.
      if (err == 0) err = errno;
    }
    // Gathers one "path (reason)" entry per path, joined by ", ", for the error below.
    tried += fmt::format("{}{} ({})", tried.empty() ? "" : ", ", path, std::strerror(err));
  }
  return kit::Error(fmt::format("Unix syslog delivery error: no syslog service answers at {}; start one, or "
                                "choose -log-type file (or stderr)",
                                tried));
}

}  // namespace qz::log
