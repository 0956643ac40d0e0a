// The bounds the pool puts on its connections' silence, read back from the sockets the
// driver opened, and the error of a dial nobody answers.
#include "platform/sql/link_bounds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/sql/pool.h"
#include "simfixture.h"

namespace qz::sql {
namespace {

using testing::StartSim;
using testing::Url;

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

// This process's TCP sockets whose peer is the loopback address of the family at `port`
// (the driver's, not the server's).
std::vector<int> ClientSockets(int port, bool ipv6) {
  std::vector<int> out;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (!ipv6 && peer.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
      if (ntohs(a->sin_port) == port && a->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) out.push_back(fd);
    } else if (ipv6 && peer.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
      if (ntohs(a->sin6_port) == port && IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) out.push_back(fd);
    }
  }
  return out;
}

// Over IPv4 and IPv6 alike.
TEST(LinkBounds, EveryConnectionOfThePoolIsBoundOnceLoggedIn) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const bool ipv6 = std::string(host) == "::1";
    tdssim::ServerOptions o;
    o.host = host;
    auto sim = StartSim(std::move(o));
    auto pool = Pool::Open(Url(*sim, "u", "p"));
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    // Two connections at once, so that two are open.
    std::thread other([&] { EXPECT_FALSE((*pool)->Ping()); });
    EXPECT_FALSE((*pool)->Ping());
    other.join();
    // One socket per connection: the references taken during the logins are gone.
    const auto fds = ClientSockets(sim->port(), ipv6);
    ASSERT_EQ(int(fds.size()), (*pool)->GetStats().open);
    ASSERT_FALSE(fds.empty());
    for (int fd : fds) {
      SCOPED_TRACE(fd);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 15000);
      EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 5);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 5);
    }
    (*pool)->Close();
    EXPECT_TRUE(ClientSockets(sim->port(), ipv6).empty());
  }
}

// A listener whose queue of connections is full drops every further SYN, as a dead path
// does: a dial to it gets no answer at all.
class Unanswering {
 public:
  Unanswering() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 0) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Fill the queue until a dial is left waiting.
    for (int i = 0; i < 8; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(c);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) {
        full_ = true;
        return;
      }
    }
  }
  ~Unanswering() {
    for (int fd : fillers_) ::close(fd);
    if (listen_ >= 0) ::close(listen_);
  }
  bool full() const { return full_; }
  int port() const { return port_; }

 private:
  int listen_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST(LinkBounds, ADialNobodyAnswersIsToldFromARefusedOne) {
  Unanswering silent;
  ASSERT_TRUE(silent.full()) << "the listener's queue never filled";
  auto sim = StartSim();
  const int refused_port = sim->port();
  sim->stop();
  struct Case {
    const char* what;
    int port;
    int64_t code;
    std::string text;
  };
  const Case cases[] = {
      {"refused", refused_port, kConnectFailed, "connection refused or unreachable"},
      {"unanswered", silent.port(), kConnectTimeout, "timed out after 2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pool = Pool::Open("sqlserver://u:p@127.0.0.1:" + std::to_string(c.port) + "?dial+timeout=2");
    ASSERT_TRUE(pool.ok());
    auto err = (*pool)->Ping();
    EXPECT_EQ(err.code(), c.code) << err.message();
    EXPECT_EQ(err.message().rfind("dial tcp 127.0.0.1:" + std::to_string(c.port) + ": " + c.text, 0), 0u)
        << err.message();
    EXPECT_EQ(ErrorTypeName(err), "net.OpError");
  }
}

}  // namespace
}  // namespace qz::sql
