#include "core/signals/signals.h"

#include <signal.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "kit/channel.h"
#include "kit/panic.h"
#include "kit/task.h"

namespace qz::signals {
namespace {

std::mutex g_mu;
kit::Channel<int>* g_ch = nullptr;  // created once, never freed: it lives as long as the process
bool g_reading = false;
Handler* g_early = nullptr;  // set once by ListenFromStart, never freed

void ReadSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (;;) {
    int s = ::sigwaitinfo(&set, nullptr);
    if (s < 0) continue;  // EINTR
    Handler* early = nullptr;
    {
      std::lock_guard<std::mutex> l(g_mu);
      if (g_ch != nullptr) {
        g_ch->try_send(s);
        continue;
      }
      early = g_early;
    }
    if (early != nullptr) (*early)(s);
  }
}

// REQUIRES: g_mu held.
void StartReaderLocked() {
  if (g_reading) return;
  g_reading = true;
  kit::spawn("sigwait", [] { ReadSignals(); });
}

}  // namespace

void ListenFromStart(Handler early) {
  std::lock_guard<std::mutex> l(g_mu);
  if (g_early != nullptr) kit::panic("ListenFromStart called twice");
  g_early = new Handler(std::move(early));
  StartReaderLocked();
}

void HandleStandardSignals(const Handler& handler) {
  kit::Channel<int>* ch;
  {
    std::lock_guard<std::mutex> l(g_mu);
    if (g_ch != nullptr) kit::panic("HandleStandardSignals called twice");
    g_ch = new kit::Channel<int>(1);
    ch = g_ch;
    StartReaderLocked();
  }
  while (auto s = ch->recv()) handler(*s);
}

bool SelfInterrupt() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_ch != nullptr && g_ch->try_send(SIGINT);
}

std::string SignalName(int s) {
  switch (s) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(s);
  }
}

}  // namespace qz::signals
