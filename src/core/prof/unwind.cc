#include "core/prof/unwind.h"

#include <ucontext.h>
#include <unwind.h>

namespace qz::prof::detail {
namespace {

// initial-exec: reaching it never calls into the loader, so it is safe in a signal handler.
thread_local bool t_unwinding __attribute__((tls_model("initial-exec"))) = false;

struct Walk {
  uintptr_t* out;
  int max;
  int n;
  int skip;
  // For signal captures: the frames up to the interrupted one are the handler's own and
  // the signal trampoline's; the interrupted frame is the first that the unwinder marks as a
  // signal frame (its address is exact, not a return address).
  bool until_signal_frame;
  uintptr_t interrupted_pc;
};

_Unwind_Reason_Code step(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  int exact = 0;
  uintptr_t ip = _Unwind_GetIPInfo(ctx, &exact);
  if (ip == 0) return _URC_END_OF_STACK;
  if (w->until_signal_frame) {
    if (!exact || ip != w->interrupted_pc) return _URC_NO_REASON;
    w->until_signal_frame = false;
  } else if (w->skip > 0) {
    --w->skip;
    return _URC_NO_REASON;
  }
  w->out[w->n++] = exact ? ip : ip - 1;
  return w->n >= w->max ? _URC_END_OF_STACK : _URC_NO_REASON;
}

uintptr_t pc_of(const void* uc) {
#if defined(__x86_64__)
  return static_cast<uintptr_t>(static_cast<const ucontext_t*>(uc)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(static_cast<const ucontext_t*>(uc)->uc_mcontext.pc);
#else
  return 0;
#endif
}

}  // namespace

void WarmUp() {
  uintptr_t buf[4];
  (void)CaptureStack(buf, 4, 0);
}

__attribute__((noinline)) int CaptureStack(uintptr_t* out, int max, int skip) {
  if (t_unwinding || max <= 0) return -1;
  t_unwinding = true;
  // +1: this function's own frame.
  Walk w{out, max, 0, skip + 1, false, 0};
  _Unwind_Backtrace(step, &w);
  t_unwinding = false;
  return w.n;
}

int CaptureInterrupted(uintptr_t* out, int max, const void* ucontext) {
  if (t_unwinding || max <= 0) return -1;
  t_unwinding = true;
  uintptr_t pc = ucontext != nullptr ? pc_of(ucontext) : 0;
  Walk w{out, max, 0, 0, pc != 0, pc};
  _Unwind_Backtrace(step, &w);
  if (w.until_signal_frame) {
    // The unwinder did not get through the trampoline: the interrupted instruction alone
    // is still a true sample.
    out[0] = pc;
    w.n = 1;
  }
  t_unwinding = false;
  return w.n;
}

}  // namespace qz::prof::detail
