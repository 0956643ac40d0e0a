/*
 * Carries out connecting, exact reads, full writes and host:port splitting, each bounded by a
 * deadline and a stop token. Every wait goes through PollFor, which polls in slices of at most 50
 * ms, so a stop request is seen even when the deadline is far off. ConnectTcp first calls Resolve.
 * Resolve answers address literals inline; otherwise it runs getaddrinfo on a detached thread
 * whose results sit in a shared Lookup, so the caller can give up at the deadline. ConnectTcp then
 * tries each address with a non-blocking socket until one connects. ReadFull and WriteAll poll
 * only when the kernel reports EAGAIN.
 */
#include "xnet/proxy/netio.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace qz::proxy {
namespace {

using namespace std::chrono_literals;

// Polls in short slices so that a stop request is seen within a fraction of a second.
// Returns 1 when ready, 0 at the deadline, -1 when stopped, -2 on error.
int PollFor(int fd, short events, Deadline dl, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return -1;
    auto now = Clock::now();
    if (now >= dl) return 0;
    // The +1 rounds up, so a sub-millisecond remainder still waits instead of spinning with a zero
    // time-out: 0.4 ms left casts to 0 and becomes 1.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dl - now).count() + 1;
    pollfd p{fd, events, 0};
    // With Deadline::max() the 50 ms cap still wakes the loop to check stop. A return of 0 only
    // means the slice ran out, and the loop re-checks stop and the deadline.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    // Any revents counts as ready, POLLERR and POLLHUP included; the caller's next send, recv or
    // SO_ERROR read reveals the actual error.
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -2;
  }
}

// Shared between Resolve and its helper thread through a shared_ptr, so it lives until whichever
// side finishes last. mu guards every field; addrs and lens are parallel, and entry i of one
// belongs with entry i of the other.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

// getaddrinfo has no time-out of its own: run it aside and stop waiting at the deadline.
kit::Error Resolve(const std::string& network, const std::string& host, uint16_t port, const DialContext& ctx,
                   Deadline dl, std::vector<std::pair<sockaddr_storage, socklen_t>>& out) {
  // "tcp4" and "tcp6" restrict the lookup to one family; "tcp" asks for both.
  int family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  {
    // Address literals need no lookup, and no helper thread.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = family;
    // With AI_NUMERICHOST a name fails at once instead of querying DNS, so success here means host
    // was a literal.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) == 0) {
      for (addrinfo* a = res; a; a = a->ai_next) {
        sockaddr_storage ss{};
        // sockaddr_storage is large enough for any address family, so copying ai_addrlen bytes
        // fits.
        std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
        out.emplace_back(ss, a->ai_addrlen);
      }
      ::freeaddrinfo(res);
      return kit::Error();
    }
  }
  auto st = std::make_shared<Lookup>();
  // Captures only copies and the shared state, so the thread touches nothing of the caller's frame
  // after Resolve returns early.
  std::thread([st, host, port, family] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = family;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    // The lock is taken only after the slow lookup, so the waiting caller can keep checking stop
    // and the deadline in the meantime.
    std::lock_guard lk(st->mu);
    st->rc = rc;
    for (addrinfo* a = res; a; a = a->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
      st->addrs.push_back(ss);
      st->lens.push_back(a->ai_addrlen);
    }
    if (res) ::freeaddrinfo(res);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock lk(st->mu);
  // Waits in 50 ms slices rather than until dl, so a stop is noticed promptly; the loop also
  // absorbs spurious wakeups. An early return leaves the thread to finish and drop its reference.
  while (!st->done) {
    if (ctx.stop.stop_requested()) return kit::Error("operation was canceled");
    if (Clock::now() >= dl) return kit::Error("i/o timeout");
    st->cv.wait_for(lk, 50ms);
  }
  if (st->rc != 0) {
    // EAI_NONAME reads "no such host"; other codes use gai_strerror's text.
    return kit::Error(fmt::format("lookup {}: {}", host, st->rc == EAI_NONAME ? "no such host" : gai_strerror(st->rc)));
  }
  for (size_t i = 0; i < st->addrs.size(); ++i) out.emplace_back(st->addrs[i], st->lens[i]);
  return kit::Error();
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // The currently held descriptor is closed before ownership is taken; the self-check keeps x =
    // std::move(x) from closing its own descriptor.
    Reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::Reset() {
  // A negative value means empty, so calling Reset twice closes only once.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

kit::Result<Fd> ConnectTcp(const std::string& network, const std::string& host, uint16_t port, const DialContext& ctx,
                           std::chrono::seconds keep_alive) {
  // JoinHostPort brackets IPv6 literals in error texts, e.g. "dial tcp [::1]:80: ...".
  std::string where = JoinHostPort(host, std::to_string(port));
  auto fail = [&](const std::string& why) { return kit::Error(fmt::format("dial {} {}: {}", network, where, why)); };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return kit::Error(fmt::format("dial {} {}: unknown network {}", network, where, network));
  }
  // Without a caller deadline only the stop token can end a wait.
  Deadline dl = ctx.deadline.value_or(Deadline::max());
  std::vector<std::pair<sockaddr_storage, socklen_t>> addrs;
  if (auto e = Resolve(network, host, port, ctx, dl, addrs)) return fail(e.message());
  std::string last = "no suitable address found";
  // A failure on one address only records its text in last and moves on. A time-out or cancel
  // while connecting ends the whole dial at once.
  for (auto& [ss, len] : addrs) {
    // Non-blocking, so connect returns EINPROGRESS and the wait can be bounded by PollFor. Leaving
    // the loop iteration closes this socket through Fd.
    Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      last = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (keep_alive.count() > 0) {
      // One value sets both the idle time and the probe interval: 15 s gives a first probe after
      // 15 s idle, then one every 15 s.
      int secs = static_cast<int>(std::max<long long>(1, keep_alive.count()));
      ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    int r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
    if (r != 0 && errno != EINPROGRESS) {
      last = std::string("connect: ") + std::strerror(errno);
      continue;
    }
    // For an in-progress connect, writability signals completion, and SO_ERROR then tells success
    // (0) from failure.
    if (r != 0) {
      int p = PollFor(fd.get(), POLLOUT, dl, ctx.stop);
      if (p == 0) return fail("i/o timeout");
      if (p == -1) return fail("operation was canceled");
      int err = 0;
      socklen_t el = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el);
      // p < 0 here is a poll error (-2); SO_ERROR may then be 0, so errno supplies the text.
      if (p < 0 || err != 0) {
        last = std::string("connect: ") + std::strerror(err ? err : errno);
        continue;
      }
    }
    return fd;
  }
  // Only the last address's failure is reported; strerror's capitalised ECONNREFUSED text is
  // lowered to the usual network wording.
  return fail(last == "connect: Connection refused" ? "connect: connection refused" : last);
}

// Each recv uses MSG_DONTWAIT and returns at once; only when nothing is ready does the loop poll,
// so it stays bounded by dl and stop. A poll error (-2) falls through to another recv, which
// reports the socket's error. n == 0 succeeds without any call.
kit::Error ReadFull(int fd, void* buf, size_t n, Deadline dl, const std::stop_token& stop) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // Zero from recv is an orderly shutdown: before any byte it is "EOF", after some bytes
    // "unexpected EOF".
    if (r == 0) return kit::Error(got == 0 ? "EOF" : "unexpected EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return kit::Error(errno == ECONNRESET ? "connection reset by peer" : std::strerror(errno));
    }
    int w = PollFor(fd, POLLIN, dl, stop);
    if (w == 0) return kit::Error("i/o timeout");
    if (w == -1) return kit::Error("operation was canceled");
  }
  return kit::Error();
}

kit::Error WriteAll(int fd, const void* buf, size_t n, Deadline dl, const std::stop_token& stop) {
  auto* p = static_cast<const char*>(buf);
  size_t put = 0;
  while (put < n) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE ("broken pipe") instead of a SIGPIPE.
    ssize_t r = ::send(fd, p + put, n - put, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      put += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return kit::Error(errno == EPIPE ? "broken pipe" : errno == ECONNRESET ? "connection reset by peer" : std::strerror(errno));
    }
    int w = PollFor(fd, POLLOUT, dl, stop);
    if (w == 0) return kit::Error("i/o timeout");
    if (w == -1) return kit::Error("operation was canceled");
  }
  return kit::Error();
}

// Splits at the last colon; a bracketed host must have ']' right before that colon. "[::1]:80"
// gives "::1" and "80"; "a:b:80" gives too many colons; "host:" gives an empty port without error.
kit::Error SplitHostPort(const std::string& hp, std::string& host, std::string& port) {
  auto err = [&](const char* why) { return kit::Error(fmt::format("address {}: {}", hp, why)); };
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) return err("missing port in address");
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos) return err("missing ']' in address");
    if (close + 1 == hp.size()) return err("missing port in address");
    // "[::1]:80:90" has ':' after ']' but the last colon is elsewhere, so too many colons;
    // "[::1]x:80" is missing its port.
    if (close + 1 != colon) return err(hp[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, close - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string::npos) return err("too many colons in address");
  }
  // Stray brackets outside the bracketed form, such as "a]:80", are rejected.
  if (host.find('[') != std::string::npos || host.find(']') != std::string::npos) {
    return err(host.find('[') != std::string::npos ? "unexpected '[' in address" : "unexpected ']' in address");
  }
  port = hp.substr(colon + 1);
  return kit::Error();
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // Any colon marks an IPv6 literal that needs brackets: ("::1", "80") gives "[::1]:80".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace qz::proxy
