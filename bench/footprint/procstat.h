// What /proc tells about another process: memory status, CPU time, where the resident
// memory lies (binary, libraries, heap, malloc arenas, thread stacks) and its threads.
//
// Readers take a pid and return an error when the process or its file is gone; parsers take
// the file's text, so they work on any captured copy. Nothing here keeps state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qz::footprint {

// Fields of /proc/<pid>/status, in KiB (threads: a count). Absent fields stay 0.
struct Status {
  int64_t vm_hwm_kb = 0;  // peak resident set
  int64_t vm_rss_kb = 0;
  int64_t rss_anon_kb = 0;
  int64_t rss_file_kb = 0;
  int64_t rss_shmem_kb = 0;
  int64_t vm_size_kb = 0;
  int64_t vm_data_kb = 0;
  int64_t threads = 0;
};

Status ParseStatus(std::string_view text);
kit::Result<Status> ReadStatus(pid_t pid);

// utime + stime of every thread of the process, from /proc/<pid>/stat.
kit::Result<std::chrono::microseconds> ParseStatCpu(std::string_view text, long clock_ticks_per_second);
kit::Result<std::chrono::microseconds> ReadCpu(pid_t pid);
// The process's CPU clock (every thread, ended ones too), to the nanosecond.
kit::Result<std::chrono::nanoseconds> ReadCpuClock(pid_t pid);

// One class of mappings of /proc/<pid>/smaps.
struct MapClass {
  int regions = 0;
  int64_t size_kb = 0;
  int64_t rss_kb = 0;
  int64_t private_dirty_kb = 0;
};

// Resident memory by where it lies. Thread stacks are recognised as a small no-access guard
// right below a writable anonymous region of `stack_kb` (or that less the guard); glibc's
// per-thread malloc arenas as writable anonymous regions that start on a 64 MiB boundary.
struct MemoryMap {
  std::map<std::string, MapClass> classes;  // keyed by a readable class name
  int thread_stacks = 0;
  int arena_heaps = 0;
  std::map<std::string, int64_t> library_rss_kb;  // shared libraries by file name
};

MemoryMap ParseSmaps(std::string_view text, const std::string& binary_path, int64_t stack_kb);
kit::Result<MemoryMap> ReadMemoryMap(pid_t pid, const std::string& binary_path, int64_t stack_kb);

// One live thread: its CPU time and how often it gave up the processor by itself (waits,
// sleeps: its wake-ups) or was made to.
struct ThreadSample {
  pid_t tid = 0;
  std::string name;
  std::chrono::nanoseconds cpu{0};
  int64_t voluntary_switches = 0;
  int64_t forced_switches = 0;
};
std::vector<ThreadSample> ReadThreadSamples(pid_t pid);
// Ids of the live threads.
std::vector<pid_t> ReadThreadIds(pid_t pid);
std::string ReadThreadName(pid_t pid, pid_t tid);

// The whole of a small file; an error when it cannot be opened.
kit::Result<std::string> ReadFile(const std::string& path);

}  // namespace qz::footprint
