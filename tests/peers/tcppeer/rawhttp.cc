/*
 * Each connection runs Serve's loop: read a head and its Content-Length body, record the request
 * under mu_, write the script's raw bytes, and repeat while the reply says kKeep. conns_ numbers
 * the connections, and closed_ counts finished ones for WaitClosed through cv_. On exit the socket
 * is either set to reset on close through a zero linger or shut down.
 */
#include "tcppeer/rawhttp.h"

#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

namespace qz::tcppeer {

std::string RawAnswer(const std::string& status_line, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
         "\r\n" + body;
}

RawHttp::RawHttp(Script script) : script_(std::move(script)), server_([this](int fd) { Serve(fd); }) {}

RawHttp::~RawHttp() { Stop(); }

bool RawHttp::Start() { return server_.Start(); }
void RawHttp::Stop() { server_.Stop(); }

std::string RawHttp::url(const std::string& path) const { return "http://" + server_.address() + path; }

std::vector<RawRequest> RawHttp::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

int RawHttp::Connections() const {
  std::lock_guard lk(mu_);
  return conns_;
}

bool RawHttp::WaitClosed(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return closed_ >= n; });
}

namespace {

// The Content-Length of a request head, 0 when it has none.
size_t BodyLength(const std::string& head) {
  // The search starts after each CRLF, so the request line never matches. The name match ignores
  // case and the first header wins; e.g. "Content-Length: 12" gives 12.
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, "Content-Length:", 15) == 0) {
      return std::strtoul(head.c_str() + pos + 15, nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

void RawHttp::Serve(int fd) {
  int conn;
  {
    std::lock_guard lk(mu_);
    conn = ++conns_;
  }
  RawReply::After after = RawReply::kKeep;
  for (int n = 1; after == RawReply::kKeep; ++n) {
    RawRequest r;
    // The loop ends without a reply when the client closes or the head grows past 64 KiB.
    if (!ReadHead(fd, r.head)) break;
    r.body.resize(BodyLength(r.head));
    if (!r.body.empty() && !ReadFull(fd, r.body.data(), r.body.size())) break;
    r.conn = conn;
    r.on_conn = n;
    // The request line is split at its first two spaces; e.g. "GET /x HTTP/1.1" gives method GET
    // and target /x.
    auto sp1 = r.head.find(' ');
    auto sp2 = r.head.find(' ', sp1 + 1);
    r.method = r.head.substr(0, sp1);
    r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lk(mu_);
      requests_.push_back(r);
    }
    RawReply reply = script_(r);
    if (!reply.bytes.empty() && !WriteAll(fd, reply.bytes)) break;
    after = reply.after;
    if (after != RawReply::kKeep && reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
  }
  if (after == RawReply::kReset) {
    // Linger on with a zero timeout makes the server's later close send a reset instead of a FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // The server closes fd once this returns; shut it down here so the peer sees the end now.
  if (after != RawReply::kReset) ::shutdown(fd, SHUT_RDWR);
  // Counted however the connection ended, read errors included.
  std::lock_guard lk(mu_);
  ++closed_;
  cv_.notify_all();
}

}  // namespace qz::tcppeer
