/*
 * Builds a ready rig for API-client tests. A throw-away CA issues the server certificate, and a
 * fakeapi Server starts with that certificate. An HTTPS transport trusts only that CA and dials
 * only loopback, and it goes to a new API client aimed at the server's base URL. Any failed step
 * panics, so callers get either a complete Harness or no return at all.
 */
#include "fakeapi/harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "kit/panic.h"

namespace qz::fakeapi {

http::DialFunc LoopbackDial() {
  return [](const std::string& host, uint16_t port, http::Deadline, std::stop_token) -> kit::Result<int> {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    if (host == "127.0.0.1" || host == "localhost") {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*a);
    } else if (host == "::1") {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      len = sizeof(*a);
      family = AF_INET6;
    } else {
      return kit::Error("test dial: not a loopback host: " + host);
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kit::Error(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      // errno is saved before close, which may overwrite it, and the descriptor is closed so a
      // failed connect leaks nothing.
      int e = errno;
      ::close(fd);
      return kit::Error(std::string("connect: ") + std::strerror(e));
    }
    return fd;
  };
}

std::unique_ptr<Harness> Harness::Start(const std::string& token, api_client::ClientOptions opts) {
  auto h = std::make_unique<Harness>();
  auto ca = testca::Authority::Create("fakeapi test CA");
  if (!ca.ok()) kit::panic(ca.error().message());
  h->ca = std::move(*ca);
  auto cert = h->ca->Issue({});
  if (!cert.ok()) kit::panic(cert.error().message());
  Options so;
  so.token = token;
  so.cert_path = cert->cert_path;
  so.key_path = cert->key_path;
  auto server = Server::Start(so);
  if (!server.ok()) kit::panic(server.error().message());
  h->server = std::move(*server);

  http::TransportOptions to;
  to.dial = LoopbackDial();
  to.tls.root_pem = h->ca->ca_pem();
  auto t = http::NewTransport(std::move(to));
  if (!t.ok()) kit::panic(t.error().message());
  h->transport = *t;
  // A transport given by the caller in opts is kept; the harness's own loopback transport is used
  // only when none was set.
  if (!opts.transport) opts.transport = h->transport;
  api_client::SetAPIBase(h->server->base_url());
  h->client = std::make_unique<api_client::Client>(token, std::move(opts));
  return h;
}

}  // namespace qz::fakeapi
