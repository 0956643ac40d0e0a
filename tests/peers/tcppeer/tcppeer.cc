/*
 * Server binds a loopback listener, and AcceptLoop polls it so it can notice stopping_. For each
 * connection it spawns a worker thread that runs the handler and then closes the descriptor.
 * open_fds_ and workers_ are shared under mu_. Stop joins the accept thread first, shuts down
 * every still-open connection so blocked handlers return, and then joins the workers outside the
 * lock. The free functions are blocking helpers: exact reads and writes that retry on EINTR, a
 * byte-at-a-time head reader, a resolver-based connect and a two-way relay.
 */
#include "tcppeer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qz::tcppeer {

Server::Server(Handler h) : handler_(std::move(h)) {}
Server::~Server() { Stop(); }

bool Server::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel choose a port, and getsockname below reads back which one was
  // given.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  socklen_t l = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &l);
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long Stop waits for this thread to see stopping_.
    int r = ::poll(&p, 1, 50);
    if (stopping_) return;
    if (r <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    // A connection accepted after stopping_ was set is closed at once instead of getting a worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      handler_(fd);
      // The worker removes its fd under mu_ before closing it, so Stop never shuts down a
      // descriptor number that was already closed and reused.
      std::lock_guard lk2(mu_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      ::close(fd);
    });
  }
}

void Server::Stop() {
  // This makes a second Stop, or a Stop without a successful Start, do nothing.
  if (listen_fd_ < 0) return;
  stopping_ = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> ws;
  {
    std::lock_guard lk(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The workers are joined outside mu_ because each finishing worker needs mu_ to remove its fd.
    ws.swap(workers_);
  }
  for (auto& t : ws) t.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool ReadHead(int fd, std::string& head) {
  head.clear();
  char c;
  // Reading one byte at a time consumes nothing past the blank line, which leaves any body for the
  // caller.
  while (head.size() < 65536) {
    if (!ReadFull(fd, &c, 1)) return false;
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return true;
  }
  return false;
}

int ConnectTcp(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

void Splice(int a, int b) {
  char buf[16384];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also trigger a recv, so a closed side shows up as a zero or failing
      // read that ends the relay.
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!WriteAll(p[1 - i].fd, buf, static_cast<size_t>(n))) return;
      }
    }
  }
}

}  // namespace qz::tcppeer
