// aggrsink: listens like qz-aggregator and prints every point it receives, one per line:
// "<udp|unix> <bin|text> <host> <ts> <name> <value> <type>". Ends on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "kit/text.h"
#include "peers/aggrsink/aggrsink.h"

// Arguments come in flag and value pairs; the loop bound ignores a trailing flag that has no
// value, and any flag other than --udp or --unix ends the program with exit code 2.
int main(int argc, char** argv) {
  qz::aggrsink::Options o;
  o.udp = "127.0.0.1:8034";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--udp") {
      o.udp = argv[i + 1];
    } else if (k == "--unix") {
      o.unix_path = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: aggrsink [--udp 127.0.0.1:8034|\"\"] [--unix /path/ipc.gob]\n");
      return 2;
    }
  }
  // SIGINT and SIGTERM are blocked before Start so every thread made afterwards inherits the mask,
  // and only the sigwait at the end receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto sink = qz::aggrsink::Sink::Start(o);
  if (!sink) {
    std::fprintf(stderr, "%s\n", sink.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "aggrsink: udp %s unix %s\n", (*sink)->UdpAddress().c_str(), o.unix_path.c_str());
  // Each round rescans every arrival and skips the first `shown` points, so only new points print;
  // with 3 shown and 5 in all, points 4 and 5 print. Errors advance the same way by index.
  std::thread printer([&] {
    size_t shown = 0, errs = 0;
    for (;;) {
      (*sink)->WaitForPoints(shown + 1, std::chrono::milliseconds(200));
      auto arrivals = (*sink)->Arrivals();
      size_t n = 0;
      for (const auto& a : arrivals) {
        for (const auto& p : a.points) {
          if (n++ < shown) continue;
          std::printf("%s %s %llu %u %s %s %c\n", a.transport == qz::aggrsink::Transport::kUdp ? "udp" : "unix",
                      a.binary ? "bin" : "text", static_cast<unsigned long long>(p.host), p.ts, p.name.c_str(),
                      qz::kit::format_float(p.value).c_str(), p.type);
        }
      }
      shown = n;
      auto e = (*sink)->Errors();
      for (; errs < e.size(); ++errs) std::fprintf(stderr, "aggrsink: %s\n", e[errs].c_str());
      std::fflush(stdout);
    }
  });
  // Detached because it never returns; it ends when main returns after the signal.
  printer.detach();
  int sig = 0;
  sigwait(&set, &sig);
  std::fflush(stdout);
  return 0;
}
