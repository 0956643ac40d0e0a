/*
 * Runs the listener and the per-connection threads. start() prepares TLS (making a throw-away
 * certificate when none was given and encryption is not off), binds, and launches one acceptor
 * thread that polls the listening socket and an eventfd. Each accepted socket gets a Conn in
 * conns_ with its own Transport and a thread running a Session; that thread sets done when the
 * session ends, and reap() later joins it. mu_ guards conns_, start_time_ and down_until_, and
 * sessions reach start_time() through their shared context, which lives on the acceptor's stack
 * until every session has been joined.
 */
#include "server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "pki.h"
#include "session.h"
#include "transport.h"

namespace qz::tdssim {

Server::Server(ServerOptions o) : opts_(std::move(o)) {
  engine_ = std::make_unique<Engine>(opts_.scenario);
  start_time_ = std::chrono::system_clock::now();
}

Server::~Server() { stop(); }

std::chrono::system_clock::time_point Server::start_time() const {
  std::lock_guard lk(mu_);
  return start_time_;
}

size_t Server::open_connections() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  // A session that has ended but whose Conn has not yet been reaped is still in conns_, so the
  // done flag is checked rather than the list size.
  for (const auto& c : conns_) n += !c.done.load();
  return n;
}

void Server::start() {
  if (started_) return;
  // A certificate is generated only when neither PEM was given; value_or(On) makes an unset
  // encryption setting count as wanting TLS.
  if (opts_.tls_cert_pem.empty() && opts_.tls_key_pem.empty() &&
      opts_.scenario.server.encryption.value_or(Encryption::On) != Encryption::Off) {
    TestPki pki = make_test_pki();
    opts_.tls_cert_pem = pki.server_cert_pem;
    opts_.tls_key_pem = pki.server_key_pem;
    ca_pem_ = pki.ca_cert_pem;
  }
  // A single supplied PEM is enough to try building a context; with both empty and encryption Off,
  // tls_ stays null and accept_loop falls back to Off.
  if (!opts_.tls_cert_pem.empty() || !opts_.tls_key_pem.empty())
    tls_ = std::make_unique<TlsContext>(opts_.tls_cert_pem, opts_.tls_key_pem);
  if (!opts_.record_path.empty() && !recorder_.mirror_to(opts_.record_path))
    throw std::runtime_error("cannot open record file " + opts_.record_path);

  addrinfo hints{};
  // AI_NUMERICHOST means no name lookup, so host must be a literal address; only the first result
  // is used.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  std::string port = std::to_string(opts_.port);
  if (int rc = getaddrinfo(opts_.host.c_str(), port.c_str(), &hints, &ai); rc != 0)
    throw std::runtime_error("bad listen address " + opts_.host + ": " + gai_strerror(rc));
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With V6ONLY, "::1" or "::" binds IPv6 alone, so the socket does not also claim the IPv4
    // port.
    if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  bool ok = fd >= 0 && bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 128) == 0;
  freeaddrinfo(ai);
  if (!ok) {
    // errno is read before close(), which could overwrite it.
    std::string e = strerror(errno);
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot listen on " + opts_.host + ":" + port + ": " + e);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // With port 0 the kernel picks an ephemeral port; reading it back here lets port() report the
  // real one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  listen_fd_ = fd;
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  {
    std::lock_guard lk(mu_);
    // The reported start time is reset to the moment listening began, not construction time.
    start_time_ = std::chrono::system_clock::now();
  }
  started_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
}

void Server::stop() {
  // exchange() turns a second call into a no-op; a Server never started has no thread or
  // descriptors to release.
  if (!started_ || stopping_.exchange(true)) return;
  uint64_t one = 1;
  // Making the eventfd readable wakes poll() at once instead of after its one-second timeout.
  ssize_t w = write(wake_fd_, &one, sizeof one);
  (void)w;
  acceptor_.join();
  close(listen_fd_);
  close(wake_fd_);
  close_all();
  reap(true);
}

void Server::close_all() {
  std::lock_guard lk(mu_);
  for (auto& c : conns_)
    if (!c.done.load()) c.transport->shutdown();
}

void Server::reap(bool all) {
  std::list<Conn> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      // With all set, running sessions are taken too, so their transports must already be shut
      // down or join() waits for them.
      if (all || it->done.load()) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  // Joins happen outside mu_: a session thread may call start_time(), which takes mu_, so joining
  // under the lock could deadlock. Splicing keeps each Conn at the same address, which its thread
  // still references.
  for (auto& c : finished) c.thread.join();
}

void Server::restart(std::optional<std::chrono::milliseconds> down) {
  // A zero default means connections are accepted again immediately.
  auto d = down.value_or(std::chrono::milliseconds(opts_.scenario.server.restart_down_ms));
  {
    std::lock_guard lk(mu_);
    start_time_ = std::chrono::system_clock::now();
    // steady_clock times the down window so wall-clock changes cannot shorten it; system_clock is
    // used only for the reported start time.
    down_until_ = std::chrono::steady_clock::now() + d;
    for (auto& c : conns_)
      if (!c.done.load()) c.transport->shutdown();
  }
  restarts_.fetch_add(1);
}

void Server::accept_loop() {
  const auto& st = opts_.scenario.server;
  // The scenario's setting wins; unset, it follows whether a TLS context exists.
  Encryption enc = st.encryption.value_or(tls_ ? Encryption::On : Encryption::Off);
  SessionContext ctx{*engine_, recorder_, tls_.get(), enc, [this] { return start_time(); }, logged_in_,
                     opts_.max_message_bytes, *freeze_};
  using clock = std::chrono::steady_clock;
  bool timer = st.restart_after_ms > 0;
  clock::time_point next_restart = clock::now() + std::chrono::milliseconds(st.restart_after_ms);

  while (!stopping_.load()) {
    int timeout = 1000;
    if (timer) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_restart - clock::now()).count();
      // poll() waits at most one second, and no longer than until the next restart: 250 ms left
      // gives 250, an overdue restart gives 0.
      timeout = int(std::clamp<int64_t>(left, 0, 1000));
    }
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = poll(fds, 2, timeout);
    if (stopping_.load()) break;
    if (timer && clock::now() >= next_restart) {
      restart();
      // Adding the interval to the previous deadline keeps the schedule from drifting: after 1000,
      // every 500 gives restarts near 1000, 1500, 2000 ms.
      if (st.restart_every_ms > 0) next_restart += std::chrono::milliseconds(st.restart_every_ms);
      else timer = false;
    }
    reap(false);
    // A timeout, a poll error or a wake on the eventfd alone leaves nothing to accept.
    if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(mu_);
    // Sockets refused during the down window or at the cap get no thread and no id, so
    // connections_accepted() does not count them.
    if (clock::now() < down_until_ || conns_.size() >= size_t(opts_.hard_connection_cap)) {
      close(fd);
      continue;
    }
    Conn& c = conns_.emplace_back();
    c.transport = std::make_shared<Transport>(fd, freeze_);
    uint64_t id = ++next_id_;
    // The thread holds c by reference; that is sound because list nodes never move and reap()
    // removes a Conn only to join its thread.
    c.thread = std::thread([&ctx, &c, id] {
      Session s(ctx, c.transport, id);
      s.run();
      // Shutting the transport down after run() ends the socket even when the session ended on its
      // own; done is set last so reap(false) only picks threads that are finishing.
      c.transport->shutdown();
      c.done.store(true);
    });
  }
  // ctx dies with this frame: stop() joins every session before it returns, but
  // sessions still hold ctx until then, so wait for them here.
  close_all();
  reap(true);
}

}  // namespace qz::tdssim
