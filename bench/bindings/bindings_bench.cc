// The search for the binding's process on a host where other processes hold many sockets:
// 50 processes (or the count given) share a network namespace with 5,000 listening sockets,
// the namespace being another user's (its owner check skips them) or root's for another
// container (its name skips them). The real server's process is found beside them; the
// time should not grow with the others' sockets, which are never read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agents/sys/ps/netns.h"
#include "log/log.h"

namespace {

namespace fs = std::filesystem;
using qz::ps::NetNamespaces;

// The header line written at the top of every socket table in the fake tree.
constexpr char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One socket-table row with slot sl, the given local-address field and inode; every other column
// is fixed.
std::string Line(int sl, const std::string& local, const std::string& inode) {
  return fmt::format("   {}: {} 00000000:0000 0A 00000000:00000000 00:00000000 00000000   999        0 {} 1 "
                     "0000000000000000 100 0 0 10 0\n",
                     sl, local, inode);
}

void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A fake proc tree in a temporary directory, removed along with its contents by the destructor.
struct Tree {
  fs::path root;
  // Inode of the shared namespace file; the owner hook compares each namespace against it.
  uint64_t foreign_ns = 0;
  Tree(int others, int sockets, bool other_container) {
    char tmpl[] = "/tmp/qz-bench-proc-XXXXXX";
    root = ::mkdtemp(tmpl);
    Write(root / "sys/kernel/osrelease", "5.10.0-8-amd64\n");
    Write(root / "1/ns/net", "net:[1]");
    Write(root / "1/ns/user", "user:[1]");
    Write(root / "thread-self/ns/net", "agent");
    // The server.
    Write(root / "200/ns/net", "net:[200]");
    // The explicit length of 22 keeps the trailing NUL that ends an environ entry; a plain literal
    // would stop before it.
    Write(root / "200/environ", std::string("HOSTNAME=0a1b2c3d4e5f\0", 22));
    Write(root / "200/cgroup", "0::/\n");
    Write(root / "200/stat", "200 (sqlservr) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 4200 0 0\n");
    Write(root / "200/net/tcp", std::string(kHeader) + Line(0, "0100007F:0599", "555"));
    Write(root / "200/net/tcp6", kHeader);
    fs::create_directories(root / "200/fd");
    fs::create_symlink("socket:[555]", root / "200/fd/3");
    // The others: one namespace, one socket table, shared.
    std::string table = kHeader;
    // Writes sockets rows with inodes from 10000 upward; the port field is 20000 + i % 40000 in
    // four hex digits, so i = 0 gives "4E20".
    for (int i = 0; i < sockets; ++i) table += Line(i, fmt::format("0100007F:{:04X}", 20000 + i % 40000), std::to_string(10000 + i));
    Write(root / "shared/ns/net", "net:[shared]");
    Write(root / "shared/net/tcp", table);
    Write(root / "shared/net/tcp6", kHeader);
    struct stat st {};
    ::stat((root / "shared/ns/net").c_str(), &st);
    foreign_ns = st.st_ino;
    // A container scope of 64 'f' characters for the other-container case; otherwise a user slice.
    const std::string cgroup =
        other_container ? "0::/system.slice/docker-" + std::string(64, 'f') + ".scope\n" : "0::/user.slice\n";
    for (int p = 0; p < others; ++p) {
      fs::path d = root / std::to_string(1000 + p);
      fs::create_directories(d / "ns");
      // Each other process, with pid 1000 + p, links to the shared namespace and socket table, so
      // every one of them shares a single table.
      fs::create_symlink(root / "shared/ns/net", d / "ns/net");
      fs::create_symlink(root / "shared/net", d / "net");
      Write(d / "environ", std::string("HOSTNAME=0a1b2c3d4e5f\0", 22));
      Write(d / "cgroup", cgroup);
      fs::create_directories(d / "fd");
      // Four socket fds per process with inodes 10000 + p * 4 + f; with 50 processes the highest
      // is 10199, within the table's rows.
      for (int f = 0; f < 4; ++f) fs::create_symlink(fmt::format("socket:[{}]", 10000 + p * 4 + f), d / "fd" / std::to_string(3 + f));
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void Search(benchmark::State& state, bool other_container) {
  qz::log::SetLevel(qz::log::ERROR);
  Tree tree(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), other_container);
  NetNamespaces::Hooks hooks;
  // The stubs switch no real namespace and start nothing; start never calls the function it is
  // given.
  hooks.setns = [](int) { return 0; };
  hooks.start = [](const std::string&, std::function<void()>) {};
  struct stat user {};
  ::stat((tree.root / "1/ns/user").c_str(), &user);
  const uint64_t foreign = tree.foreign_ns;
  // fstat on the namespace fd: the shared inode gets a foreign owner, and every other namespace
  // gets the user namespace of process 1 with 0 as the third field.
  hooks.owner = [foreign, user](int fd, NetNamespaces::NsOwner* out) {
    struct stat st {};
    ::fstat(fd, &st);
    if (st.st_ino == foreign) {
      *out = {1, 2, 65534};  // another user's user namespace
    } else {
      *out = {static_cast<uint64_t>(user.st_dev), static_cast<uint64_t>(user.st_ino), 0};
    }
    return 0;
  };
  // Process lookups go through the fake tree instead of the host's.
  NetNamespaces ns(qz::ps::Proc(tree.root.string()), hooks);
  ns.EnableNamespaces();
  auto b = qz::ps::ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:1433)", false);
  for (auto _ : state) {
    auto pids = ns.getBindingsPIDs(*b);
    // Each iteration requires exactly one result, pid 200.
    if (pids != std::vector<int>{200}) state.SkipWithError("the server was not found alone");
    benchmark::DoNotOptimize(pids);
  }
}

void BM_SearchBesideAnotherUsersSockets(benchmark::State& state) { Search(state, false); }
void BM_SearchBesideAnotherContainersSockets(benchmark::State& state) { Search(state, true); }

// Arguments are the count of other processes, then the count of sockets.
BENCHMARK(BM_SearchBesideAnotherUsersSockets)->Args({50, 5000})->Args({150, 19000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchBesideAnotherContainersSockets)->Args({50, 5000})->Args({150, 19000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
