// A POST whose writing the server cuts short on a kept connection: part of it reached the
// server, which may act on what it read, so the transport must not send it again. The
// server's own record of the requests it saw tells.
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "tcppeer/tcppeer.h"

namespace qz::http {
namespace {

using namespace std::chrono_literals;

// Answers "GET /warm" and keeps the connection; of any POST reads the head and 64 KiB of
// the body, then resets the connection; a POST on a later connection is read whole and
// answered 201, as a server would that took it.
class CuttingServer {
 public:
  CuttingServer()
      : srv_([this](int fd) { Serve(fd); }) {}
  bool Start() { return srv_.Start(); }
  std::string url(const std::string& path) const { return "http://" + srv_.address() + path; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> heads() const {
    std::lock_guard<std::mutex> l(mu_);
    return heads_;
  }

 private:
  void Serve(int fd) {
    const int conn = ++connections_;
    for (;;) {
      std::string head;
      if (!tcppeer::ReadHead(fd, head)) return;
      {
        std::lock_guard<std::mutex> l(mu_);
        heads_.push_back(head.substr(0, head.find("\r\n")));
      }
      if (head.rfind("GET ", 0) == 0) {
        if (!tcppeer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine")) return;
        continue;
      }
      size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      if (conn == 1) {
        std::string part(64 * 1024, '\0');
        tcppeer::ReadFull(fd, part.data(), part.size());
        linger l{1, 0};  // close with unread bytes: a reset, as a server that gave up
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
      }
      std::string body(length, '\0');
      if (!tcppeer::ReadFull(fd, body.data(), body.size())) return;
      tcppeer::WriteAll(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    }
  }

  tcppeer::Server srv_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

Result<int> Dial(const std::string& host, uint16_t port, Deadline, std::stop_token) {
  int fd = tcppeer::ConnectTcp(host, port);
  if (fd < 0) return Error("dial tcp " + host + ": connect: connection refused");
  return fd;
}

TEST(Resend, APostCutShortWhileWrittenIsNotSentAgain) {
  CuttingServer srv;
  ASSERT_TRUE(srv.Start());
  TransportOptions o;
  o.dial = Dial;
  Client c(ClientOptions{NewTransport(o).value(), 30s, {}, 1 << 20});
  ASSERT_TRUE(c.Do(Request{"GET", srv.url("/warm"), {}, "", 0ns, {}}).ok());
  // Larger than what the sockets' buffers hold between the two ends: the reset comes while
  // the body is still being written.
  const std::string body(64 << 20, 'x');
  auto r = c.Do(Request{"POST", srv.url("/api/v2/queries/samples"), {}, body, 0ns, {}});
  EXPECT_FALSE(r.ok()) << "the POST went again and succeeded";
  EXPECT_EQ(srv.heads(), (std::vector<std::string>{"GET /warm HTTP/1.1", "POST /api/v2/queries/samples HTTP/1.1"}));
  EXPECT_EQ(srv.connections(), 1);
}

}  // namespace
}  // namespace qz::http
