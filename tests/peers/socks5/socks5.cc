/*
 * Serves each connection accepted by tcppeer::Server through Serve, which walks the greeting, the
 * optional user/password subnegotiation and the CONNECT request in order. Every byte read goes
 * into that connection's entry of handshakes_, and each requested destination goes into
 * destinations_, both under mu_. Script fields choose the method, version byte, reply code, bound
 * address and delays. Only a zero code with a working upstream connect leads to a relay. Stop sets
 * stopping_ first so that Pause gives up before the server joins the workers.
 */
#include "socks5/socks5.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <thread>

namespace qz::peers {

Socks5Proxy::Socks5Proxy(Socks5Script script)
    : script_(std::move(script)), server_([this](int fd) { Serve(fd); }) {}
Socks5Proxy::~Socks5Proxy() { Stop(); }
bool Socks5Proxy::Start() { return server_.Start(); }
void Socks5Proxy::Stop() {
  stopping_ = true;
  server_.Stop();
}

std::vector<std::string> Socks5Proxy::Handshakes() const {
  std::lock_guard lk(mu_);
  return handshakes_;
}
std::vector<std::string> Socks5Proxy::Destinations() const {
  std::lock_guard lk(mu_);
  return destinations_;
}

// Checks stopping_ every 5 ms and returns false once stopped; a zero delay returns true at once.
bool Socks5Proxy::Pause(std::chrono::milliseconds d) const {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Socks5Proxy::Serve(int fd) {
  std::string rec;
  // The slot fixes this connection's index, so concurrent connections each update only their own
  // entry.
  size_t slot;
  {
    std::lock_guard lk(mu_);
    slot = handshakes_.size();
    handshakes_.emplace_back();
  }
  // Republishes the whole transcript after each read, so stalled or closed connections still show
  // their partial handshakes.
  auto read = [&](size_t n, std::string& out) {
    out.assign(n, '\0');
    if (!tcppeer::ReadFull(fd, out.data(), n)) return false;
    rec += out;
    std::lock_guard lk(mu_);
    handshakes_[slot] = rec;
    return true;
  };
  std::string b;
  if (!read(2, b)) return;
  // b[1] is the number of offered methods; e.g. bytes 05 02 mean two method bytes follow.
  size_t nmethods = static_cast<unsigned char>(b[1]);
  std::string methods;
  if (!read(nmethods, methods)) return;
  if (!Pause(script_.greeting_delay)) return;
  if (script_.close_after_greeting) return;
  int method;
  if (script_.force_method >= 0) {
    method = script_.force_method;
  } else {
    // Picks 2 when credentials are set and 0 otherwise, or 255 if the client did not offer that
    // method; a 255 reply ends the connection once it is written.
    int want = script_.user.empty() ? 0 : 2;
    method = methods.find(static_cast<char>(want)) != std::string::npos ? want : 255;
  }
  unsigned char greet[2] = {static_cast<unsigned char>(script_.greeting_version), static_cast<unsigned char>(method)};
  if (!tcppeer::WriteAll(fd, greet, 2) || method == 255) return;
  if (method == 2) {
    std::string h, user, pl, pass;
    if (!read(2, h) || !read(static_cast<unsigned char>(h[1]), user) || !read(1, pl) ||
        !read(static_cast<unsigned char>(pl[0]), pass)) {
      return;
    }
    bool ok = user == script_.user && pass == script_.password;
    unsigned char st[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
    if (!tcppeer::WriteAll(fd, st, 2) || !ok) return;
  }
  std::string head;
  if (!read(4, head)) return;
  std::string host, port;
  // Type 1 reads 4 address bytes, 4 reads 16, 3 reads a length-prefixed name, and any other type
  // closes without a reply.
  int atyp = static_cast<unsigned char>(head[3]);
  if (atyp == 1) {
    std::string a;
    if (!read(4, a)) return;
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a.data(), t, sizeof t);
    host = t;
  } else if (atyp == 4) {
    std::string a;
    if (!read(16, a)) return;
    char t[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a.data(), t, sizeof t);
    host = t;
  } else if (atyp == 3) {
    std::string l;
    if (!read(1, l) || !read(static_cast<unsigned char>(l[0]), host)) return;
  } else {
    return;
  }
  if (!read(2, port)) return;
  // The port is big-endian; e.g. bytes 1F 90 give 8080.
  uint16_t p = static_cast<uint16_t>((static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]));
  {
    std::lock_guard lk(mu_);
    destinations_.push_back(host + ":" + std::to_string(p));
  }
  if (!Pause(script_.connect_delay)) return;
  int code = script_.reply_code;
  int up = -1;
  if (code == 0) {
    up = tcppeer::ConnectTcp(host, p);
    // A failed upstream connect is reported as code 5 instead.
    if (up < 0) code = 5;
  }
  // The bound address follows bound_atyp, and any type other than 3 or 4 gets four IPv4 bytes.
  std::string reply = {5, static_cast<char>(code), 0, static_cast<char>(script_.bound_atyp)};
  if (script_.bound_atyp == 3) {
    reply += std::string("\x09localhost", 10);
  } else if (script_.bound_atyp == 4) {
    reply += std::string(16, '\0');
  } else {
    reply += std::string("\x7f\x00\x00\x01", 4);
  }
  reply += std::string("\x04\x38", 2);
  tcppeer::WriteAll(fd, reply);
  if (up >= 0) {
    if (code == 0) tcppeer::Splice(fd, up);
    ::close(up);
  }
}

}  // namespace qz::peers
