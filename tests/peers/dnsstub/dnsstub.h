// A DNS server stand-in on loopback for tests of the system resolver: it answers UDP queries
// on port 53 of an address of its own in 127/8 (the C library's resolver configuration takes
// no port), from a table of aliases (CNAME records) and IPv4 addresses, as an authoritative
// server that also follows its own alias chains does. Names compare without letter case and
// without the root's trailing dot; the question is echoed as it was asked. It records every
// query it receives. Safe from several threads.
//
// Point a process at it with a private /etc/resolv.conf in a mount namespace of its own
// (see mountns-exec in this folder); binding port 53 needs root.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qz::peers {

struct DnsZone {
  std::map<std::string, std::string> aliases;    // name -> the name it is an alias of
  std::map<std::string, std::string> addresses;  // name -> IPv4 address text
  std::set<std::string> failing;                 // names answered with SERVFAIL
};

struct DnsQuery {
  std::string name;  // as asked, letter case kept, without a trailing dot
  uint16_t type = 0;  // 1 A, 5 CNAME, 28 AAAA, ...
};

class DnsStub {
 public:
  // Binds UDP port 53 on a free random address 127.a.b.c (never 127.0.0.x). Null when no
  // address could be bound (for example without root).
  static std::unique_ptr<DnsStub> Start(DnsZone zone);
  ~DnsStub();
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  const std::string& address() const { return address_; }  // "127.a.b.c"
  std::vector<DnsQuery> Queries() const;
  // The text of a resolv.conf that sends every lookup here, without search domains.
  std::string ResolvConf() const;

 private:
  DnsStub(int fd, std::string address, DnsZone zone);
  void Serve();
  std::string Answer(const std::string& query);
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::string address_;
  DnsZone zone_;
  mutable std::mutex mu_;
  std::vector<DnsQuery> queries_;
  std::thread thread_;
};

// The mountns-exec program of this build.
std::string MountnsExecPath();

// Writes into `dir` what a process needs to resolve names through `stub` alone: a resolv.conf,
// a hosts file holding `hosts_lines` (after a localhost line) and an nsswitch.conf that asks
// the hosts file, then DNS. Returns the mountns-exec arguments that put them in place of the
// system's files (everything before the "--").
std::vector<std::string> ResolverFiles(const DnsStub& stub, const std::string& dir, const std::string& hosts_lines);

}  // namespace qz::peers
