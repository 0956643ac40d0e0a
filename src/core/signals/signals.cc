/*
 * Routes SIGHUP, SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 through one reader task that waits for them
 * with sigwaitinfo. SIGUSR1 and SIGUSR2 go to the notice handler. The other three go into the
 * one-slot channel once it exists, or otherwise to the early handler. HandleStandardSignals drains
 * the channel on its caller's task. Every global is read and written under g_mu, and handlers are
 * called after the lock is released.
 */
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
// Set once the reader is spawned, so that no call starts a second one.
bool g_reading = false;
bool g_handling = false;  // HandleStandardSignals has been called
Handler* g_early = nullptr;  // set once by ListenFromStart, never freed
Handler* g_ignored = nullptr;  // set by OnIgnoredSignals, never freed

void ReadSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  for (;;) {
    int s = ::sigwaitinfo(&set, nullptr);
    // Any failure, not only EINTR, is simply retried.
    if (s < 0) continue;  // EINTR
    if (s == SIGUSR1 || s == SIGUSR2) {
      Handler* notice = nullptr;
      {
        std::lock_guard<std::mutex> l(g_mu);
        notice = g_ignored;
      }
      // Called outside g_mu because the mutex is not recursive: a notice that called SelfInterrupt
      // while the lock was held would deadlock.
      if (notice != nullptr) (*notice)(s);
      continue;
    }
    Handler* early = nullptr;
    {
      std::lock_guard<std::mutex> l(g_mu);
      if (g_ch != nullptr) {
        // try_send drops the signal when the single slot is full.
        g_ch->try_send(s);
        continue;
      }
      early = g_early;
    }
    // With neither a channel nor an early handler, the signal is dropped.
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

void OpenChannel() {
  std::lock_guard<std::mutex> l(g_mu);
  // Capacity 1: one signal can wait in the channel.
  if (g_ch == nullptr) g_ch = new kit::Channel<int>(1);
  StartReaderLocked();
}

void HandleStandardSignals(const Handler& handler) {
  kit::Channel<int>* ch;
  {
    std::lock_guard<std::mutex> l(g_mu);
    if (g_handling) kit::panic("HandleStandardSignals called twice");
    g_handling = true;
    if (g_ch == nullptr) g_ch = new kit::Channel<int>(1);
    ch = g_ch;
    StartReaderLocked();
  }
  while (auto s = ch->recv()) handler(*s);
}

void OnIgnoredSignals(Handler notice) {
  std::lock_guard<std::mutex> l(g_mu);
  if (g_ignored != nullptr) kit::panic("OnIgnoredSignals called twice");
  g_ignored = new Handler(std::move(notice));
}

bool SelfInterrupt() {
  std::lock_guard<std::mutex> l(g_mu);
  // Fails without blocking when the slot is taken, e.g. by a real signal not yet handled.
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
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "signal " + std::to_string(s);
  }
}

}  // namespace qz::signals
