#include "platform/sql/link_bounds.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qz::sql::links {
namespace {

thread_local Capture* current = nullptr;

// The kernel's TCP state of a socket, or -1 when it cannot be read.
int State(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info.tcpi_state) return -1;
  return info.tcpi_state;
}

bool SetInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

Capture::Capture() { current = this; }

Capture::~Capture() {
  if (current == this) current = nullptr;
  for (int fd : refs_) ::close(fd);
}

void Capture::Keep(int fd) {
  int type = 0, protocol = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return;
  len = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP) return;
  // A reference of our own, so that what is later set and read is this socket even when the
  // driver has closed its descriptor meanwhile and another thread reuses the number.
  const int ref = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (ref >= 0) refs_.push_back(ref);
}

int Capture::Bound() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const int idle = int(kProbeIdle.count());
  const int every = int(kProbeEvery.count());
  int bounded = 0;
  for (int fd : refs_) {
    if (State(fd) != TCP_ESTABLISHED) continue;  // a failed attempt at another address
    // The probe count gives the same bound on kernels that let keep-alive ignore the user
    // time-out.
    const bool ok = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1) && SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle) &&
                    SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, every) &&
                    SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, int((kSilenceLimit - kProbeIdle) / kProbeEvery)) &&
                    SetInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
                           int(duration_cast<milliseconds>(kSilenceLimit).count()));
    if (ok) ++bounded;
  }
  return bounded;
}

bool Capture::DialUnanswered() const {
  for (int fd : refs_) {
    // Refused or unreachable leaves the socket closed; one still waiting, or answered only
    // after its caller gave up, never heard back in time.
    const int state = State(fd);
    if (state >= 0 && state != TCP_CLOSE) return true;
  }
  return false;
}

}  // namespace qz::sql::links

// The process's connect: the C library's, after which a TCP socket connected on a thread
// inside a Capture is kept there. errno is the C library's.
extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  using Real = int (*)(int, const struct sockaddr*, socklen_t);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "connect"));
  const int rc = real != nullptr ? real(fd, addr, len) : int(::syscall(SYS_connect, fd, addr, len));
  qz::sql::links::Capture* capture = qz::sql::links::current;
  if (capture != nullptr && addr != nullptr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) {
    const int saved = errno;
    capture->Keep(fd);
    errno = saved;
  }
  return rc;
}
