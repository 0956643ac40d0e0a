/*
 * Decodes what the agent sends and runs the listener loop that collects it. Start binds the
 * requested UDP and Unix stream sockets, then starts one thread running Run. Run polls the
 * sockets, decodes datagrams with DecodeDatagram and splits stream bytes into records for
 * DecodeRecord. It hands results to Add or AddError, which append under mu_ and wake WaitForPoints
 * through cv_. The accessors copy state under the same lock, and Stop sets stop_, joins the thread
 * and closes the sockets.
 */
#include "peers/aggrsink/aggrsink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "kit/text.h"

namespace qz::aggrsink {
namespace {

// Reads width bytes at off as a big-endian unsigned number; the bytes 0x01 0x1B with width 2 give
// 283. It checks no bounds, so every caller must first make sure off + width fits in b.
uint64_t Get(std::string_view b, size_t off, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}

// Splits on single spaces, so "a  b" gives "a", "", "b" and a leading space gives an empty first
// field. A trailing space adds nothing, because i steps past the end and the loop stops.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    f.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return f;
}

}  // namespace

// The header is 16 bytes: length (2), entry count (2), host (8), timestamp (4). Each entry is an
// 8-byte value, a type byte, a name-length byte and the name. One entry named "x" makes a 27-byte
// record.
kit::Result<std::vector<Point>> DecodeRecord(std::string_view rec) {
  if (rec.size() < 16) return kit::Error::format("record of {} bytes is shorter than its header", rec.size());
  size_t len = Get(rec, 0, 2);
  if (len != rec.size()) return kit::Error::format("record length field {} != {} bytes", len, rec.size());
  size_t n = Get(rec, 2, 2);
  uint64_t host = Get(rec, 4, 8);
  uint32_t ts = static_cast<uint32_t>(Get(rec, 12, 4));
  std::vector<Point> pts;
  size_t off = 16;
  for (size_t i = 0; i < n; ++i) {
    // Checked before Get reads the fixed 10 bytes of the entry, since Get itself never checks
    // bounds.
    if (off + 10 > rec.size()) return kit::Error::format("entry {} runs past the record", i);
    uint64_t bits = Get(rec, off, 8);
    Point p;
    // Get has already assembled the big-endian bytes into a native integer, and these bits become
    // the double.
    std::memcpy(&p.value, &bits, 8);
    p.type = rec[off + 8];
    size_t nl = static_cast<uint8_t>(rec[off + 9]);
    if (off + 10 + nl > rec.size()) return kit::Error::format("name of entry {} runs past the record", i);
    if (p.type != 'c' && p.type != 'd' && p.type != 'g' && p.type != 't')
      return kit::Error::format("entry {} has the type byte {}", i, static_cast<int>(p.type));
    p.name = std::string(rec.substr(off + 10, nl));
    p.host = host;
    p.ts = ts;
    pts.push_back(std::move(p));
    off += 10 + nl;
  }
  // The entry count must use up the record exactly, so bytes left after the last entry are an
  // error.
  if (off != rec.size()) return kit::Error::format("{} bytes after the last entry", rec.size() - off);
  return pts;
}

// Takes three fields "name value type" or four with a leading host; without one, host stays 0. A
// timer must end in "us" and is scaled by 1000, so "lat 12.5us t" gives 12500. Other types keep
// their value as written.
kit::Result<Point> DecodeTextLine(std::string_view line) {
  auto f = Fields(line);
  if (f.size() != 3 && f.size() != 4) return kit::Error("text line without 3 or 4 fields: " + kit::quote(line));
  Point p;
  size_t i = 0;
  if (f.size() == 4) {
    auto h = kit::parse_uint(f[0]);
    if (!h) return kit::Error("bad host in " + kit::quote(line));
    p.host = *h;
    i = 1;
  }
  p.name = std::string(f[i]);
  std::string_view val = f[i + 1];
  if (f[i + 2].size() != 1) return kit::Error("bad type in " + kit::quote(line));
  p.type = f[i + 2][0];
  double scale = 1;
  if (p.type == 't') {
    if (val.size() < 2 || val.substr(val.size() - 2) != "us") return kit::Error("timer without us: " + kit::quote(line));
    val.remove_suffix(2);
    scale = 1000;
  } else if (p.type != 'c' && p.type != 'd' && p.type != 'g') {
    return kit::Error("bad type in " + kit::quote(line));
  }
  // Refused before parsing, so "1e3" is an error even if parse_float would accept it.
  if (val.find_first_of("eE") != std::string_view::npos) return kit::Error("exponent in " + kit::quote(line));
  auto v = kit::parse_float(val);
  if (!v) return kit::Error("bad value in " + kit::quote(line));
  p.value = *v * scale;
  return p;
}

// A datagram counts as binary only when it has at least 16 bytes and its first two bytes equal its
// size. Otherwise it is split into lines at '\n', and a final newline adds no empty line. One bad
// line fails the whole datagram and drops the points already decoded.
kit::Result<Arrival> DecodeDatagram(std::string_view d) {
  Arrival a{std::chrono::system_clock::now(), Transport::kUdp, false, d.size(), {}};
  if (d.size() >= 16 && Get(d, 0, 2) == d.size()) {
    auto pts = DecodeRecord(d);
    if (!pts) return pts.error();
    a.binary = true;
    a.points = std::move(*pts);
    return a;
  }
  size_t i = 0;
  while (i < d.size()) {
    size_t j = d.find('\n', i);
    if (j == std::string_view::npos) j = d.size();
    auto p = DecodeTextLine(d.substr(i, j - i));
    if (!p) return p.error();
    a.points.push_back(std::move(*p));
    i = j + 1;
  }
  return a;
}

// On an early error return, s is destroyed and its destructor's Stop closes any socket already
// opened. The thread is started last and holds a raw pointer, which stays valid because the
// destructor joins it.
kit::Result<std::unique_ptr<Sink>> Sink::Start(const Options& o) {
  std::unique_ptr<Sink> s(new Sink());
  if (!o.udp.empty()) {
    // rfind splits at the last colon. A port of 0, or one atoi cannot read, binds a port the
    // system picks, and getsockname reads it back into udp_addr_.
    size_t colon = o.udp.rfind(':');
    if (colon == std::string::npos) return kit::Error("aggrsink: udp address needs host:port");
    std::string host = o.udp.substr(0, colon);
    int port = std::atoi(o.udp.c_str() + colon + 1);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return kit::Error("aggrsink: udp host must be IPv4: " + host);
    s->udp_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 4 << 20;
    setsockopt(s->udp_fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (bind(s->udp_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return kit::Error(fmt::format("aggrsink: bind udp {}: {}", o.udp, std::strerror(errno)));
    socklen_t len = sizeof sa;
    getsockname(s->udp_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    s->udp_addr_ = fmt::format("{}:{}", host, ntohs(sa.sin_port));
  }
  if (!o.unix_path.empty()) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must leave room for a terminating NUL, which the zero-initialized sa supplies.
    if (o.unix_path.size() >= sizeof sa.sun_path) return kit::Error("aggrsink: unix path too long");
    std::memcpy(sa.sun_path, o.unix_path.data(), o.unix_path.size());
    ::unlink(o.unix_path.c_str());
    s->unix_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(s->unix_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s->unix_fd_, 4) != 0)
      return kit::Error(fmt::format("aggrsink: listen unix {}: {}", o.unix_path, std::strerror(errno)));
    s->unix_path_ = o.unix_path;
  }
  s->thread_ = std::thread([p = s.get()] { p->Run(); });
  return s;
}

Sink::~Sink() { Stop(); }

// Run sees stop_ within one 20 ms poll timeout. Setting the descriptors to -1 keeps a second Stop,
// such as the destructor's, from closing them again.
void Sink::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (udp_fd_ >= 0) ::close(udp_fd_);
  if (unix_fd_ >= 0) ::close(unix_fd_);
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
  udp_fd_ = unix_fd_ = -1;
}

// points_ is a running total, so PointCount and WaitForPoints need not walk every arrival.
void Sink::Add(Arrival a) {
  std::lock_guard<std::mutex> l(mu_);
  points_ += a.points.size();
  arrivals_.push_back(std::move(a));
  cv_.notify_all();
}

void Sink::AddError(std::string e) {
  std::lock_guard<std::mutex> l(mu_);
  errors_.push_back(std::move(e));
  cv_.notify_all();
}

// The poll list is rebuilt on every pass, so new connections and a change of paused_ take effect
// on the next pass. While paused, the listener and the connections are left out, and their data
// waits in kernel buffers.
void Sink::Run() {
  std::map<int, std::string> conns;  // stream connection -> bytes not yet decoded
  std::vector<char> buf(1 << 16);
  while (!stop_) {
    std::vector<pollfd> fds;
    if (udp_fd_ >= 0) fds.push_back({udp_fd_, POLLIN, 0});
    bool paused = paused_;
    if (unix_fd_ >= 0 && !paused) fds.push_back({unix_fd_, POLLIN, 0});
    if (!paused) {
      for (auto& [fd, pending] : conns) fds.push_back({fd, POLLIN, 0});
    }
    int r = ::poll(fds.data(), fds.size(), 20);
    if (r <= 0) continue;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == udp_fd_) {
        ssize_t n = ::recv(udp_fd_, buf.data(), buf.size(), 0);
        if (n < 0) continue;
        // A zero-length datagram is counted as a probe and is never decoded as an arrival.
        if (n == 0) {  // the agent's probe of the address
          std::lock_guard<std::mutex> l(mu_);
          ++probes_;
          continue;
        }
        auto a = DecodeDatagram(std::string_view(buf.data(), static_cast<size_t>(n)));
        if (a) {
          Add(std::move(*a));
        } else {
          AddError("udp: " + a.error().message());
        }
      } else if (p.fd == unix_fd_) {
        int c = ::accept4(unix_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          // Adds an empty pending buffer; the connection joins the poll list on the next pass.
          conns[c];
          std::lock_guard<std::mutex> l(mu_);
          ++connections_;
        }
      } else {
        // Bytes build up per connection until a whole record is there. With 40 pending bytes and a
        // first length of 27, one record is decoded, off becomes 27, and if the 13 left are short
        // of the next length, the loop stops and the first 27 bytes are erased.
        std::string& pending = conns[p.fd];
        ssize_t n = ::recv(p.fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          if (!pending.empty()) AddError(fmt::format("unix: connection closed inside a record ({} bytes left)", pending.size()));
          ::close(p.fd);
          conns.erase(p.fd);
          continue;
        }
        stream_bytes_ += static_cast<size_t>(n);
        pending.append(buf.data(), static_cast<size_t>(n));
        size_t off = 0;
        while (pending.size() - off >= 2) {
          size_t len = Get(pending, off, 2);
          // A length below the header size loses the framing, so all pending bytes are dropped and
          // later bytes are read as the start of a new record.
          if (len < 16) {
            AddError(fmt::format("unix: record length {} below the header size", len));
            off = pending.size();
            break;
          }
          if (pending.size() - off < len) break;
          auto pts = DecodeRecord(std::string_view(pending).substr(off, len));
          if (pts) {
            Add(Arrival{std::chrono::system_clock::now(), Transport::kUnix, true, len, std::move(*pts)});
          } else {
            AddError("unix: " + pts.error().message());
          }
          off += len;
        }
        pending.erase(0, off);
      }
    }
  }
  // Connections still open when the loop ends are closed here; the sockets are closed by Stop.
  for (auto& [fd, pending] : conns) ::close(fd);
}

std::vector<Arrival> Sink::Arrivals() const {
  std::lock_guard<std::mutex> l(mu_);
  return arrivals_;
}

std::vector<Point> Sink::Points() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Point> out;
  for (const auto& a : arrivals_) out.insert(out.end(), a.points.begin(), a.points.end());
  return out;
}

size_t Sink::PointCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return points_;
}

std::vector<std::string> Sink::Errors() const {
  std::lock_guard<std::mutex> l(mu_);
  return errors_;
}

size_t Sink::Probes() const {
  std::lock_guard<std::mutex> l(mu_);
  return probes_;
}

size_t Sink::Connections() const {
  std::lock_guard<std::mutex> l(mu_);
  return connections_;
}

// Returns true at once if n points have already arrived.
bool Sink::WaitForPoints(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return points_ >= n; });
}

}  // namespace qz::aggrsink
