// Counting directory entries with the raw getdents64 call: a process may hold hundreds of
// thousands of descriptors, and listing their names only to count them would build as many
// strings.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "agents/sys/ps/procfs.h"

namespace qz::ps {

namespace {

constexpr size_t kDentBufferSize = 262144;
// Inode (8), offset (8), record length (2), type (1), at least one name byte and its NUL.
constexpr size_t kMinRecord = 21;
constexpr size_t kRecLenOffset = 16;

std::mutex dent_mu;
alignas(8) unsigned char dent_buffer[kDentBufferSize];

}  // namespace

uint64_t getDentCount(int fd) {
  // One buffer for the whole process: one call at a time.
  std::lock_guard<std::mutex> lock(dent_mu);
  uint64_t records = 0;
  while (true) {
    long n = ::syscall(SYS_getdents64, fd, dent_buffer, kDentBufferSize);
    if (n == 0) return records >= 2 ? records - 2 : 0;
    if (n < static_cast<long>(kMinRecord) || n > static_cast<long>(kDentBufferSize)) return 0;
    size_t used = static_cast<size_t>(n);
    size_t off = 0;
    while (off < used) {
      if (used - off < kMinRecord) return 0;
      uint16_t reclen;
      std::memcpy(&reclen, dent_buffer + off + kRecLenOffset, sizeof reclen);
      if (reclen < kMinRecord) return 0;
      ++records;
      off += reclen;
    }
  }
}

}  // namespace qz::ps
