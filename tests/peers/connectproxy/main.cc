// An HTTP CONNECT proxy on loopback for manual runs: connectproxy-peer [user password]
#include <unistd.h>

#include <cstdio>

#include "connectproxy/connectproxy.h"

int main(int argc, char** argv) {
  qz::peers::ConnectScript s;
  if (argc == 3) {
    s.user = argv[1];
    s.password = argv[2];
  }
  qz::peers::ConnectProxy p(s);
  if (!p.Start()) return 1;
  std::printf("%s\n", p.url().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
