/*
 * Asks a TDS server what it answers about encryption, over a connection that sends nothing but one
 * PRELOGIN packet. AskServerEncryption connects through Dial with a non-blocking socket and writes
 * the request that PreloginRequest builds. It then reads exactly one reply packet, whose length
 * comes from its header, and passes it to ParsePreloginEncryption. Connecting, sending and
 * receiving all wait through WaitFor against one deadline, computed once from `limit`; the
 * getaddrinfo lookup is not bounded by it.
 */
#include "platform/sql/prelogin.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "kit/scope.h"

namespace qz::sql {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kPacketPrelogin = 0x12;
constexpr uint8_t kPacketReply = 0x04;
constexpr uint8_t kOptionVersion = 0x00;
constexpr uint8_t kOptionEncryption = 0x01;
constexpr uint8_t kOptionEnd = 0xff;
// TDS packet header: type, status, big-endian 16-bit total length, SPID, packet id and window, 8
// bytes in all.
constexpr size_t kHeader = 8;

// PRELOGIN with VERSION and ENCRYPTION (on), the whole message in one packet.
std::string PreloginRequest() {
  std::string body;
  // Each option entry is 5 bytes: the token, then a big-endian offset and length. Offsets count
  // from the start of the body, after the header.
  auto option = [&](uint8_t token, uint16_t offset, uint16_t length) {
    body += char(token);
    body += char(offset >> 8);
    body += char(offset & 0xff);
    body += char(length >> 8);
    body += char(length & 0xff);
  };
  // Two entries plus the terminator make 11 bytes, so the VERSION data starts at body offset 11
  // and the ENCRYPTION byte sits at 17; the body is 18 bytes and the packet 26.
  const uint16_t table = 5 + 5 + 1;
  option(kOptionVersion, table, 6);
  option(kOptionEncryption, table + 6, 1);
  body += char(kOptionEnd);
  body += std::string("\x07\x00\x00\x00\x00\x00", 6);  // client version: none in particular
  body += char(0x01);                                  // ENCRYPT_ON
  const size_t total = kHeader + body.size();
  std::string packet;
  packet += char(kPacketPrelogin);
  packet += char(0x01);  // end of message
  // The length counts the header as well, big-endian; for this request it is 26.
  packet += char(total >> 8);
  packet += char(total & 0xff);
  packet += std::string("\x00\x00\x01\x00", 4);  // SPID, packet id 1, window
  return packet + body;
}

// Waits for fd to be ready for `events` until `until`; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point until) {
  for (;;) {
    // The time left is recomputed on each pass, so a poll interrupted by a signal retries with
    // what remains rather than the full limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, int(left));
    if (n < 0 && errno == EINTR) continue;
    // POLLHUP and POLLERR count as ready, so the caller's next getsockopt, send or recv reports
    // the failure instead of waiting out the deadline.
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

int Dial(const std::string& host, int port, Clock::time_point until) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as its decimal string, so no service-name lookup happens.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  QZ_DEFER(::freeaddrinfo(found));
  // Tries each resolved address in turn. The first one that connects before the deadline is
  // returned, and each failed socket is closed before the next attempt.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    // A non-blocking connect normally returns EINPROGRESS. Writability then means the attempt
    // finished, and SO_ERROR tells whether it succeeded.
    if (errno == EINPROGRESS && WaitFor(fd, POLLOUT, until)) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace

std::optional<ServerEncryption> ParsePreloginEncryption(const std::string& packet) {
  // Only a type 0x04 packet that holds at least a full header is read. Option offsets are taken
  // relative to the body, as in the request.
  if (packet.size() < kHeader || uint8_t(packet[0]) != kPacketReply) return std::nullopt;
  const std::string_view body = std::string_view(packet).substr(kHeader);
  // Walks 5-byte entries up to the 0xff terminator. A body that ends without the terminator, or
  // without an ENCRYPTION entry, gives none.
  for (size_t at = 0; at < body.size() && uint8_t(body[at]) != kOptionEnd; at += 5) {
    if (at + 5 > body.size()) return std::nullopt;
    const size_t offset = (size_t(uint8_t(body[at + 1])) << 8) | uint8_t(body[at + 2]);
    const size_t length = (size_t(uint8_t(body[at + 3])) << 8) | uint8_t(body[at + 4]);
    // Offset and length are decoded for every entry but used only for ENCRYPTION, so other options
    // are skipped without a bounds check.
    if (uint8_t(body[at]) != kOptionEncryption) continue;
    // Only the first data byte is read, whatever the stated length; for example, offset 17 in an
    // 18-byte body reads the last byte.
    if (length < 1 || offset >= body.size()) return std::nullopt;
    switch (uint8_t(body[offset])) {
      case 0x00: return ServerEncryption::Off;
      case 0x01: return ServerEncryption::On;
      case 0x02: return ServerEncryption::NotSupported;
      case 0x03: return ServerEncryption::Required;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<ServerEncryption> AskServerEncryption(const std::string& host, int port,
                                                    std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  const int fd = Dial(host, port, until);
  if (fd < 0) return std::nullopt;
  QZ_DEFER(::close(fd));
  const std::string request = PreloginRequest();
  // Waits for writability before each send until the whole request is out. MSG_NOSIGNAL keeps a
  // peer that has closed from raising SIGPIPE.
  for (size_t sent = 0; sent < request.size();) {
    if (!WaitFor(fd, POLLOUT, until)) return std::nullopt;
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    sent += size_t(n);
  }
  // One reply packet: its length is in its header.
  std::string reply;
  // `want` starts at the header size. Once the header has arrived it becomes the packet length the
  // header declares, so reading stops at the end of that one packet.
  size_t want = kHeader;
  char buf[512];
  while (reply.size() < want) {
    if (!WaitFor(fd, POLLIN, until)) return std::nullopt;
    // Each recv asks only for what is still wanted, so bytes past the packet are never consumed.
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - reply.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    reply.append(buf, size_t(n));
    if (reply.size() >= kHeader && want == kHeader) {
      want = (size_t(uint8_t(reply[2])) << 8) | uint8_t(reply[3]);
      // A declared length below 8 or above 4096 gives none. A header declaring 0x0030 makes `want`
      // 48 bytes, header included.
      if (want < kHeader || want > 4096) return std::nullopt;
    }
  }
  return ParsePreloginEncryption(reply);
}

}  // namespace qz::sql
