// The agent's bound on parallel work: it shares its host with the database server and must
// never take more than one processor's worth of it, yet the scheduler must stay free to run
// any of its threads on any processor the host allows (a fixed processor may be the one the
// server saturates).
//
// Most of the agent's threads wait nearly all the time and wake for microseconds; the work
// that can keep a processor busy for long (digesting statement texts, compressing and
// expanding bodies, parsing large XML documents) runs inside a HeavyWork scope. Once
// LimitToOneProcessor has run, at most one thread of the process is inside such a scope at a
// time; the others wait their turn. Before that (in tests and tools) the scopes cost one
// atomic load and never wait.
//
// A scope holds no lock besides its own: the code inside must not wait for another thread
// (channels, sockets, other threads' locks). Scopes nest on one thread. Safe from any thread.
#pragma once

namespace qz::kit {

class HeavyWork {
 public:
  HeavyWork();
  ~HeavyWork();
  HeavyWork(const HeavyWork&) = delete;
  HeavyWork& operator=(const HeavyWork&) = delete;

 private:
  bool held_ = false;
};

// Turns the bound on for every thread of the process, those already running included.
// Idempotent; the bound cannot be turned off again.
void LimitToOneProcessor();

// Whether LimitToOneProcessor has run.
bool LimitedToOneProcessor();

}  // namespace qz::kit
