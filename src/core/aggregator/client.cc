/*
 * Implements the three aggregator clients and the factories that choose among them. UDPClient
 * resolves host:port once, keeps the first resolved address and sends each Write as one datagram
 * to it. The Unix stream client records only a path and connects lazily on Write under its mutex.
 * It drops the connection on any failed or timed-out write, so the next Write reconnects; Close
 * also forgets the path. NewClient checks for the test dummy address first, then resolves "auto"
 * by a leading '/'.
 */
#include "core/aggregator/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "kit/panic.h"
#include "kit/text.h"

namespace qz::aggregator {
namespace {

std::string Errno(int e) { return std::strerror(e); }

struct HostPort {
  std::string host, port;
};

// host:port as Go's net.SplitHostPort takes it.
kit::Result<HostPort> SplitHostPort(std::string_view a) {
  auto bad = [&](std::string_view why) {
    // Every parse failure carries kMalformedAddress, so callers can tell it from a lookup or
    // socket error.
    return kit::Error(fmt::format("address {}: {}", a, why), kMalformedAddress);
  };
  HostPort hp;
  // Bracketed form: "[::1]:8034" gives host "::1" and port "8034"; a ']' not followed by ':' means
  // no port.
  if (!a.empty() && a[0] == '[') {
    size_t end = a.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 >= a.size() || a[end + 1] != ':') return bad("missing port in address");
    hp.host = std::string(a.substr(1, end - 1));
    // end + 2 can equal the size, as in "[::1]:", which leaves the port empty and is refused
    // below.
    hp.port = std::string(a.substr(end + 2));
  } else {
    size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    // More than one colon outside brackets, as in "::1:80", is refused; an empty host, as in
    // ":8034", passes.
    if (a.find(':') != colon) return bad("too many colons in address");
    hp.host = std::string(a.substr(0, colon));
    hp.port = std::string(a.substr(colon + 1));
  }
  if (hp.port.empty()) return bad("missing port in address");
  for (char c : hp.port) {
    if (c < '0' || c > '9') return bad("invalid port");
  }
  // The length test comes first, so stoi only sees at most five digits and cannot overflow;
  // "65536" and "000001" are both refused.
  if (hp.port.size() > 5 || std::stoi(hp.port) > 65535) return bad("invalid port");
  return hp;
}

class UdpClient final : public Client {
 public:
  UdpClient(int fd, sockaddr_storage dst, socklen_t len, std::string addr)
      : fd_(fd), dst_(dst), len_(len), addr_(std::move(addr)) {}
  ~UdpClient() override { Close(); }
  std::string Addr() override { return addr_; }
  kit::Error Close() override {
    // Setting fd_ to -1 makes Close idempotent and makes a later Write report the client closed.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }
  bool IsPacketOriented() override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view b) override {
    if (fd_ < 0) return {0, kit::Error("UDPClient.Write: closed")};
    ssize_t n = ::sendto(fd_, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dst_), len_);
    if (n < 0) return {0, kit::Error(fmt::format("write udp {}: {}", addr_, Errno(errno)))};
    return {static_cast<size_t>(n), {}};
  }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t len_;
  std::string addr_;
};

class UnixStreamClient final : public Client {
 public:
  UnixStreamClient(std::string path, std::chrono::milliseconds timeout) : dst_(std::move(path)), timeout_(timeout) {}
  ~UnixStreamClient() override { Close(); }

  std::string Addr() override {
    std::lock_guard<std::mutex> l(mu_);
    return dst_ ? *dst_ : "<nil>";
  }

  kit::Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    dropLocked();
    // Forgetting the path marks the client closed: Write then errors, WriteNow returns nothing and
    // Addr gives "<nil>".
    dst_.reset();
    return {};
  }

  bool IsPacketOriented() override { return false; }

  void Reset() override {
    std::lock_guard<std::mutex> l(mu_);
    dropLocked();
  }

  WriteResult WriteNow(std::string_view b) override {
    std::lock_guard<std::mutex> l(mu_);
    // Never connects: without an open connection the result is zero bytes and no error.
    if (!dst_ || fd_ < 0) return {};
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        break;  // the send buffer is full
      } else {
        const int e = errno;
        dropLocked();
        return {done, kit::Error(fmt::format("write unix {}: {}", *dst_, Errno(e)))};
      }
    }
    return {done, {}};
  }

  WriteResult Write(std::string_view b) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!dst_) return {0, kit::Error("UnixClient.Write: closed")};
    if (fd_ < 0) {
      // The system's reason tells a missing socket from one this user may not open.
      if (int e = connectLocked(); e != 0) return {0, kit::Error("UnixClient.Write: cannot connect: " + Errno(e))};
    }
    // A record cut short would garble the stream for the reader, so any failure below
    // drops the connection; the next Write starts on a fresh one.
    size_t done = 0;
    // One deadline covers the whole buffer, not each send, so partial progress does not extend it.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (done < b.size()) {
      ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Truncated to whole milliseconds, so less than 1 ms left counts as expired and the write
        // fails without polling.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() > 0) {
          pollfd p{fd_, POLLOUT, 0};
          int r = ::poll(&p, 1, static_cast<int>(left.count()));
          // A writable socket or an interrupted poll retries the send; a poll timeout or other
          // poll error falls through to the timeout failure.
          if (r > 0 || (r < 0 && errno == EINTR)) continue;
        }
        dropLocked();
        return {done, kit::Error(fmt::format("UnixClient.Write: timed out after {} with {} of {} bytes written",
                                             kit::format_duration(timeout_), done, b.size()))};
      }
      int e = n < 0 ? errno : 0;
      dropLocked();
      if (e != 0) return {done, kit::Error(fmt::format("write unix {}: {}", *dst_, Errno(e)))};
      return {done, kit::Error(fmt::format("UnixClient.Write: Write returned with nr={} for write len={}", done, b.size()))};
    }
    return {done, {}};
  }

 private:
  // 0, or the errno of the failure.
  int connectLocked() {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The zeroed sun_path must keep a terminating zero after the path, so a path filling it fails
    // with ENAMETOOLONG.
    if (dst_->size() >= sizeof(sa.sun_path)) return ENAMETOOLONG;
    // Non-blocking, so sends return EAGAIN instead of blocking, which lets Write enforce its
    // deadline with poll.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    std::memcpy(sa.sun_path, dst_->data(), dst_->size());
    // A Unix connect completes at once or fails (EAGAIN: the listener's backlog is full).
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      const int e = errno;
      ::close(fd);
      return e;
    }
    fd_ = fd;
    return 0;
  }

  void dropLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::mutex mu_;
  std::optional<std::string> dst_;
  int fd_ = -1;
  const std::chrono::milliseconds timeout_;
};

class DummyClient final : public Client {
 public:
  std::string Addr() override { return "dummy"; }
  kit::Error Close() override { return {}; }
  bool IsPacketOriented() override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view b) override {
    DummyBuffer().append(b);
    // An empty Write, or one already ending in a newline, adds none, so each non-empty Write ends
    // as one line of the buffer.
    if (!b.empty() && b.back() != '\n') DummyBuffer().push_back('\n');
    return {b.size(), {}};
  }
};

}  // namespace

std::string& DummyBuffer() {
  // Allocated and never freed, so the buffer stays usable during static destruction.
  static auto* buf = new std::string();
  return *buf;
}

kit::Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // udp4 and udp6 restrict the lookup to that family; "udp" accepts either.
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  int rc = ::getaddrinfo(host, hp->port.c_str(), &hints, &res);
  if (rc != 0) return kit::Error(fmt::format("lookup {}: {}", hp->host, ::gai_strerror(rc)));
  sockaddr_storage dst{};
  socklen_t len = static_cast<socklen_t>(res->ai_addrlen);
  std::memcpy(&dst, res->ai_addr, res->ai_addrlen);
  int family = res->ai_family;
  ::freeaddrinfo(res);
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kit::Error(fmt::format("dial udp {}: {}", address, Errno(errno)));
  char hostbuf[NI_MAXHOST], portbuf[NI_MAXSERV];
  std::string text(address);
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&dst), len, hostbuf, sizeof(hostbuf), portbuf, sizeof(portbuf),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    text = family == AF_INET6 ? fmt::format("[{}]:{}", hostbuf, portbuf) : fmt::format("{}:{}", hostbuf, portbuf);
  }
  return std::unique_ptr<Client>(new UdpClient(fd, dst, len, std::move(text)));
}

std::unique_ptr<Client> UnixClient(std::string_view path, std::chrono::milliseconds write_timeout) {
  return std::make_unique<UnixStreamClient>(std::string(path), write_timeout);
}

kit::Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  // Checked before the network, so the dummy is chosen for any network name, and each new dummy
  // empties the shared buffer.
  if (address == "STA_test_dummy") {
    DummyBuffer().clear();
    return std::unique_ptr<Client>(new DummyClient());
  }
  if (network == "auto") network = (!address.empty() && address[0] == '/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPClient(network, address);
  if (network == "unix") return UnixClient(address);
  kit::panic("unsupported network type: " + std::string(network));
}

}  // namespace qz::aggregator
