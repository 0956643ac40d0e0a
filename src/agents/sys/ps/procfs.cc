/*
 * Reads Linux /proc files under a configurable root (Proc) to learn a process's listening TCP
 * sockets, network namespace inode, start time, I/O counters and descriptor count. Listening
 * sockets come from joining two views: the rows of the namespace-wide net/tcp and net/tcp6 tables,
 * filtered by state, and the socket inodes behind the process's own fd links. A table row is kept
 * only when exactly one row carries that inode. Hex addresses from the rows are decoded into IP
 * and TCPAddr. Probes, computed once on first use, decide whether the agent's own io file is
 * readable and which way descriptors are counted.
 */
#include "agents/sys/ps/procfs.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/os/os.h"
#include "kit/scope.h"
#include "kit/text.h"
#include "log/log.h"

namespace qz::ps {

namespace {

// 256 KiB per read() of a socket table; a line that straddles two reads is stitched together
// through ForEachLine's carry.
constexpr size_t kSocketReadBuffer = 262144;

// Calls fn(line) for every newline-ended line of the file (without its newline), reading
// through one buffer of `bufsize` bytes; a last line without a newline is not a line.
// fn returns false to stop. Returns the read error, if any.
template <typename Fn>
kit::Error ForEachLine(int fd, const std::string& path, size_t bufsize, Fn&& fn) {
  std::string buf(bufsize, '\0');
  // Holds the unfinished tail of a chunk. For example, a read ending mid-row leaves that tail
  // here; the next chunk's text up to its newline is appended, and fn sees the whole row once.
  std::string carry;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os::PathError("read", path, errno);
    }
    // End of file; anything still in carry had no newline and is dropped.
    if (n == 0) return {};
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(chunk);
        break;
      }
      bool go_on;
      // A line wholly inside one chunk is passed as a view into buf without copying.
      if (carry.empty()) {
        go_on = fn(chunk.substr(0, nl));
      } else {
        carry.append(chunk.substr(0, nl));
        go_on = fn(std::string_view(carry));
        carry.clear();
      }
      // Stopping early is not an error.
      if (!go_on) return {};
      chunk.remove_prefix(nl + 1);
    }
  }
}

std::string_view Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Splits on runs of whitespace, so leading, trailing or repeated blanks give no empty fields: "  a
// b " yields {"a", "b"}.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal unsigned 64-bit number; the error reads as Go's strconv does.
kit::Result<uint64_t> ParseDecimalU64(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return kit::Error(fmt::format("strconv.ParseUint: parsing {}: {}", kit::quote(s), why));
  };
  // An empty string or any non-digit, including a sign, is invalid syntax.
  if (s.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // v*10+d fits exactly when v <= (UINT64_MAX-d)/10. For "18446744073709551616", the last step
    // has v=1844674407370955161 and d=6, against a limit of 1844674407370955160, so it is out of
    // range; ...615 still passes.
    if (v > (UINT64_MAX - d) / 10) return fail("value out of range");
    v = v * 10 + d;
  }
  return v;
}

// The names of a directory's entries without "." and "..", or the error.
kit::Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return os::PathError("open", path, errno);
  QZ_DEFER(::closedir(d));
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on error; only a reset errno tells them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return os::PathError("readdirent", path, errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  return names;
}

// "socket:[12345]..." -> "12345"; anything else -> "".
std::string SocketInode(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (target.substr(0, kPrefix.size()) != kPrefix) return "";
  target.remove_prefix(kPrefix.size());
  size_t n = 0;
  while (n < target.size() && target[n] >= '0' && target[n] <= '9') ++n;
  // Needs at least one digit followed by ']': "socket:[]" and "socket:[12" both give "", while
  // text after the bracket is ignored.
  if (n == 0 || n >= target.size() || target[n] != ']') return "";
  return std::string(target.substr(0, n));
}

struct StartupProbes {
  bool own_io = false;
  bool native_counter = false;
};

uint64_t CountFdinfo(const Proc& proc, int pid, bool native) {
  std::string path = proc.PidPath(pid, "fdinfo");
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // An unreadable fdinfo (process gone, access refused) counts as 0, indistinguishable from no
  // descriptors.
  if (fd < 0) return 0;
  if (native) {
    uint64_t n = getDentCount(fd);
    ::close(fd);
    return n;
  }
  ::close(fd);
  auto names = ListDir(path);
  return names.ok() ? names->size() : 0;
}

const StartupProbes& Probes() {
  // A function-local static is initialised once, even when several threads call Probes first at
  // the same moment.
  static const StartupProbes probes = [] {
    StartupProbes p;
    Proc proc;
    std::string buf;
    buf.reserve(512);
    p.own_io = ReadIOStats(proc, ::getpid(), buf).ok();
    // Fall back to listing names when the raw counter gives nothing for a process that
    // surely has descriptors open.
    p.native_counter = CountFdinfo(proc, ::getpid(), true) != 0;
    return p;
  }();
  return probes;
}

}  // namespace

std::string Proc::Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

std::string Proc::PidPath(int pid, std::string_view rel) const {
  return fmt::format("{}/{}/{}", root_, pid, rel);
}

// The first line is the table header, kept only for messages. Later lines with more than 9 fields
// become rows. A file that cannot be opened gives no rows (DEBUG), and a read error keeps the rows
// read so far.
std::vector<SocketRow> getSocketsData(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Debugf("Warning: unable to open {}: {}", path, os::PathError("open", path, errno).message());
    return {};
  }
  QZ_DEFER(::close(fd));
  std::vector<SocketRow> rows;
  std::string header;
  bool have_header = false;
  int line_no = 0;
  auto err = ForEachLine(fd, path, kSocketReadBuffer, [&](std::string_view line) {
    if (!have_header) {
      header = std::string(line);
      have_header = true;
      return true;
    }
    ++line_no;
    auto fields = Fields(Trim(line));
    if (fields.size() > 9) {
      rows.push_back(std::move(fields));
      return true;
    }
    // all_of is true on an empty list, so a blank line is skipped silently, just like a short line
    // of "0" fields.
    bool all_zero = fields.size() < 3 && std::all_of(fields.begin(), fields.end(), [](const std::string& f) {
      return f == "0";
    });
    if (!all_zero) {
      log::Warnf("Error parsing {} line {} [{}]->{} with header [{}]: {}", path, line_no, kit::quote(line),
                 kit::format_list(fields), kit::quote(header), "<nil>");
    }
    return true;
  });
  if (err) log::Debugf("Warning: error reading {}: {}", path, err.message());
  return rows;
}

std::vector<SocketRow> GetProcessSocketData(const Proc& proc, int pid) {
  // /proc/<pid>/net/tcp lists every socket of the process's network namespace, not only its own;
  // IPv4 rows come first, and a missing tcp6 file adds nothing.
  auto rows = getSocketsData(proc.PidPath(pid, "net/tcp"));
  auto rows6 = getSocketsData(proc.PidPath(pid, "net/tcp6"));
  rows.insert(rows.end(), std::make_move_iterator(rows6.begin()), std::make_move_iterator(rows6.end()));
  return rows;
}

// A row is kept when every criterion's field index exists in it and holds exactly that string;
// empty criteria keep every row, and kept rows are copies.
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows, const std::map<size_t, std::string>& criteria) {
  std::vector<SocketRow> out;
  for (const auto& row : rows) {
    bool ok = std::all_of(criteria.begin(), criteria.end(),
                          [&](const auto& c) { return c.first < row.size() && row[c.first] == c.second; });
    if (ok) out.push_back(row);
  }
  return out;
}

std::vector<std::string> getOpenFiles(const Proc& proc, int pid) {
  std::string dir = proc.PidPath(pid, "fd");
  auto names = ListDir(dir);
  if (!names.ok()) {
    log::Warnf("Error opening {}: {}", dir, names.error().message());
    return {};
  }
  // Sorted as strings, so "10" comes before "2"; a link that vanishes before readlink is skipped.
  std::sort(names->begin(), names->end());
  std::vector<std::string> targets;
  for (const auto& name : *names) {
    auto target = os::Readlink(dir + "/" + name);
    if (target.ok()) targets.push_back(std::move(*target));
  }
  return targets;
}

std::vector<SocketRow> getListenSockets(const Proc& proc, int pid) {
  auto listening = SelectSockets(GetProcessSocketData(proc, pid), {{kStateField, std::string(kListenState)}});
  std::vector<SocketRow> out;
  // Returns before listing the fd directory when the namespace has no listening socket at all.
  if (listening.empty()) return out;
  // Only inodes this process holds are kept, which drops listeners of other processes sharing the
  // namespace.
  for (const auto& target : getOpenFiles(proc, pid)) {
    auto inode = SocketInode(target);
    if (inode.empty()) continue;
    auto matching = SelectSockets(listening, {{kInodeField, inode}});
    if (matching.empty()) continue;
    log::Debugf("GLS pid {} has {} sockets matching inode {}", pid, matching.size(), inode);
    // The same inode twice means the rows cannot tell which address is this socket's.
    if (matching.size() != 1) continue;
    const auto& local = matching[0][kLocalAddressField];
    auto addr = parseAddrFromProc(local);
    // A row whose local address does not parse is dropped rather than returned.
    if (!addr) {
      log::Debugf("GLS error parsing TCP address: {}", local);
      continue;
    }
    log::Debugf("GLS pid {} socket binding for inode {}: '{}'", pid, inode, addr->String());
    out.push_back(matching[0]);
  }
  return out;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (bytes.size() == 4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  if (bytes.size() == 16) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) prints as dotted IPv4; a byte count other than
    // 4 or 16 prints "?".
    if (std::memcmp(bytes.data(), kMapped, 12) == 0) {
      inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    }
    return buf;
  }
  return "?";
}

std::string TCPAddr::String() const {
  auto host = ip.String();
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void reverseBytes(std::span<uint8_t> bytes) { std::reverse(bytes.begin(), bytes.end()); }

// Only 8 or 32 hex digits are accepted, meaning 4 or 16 bytes.
std::optional<IP> parseIPFromProc(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  IP ip;
  ip.bytes.resize(hex.size() / 2);
  for (size_t i = 0; i < ip.bytes.size(); ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    ip.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // Each 32-bit group is byte-reversed: "0100007F" gives bytes 01 00 00 7F, which become 7F 00 00
  // 01, that is 127.0.0.1.
  for (size_t i = 0; i < ip.bytes.size(); i += 4) reverseBytes(std::span(ip.bytes).subspan(i, 4));
  return ip;
}

std::optional<TCPAddr> parseAddrFromProc(std::string_view text) {
  auto colon = text.find(':');
  // Exactly one colon must separate address and port.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto ip = parseIPFromProc(text.substr(0, colon));
  auto port_hex = text.substr(colon + 1);
  if (!ip || port_hex.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : port_hex) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    port = port << 4 | static_cast<uint32_t>(d);
    // Checked after each digit, so leading zeros pass ("00001538" is port 5432) while any value
    // over 65535 fails at once.
    if (port > 0xffff) return std::nullopt;
  }
  return TCPAddr{std::move(*ip), static_cast<uint16_t>(port)};
}

uint64_t getNetNamespaceInode(const Proc& proc, int pid) {
  struct stat st {};
  // stat follows the ns/net link to the namespace's own inode; processes with equal inodes share a
  // namespace. Failure or an unexpected file type gives 0, which callers must read as unknown.
  if (::stat(proc.PidPath(pid, "ns/net").c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return st.st_ino;
}

// The start time (field 22, clock ticks since boot) together with the pid identifies a process
// across pid reuse. The file is read with a single read of at most 1024 bytes.
std::optional<uint64_t> getProcessStartTime(const Proc& proc, int pid) {
  int fd = ::open(proc.PidPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The line is short; its command name may hold any byte but is cut at 64 by the kernel.
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view line(buf, static_cast<size_t>(n));
  // The last ')' is searched for because the command name itself may contain ')' or spaces.
  auto paren = line.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  // After the command name: state (field 3) ... start time (field 22).
  std::string_view rest = line.substr(paren + 1);
  // Counting starts at 3 since pid and command name precede the parenthesis; running out of tokens
  // before field 22 gives nullopt.
  for (int field = 3;; ++field) {
    auto b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(b);
    auto e = std::min(rest.find_first_of(" \n"), rest.size());
    if (field == 22) {
      uint64_t v = 0;
      auto token = rest.substr(0, e);
      // At most 19 digits, so v*10+d cannot overflow: 9999999999999999999 is below UINT64_MAX.
      if (token.empty() || token.size() > 19) return std::nullopt;
      for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      return v;
    }
    rest.remove_prefix(e);
  }
}

// Only newline-ended lines count. Each must be "key: value" with a non-empty key and value,
// otherwise it is skipped. One non-numeric value fails the whole parse, a repeated key keeps its
// last value, and absent counters read as 0.
kit::Result<ioStats> parseIOstats(std::string_view text) {
  std::map<std::string, uint64_t, std::less<>> counters;
  while (true) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    auto line = Trim(text.substr(0, nl));
    text.remove_prefix(nl + 1);
    auto sep = line.find(": ");
    if (sep == std::string_view::npos || sep == 0 || sep + 2 >= line.size()) continue;
    auto v = ParseDecimalU64(line.substr(sep + 2));
    if (!v.ok()) return v.error();
    counters[std::string(line.substr(0, sep))] = *v;
  }
  // A file yielding no counters at all is an error rather than all zeros.
  if (counters.empty()) return kit::Error("failed to parse any IO counters");
  auto get = [&](std::string_view name) -> uint64_t {
    auto it = counters.find(name);
    return it == counters.end() ? 0 : it->second;
  };
  ioStats s;
  s.Rchar = get("rchar");
  s.Wchar = get("wchar");
  s.Syscr = get("syscr");
  s.Syscw = get("syscw");
  s.ReadBytes = get("read_bytes");
  s.WriteBytes = get("write_bytes");
  s.CancelledWriteBytes = get("cancelled_write_bytes");
  return s;
}

kit::Result<ioStats> ReadIOStats(const Proc& proc, int pid, std::string& buffer) {
  std::string path = proc.PidPath(pid, "io");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os::PathError("open", path, errno);
  QZ_DEFER(::close(fd));
  // The caller's buffer is cleared and refilled, so its capacity can be reused across calls.
  buffer.clear();
  char chunk[512];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os::PathError("read", path, errno);
    }
    if (n == 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return parseIOstats(buffer);
}

// Uses the raw counter only when the start-up probe saw it return a non-zero count for the agent
// itself; otherwise it lists the names.
uint64_t getFileDescriptorCount(const Proc& proc, int pid) { return CountFdinfo(proc, pid, Probes().native_counter); }

bool OwnIOStatsReadable() { return Probes().own_io; }

}  // namespace qz::ps
