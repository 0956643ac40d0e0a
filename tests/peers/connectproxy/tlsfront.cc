/*
 * Terminates TLS on loopback and relays the plain bytes of each connection to a fixed loopback
 * port. The constructor loads the certificate and key into one SSL_CTX shared by all connections.
 * Each accepted socket gets its own SSL and completes the handshake, then bytes are copied both
 * ways until either side ends or fails.
 */
#include "connectproxy/tlsfront.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qz::peers {

struct TlsFront::Ctx {
  SSL_CTX* ctx = nullptr;
  ~Ctx() { SSL_CTX_free(ctx); }
};

TlsFront::TlsFront(const std::string& cert_path, const std::string& key_path, uint16_t upstream_port)
    : ctx_(std::make_unique<Ctx>()), upstream_(upstream_port), server_([this](int fd) { Serve(fd); }) {
  ctx_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx_->ctx, cert_path.c_str());
  SSL_CTX_use_PrivateKey_file(ctx_->ctx, key_path.c_str(), SSL_FILETYPE_PEM);
}

TlsFront::~TlsFront() { server_.Stop(); }

bool TlsFront::Start() { return server_.Start(); }

void TlsFront::Serve(int fd) {
  SSL* ssl = SSL_new(ctx_->ctx);
  SSL_set_fd(ssl, fd);
  int up = -1;
  if (SSL_accept(ssl) == 1 && (up = tcppeer::ConnectTcp("127.0.0.1", upstream_)) >= 0) {
    char buf[16384];
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    for (bool open = true; open;) {
      // Decrypted bytes already buffered in the SSL object do not show as socket readiness, so
      // poll is skipped while SSL_pending reports any.
      if (SSL_pending(ssl) == 0 && ::poll(p, 2, 1000) < 0) break;
      if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 || !tcppeer::WriteAll(up, buf, static_cast<size_t>(n))) open = false;
      }
      if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) open = false;
      }
      // Cleared so that a round that skips poll does not act on stale events.
      p[0].revents = p[1].revents = 0;
    }
  }
  if (up >= 0) ::close(up);
  SSL_free(ssl);
}

}  // namespace qz::peers
