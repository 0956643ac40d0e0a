/*
 * Checks Readlink, ReadBounded and ErrnoText against real files made in a fresh mkdtemp directory
 * per test, which TearDown removes with all it holds. Reads must return the link target or the
 * file's bytes exactly. Failures must read "<call> <path>: <lower-case errno text>" and keep the
 * errno as the error's code.
 */
#include "core/os/os.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qz::os {
namespace {

namespace fs = std::filesystem;

class ReadlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qz-os-XXXXXX";
    // mkdtemp rewrites the XXXXXX of tmpl in place, so dir_ takes the created name; a failed
    // ASSERT here ends the test before its body runs.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ReadlinkTest, TargetsOfEveryLength) {
  // Lengths around the first buffer size and its doublings, and one far beyond.
  for (size_t len : {1u, 127u, 128u, 129u, 255u, 256u, 257u, 4000u}) {
    std::string target(len, 'x');
    // A '/' every 51 bytes makes the target look like a path of 50-byte names; a link's target
    // need not exist, so nothing is made for it.
    for (size_t i = 50; i < len; i += 51) target[i] = '/';
    auto link = dir_ / ("l" + std::to_string(len));
    fs::create_symlink(target, link);
    auto got = Readlink(link.string());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, target) << len;
  }
}

TEST_F(ReadlinkTest, SocketDescriptorLink) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  auto got = Readlink("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "socket:[" + std::to_string(st.st_ino) + "]");
}

TEST_F(ReadlinkTest, Errors) {
  auto missing = (dir_ / "none").string();
  auto got = Readlink(missing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "readlink " + missing + ": no such file or directory");
  EXPECT_EQ(got.error().code(), ENOENT);

  auto plain = dir_ / "plain";
  fs::create_directory(plain);
  got = Readlink(plain.string());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "readlink " + plain.string() + ": invalid argument");
}

// A file is read up to the bound and said to be cut only when it holds more; /proc's
// entries, whose size is 0 to stat, are read whole.
TEST_F(ReadlinkTest, ReadBoundedCutsAtTheBound) {
  for (size_t size : {0u, 9u, 10u, 11u, 100000u}) {
    auto path = dir_ / ("f" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << std::string(size, 'a');
    auto got = ReadBounded(path.string(), 10);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->content, std::string(std::min<size_t>(size, 10), 'a')) << size;
    // With bound 10, size 10 gives ten bytes and cut false, while size 11 gives ten bytes and cut
    // true.
    EXPECT_EQ(got->cut, size > 10) << size;
  }
  auto self = ReadBounded("/proc/self/status", 1 << 20);
  ASSERT_TRUE(self.ok());
  EXPECT_NE(self->content.find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos);
  // /dev/zero never ends, so the content fills the bound exactly and cut is set.
  auto endless = ReadBounded("/dev/zero", 4096);
  ASSERT_TRUE(endless.ok());
  EXPECT_EQ(endless->content.size(), 4096u);
  EXPECT_TRUE(endless->cut);
  auto missing = (dir_ / "none").string();
  auto err = ReadBounded(missing, 10);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(err.error().code(), ENOENT);
}

TEST(ErrnoText, LowerCaseAsMessagesUseIt) {
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

}  // namespace
}  // namespace qz::os
