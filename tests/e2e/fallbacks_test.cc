// What the agent falls back to while its first choice does not answer hands nothing to
// another local user: a host variation never carries the password to another family's
// loopback address, where nobody may listen, and the UDP fallback of the aggregator lasts
// only until the aggregator's Unix socket answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fixture.h"

namespace qz::e2e {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

using FallbackE2E = AgentE2E;

// The binding and the credentials name 127.0.0.1:P, where the server does not answer (it is
// restarting); nobody listens on [::1]:P with a simulator that takes any login. The agent
// keeps trying 127.0.0.1:P and never sends the login to [::1]:P.
TEST_F(FallbackE2E, NoVariationCarriesThePasswordToTheOtherLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const char* setpriv = ::access("/usr/bin/setpriv", X_OK) == 0 ? "/usr/bin/setpriv" : "/bin/setpriv";
  if (::access(setpriv, X_OK) != 0) GTEST_SKIP() << "util-linux is not installed";
  // Held bound, never listening: 127.0.0.1:P refuses every connect.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  // nobody's listener on [::1]:P, from a copy of its own.
  char tmpl[] = "/tmp/qz-e2e-nobody-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string nobody_dir = tmpl;
  ASSERT_EQ(::chown(nobody_dir.c_str(), 65534, 65534), 0);
  fs::copy_file(QZ_TDSSIM_BINARY, nobody_dir + "/tdssim");
  const std::string record = nobody_dir + "/record.jsonl";
  const std::string out = dir_ + "/nobody.out";
  pid_t nobody = ::fork();
  if (nobody == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::string listen = fmt::format("[::1]:{}", port);
    std::string bin = nobody_dir + "/tdssim";
    ::execl(setpriv, setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", bin.c_str(), "--listen",
            listen.c_str(), "--record", record.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(nobody, 0);
  struct Cleanup {
    pid_t pid;
    int held;
    std::string dir;
    ~Cleanup() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(held);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{nobody, held, nobody_dir};
  ASSERT_TRUE(WaitFor([&] { return Slurp(out).find("listening ") != std::string::npos; }, kStateWait)) << Slurp(out);

  std::ofstream(dir_ + "/creds.json") << R"({"host":"127.0.0.1","port":")" << port
                                      << R"(","user":"monitor","pass":")" << kSentinel << R"("})";
  const std::string binding = fmt::format("127.0.0.1:{}", port);
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json", "--binding=" + binding});
  // Several rounds of the connection loop.
  const std::string failed = fmt::format("monitor:****@127.0.0.1:{}", port);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string out = agent.Output();
        return Occurrences(out, failed) >= 2 || out.find("authenticated with creds") != std::string::npos ||
               agent.Wait(0ms).has_value();
      },
      90s))
      << agent.Output();
  size_t logins = 0;
  std::istringstream in(Slurp(record));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("kind", "") == "login") ++logins;
  }
  EXPECT_EQ(logins, 0u) << Slurp(record);
  EXPECT_EQ(agent.Output().find("authenticated with creds"), std::string::npos) << agent.Output();
  EXPECT_EQ(agent.Output().find(fmt::format("@::1:{}", port)), std::string::npos) << agent.Output();
}

// The aggregator creates its socket seconds after the agent started, which took the UDP
// fallback meanwhile. As soon as the socket answers, the points go there, and the UDP port,
// whoever holds it, gets no more.
TEST_F(FallbackE2E, ALateAggregatorSocketReceivesThePoints) {
  const std::string path = dir_ + "/late.sock";
  aggr_uri_ = path + "," + sink_->UdpAddress();
  WriteCredsFile();
  auto& agent = Start({"--credentials-file=" + dir_ + "/creds.json"});
  // The fallback is in use: the UDP port receives points.
  ASSERT_TRUE(sink_->WaitForPoints(1, kStateWait)) << agent.Output();
  auto late = aggrsink::Sink::Start({"", path});
  ASSERT_TRUE(late.ok()) << late.error().message();
  ASSERT_TRUE((*late)->WaitForPoints(1, kStateWait)) << agent.Output();
  const std::string moved = "Using aggregator URI " + path + ": it answers now, in place of " + sink_->UdpAddress();
  ASSERT_TRUE(agent.WaitForOutput(moved, kStateWait)) << agent.Output();
  // Nothing more over UDP once moved; the socket keeps receiving.
  const size_t unix_points = (*late)->PointCount();
  ASSERT_TRUE((*late)->WaitForPoints(unix_points + 1, kStateWait)) << agent.Output();
  const size_t udp = sink_->PointCount();
  ASSERT_TRUE((*late)->WaitForPoints((*late)->PointCount() + 1, kStateWait)) << agent.Output();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(sink_->PointCount(), udp);
  EXPECT_EQ(Occurrences(agent.Output(), "Using aggregator URI " + path), 1u) << agent.Output();
  EXPECT_TRUE((*late)->Errors().empty());
  EXPECT_FALSE(agent.Wait(0ms).has_value()) << agent.Output();
}

}  // namespace
}  // namespace qz::e2e
