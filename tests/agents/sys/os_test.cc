/*
 * Checks that GetOsRelease reads the first line of <root>/sys/kernel/osrelease, using fake files
 * under a temporary root and then the running kernel as reported by uname, and that GetOsUUID
 * answers with an error.
 */
#include "agents/sys/os.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qz::sys {
namespace {

namespace fs = std::filesystem;

TEST(GetOsRelease, FakeReleaseFiles) {
  char tmpl[] = "/tmp/qz-sysos-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  fs::create_directories(root / "sys/kernel");
  struct Case {
    std::string content, want;
  } cases[] = {
      {"5.4.0-1045-aws\n", "5.4.0-1045-aws"},
      {"6.1.0", "6.1.0"},
      {"6.1.0\nsecond line\n", "6.1.0"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(root / "sys/kernel/osrelease", std::ios::trunc) << c.content;
    // The root is passed in, so the file read is root/sys/kernel/osrelease: only its first line is
    // kept, without the newline, and an empty file gives an empty string.
    auto got = GetOsRelease(root.string());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  fs::remove(root / "sys/kernel/osrelease");
  auto got = GetOsRelease(root.string());
  // Once the file is gone, the error names the open and the full path.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "open " + (root / "sys/kernel/osrelease").string() + ": no such file or directory");
  fs::remove_all(root);
}

TEST(GetOsRelease, MatchesTheRunningKernel) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  auto got = GetOsRelease();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, u.release);
}

TEST(GetOsUUID, Unsupported) { EXPECT_EQ(GetOsUUID().error().message(), "getOsUUID unsupported"); }

}  // namespace
}  // namespace qz::sys
