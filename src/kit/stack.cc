#include "kit/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace qz::kit {
namespace {

// AddressSanitizer's runtime (gcc 12's) does not hold its allocator still across a fork, so
// the child's malloc could wait for ever on a lock another thread held: that build
// symbolises in-process. ThreadSanitizer's runtime does, and forks as the program does.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kInProcess = true;
#else
constexpr bool kInProcess = false;
#endif

// How long a child may take. A stack takes 0.1 to 0.5 s in the agent; the fatal catcher's
// watchdog ends the process 5 s after a panic, and its line should be written first.
constexpr std::chrono::milliseconds kStackWait{4000};
// A batch (a profile's addresses, from many compilation units) takes 0.6 s for a hundred in
// the agent, and its task waits for nothing else.
constexpr std::chrono::milliseconds kBatchWait{20000};
// What is read of the child's answer at most; the addresses it leaves out stay unnamed.
constexpr size_t kMaxAnswer = size_t{8} << 20;
// Inlined frames kept for one address.
constexpr int kMaxInlined = 64;

// One frame as libbacktrace gives it. The texts point into the state's tables, which live
// as long as the state.
struct RawFrame {
  const char* function;  // mangled; null when unknown
  const char* file;      // null when unknown
  int line;
};

struct Lookup {
  RawFrame* frames;
  int n;
};

int on_frame(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* l = static_cast<Lookup*>(data);
  if (l->n == kMaxInlined) return 1;
  l->frames[l->n++] = RawFrame{function, file, line};
  return 0;
}

void on_syminfo(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  auto* l = static_cast<Lookup*>(data);
  l->frames[l->n - 1].function = symname;
}

void on_error(void*, const char*, int) {}

// The frames of one address into `out` (kMaxInlined of them), innermost first; at least one.
// Allocates nothing but what libbacktrace maps for itself, so a forked child may call it.
int lookup(backtrace_state* s, uintptr_t pc, RawFrame* out) {
  Lookup l{out, 0};
  if (s != nullptr) backtrace_pcinfo(s, pc, on_frame, on_error, &l);
  if (l.n == 0) out[l.n++] = RawFrame{nullptr, nullptr, 0};
  // Without line information the symbol table may still name the outermost function.
  if (out[l.n - 1].function == nullptr && s != nullptr) backtrace_syminfo(s, pc, on_syminfo, on_error, &l);
  return l.n;
}

// The demangled name in memory from malloc (the caller frees it), or null when the name is
// not a mangled one.
char* demangle_malloced(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0) return d;
  std::free(d);
  return nullptr;
}

Frame to_frame(uintptr_t pc, const RawFrame& r) {
  Frame f;
  f.pc = pc;
  if (r.function != nullptr) {
    char* d = demangle_malloced(r.function);
    f.function = d != nullptr ? d : r.function;
    std::free(d);
  }
  if (r.file != nullptr) f.file = r.file;
  f.line = r.line;
  return f;
}

std::vector<std::vector<Frame>> symbolize_in_process(const std::vector<uintptr_t>& addrs) {
  static backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  std::vector<std::vector<Frame>> out(addrs.size());
  RawFrame raw[kMaxInlined];
  for (size_t i = 0; i < addrs.size(); ++i) {
    int n = lookup(s, addrs[i], raw);
    for (int k = 0; k < n; ++k) out[i].push_back(to_frame(addrs[i], raw[k]));
  }
  return out;
}

// --- the child ------------------------------------------------------------------------------
//
// The answer, per address in order: the frame count (u32), then per frame the line (i32), the
// function's length (u32) and bytes (demangled), the file's length (u32) and bytes. Native
// byte order: both ends are the same program.
//
// Only the forking thread exists in the child, and the other threads may have held any lock
// at the fork. So the child takes none but malloc's, which the C library re-initialises in a
// forked child: no operator new (the heap profiler's hooks lock), no logging, no stdio.

class PipeWriter {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  bool put(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      if (used_ == sizeof buf_ && !flush()) return false;
      size_t k = std::min(n, sizeof buf_ - used_);
      std::memcpy(buf_ + used_, c, k);
      used_ += k;
      c += k;
      n -= k;
    }
    return true;
  }
  bool put_u32(uint32_t v) { return put(&v, sizeof v); }
  bool put_text(const char* s) {
    uint32_t n = s == nullptr ? 0 : static_cast<uint32_t>(std::strlen(s));
    return put_u32(n) && put(s, n);
  }
  bool flush() {
    size_t at = 0;
    while (at < used_) {
      ssize_t w = ::write(fd_, buf_ + at, used_ - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      at += static_cast<size_t>(w);
    }
    used_ = 0;
    return true;
  }

 private:
  int fd_;
  size_t used_ = 0;
  char buf_[16384];
};

[[noreturn]] void child_main(const std::vector<uintptr_t>& addrs, int fd, pid_t parent) {
  // Ends with its parent's thread, should that go first; and at once if it went already.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/0, on_error, nullptr);
  PipeWriter w(fd);
  RawFrame raw[kMaxInlined];
  for (uintptr_t a : addrs) {
    int n = lookup(s, a, raw);
    if (!w.put_u32(static_cast<uint32_t>(n))) ::_exit(1);
    for (int k = 0; k < n; ++k) {
      char* d = raw[k].function != nullptr ? demangle_malloced(raw[k].function) : nullptr;
      int32_t line = raw[k].line;
      bool ok = w.put(&line, sizeof line) && w.put_text(d != nullptr ? d : raw[k].function) && w.put_text(raw[k].file);
      std::free(d);
      if (!ok) ::_exit(1);
    }
  }
  ::_exit(w.flush() ? 0 : 1);
}

// --- the parent -----------------------------------------------------------------------------

// The child's answer taken as it comes: an address's frames as soon as its record is whole,
// so that only a record's part is ever held. Complete once every address has its record,
// without waiting for the end of the pipe (a child of another thread's symbolisation may
// hold this one's write end a while).
class Answer {
 public:
  Answer(const std::vector<uintptr_t>& addrs, std::vector<std::vector<Frame>>& out) : addrs_(addrs), out_(out) {}

  // False when the bytes make no answer.
  bool feed(std::string_view bytes) {
    received_ += bytes.size();
    if (received_ > kMaxAnswer) return false;
    pending_.append(bytes);
    std::string_view in(pending_);
    while (next_ < addrs_.size()) {
      std::vector<Frame> frames;
      std::string_view rest = in;
      int r = record(rest, addrs_[next_], frames);
      if (r < 0) return false;
      if (r == 0) break;
      out_[next_++] = std::move(frames);
      in = rest;
    }
    pending_.erase(0, pending_.size() - in.size());
    return true;
  }
  bool complete() const { return next_ == addrs_.size(); }

 private:
  // 1 with the record taken from `in`, 0 when it is not whole yet, -1 when it is malformed.
  static int record(std::string_view& in, uintptr_t pc, std::vector<Frame>& frames) {
    uint32_t n;
    if (!take(in, &n, sizeof n)) return 0;
    if (n == 0 || n > static_cast<uint32_t>(kMaxInlined)) return -1;
    frames.resize(n);
    for (Frame& f : frames) {
      int32_t line;
      f.pc = pc;
      if (!take(in, &line, sizeof line) || !text(in, f.function) || !text(in, f.file)) return 0;
      f.line = line;
    }
    return 1;
  }
  static bool take(std::string_view& in, void* p, size_t n) {
    if (in.size() < n) return false;
    std::memcpy(p, in.data(), n);
    in.remove_prefix(n);
    return true;
  }
  static bool text(std::string_view& in, std::string& s) {
    uint32_t n;
    if (!take(in, &n, sizeof n) || in.size() < n) return false;
    s.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
  }

  const std::vector<uintptr_t>& addrs_;
  std::vector<std::vector<Frame>>& out_;
  std::string pending_;
  size_t next_ = 0;
  size_t received_ = 0;
};

// Reads the child's answer until it is complete, the pipe ends, the answer goes wrong or grows
// past kMaxAnswer, or the wait is over; true in the first two cases, where the child ends by
// itself.
bool read_answer(int fd, std::chrono::milliseconds wait, Answer& answer) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[16384];
  while (!answer.complete()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!answer.feed(std::string_view(buf, static_cast<size_t>(n)))) return false;
  }
  return true;
}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The frames of each address as a child names them; an address it did not answer keeps no
// frames.
std::vector<std::vector<Frame>> ask_child(const std::vector<uintptr_t>& addrs, std::chrono::milliseconds wait) {
  std::vector<std::vector<Frame>> out(addrs.size());
  Answer answer(addrs, out);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child_main(addrs, fds[1], parent);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return out;
  }
  bool by_itself = read_answer(fds[0], wait, answer);
  ::close(fds[0]);
  // A child that is still writing or stuck is ended; it keeps its pid until reaped here.
  if (!by_itself) ::kill(pid, SIGKILL);
  reap(pid);
  return out;
}

// Return addresses of stacks named already, so that a task that panics again and again (the
// restart runner logs every panic's stack) costs one child, not one per panic. Bounded:
// emptied when full. A profile's addresses, thousands of them, are not kept: a profile is
// encoded once a period, and its one child costs less than keeping them.
constexpr size_t kCacheBytes = size_t{64} << 10;

class Named {
 public:
  // The frames known of each address; empty for the others.
  std::vector<std::vector<Frame>> find(const std::vector<uintptr_t>& addrs) {
    std::vector<std::vector<Frame>> out(addrs.size());
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = 0; i < addrs.size(); ++i) {
      auto it = frames_.find(addrs[i]);
      if (it != frames_.end()) out[i] = it->second;
    }
    return out;
  }
  void add(uintptr_t addr, const std::vector<Frame>& fs) {
    size_t size = 64;
    for (const Frame& f : fs) size += sizeof(Frame) + f.function.size() + f.file.size();
    if (size > kCacheBytes) return;
    std::lock_guard<std::mutex> l(mu_);
    if (bytes_ + size > kCacheBytes) {
      frames_.clear();
      bytes_ = 0;
    }
    if (frames_.emplace(addr, fs).second) bytes_ += size;
  }

 private:
  std::mutex mu_;
  std::unordered_map<uintptr_t, std::vector<Frame>> frames_;
  size_t bytes_ = 0;
};

Named& named() {
  static auto* n = new Named();  // never destroyed: other threads may symbolise at exit
  return *n;
}

// A stack's frames are remembered; a batch's are not.
enum class Use { kStack, kBatch };

std::vector<std::vector<Frame>> symbolize_in_child(const std::vector<uintptr_t>& addrs, Use use) {
  std::vector<std::vector<Frame>> out = named().find(addrs);
  std::vector<uintptr_t> missing;
  std::vector<size_t> missing_at;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (!out[i].empty()) continue;
    missing.push_back(addrs[i]);
    missing_at.push_back(i);
  }
  if (missing.empty()) return out;
  std::vector<std::vector<Frame>> got = ask_child(missing, use == Use::kStack ? kStackWait : kBatchWait);
  for (size_t k = 0; k < missing.size(); ++k) {
    std::vector<Frame>& fs = out[missing_at[k]];
    if (got[k].empty()) {
      fs.push_back(Frame{missing[k], {}, {}, 0});  // not answered: unnamed, and asked again next time
      continue;
    }
    if (use == Use::kStack) named().add(missing[k], got[k]);
    fs = std::move(got[k]);
  }
  return out;
}

}  // namespace

std::vector<uintptr_t> capture_stack(int skip, int max) {
  std::vector<void*> buf(static_cast<size_t>(max + skip + 1));
  int n = ::backtrace(buf.data(), static_cast<int>(buf.size()));
  std::vector<uintptr_t> out;
  for (int i = skip + 1; i < n; ++i) out.push_back(reinterpret_cast<uintptr_t>(buf[static_cast<size_t>(i)]));
  return out;
}

std::vector<std::vector<Frame>> symbolize_each(const std::vector<uintptr_t>& addrs) {
  return kInProcess ? symbolize_in_process(addrs) : symbolize_in_child(addrs, Use::kBatch);
}

std::vector<Frame> symbolize(const std::vector<uintptr_t>& pcs) {
  // Return addresses point after the call; look up the call instruction itself.
  std::vector<uintptr_t> at(pcs);
  for (size_t i = 1; i < at.size(); ++i) at[i] -= 1;
  std::vector<Frame> out;
  std::vector<std::vector<Frame>> each = kInProcess ? symbolize_in_process(at) : symbolize_in_child(at, Use::kStack);
  for (size_t i = 0; i < each.size(); ++i) {
    for (Frame& f : each[i]) {
      f.pc = pcs[i];
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::string format_frames(const std::vector<Frame>& frames) {
  std::string out;
  for (const Frame& f : frames) {
    out += f.function.empty() ? "??" : f.function;
    out += "\n\t";
    out += f.file.empty() ? "??" : f.file;
    out += ":";
    out += std::to_string(f.line);
    out += "\n";
  }
  return out;
}

std::string current_stack_text(int skip) { return format_frames(symbolize(capture_stack(skip + 1))); }

}  // namespace qz::kit
