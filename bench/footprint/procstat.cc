/*
 * Reads a process's memory and CPU figures from /proc, each reader pairing a file read with a
 * parser that works on text alone. Status lines yield named counts, stat yields CPU time in clock
 * ticks, and a per-process CPU clock gives it in nanoseconds. For smaps, ParseSmaps turns header
 * lines into regions and attaches each region's Rss and Private_Dirty; ClassOf then names every
 * region by its path, permissions, the region just below it and its address alignment, and the
 * totals are summed per name. Per-thread samples come from the task directory.
 */
#include "procstat.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace qz::footprint {
namespace {

namespace fs = std::filesystem;

// Splits text into lines without copying.
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  // A final newline yields no empty last line, because i moves past the end; an empty line inside
  // the text is passed on as empty. "a\nb\n" gives "a" and "b".
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    fn(text.substr(i, j - i));
    i = j + 1;
  }
}

// Strips blanks and tabs at both ends, and a carriage return at the end only.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "  1234 kB" -> 1234.
int64_t LeadingNumber(std::string_view s) {
  s = Trim(s);
  // from_chars stops at the first non-digit and leaves v untouched when there are no digits, so a
  // missing number reads as 0.
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::optional<uint64_t> Hex(std::string_view s) {
  // The whole text must be hex digits with no prefix; an empty or partly hex text gives nullopt.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One mapping of smaps with the fields the classes need.
struct Region {
  uint64_t start = 0, end = 0;
  std::string perms;
  std::string path;
  int64_t rss_kb = 0;
  int64_t private_dirty_kb = 0;
  // end is exclusive, so 0x1000-0x3000 is 8192 bytes, 8 kB.
  int64_t size_kb() const { return static_cast<int64_t>((end - start) / 1024); }
  // Kernel-named regions such as "[heap]" and "[stack]" have a path and so are not anonymous.
  bool anonymous() const { return path.empty(); }
  bool no_access() const { return perms.rfind("---", 0) == 0; }
  bool writable() const { return perms.size() > 1 && perms[1] == 'w'; }
};

// "start-end perms offset dev inode [path]"; nullopt when the line is not a mapping header.
std::optional<Region> ParseHeader(std::string_view line) {
  // Only the address range must parse; a line whose first word has no dash or non-hex ends is not
  // a header.
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view range = line.substr(0, sp);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = Hex(range.substr(0, dash));
  auto end = Hex(range.substr(dash + 1));
  if (!start || !end) return std::nullopt;
  Region r;
  r.start = *start;
  r.end = *end;
  std::string_view rest = line.substr(sp + 1);
  // perms, offset, dev, inode, then the path (which may hold blanks).
  for (int field = 0; field < 4; ++field) {
    // Field 0 keeps the permissions, and the offset, device and inode are only skipped; when
    // fields run out rest becomes empty, so the path is empty and the region counts as anonymous.
    rest = Trim(rest);
    size_t e = rest.find(' ');
    std::string_view tok = rest.substr(0, e);
    if (field == 0) r.perms = std::string(tok);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
  }
  r.path = std::string(Trim(rest));
  // A binary replaced on disk while it runs stays mapped under its old name.
  constexpr std::string_view kDeleted = " (deleted)";
  // Stripping the suffix lets such a mapping still equal the binary's path in ClassOf.
  if (r.path.size() > kDeleted.size() && r.path.compare(r.path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    r.path.resize(r.path.size() - kDeleted.size());
  }
  return r;
}

constexpr uint64_t kArenaAlign = uint64_t(64) << 20;  // glibc's HEAP_MAX_SIZE on 64-bit

// The checks run in order and the first match wins. File-backed regions go by path; front() is
// reached only for a non-empty path. An anonymous writable region is a thread stack when the
// region just below is an adjacent anonymous no-access guard of at most 64 kB and either the
// region alone or guard plus region equals stack_kb: with stack_kb 8192, a 4 kB guard under 8188
// kB matches. Otherwise a writable region starting on a 64 MiB boundary counts as an arena.
std::string ClassOf(const std::vector<Region>& regions, size_t i, const std::string& binary_path, int64_t stack_kb,
                    bool* is_stack, bool* is_arena) {
  const Region& r = regions[i];
  *is_stack = *is_arena = false;
  if (!r.anonymous()) {
    if (r.path == binary_path) return "agent binary";
    if (r.path == "[heap]") return "main malloc heap [heap]";
    if (r.path == "[stack]") return "main thread stack";
    if (r.path.front() == '[') return "kernel " + r.path;
    if (r.path.find(".so") != std::string::npos) return "shared libraries";
    return "other files";
  }
  if (r.no_access()) return "no-access reserve (guards, arena tails)";
  // i > 0 because the check reads the previous region, which smaps lists at the next lower
  // address.
  if (r.writable() && i > 0) {
    const Region& below = regions[i - 1];
    if (below.anonymous() && below.no_access() && below.end == r.start && below.size_kb() <= 64 &&
        (r.size_kb() == stack_kb || below.size_kb() + r.size_kb() == stack_kb)) {
      *is_stack = true;
      return "thread stacks";
    }
  }
  if (r.writable() && r.start % kArenaAlign == 0) {
    *is_arena = true;
    return "malloc arenas of threads";
  }
  return "other anonymous (large blocks, mmap)";
}

}  // namespace

// Unknown keys are skipped, and a missing key leaves its default; Threads has no unit but
// LeadingNumber reads it the same way.
Status ParseStatus(std::string_view text) {
  Status s;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    int64_t v = LeadingNumber(line.substr(colon + 1));
    if (key == "VmHWM") s.vm_hwm_kb = v;
    else if (key == "VmRSS") s.vm_rss_kb = v;
    else if (key == "RssAnon") s.rss_anon_kb = v;
    else if (key == "RssFile") s.rss_file_kb = v;
    else if (key == "RssShmem") s.rss_shmem_kb = v;
    else if (key == "VmSize") s.vm_size_kb = v;
    else if (key == "VmData") s.vm_data_kb = v;
    else if (key == "Threads") s.threads = v;
  });
  return s;
}

kit::Result<Status> ReadStatus(pid_t pid) {
  auto t = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!t) return t.error();
  return ParseStatus(*t);
}

kit::Result<std::chrono::microseconds> ParseStatCpu(std::string_view text, long clock_ticks_per_second) {
  // The command name stands in parentheses and may itself hold blanks and ')'.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return kit::Error("stat: no command name");
  std::string_view rest = text.substr(close + 1);
  // Fields after the name start with the state (field 3); utime and stime are 14 and 15.
  int64_t utime = -1, stime = -1;
  // field starts at 2 and is raised before each token, so the state is 3 and utime and stime are
  // 14 and 15; the loop stops once stime is read.
  int field = 2;
  size_t i = 0;
  while (i < rest.size() && stime < 0) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t e = rest.find(' ', i);
    if (e == std::string_view::npos) e = rest.size();
    ++field;
    std::string_view tok = rest.substr(i, e - i);
    if (field == 14 || field == 15) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      if (ec != std::errc() || p != tok.data() + tok.size()) return kit::Error("stat: bad CPU time field");
      (field == 14 ? utime : stime) = v;
    }
    i = e;
  }
  if (utime < 0 || stime < 0) return kit::Error("stat: too few fields");
  // Ticks to microseconds: utime 150 and stime 50 at 100 ticks per second give 200 * 1000000 / 100
  // = 2000000 µs.
  return std::chrono::microseconds((utime + stime) * 1000000 / clock_ticks_per_second);
}

kit::Result<std::chrono::microseconds> ReadCpu(pid_t pid) {
  auto t = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!t) return t.error();
  return ParseStatCpu(*t, ::sysconf(_SC_CLK_TCK));
}

// The process's CPU-time clock has nanosecond resolution, finer than stat's ticks; either call
// fails when the pid cannot be queried, which is returned as an error.
kit::Result<std::chrono::nanoseconds> ReadCpuClock(pid_t pid) {
  clockid_t id;
  if (::clock_getcpuclockid(pid, &id) != 0) return kit::Error("no CPU clock for pid " + std::to_string(pid));
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return kit::Error("cannot read the CPU clock of pid " + std::to_string(pid));
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

MemoryMap ParseSmaps(std::string_view text, const std::string& binary_path, int64_t stack_kb) {
  std::vector<Region> regions;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    size_t sp = line.find(' ');
    // Field lines are "Key:   value kB"; headers begin with an address range.
    if (colon != std::string_view::npos && (sp == std::string_view::npos || colon < sp)) {
      // Field lines before the first header have no region to go to and are dropped.
      if (regions.empty()) return;
      std::string_view key = line.substr(0, colon);
      if (key == "Rss") regions.back().rss_kb = LeadingNumber(line.substr(colon + 1));
      else if (key == "Private_Dirty") regions.back().private_dirty_kb = LeadingNumber(line.substr(colon + 1));
      return;
    }
    if (auto r = ParseHeader(line)) regions.push_back(std::move(*r));
  });
  MemoryMap m;
  for (size_t i = 0; i < regions.size(); ++i) {
    bool stack = false, arena = false;
    // operator[] creates the class on first use, so every name seen gets an entry.
    MapClass& c = m.classes[ClassOf(regions, i, binary_path, stack_kb, &stack, &arena)];
    ++c.regions;
    c.size_kb += regions[i].size_kb();
    c.rss_kb += regions[i].rss_kb;
    c.private_dirty_kb += regions[i].private_dirty_kb;
    // Keyed by file name, so a library's several mappings add up in one entry.
    if (!regions[i].anonymous() && regions[i].path.find(".so") != std::string::npos) {
      m.library_rss_kb[fs::path(regions[i].path).filename().string()] += regions[i].rss_kb;
    }
    m.thread_stacks += stack ? 1 : 0;
    m.arena_heaps += arena ? 1 : 0;
  }
  return m;
}

kit::Result<MemoryMap> ReadMemoryMap(pid_t pid, const std::string& binary_path, int64_t stack_kb) {
  auto t = ReadFile("/proc/" + std::to_string(pid) + "/smaps");
  if (!t) return t.error();
  std::error_code ec;
  // The canonical path matches the resolved name smaps shows; if it cannot be resolved, the path
  // is used as given.
  auto canonical = fs::canonical(binary_path, ec);
  return ParseSmaps(*t, ec ? binary_path : canonical.string(), stack_kb);
}

std::vector<pid_t> ReadThreadIds(pid_t pid) {
  std::vector<pid_t> ids;
  std::error_code ec;
  // Each entry of task is a thread id; when the directory cannot be read, ec ends the loop at once
  // and the list is empty.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ids.push_back(static_cast<pid_t>(std::atoi(e.path().filename().c_str())));
  }
  return ids;
}

std::string ReadThreadName(pid_t pid, pid_t tid) {
  // comm ends with a newline; a file that cannot be read gives an empty name.
  std::string n = ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm").value_or("");
  while (!n.empty() && n.back() == '\n') n.pop_back();
  return n;
}

std::vector<ThreadSample> ReadThreadSamples(pid_t pid) {
  std::vector<ThreadSample> v;
  for (pid_t tid : ReadThreadIds(pid)) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    ThreadSample t;
    t.tid = tid;
    t.name = ReadThreadName(pid, tid);
    // The first number of schedstat is the thread's time on CPU in nanoseconds, and atoll stops
    // after it.
    if (auto st = ReadFile(dir + "/schedstat")) t.cpu = std::chrono::nanoseconds(std::atoll(st->c_str()));
    if (auto st = ReadFile(dir + "/status")) {
      ForEachLine(*st, [&](std::string_view line) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view key = line.substr(0, colon);
        if (key == "voluntary_ctxt_switches") t.voluntary_switches = LeadingNumber(line.substr(colon + 1));
        else if (key == "nonvoluntary_ctxt_switches") t.forced_switches = LeadingNumber(line.substr(colon + 1));
      });
    }
    v.push_back(std::move(t));
  }
  return v;
}

kit::Result<std::string> ReadFile(const std::string& path) {
  // Only a failed open is reported; the stream is read through to its end, which also works for
  // /proc files, whose size shows as 0.
  std::ifstream in(path);
  if (!in) return kit::Error("cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qz::footprint
