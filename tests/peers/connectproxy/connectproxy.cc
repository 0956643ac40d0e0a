#include "connectproxy/connectproxy.h"

#include <unistd.h>

#include <thread>

namespace qz::peers {
namespace {

// Standard Base64 with '=' padding: each full group of three bytes becomes four characters, and
// one or two leftover bytes give "xx==" or "xxx="; e.g. "a:b" gives four characters with no
// padding.
std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    o += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    o += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    o += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return o;
}

// Splits at the last colon unless that colon lies inside brackets, so "[::1]" takes the default
// port and "[::1]:8080" gives host "::1" with port 8080. Returns false only when the host comes
// out empty.
bool SplitHostPort(const std::string& hp, std::string& host, uint16_t& port, uint16_t def) {
  auto colon = hp.rfind(':');
  auto close = hp.rfind(']');
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
    host = hp;
    port = def;
  } else {
    host = hp.substr(0, colon);
    port = static_cast<uint16_t>(std::stoi(hp.substr(colon + 1)));
  }
  if (!host.empty() && host[0] == '[') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

}  // namespace

ConnectProxy::ConnectProxy(ConnectScript script)
    : script_(std::move(script)), server_([this](int fd) { Serve(fd); }) {}
ConnectProxy::~ConnectProxy() { Stop(); }
bool ConnectProxy::Start() { return server_.Start(); }
void ConnectProxy::Stop() {
  stopping_ = true;
  server_.Stop();
}
std::vector<std::string> ConnectProxy::Heads() const {
  std::lock_guard lk(mu_);
  return heads_;
}

void ConnectProxy::Serve(int fd) {
  std::string head;
  if (!tcppeer::ReadHead(fd, head)) return;
  {
    std::lock_guard lk(mu_);
    heads_.push_back(head);
  }
  // The delay is slept in 5 ms slices so Stop does not wait out a long scripted delay.
  auto end = std::chrono::steady_clock::now() + script_.delay;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The request line is "METHOD TARGET VERSION"; sp2 marks where the version and headers begin,
  // and that tail is reused unchanged when forwarding.
  auto sp1 = head.find(' ');
  auto sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string method = head.substr(0, sp1), target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!script_.user.empty()) {
    // The expected header line is rebuilt exactly and searched for as a substring, so any other
    // letter case or spacing counts as missing and gets 407.
    std::string want = "Proxy-Authorization: Basic " + Base64(script_.user + ":" + script_.password) + "\r\n";
    if (head.find(want) == std::string::npos) {
      tcppeer::WriteAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      return;
    }
  }
  std::string host;
  uint16_t port = 0;
  if (method == "CONNECT") {
    if (script_.status != 200) {
      tcppeer::WriteAll(fd, "HTTP/1.1 " + std::to_string(script_.status) + " Refused By Script\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (!SplitHostPort(target, host, port, 443)) return;
    int up = tcppeer::ConnectTcp(host, port);
    if (up < 0) {
      tcppeer::WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    tcppeer::WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    tcppeer::Splice(fd, up);
    ::close(up);
    return;
  }
  // Absolute form: http://host:port/path -> origin form on a fresh upstream connection.
  if (target.rfind("http://", 0) != 0) return;
  auto rest = target.substr(7);
  auto slash = rest.find('/');
  std::string hp = rest.substr(0, slash), path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!SplitHostPort(hp, host, port, 80)) return;
  int up = tcppeer::ConnectTcp(host, port);
  if (up < 0) {
    tcppeer::WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string out = method + " " + path + head.substr(sp2);
  tcppeer::WriteAll(up, out);
  tcppeer::Splice(fd, up);
  ::close(up);
}

}  // namespace qz::peers
