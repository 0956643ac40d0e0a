#include "platform/sql/driver_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "kit/task.h"
#include "kit/text.h"

namespace qz::sql::driverlog {
namespace {

constexpr size_t kKeep = 16;          // set-up lines kept
constexpr size_t kGiven = 4;          // at most this many go into one error
constexpr size_t kLineLimit = 160;    // bytes of one line in an error
constexpr size_t kLongestLine = 4096; // a longer line is cut there
constexpr auto kDrainEvery = std::chrono::seconds(1);

struct Log {
  std::once_flag once;
  std::string path;
  int read_fd = -1;   // non-blocking; read only under `mu`
  std::mutex mu;
  std::string pending;  // a line not yet ended
  bool cutting = false;  // dropping the rest of a line past kLongestLine
  uint64_t lines = 0;  // lines read so far
  std::deque<std::pair<uint64_t, std::string>> kept;  // (line number, text)
};

Log& L() {
  static Log* l = new Log;  // read by a thread that never ends
  return *l;
}

// The text of a driver line about connection set-up, without its "file.c:line:" position;
// empty for any other line. The driver's own noise of every connect is dropped.
std::string SetUpText(std::string_view line) {
  const size_t c1 = line.find(':');
  if (c1 == std::string_view::npos) return "";
  const size_t c2 = line.find(':', c1 + 1);
  if (c2 == std::string_view::npos || c2 == c1 + 1) return "";
  for (size_t i = c1 + 1; i < c2; ++i) {
    if (line[i] < '0' || line[i] > '9') return "";
  }
  const std::string_view source = line.substr(0, c1);
  if (source != "login.c" && source != "net.c" && source != "tls.c") return "";
  std::string_view text = line.substr(c2 + 1);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || text.find("Operation now in progress") != std::string_view::npos) return "";
  std::string out(text);
  constexpr std::string_view kStatus = "Certificate status: ";
  if (text.substr(0, kStatus.size()) == kStatus) {
    uint64_t status = 0;
    bool digits = text.size() > kStatus.size();
    for (char c : text.substr(kStatus.size())) {
      if (c < '0' || c > '9' || status > (uint64_t(1) << 40)) {
        digits = false;
        break;
      }
      status = status * 10 + uint64_t(c - '0');
    }
    if (digits) out += " (" + CertificateStatusText(status) + ")";
  }
  return kit::escape_unprintable(kit::shorten(out, kLineLimit));
}

// One whole line of the driver's. REQUIRES: l.mu held.
void Take(Log& l, std::string_view line) {
  ++l.lines;
  std::string text = SetUpText(line);
  if (text.empty()) return;
  l.kept.emplace_back(l.lines, std::move(text));
  if (l.kept.size() > kKeep) l.kept.pop_front();
}

// Takes in everything the driver has written so far. The driver writes each line with one
// call on the thread that logs it, so a login's lines are all in once its call has returned.
// REQUIRES: l.mu held.
void Drain(Log& l) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(l.read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing more for now
    for (std::string_view chunk(buf, size_t(n)); !chunk.empty();) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!l.cutting) l.pending.append(part.substr(0, kLongestLine - std::min(kLongestLine, l.pending.size())));
      if (nl == std::string_view::npos) {
        if (l.pending.size() >= kLongestLine && !l.cutting) {
          Take(l, l.pending);
          l.cutting = true;
        }
        break;
      }
      if (!l.cutting) Take(l, l.pending);
      l.pending.clear();
      l.cutting = false;
      chunk.remove_prefix(nl + 1);
    }
  }
}

}  // namespace

std::string CertificateStatusText(uint64_t status) {
  static constexpr std::pair<uint64_t, const char*> kBits[] = {
      {1u << 1, "invalid"},
      {1u << 5, "revoked"},
      {1u << 6, "issuer not known"},
      {1u << 7, "issuer is not a CA"},
      {1u << 8, "insecure algorithm"},
      {1u << 9, "not yet valid"},
      {1u << 10, "expired"},
      {1u << 11, "signature check failed"},
      {1u << 12, "revocation data superseded"},
      {1u << 14, "unexpected owner"},
      {1u << 15, "revocation data from the future"},
      {1u << 16, "issuer constraints not met"},
      {1u << 17, "does not match the expected certificate"},
      {1u << 18, "not meant for this purpose"},
      {1u << 19, "no OCSP status"},
      {1u << 20, "invalid OCSP status"},
      {1u << 21, "unknown critical extensions"},
  };
  std::string out;
  uint64_t known = 0;
  for (const auto& [bit, name] : kBits) {
    known |= bit;
    if ((status & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  if ((status & ~known) != 0) out += fmt::format("{}other flags 0x{:x}", out.empty() ? "" : ", ", status & ~known);
  return out.empty() ? "no problem found" : out;
}

std::string DumpPath() {
  Log& l = L();
  std::call_once(l.once, [&l] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Room for what the driver writes between two drains, and for bursts; best effort.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    (void)::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    l.read_fd = fds[0];
    // The driver opens the pipe by this name and keeps it open; the descriptor stays too.
    l.path = "/proc/self/fd/" + std::to_string(fds[1]);
    // The driver writes a line or two at the end of every statement. Draining the pipe now
    // and then, instead of waking for each line, keeps that cost off every statement; the
    // pipe holds far more than the driver writes between two drains, and a login's caller
    // drains it itself.
    kit::spawn("sql-driver-log", [&l] {
      for (;;) {
        std::this_thread::sleep_for(kDrainEvery);
        std::lock_guard lock(l.mu);
        Drain(l);
      }
    });
  });
  return l.path;
}

uint64_t Mark() {
  Log& l = L();
  if (DumpPath().empty()) return 0;
  std::lock_guard lock(l.mu);
  Drain(l);
  return l.lines;
}

std::vector<std::string> Since(uint64_t mark) {
  Log& l = L();
  std::vector<std::string> out;
  if (DumpPath().empty()) return out;
  std::lock_guard lock(l.mu);
  Drain(l);
  // Logins failing side by side log the same lines; each is given once.
  for (const auto& [n, text] : l.kept) {
    if (n > mark && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  if (out.size() > kGiven) out.erase(out.begin(), out.end() - kGiven);
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& s : lines) {
    if (!out.empty()) out += " | ";
    out += s;
  }
  return out;
}

}  // namespace qz::sql::driverlog
