// clockshim: preloaded into the agent by a test (LD_PRELOAD), it moves the process's wall
// clock (CLOCK_REALTIME and its coarse form, gettimeofday, time) by an offset the test sets
// while the agent runs, as a time daemon's step does; the monotonic clocks, and with them
// every elapsed-time wait, are left alone. The offset is the signed 64-bit count of
// nanoseconds in the first 8 bytes of the file named by QZ_CLOCKSHIM_FILE, mapped shared, so a
// test that stores a new value (atomically, into its own mapping of the file) steps the clock
// at once. Without the variable, or with a file shorter than 8 bytes, the clock is untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

const std::atomic<int64_t>* Offset() {
  static const std::atomic<int64_t>* offset = []() -> const std::atomic<int64_t>* {
    const char* path = std::getenv("QZ_CLOCKSHIM_FILE");
    if (!path) return nullptr;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* p = ::mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    return static_cast<const std::atomic<int64_t>*>(p);
  }();
  return offset;
}

int64_t OffsetNs() {
  const auto* o = Offset();
  return o ? o->load(std::memory_order_relaxed) : 0;
}

using ClockGettime = int (*)(clockid_t, struct timespec*);

ClockGettime Real() {
  static const auto real = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

void Shift(struct timespec* ts, int64_t d) {
  constexpr int64_t kBillion = 1000000000;
  int64_t ns = int64_t(ts->tv_nsec) + d % kBillion;
  int64_t s = int64_t(ts->tv_sec) + d / kBillion;
  if (ns < 0) {
    ns += kBillion;
    --s;
  } else if (ns >= kBillion) {
    ns -= kBillion;
    ++s;
  }
  ts->tv_sec = time_t(s);
  ts->tv_nsec = long(ns);
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, struct timespec* ts) {
  int rc = Real()(id, ts);
  if (rc == 0 && ts && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) Shift(ts, OffsetNs());
  return rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
  struct timespec ts;
  if (Real()(CLOCK_REALTIME, &ts) != 0) return -1;
  Shift(&ts, OffsetNs());
  if (tv) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  if (tz) *static_cast<struct timezone*>(tz) = {};
  return 0;
}

time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return time_t(-1);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}

}  // extern "C"
