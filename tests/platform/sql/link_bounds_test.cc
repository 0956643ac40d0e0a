// The bounds the pool puts on its connections' silence, read back from the sockets the
// driver opened.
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

// This process's TCP sockets whose peer is 127.0.0.1:port (the driver's, not the server's).
std::vector<int> ClientSockets(int port) {
  std::vector<int> out;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) == port && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) out.push_back(fd);
  }
  return out;
}

TEST(LinkBounds, EveryConnectionOfThePoolIsBoundOnceLoggedIn) {
  auto sim = StartSim();
  auto pool = Pool::Open(Url(*sim, "u", "p"));
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  // Two connections at once, so that two are open.
  std::thread other([&] { EXPECT_FALSE((*pool)->Ping()); });
  EXPECT_FALSE((*pool)->Ping());
  other.join();
  // One socket per connection: the references taken during the logins are gone.
  const auto fds = ClientSockets(sim->port());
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
  EXPECT_TRUE(ClientSockets(sim->port()).empty());
}

}  // namespace
}  // namespace qz::sql
