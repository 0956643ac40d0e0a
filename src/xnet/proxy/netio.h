// TCP plumbing beneath the proxy dialers: an owned socket, a connect bounded by a deadline and
// a stop token, and reads and writes bounded the same way. Errors read like the platform's
// usual network errors ("dial tcp 127.0.0.1:1: connect: connection refused", "i/o timeout",
// "EOF", "unexpected EOF", "operation was canceled").
// Safe from any thread; an Fd belongs to one owner at a time.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "kit/error.h"

namespace qz::proxy {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Limits of one dial: the connection and any proxy handshake must finish by `deadline` and
// give up when `stop` fires.
struct DialContext {
  std::optional<Deadline> deadline;
  std::stop_token stop;
};

// An owned socket descriptor; closes on destruction unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Connects to host:port ("tcp", "tcp4" or "tcp6"), trying each resolved address in turn.
// The resolver's wait is bounded too. keep_alive > 0 turns on TCP keep-alive probes with
// that period.
kit::Result<Fd> ConnectTcp(const std::string& network, const std::string& host, uint16_t port,
                           const DialContext& ctx, std::chrono::seconds keep_alive = std::chrono::seconds(0));

// Exactly n bytes, or an error: "EOF" when nothing came, "unexpected EOF" when part came,
// "i/o timeout" at the deadline, "operation was canceled" on stop.
kit::Error ReadFull(int fd, void* buf, size_t n, Deadline deadline, const std::stop_token& stop);
kit::Error WriteAll(int fd, const void* buf, size_t n, Deadline deadline, const std::stop_token& stop);

// Go's net.SplitHostPort: "host:port" or "[v6]:port"; errors read
// "address X: missing port in address" and the like.
kit::Error SplitHostPort(const std::string& hostport, std::string& host, std::string& port);
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace qz::proxy
