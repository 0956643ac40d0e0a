/*
 * Moves one connection's bytes, either straight over the socket or through OpenSSL with memory
 * BIOs, so the code chooses what reaches the socket. TlsContext builds a TLS 1.2 server context
 * from PEM text; start_tls runs the handshake with its records carried in PRELOGIN packets, and
 * only after it succeeds do read_exact and write_all go through SSL. Freeze is a deadline shared
 * by transports: every socket call first passes hold(), which waits until the deadline passes,
 * thaw clears it, or shutdown wakes it. shutdown is the one call made from another thread: it sets
 * shut_ and shuts the socket down so that blocked calls return.
 */
#include "transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace qz::tdssim {

namespace {

// Empties the thread's OpenSSL error queue, joining all entries with "; ", so one exception
// message carries every cause.
std::string ssl_errors() {
  std::string s;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
  }
  return s.empty() ? "unknown TLS error" : s;
}

constexpr uint8_t kPrelogin = 0x12;

}  // namespace

TlsContext::TlsContext(const std::string& cert_pem, const std::string& key_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("SSL_CTX_new: " + ssl_errors());
  ctx_ = ctx;
  // SQL Server speaks TLS 1.2 on TDS 7.x; TLS 1.3 session tickets sent after the
  // handshake would also land outside the PRELOGIN wrapping the client expects.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  // The context keeps its own reference to the certificate, so this one is freed either way;
  // freeing a null certificate does nothing.
  bool ok = cert && SSL_CTX_use_certificate(ctx, cert) == 1;
  X509_free(cert);
  // The rest of the PEM text is the chain.
  while (ok) {
    X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    if (!extra) break;
    // When adding succeeds the context owns extra; only a rejected certificate is freed here.
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) X509_free(extra);
  }
  // The read that ends the chain loop leaves an error in the queue, which would otherwise appear
  // in a later ssl_errors message.
  ERR_clear_error();
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), int(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ok = ok && key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  // The constructor throws before finishing, so the destructor never runs; the context is freed
  // here and only here.
  if (!ok) {
    std::string e = ssl_errors();
    SSL_CTX_free(ctx);
    throw std::runtime_error("bad TLS certificate or key: " + e);
  }
}

TlsContext::~TlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

struct Transport::Tls {
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // bytes from the client, fed by us
  BIO* out = nullptr;  // bytes for the client, drained by us
  ~Tls() { SSL_free(ssl); }  // frees both BIOs
};

void Freeze::start(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  // max keeps a shorter freeze from cutting a longer one short: a 5 s freeze followed by a 1 s one
  // still ends at the 5 s deadline.
  until_ = std::max(until_, Clock::now() + d);
  // The deadline is mirrored in an atomic so frozen() can check it without taking mu_.
  until_ticks_.store(until_.time_since_epoch().count());
}

void Freeze::thaw() {
  {
    std::lock_guard lk(mu_);
    until_ = {};
    until_ticks_.store(0);
  }
  cv_.notify_all();
}

bool Freeze::frozen() const { return Clock::now().time_since_epoch().count() < until_ticks_.load(); }

void Freeze::wait(const std::atomic<bool>& shut) const {
  if (!frozen()) return;
  std::unique_lock lk(mu_);
  while (!shut.load() && Clock::now() < until_) cv_.wait_until(lk, until_);
}

void Freeze::wake() const {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

Transport::Transport(int fd, std::shared_ptr<const Freeze> freeze) : fd_(fd), freeze_(std::move(freeze)) {}

Transport::~Transport() {
  tls_.reset();
  ::close(fd_);
}

void Transport::shutdown() {
  // shut_ is set before the socket is shut down and waiters are woken, so a thread in Freeze::wait
  // sees it and returns.
  shut_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
  if (freeze_) freeze_->wake();
}

// Before every system call on the socket, and after every read: what a read returned
// during a freeze is taken up only once it is over, as by a process that was stopped.
void Transport::hold() const {
  if (freeze_) freeze_->wait(shut_);
}

bool Transport::raw_read(uint8_t* p, size_t n) {
  while (n > 0) {
    hold();
    ssize_t r = ::recv(fd_, p, n, 0);
    // A signal only retries; 0 (client closed) or any other error ends the read with false.
    if (r < 0 && errno == EINTR) continue;
    hold();
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool Transport::raw_write(const uint8_t* p, size_t n) {
  while (n > 0) {
    hold();
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE for
    // the whole process.
    ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool Transport::readable(int timeout_ms) {
  // Data already inside OpenSSL, decrypted or not yet processed, is invisible to poll, so it is
  // checked first; poll then yields false on time-out or error.
  if (tls_ && SSL_pending(tls_->ssl) > 0) return true;
  if (tls_ && BIO_ctrl_pending(tls_->in) > 0) return true;
  pollfd pfd{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&pfd, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool Transport::flush_tls_output() {
  char buf[16384];
  while (BIO_ctrl_pending(tls_->out) > 0) {
    int n = BIO_read(tls_->out, buf, sizeof buf);
    if (n <= 0) break;
    if (!raw_write(reinterpret_cast<uint8_t*>(buf), size_t(n))) return false;
  }
  return true;
}

bool Transport::read_exact(uint8_t* p, size_t n) {
  hold();
  if (!tls_) return raw_read(p, n);
  while (n > 0) {
    // The request is capped at 1 MiB because SSL_read takes an int count.
    int r = SSL_read(tls_->ssl, p, int(std::min<size_t>(n, 1 << 20)));
    if (r > 0) {
      p += r;
      n -= size_t(r);
      continue;
    }
    int e = SSL_get_error(tls_->ssl, r);
    if (e != SSL_ERROR_WANT_READ) return false;
    // Output OpenSSL queued while reading is sent first, since the client may wait for it before
    // sending more.
    if (!flush_tls_output()) return false;
    uint8_t buf[16384];
    ssize_t got;
    do {
      hold();
      got = ::recv(fd_, buf, sizeof buf, 0);
    } while (got < 0 && errno == EINTR);
    hold();
    if (got <= 0) return false;
    BIO_write(tls_->in, buf, int(got));
  }
  return true;
}

bool Transport::write_all(const uint8_t* p, size_t n) {
  hold();
  if (!tls_) return raw_write(p, n);
  while (n > 0) {
    int r = SSL_write(tls_->ssl, p, int(std::min<size_t>(n, 1 << 20)));
    if (r <= 0) return false;  // memory BIOs never want more room
    p += r;
    n -= size_t(r);
    // Flushing after each chunk keeps the output BIO from growing with the whole message.
    if (!flush_tls_output()) return false;
  }
  return true;
}

// Sends handshake bytes as PRELOGIN packets, as the client expects them until the
// handshake is over.
bool Transport::write_wrapped(const uint8_t* p, size_t n) {
  // Each packet is at most 4096 bytes with its 8-byte header; only the last has status 1. 5000
  // bytes go out as 4088 (length 4096) and 912 (length 920).
  constexpr size_t kMax = 4096 - 8;
  do {
    size_t k = std::min(n, kMax);
    uint8_t h[8] = {kPrelogin, uint8_t(k == n ? 1 : 0), uint8_t((k + 8) >> 8), uint8_t(k + 8), 0, 0, 0, 0};
    if (!raw_write(h, 8) || !raw_write(p, k)) return false;
    p += k;
    n -= k;
  } while (n > 0);
  return true;
}

bool Transport::start_tls(const TlsContext& ctx, std::string& err) {
  // Each round runs the handshake, sends what it produced and feeds in one PRELOGIN packet's body;
  // tls_ is set only on success, so reads and writes stay plain until then.
  auto t = std::make_unique<Tls>();
  t->ssl = SSL_new(static_cast<SSL_CTX*>(ctx.native()));
  t->in = BIO_new(BIO_s_mem());
  t->out = BIO_new(BIO_s_mem());
  if (!t->ssl || !t->in || !t->out) {
    err = ssl_errors();
    return false;
  }
  // The SSL object now owns both BIOs; ~Tls frees them with it.
  SSL_set_bio(t->ssl, t->in, t->out);
  SSL_set_accept_state(t->ssl);
  for (;;) {
    int r = SSL_do_handshake(t->ssl);
    std::vector<uint8_t> pending;
    char buf[16384];
    while (BIO_ctrl_pending(t->out) > 0) {
      int n = BIO_read(t->out, buf, sizeof buf);
      if (n <= 0) break;
      pending.insert(pending.end(), buf, buf + n);
    }
    // Output is sent before r is checked so the last flight reaches the client even when the
    // handshake just finished.
    if (!pending.empty() && !write_wrapped(pending.data(), pending.size())) {
      err = "connection lost during TLS handshake";
      return false;
    }
    if (r == 1) break;
    if (SSL_get_error(t->ssl, r) != SSL_ERROR_WANT_READ) {
      err = "TLS handshake failed: " + ssl_errors();
      return false;
    }
    uint8_t h[8];
    if (!raw_read(h, 8)) {
      err = "client closed the connection during the TLS handshake";
      return false;
    }
    // The big-endian length includes the 8-byte header; anything under 8 is refused, so len - 8
    // cannot wrap.
    size_t len = size_t(h[2]) << 8 | h[3];
    if (h[0] != kPrelogin || len < 8) {
      err = "unexpected packet during the TLS handshake";
      return false;
    }
    std::vector<uint8_t> body(len - 8);
    if (!raw_read(body.data(), body.size())) {
      err = "client closed the connection during the TLS handshake";
      return false;
    }
    BIO_write(t->in, body.data(), int(body.size()));
  }
  tls_ = std::move(t);
  return true;
}

// Later reads and writes go straight to the socket; bytes left in the BIOs are dropped with them.
void Transport::stop_tls() { tls_.reset(); }

}  // namespace qz::tdssim
