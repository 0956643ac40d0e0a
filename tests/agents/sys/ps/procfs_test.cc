/*
 * Tests the procfs readers against a fake /proc tree: hex socket-address parsing, row extraction
 * from net/tcp files, matching listening sockets to a process's descriptors, open-file listing,
 * network-namespace inodes, IO counter parsing and directory-entry counting. Fixture tests write
 * files and descriptor links into FakeProc and read them through a Proc rooted at it. They check
 * both the returned values and the log text that LogCapture collects between SetUp and TearDown. A
 * few checks read the real /proc of the test process through a default Proc and getpid().
 */
#include "agents/sys/ps/procfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_proc.h"

namespace qz::ps {
namespace {

using testing::FakeProc;
using testing::LogCapture;
using testing::TcpLine;
using testing::kTcpHeader;

// Members are initialised in declaration order, so fake exists before proc is built from
// fake.Root().
class ProcfsTest : public ::testing::Test {
 protected:
  // Capture begins before the test body so the readers' warnings land in logs; TearDown still runs
  // after a failed ASSERT, so capture is always stopped.
  void SetUp() override { logs = LogCapture::Start(); }
  void TearDown() override { LogCapture::Stop(); }
  FakeProc fake;
  Proc proc{fake.Root()};
  std::shared_ptr<LogCapture> logs;
};

TEST(ProcAddress, Parse) {
  struct Case {
    std::string in, want;  // want "" = none
  } cases[] = {
      {"0100007F:0599", "127.0.0.1:1433"},
      {"00000000:0599", "0.0.0.0:1433"},
      {"0500000a:FFFF", "10.0.0.5:65535"},
      {"0000000000000000FFFF00000500000A:0599", "10.0.0.5:1433"},
      {"00000000000000000000000001000000:0599", "[::1]:1433"},
      {"000080FE00000000FF005450B6AD1DFE:0016", "[fe80::5054:ff:fe1d:adb6]:22"},
      {"0100007F:10000", ""},
      {"0100007F:", ""},
      {"0100007F", ""},
      {"0100007F:0599:1", ""},
      {"0100007:0599", ""},
      {"0100007G:0599", ""},
      {"0100007F:05x9", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = parseAddrFromProc(c.in);
    // A failed parse becomes the empty string, so it compares equal to a want of "".
    EXPECT_EQ(got ? got->String() : "", c.want) << c.in;
  }
}

// Two well-formed rows are mixed with an index-only line, an all-zero line, a short line and a
// last line with no newline. Only the two full rows come back, and the unterminated line is
// dropped without being counted as a parse error.
TEST_F(ProcfsTest, SocketFileRows) {
  fake.Write(7, "net/tcp",
             kTcpHeader + TcpLine(0, "0100007F:0599", "0A", "555") + "\n" + "   0\n" + "0 0\n" +
                 "   1: 0100007F:0599 0A short line\n" + TcpLine(2, "0100007F:9999", "01", "556") +
                 "   3: 0100007F:0599 unterminated");
  auto rows = getSocketsData(proc.PidPath(7, "net/tcp"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][kLocalAddressField], "0100007F:0599");
  EXPECT_EQ(rows[0][kStateField], "0A");
  EXPECT_EQ(rows[0][kInodeField], "555");
  EXPECT_EQ(rows[1][kInodeField], "556");
  // Only the short line is reported: the blank and all-zero lines are not.
  ASSERT_EQ(logs->Count("Error parsing"), 1u) << logs->Text();
  // The message quotes the raw line, its trimmed form and the start of the header line.
  EXPECT_TRUE(logs->Has("Error parsing " + proc.PidPath(7, "net/tcp") +
                        " line 5 [\"   1: 0100007F:0599 0A short line\"]->[1: 0100007F:0599 0A short line] with "
                        "header [\"  sl  local_address"))
      << logs->Text();
  EXPECT_TRUE(logs->Has("]: <nil>"));

  // A missing file gives no rows and a warning that carries the open error text.
  EXPECT_TRUE(getSocketsData(proc.PidPath(8, "net/tcp")).empty());
  EXPECT_TRUE(logs->Has("Warning: unable to open " + proc.PidPath(8, "net/tcp") + ": open "));
}

// 5000 rows push the content past 2 × 262144 bytes, so rows cross read-buffer boundaries; all of
// them must still come back in file order without a parse error.
TEST_F(ProcfsTest, LongSocketFileAcrossReadBuffers) {
  std::string content = kTcpHeader;
  for (int i = 0; i < 5000; ++i) content += TcpLine(i, "0100007F:0599", "01", std::to_string(1000 + i));
  ASSERT_GT(content.size(), 2 * 262144u);
  fake.Write(7, "net/tcp6", content);
  auto rows = getSocketsData(proc.PidPath(7, "net/tcp6"));
  ASSERT_EQ(rows.size(), 5000u);
  // ASSERT stops at the first out-of-order or missing inode instead of reporting all 5000.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(rows[i][kInodeField], std::to_string(1000 + i));
  EXPECT_FALSE(logs->Has("Error parsing"));
}

// A row is returned only if its state is 0A (listen), it appears in this pid's net/tcp or
// net/tcp6, and one of the pid's fd links names its inode. Inode 600 has no link, 556 is in state
// 01, 700 appears twice in the table and is logged and left out, and 800's address does not parse.
// /dev/null and socket:[] carry no inode.
TEST_F(ProcfsTest, ListenSocketsOfTheProcessOnly) {
  fake.Write(7, "net/tcp",
             kTcpHeader + TcpLine(0, "0100007F:0599", "0A", "555") +  // ours, listening
                 TcpLine(1, "00000000:0016", "0A", "600") +           // another process's
                 TcpLine(2, "0100007F:D431", "01", "556") +           // ours, connected
                 TcpLine(3, "0100007F:1F90", "0A", "700") +           // seen twice
                 TcpLine(4, "0100007F:1F90", "0A", "700") +
                 TcpLine(5, "0100007Z:0001", "0A", "800"));           // unreadable address
  fake.Write(7, "net/tcp6",
             kTcpHeader + TcpLine(0, "00000000000000000000000001000000:0599", "0A", "557"));
  fake.Fd(7, "3", "socket:[555]");
  fake.Fd(7, "10", "socket:[557]");
  fake.Fd(7, "4", "socket:[556]");
  fake.Fd(7, "5", "socket:[700]");
  fake.Fd(7, "6", "socket:[800]");
  fake.Fd(7, "7", "/dev/null");
  fake.Fd(7, "8", "socket:[]");
  auto rows = getListenSockets(proc, 7);
  std::vector<std::string> inodes;
  for (const auto& r : rows) inodes.push_back(r[kInodeField]);
  // Descriptor names in text order: 10 before 3.
  EXPECT_EQ(inodes, (std::vector<std::string>{"557", "555"}));
  EXPECT_TRUE(logs->Has("GLS pid 7 has 2 sockets matching inode 700"));
  EXPECT_TRUE(logs->Has("GLS pid 7 socket binding for inode 557: '[::1]:1433'"));
  EXPECT_TRUE(logs->Has("GLS error parsing TCP address: 0100007Z:0001"));

  // A pid with nothing in the fake tree yields an empty list.
  EXPECT_TRUE(getListenSockets(proc, 9).empty());  // vanished
}

// Targets come back in descriptor-name order (1 before 2), and a 300-character target is returned
// whole.
TEST_F(ProcfsTest, OpenFiles) {
  fake.Fd(7, "2", std::string(300, 'p'));
  fake.Fd(7, "1", "pipe:[1]");
  auto files = getOpenFiles(proc, 7);
  EXPECT_EQ(files, (std::vector<std::string>{"pipe:[1]", std::string(300, 'p')}));
  EXPECT_TRUE(getOpenFiles(proc, 9).empty());
  // A missing fd directory gives an empty list plus an error log that names the path.
  EXPECT_TRUE(logs->Has("Error opening " + proc.PidPath(9, "fd") + ": "));
}

// Pid 8 is set up to share pid 7's namespace, so both report the same inode. 0 serves as the
// not-found result: a missing pid gives 0, and so does a directory standing where ns/net should
// be. The last check reads the test process's real namespace.
TEST_F(ProcfsTest, NamespaceInode) {
  fake.OwnNamespace(7);
  fake.SharedNamespace(8, 7);
  EXPECT_NE(getNetNamespaceInode(proc, 7), 0u);
  EXPECT_EQ(getNetNamespaceInode(proc, 7), fake.Inode("7/ns/net"));
  EXPECT_EQ(getNetNamespaceInode(proc, 8), getNetNamespaceInode(proc, 7));
  EXPECT_EQ(getNetNamespaceInode(proc, 9), 0u);
  std::filesystem::create_directories(fake.Dir(10) / "ns/net");  // a directory is no namespace
  EXPECT_EQ(getNetNamespaceInode(proc, 10), 0u);
  EXPECT_NE(getNetNamespaceInode(Proc(), getpid()), 0u);
}

// Lines are trimmed and split at the colon. Only the seven known keys are stored, and lines with
// no colon, an empty key or an empty value are skipped. One key: value line, even with an unknown
// key such as other, is enough to succeed; a final line without its newline does not count. A
// known key with a bad or out-of-range value fails in strconv.ParseUint wording.
// 18446744073709551615 is the largest uint64 and parses, while one more overflows.
TEST(IOStats, Parse) {
  struct Case {
    std::string in;
    ioStats want;
    std::string err;
  } cases[] = {
      {"rchar: 12345\n", {12345, 0, 0, 0, 0, 0, 0}, ""},
      {"rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\ncancelled_write_bytes: 7\n",
       {1, 2, 3, 4, 5, 6, 7}, ""},
      {"  wchar: 18446744073709551615  \nnoise\n: 5\nempty: \n", {0, 18446744073709551615ull, 0, 0, 0, 0, 0}, ""},
      {"other: 9\n", {}, ""},
      {"rchar: 12345", {}, "failed to parse any IO counters"},
      {"no counters here\n", {}, "failed to parse any IO counters"},
      {"", {}, "failed to parse any IO counters"},
      {"rchar: 1\nwchar: x2\n", {}, "strconv.ParseUint: parsing \"x2\": invalid syntax"},
      {"rchar: 18446744073709551616\n", {}, "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = parseIOstats(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      // ioStats fields follow rchar, wchar, syscr, syscw, read_bytes, write_bytes,
      // cancelled_write_bytes, as the second case shows.
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// The same caller-owned buffer is passed to three reads. A missing pid returns the open error in
// errno text, and reading the test's own io file succeeds exactly when OwnIOStatsReadable reports
// it can.
TEST_F(ProcfsTest, ReadIOStatsKeepsTheCallersBuffer) {
  fake.Write(7, "io", "rchar: 10\nwchar: 20\n");
  std::string buf;
  auto got = ReadIOStats(proc, 7, buf);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Wchar, 20u);
  auto missing = ReadIOStats(proc, 9, buf);
  EXPECT_EQ(missing.error().message(), "open " + proc.PidPath(9, "io") + ": no such file or directory");
  // The agent's own counters, as the start-up probe reads them.
  auto own = ReadIOStats(Proc(), getpid(), buf);
  EXPECT_EQ(own.ok(), OwnIOStatsReadable());
}

// The empty directory counts 0, so . and .. are not counted; fd -1 also gives 0.
// getFileDescriptorCount matches the three fdinfo files written for pid 7 and gives 0 for a
// missing pid.
TEST_F(ProcfsTest, DescriptorCounts) {
  auto dir = fake.Dir(7) / "fdinfo";
  std::filesystem::create_directories(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(getDentCount(fd), 0u);
  ::close(fd);
  for (const char* n : {"0", "1", "2"}) fake.Write(7, std::string("fdinfo/") + n, "pos: 0\n");
  fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(getDentCount(fd), 3u);
  ::close(fd);
  EXPECT_EQ(getDentCount(-1), 0u);
  EXPECT_EQ(getFileDescriptorCount(proc, 7), 3u);
  EXPECT_EQ(getFileDescriptorCount(proc, 9), 0u);

  // More entries than one getdents64 buffer holds.
  auto big = fake.Dir(8);
  std::filesystem::create_directories(big);
  std::string name_pad(200, 'n');
  // Each std::ofstream temporary creates an empty file and closes it at the end of the statement.
  for (int i = 0; i < 2000; ++i) std::ofstream(big / (name_pad + std::to_string(i)));
  fd = ::open(big.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(getDentCount(fd), 2000u);
  ::close(fd);

  // The test process holds at least its three standard descriptors.
  EXPECT_GT(getFileDescriptorCount(Proc(), getpid()), 2u);
}

}  // namespace
}  // namespace qz::ps
