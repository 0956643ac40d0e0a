// Readers of one process's entries under /proc: its TCP sockets and which of them listen,
// the targets of its open descriptors, its network-namespace identity, its I/O counters and
// the number of its open descriptors.
//
// Every reader takes the /proc root as a `Proc` value, so tests point it at a fake tree.
// Readers keep no state and may run on any thread (getDentCount serialises itself). They
// never fail loudly: an unreadable file, a vanished process or a malformed line gives
// nothing, none or 0 (with a log line where noted), and the caller decides.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qz::ps {

// Where /proc is mounted.
class Proc {
 public:
  explicit Proc(std::string root = "/proc") : root_(std::move(root)) {}
  const std::string& Root() const { return root_; }
  // root + "/" + rel
  std::string Path(std::string_view rel) const;
  // root + "/<pid>/" + rel
  std::string PidPath(int pid, std::string_view rel) const;

 private:
  std::string root_;
};

// The white-space separated fields of one line of /proc/<pid>/net/tcp or tcp6.
using SocketRow = std::vector<std::string>;

inline constexpr size_t kLocalAddressField = 1;  // hex IP ":" hex port
inline constexpr size_t kStateField = 3;         // "0A" is listening
inline constexpr size_t kInodeField = 9;         // socket inode, decimal
inline constexpr std::string_view kListenState = "0A";

// The rows of one socket file: lines after the header with more than 9 fields. A line of
// nothing or of fewer than 3 "0" fields is skipped silently; any other short line is logged
// at WARN and skipped. An unopenable file is logged at DEBUG and gives no rows.
std::vector<SocketRow> getSocketsData(const std::string& path);

// The rows of /proc/<pid>/net/tcp followed by those of tcp6: every socket of the network
// namespace the process lives in, not only its own.
std::vector<SocketRow> GetProcessSocketData(const Proc& proc, int pid);

// The rows, in order, whose field n equals criteria[n] for every criterion. A row too
// short for a criterion's field does not match.
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows, const std::map<size_t, std::string>& criteria);

// The link targets of /proc/<pid>/fd/*, by entry name sorted as text. Entries whose link
// cannot be read are skipped; an unreadable directory is logged at WARN and gives nothing.
std::vector<std::string> getOpenFiles(const Proc& proc, int pid);

// The listening rows that belong to the process itself: those whose inode is the inode of
// exactly one listening row and of one of the process's descriptors, and whose local
// address reads; in the order of the descriptor entries.
std::vector<SocketRow> getListenSockets(const Proc& proc, int pid);

// An IP address as 4 or 16 bytes in network order.
struct IP {
  std::vector<uint8_t> bytes;
  // Dotted for 4 bytes and for IPv4-mapped IPv6 addresses, else the RFC 5952 form.
  std::string String() const;
};

struct TCPAddr {
  IP ip;
  uint16_t port = 0;
  // "1.2.3.4:1433" or "[fe80::1]:1433".
  std::string String() const;
};

// "0100007F:0599" (hex IP in the kernel's byte order, ":", hex port) -> 127.0.0.1:1433.
std::optional<TCPAddr> parseAddrFromProc(std::string_view text);
// 8 hex digits (reversed as a whole) or 32 (each group of 4 bytes reversed); else none.
std::optional<IP> parseIPFromProc(std::string_view hex);
void reverseBytes(std::span<uint8_t> bytes);

// The inode of the process's network namespace (/proc/<pid>/ns/net, followed); 0 when it
// cannot be read, as for a vanished process.
uint64_t getNetNamespaceInode(const Proc& proc, int pid);

// The start time of the process (field 22 of /proc/<pid>/stat, in clock ticks after boot);
// none when it cannot be read. With the pid it names one process: a reused pid has a later one.
std::optional<uint64_t> getProcessStartTime(const Proc& proc, int pid);

struct ioStats {
  uint64_t Rchar = 0, Wchar = 0, Syscr = 0, Syscw = 0, ReadBytes = 0, WriteBytes = 0, CancelledWriteBytes = 0;
  bool operator==(const ioStats&) const = default;
};

// Parses the "name: number" lines of /proc/<pid>/io (only newline-ended lines count).
// Fails on an unreadable number, or with "failed to parse any IO counters" when no line
// held a counter.
kit::Result<ioStats> parseIOstats(std::string_view text);

// Reads /proc/<pid>/io into `buffer` (kept by the caller between calls) and parses it.
kit::Result<ioStats> ReadIOStats(const Proc& proc, int pid, std::string& buffer);

// The number of open descriptors (entries of /proc/<pid>/fdinfo/); 0 on failure.
uint64_t getFileDescriptorCount(const Proc& proc, int pid);

// The entries of the open directory `fd` minus "." and "..", counted with getdents64
// without building names; 0 on any failure or malformed record. Reads from the current
// position of `fd`.
uint64_t getDentCount(int fd);

// Whether this process's own I/O counters could be read when the package was first used.
bool OwnIOStatsReadable();

}  // namespace qz::ps
