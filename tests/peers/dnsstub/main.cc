// dnsstub for manual runs: dnsstub-peer NAME=TARGET... serves NAME as an alias of TARGET when
// TARGET is a name, or as its address when TARGET is an IPv4 address, and prints the address
// it listens on (port 53) and the resolv.conf that points there. Needs root.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dnsstub/dnsstub.h"

int main(int argc, char** argv) {
  qz::peers::DnsZone zone;
  for (int i = 1; i < argc; ++i) {
    std::string kv = argv[i];
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq), target = kv.substr(eq + 1);
    in_addr a{};
    if (inet_pton(AF_INET, target.c_str(), &a) == 1) {
      zone.addresses[name] = target;
    } else {
      zone.aliases[name] = target;
    }
  }
  auto dns = qz::peers::DnsStub::Start(zone);
  if (!dns) {
    std::fprintf(stderr, "dnsstub-peer: cannot bind port 53 on a loopback address\n");
    return 1;
  }
  std::printf("%s\n%s", dns->address().c_str(), dns->ResolvConf().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
