#include "kit/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <mutex>

namespace qz::kit {
namespace {

backtrace_state* state() {
  static backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return s;
}

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && d != nullptr) {
    std::string out(d);
    std::free(d);
    return out;
  }
  return name;
}

struct Collect {
  std::vector<Frame>* out;
  uintptr_t pc;
};

int on_frame(void* data, uintptr_t /*pc*/, const char* file, int line, const char* function) {
  auto* c = static_cast<Collect*>(data);
  Frame f;
  f.pc = c->pc;
  f.function = demangle(function);
  if (file != nullptr) f.file = file;
  f.line = line;
  c->out->push_back(std::move(f));
  return 0;
}

void on_syminfo(void* data, uintptr_t /*pc*/, const char* symname, uintptr_t, uintptr_t) {
  auto* c = static_cast<Collect*>(data);
  if (!c->out->empty() && c->out->back().pc == c->pc && c->out->back().function.empty()) {
    c->out->back().function = demangle(symname);
  }
}

void on_error(void*, const char*, int) {}

}  // namespace

std::vector<uintptr_t> capture_stack(int skip, int max) {
  std::vector<void*> buf(static_cast<size_t>(max + skip + 1));
  int n = ::backtrace(buf.data(), static_cast<int>(buf.size()));
  std::vector<uintptr_t> out;
  for (int i = skip + 1; i < n; ++i) out.push_back(reinterpret_cast<uintptr_t>(buf[static_cast<size_t>(i)]));
  return out;
}

std::vector<Frame> symbolize(const std::vector<uintptr_t>& pcs) {
  std::vector<Frame> out;
  backtrace_state* s = state();
  for (size_t i = 0; i < pcs.size(); ++i) {
    // Return addresses point after the call; look up the call instruction itself.
    uintptr_t pc = i == 0 ? pcs[i] : pcs[i] - 1;
    Collect c{&out, pcs[i]};
    size_t before = out.size();
    if (s != nullptr) backtrace_pcinfo(s, pc, on_frame, on_error, &c);
    if (out.size() == before) {
      Frame f;
      f.pc = pcs[i];
      out.push_back(f);
    }
    if (out.back().function.empty() && s != nullptr) backtrace_syminfo(s, pc, on_syminfo, on_error, &c);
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
