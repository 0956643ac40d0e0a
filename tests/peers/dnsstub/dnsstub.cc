/*
 * Runs a small authoritative DNS responder over UDP for tests. Start tries random 127.a.b.c
 * addresses until one binds port 53. The constructor folds every zone name and makes a stop pipe,
 * then starts a thread whose Serve loop polls the socket and the pipe. Serve passes each datagram
 * to Answer and sends back any reply that is not empty. Answer records the query under mu_ for
 * Queries(), then builds the reply from the folded zone. The destructor writes to the pipe so the
 * thread ends before the descriptors are closed.
 */
#include "dnsstub/dnsstub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>

namespace qz::peers {
namespace {

constexpr uint16_t kA = 1, kCname = 5, kAAAA = 28;
constexpr int kNoError = 0, kServFail = 2, kNxDomain = 3, kFormErr = 1;
constexpr int kMaxChain = 16;

std::string Fold(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// When two keys fold alike, the one later in map order overwrites the earlier.
std::map<std::string, std::string> Folded(const std::map<std::string, std::string>& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out[Fold(k)] = v;
  return out;
}

void Put16(std::string& o, uint16_t v) {
  o += static_cast<char>(v >> 8);
  o += static_cast<char>(v & 0xff);
}

// A name in wire form, uncompressed.
std::string WireName(const std::string& name) {
  // Each label becomes its length byte followed by its text, ending with a zero byte; e.g. "ab.c"
  // gives 2 'a' 'b' 1 'c' 0, and "" or "." gives only the zero byte.
  std::string o;
  size_t start = 0;
  std::string n = name;
  if (!n.empty() && n.back() == '.') n.pop_back();
  while (start < n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    std::string label = n.substr(start, dot - start);
    o += static_cast<char>(label.size());
    o += label;
    start = dot + 1;
  }
  o += '\0';
  return o;
}

void PutRecord(std::string& o, const std::string& owner, uint16_t type, const std::string& rdata) {
  o += WireName(owner);
  Put16(o, type);
  Put16(o, 1);  // IN
  o += std::string("\0\0\0\x3c", 4);  // TTL 60
  Put16(o, static_cast<uint16_t>(rdata.size()));
  o += rdata;
}

}  // namespace

// The octets run from 1 to 254, so the address is never in 127.0.x.x. Only EADDRINUSE leads to
// another try, up to 50 tries. Any other failure, such as lacking permission for port 53, returns
// null at once.
std::unique_ptr<DnsStub> DnsStub::Start(DnsZone zone) {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> octet(1, 254);
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::string address = "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen)) + "." +
                          std::to_string(octet(gen));
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      return std::unique_ptr<DnsStub>(new DnsStub(fd, address, std::move(zone)));
    }
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return nullptr;
  }
  return nullptr;
}

DnsStub::DnsStub(int fd, std::string address, DnsZone zone) : fd_(fd), address_(std::move(address)) {
  zone_.aliases = Folded(zone.aliases);
  zone_.addresses = Folded(zone.addresses);
  for (const auto& f : zone.failing) zone_.failing.insert(Fold(f));
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  thread_ = std::thread([this] { Serve(); });
}

DnsStub::~DnsStub() {
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  if (stop_[0] >= 0) ::close(stop_[0]);
  if (stop_[1] >= 0) ::close(stop_[1]);
}

std::vector<DnsQuery> DnsStub::Queries() const {
  std::lock_guard lk(mu_);
  return queries_;
}

std::string DnsStub::ResolvConf() const {
  return "nameserver " + address_ + "\noptions timeout:2 attempts:2 ndots:1\n";
}

void DnsStub::Serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // Waits with no timeout; EINTR retries, and any other poll error ends the thread.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // An event on the stop pipe ends the loop before any pending query is read.
    if (p[1].revents) return;
    char buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string reply = Answer(std::string(buf, static_cast<size_t>(n)));
    if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

std::string DnsStub::Answer(const std::string& q) {
  // Anything shorter than the 12-byte DNS header is dropped without a reply.
  if (q.size() < 12) return "";
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(q[i]); };
  if (byte(2) & 0x80) return "";  // a reply, not a query
  const bool rd = byte(2) & 0x01;
  const int opcode = (byte(2) >> 3) & 0x0f;
  const int qdcount = byte(4) << 8 | byte(5);
  // The reply reuses the 2-byte query ID. QDCOUNT is 1 only for a single-question query, and the
  // authority and additional counts are always zero.
  auto header = [&](int rcode, int ancount) {
    std::string o = q.substr(0, 2);
    o += static_cast<char>(0x80 | 0x04 | (rd ? 0x01 : 0));  // QR, AA, RD as asked
    o += static_cast<char>(0x80 | rcode);                   // RA
    Put16(o, qdcount == 1 ? 1 : 0);
    Put16(o, static_cast<uint16_t>(ancount));
    Put16(o, 0);
    Put16(o, 0);
    return o;
  };
  // Only standard queries (opcode 0) with exactly one question are answered from the zone;
  // anything else gets FORMERR with no question section.
  if (opcode != 0 || qdcount != 1) return header(kFormErr, 0);
  // The question: labels without compression, then type and class.
  size_t i = 12;
  std::string name;
  while (i < q.size() && byte(i) != 0) {
    size_t l = byte(i);
    // A compression pointer (either top bit set) or a label running past the end of the packet
    // gives FORMERR.
    if ((l & 0xc0) || i + 1 + l > q.size()) return header(kFormErr, 0);
    if (!name.empty()) name += '.';
    name += q.substr(i + 1, l);
    i += 1 + l;
  }
  // After the terminating zero there must be four bytes of type and class; i + 5 covers the zero
  // and those four, and the echoed question runs from offset 12 through the class.
  if (i + 5 > q.size()) return header(kFormErr, 0);
  const std::string question = q.substr(12, i + 5 - 12);
  const uint16_t type = static_cast<uint16_t>(byte(i + 1) << 8 | byte(i + 2));
  {
    std::lock_guard lk(mu_);
    queries_.push_back({name, type});
  }
  const std::string key = Fold(name);
  // Failing names are answered before any lookup, with SERVFAIL, the question and no records.
  if (zone_.failing.count(key)) return header(kServFail, 0) + question;

  std::string answers;
  int count = 0;
  auto known = [&](const std::string& n) { return zone_.aliases.count(n) || zone_.addresses.count(n); };
  // A CNAME question gets only the direct alias, without following the chain. A known name with no
  // alias gets NOERROR and no answer; an unknown name gets NXDOMAIN.
  if (type == kCname) {
    if (auto it = zone_.aliases.find(key); it != zone_.aliases.end()) {
      PutRecord(answers, name, kCname, WireName(it->second));
      return header(kNoError, 1) + question + answers;
    }
    return header(known(key) ? kNoError : kNxDomain, 0) + question;
  }
  // Any other type: the alias chain first, then the address at its end.
  std::string owner = name, current = key;
  for (int hops = 0; hops < kMaxChain; ++hops) {
    auto it = zone_.aliases.find(current);
    if (it == zone_.aliases.end()) break;
    PutRecord(answers, owner, kCname, WireName(it->second));
    ++count;
    owner = it->second;
    current = Fold(it->second);
  }
  // A chain that ends at a name in neither table gets NXDOMAIN, still carrying the CNAMEs already
  // found.
  if (!known(current)) return header(kNxDomain, count) + question + answers;
  if (type == kA) {
    if (auto it = zone_.addresses.find(current); it != zone_.addresses.end()) {
      in_addr a{};
      inet_pton(AF_INET, it->second.c_str(), &a);
      // in_addr already holds the four address bytes in network order, which is the form A record
      // data takes.
      PutRecord(answers, owner, kA, std::string(reinterpret_cast<const char*>(&a), 4));
      ++count;
    }
  }
  (void)kAAAA;  // no IPv6 addresses: an AAAA question gets the chain and no address
  return header(kNoError, count) + question + answers;
}

std::string MountnsExecPath() { return QZ_MOUNTNS_EXEC; }

// Each file is opened afresh and replaces earlier contents; the returned pairs are the SRC:DST
// form that mountns-exec's --file takes.
std::vector<std::string> ResolverFiles(const DnsStub& stub, const std::string& dir, const std::string& hosts_lines) {
  std::ofstream(dir + "/resolv.conf") << stub.ResolvConf();
  std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n" << hosts_lines;
  std::ofstream(dir + "/nsswitch.conf") << "hosts: files dns\n";
  return {"--file", dir + "/resolv.conf:/etc/resolv.conf", "--file", dir + "/hosts:/etc/hosts",
          "--file", dir + "/nsswitch.conf:/etc/nsswitch.conf"};
}

}  // namespace qz::peers
