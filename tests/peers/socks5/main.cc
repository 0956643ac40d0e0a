// A SOCKS5 proxy on loopback for manual runs: socks5-peer [user password]
#include <unistd.h>

#include <cstdio>

#include "socks5/socks5.h"

int main(int argc, char** argv) {
  qz::peers::Socks5Script s;
  if (argc == 3) {
    s.user = argv[1];
    s.password = argv[2];
  }
  qz::peers::Socks5Proxy p(s);
  if (!p.Start()) return 1;
  std::printf("%s\n", p.address().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
