/*
 * Checks ReadTrustedFile, CheckTrustedFile and OpenDirectory, which refuse a path with code
 * kUntrusted when someone other than this process's user could have changed it. The reasons are
 * another owner, group or other write bits, a non-regular file, a size past the bound, or the same
 * conditions on a link or on any directory above it. Each test builds its files under a fresh
 * mkdtemp directory through Write, and the cases that chown to another uid run only as root.
 * Failures from the system itself keep their errno as code, and a refusal's message is the path,
 * ": " and the reason.
 */
#include "core/os/trusted.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qz::os {
namespace {

namespace fs = std::filesystem;

// The uid and gid the root-only cases chown to; the expected messages quote this number.
constexpr uid_t kOther = 65534;
// Size limit for every read here; the "past the bound" case writes one byte more, 1001.
constexpr size_t kBound = 1000;

class TrustedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qz-trusted-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file of `text` at dir/name with `mode`.
  std::string Write(const std::string& dir, const std::string& name, const std::string& text, mode_t mode) const {
    fs::create_directories(dir);
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    // Set explicitly because the mode an ofstream creates a file with is cut by the umask; EXPECT,
    // not ASSERT, since ASSERT cannot return from a function that returns a value.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  std::string dir_;
};

// What may be read, and what is refused with which reason; the owner cases need root.
TEST_F(TrustedFileTest, WhoCouldHaveWrittenItDecides) {
  // Only as root can files be given to kOther, so the needs_root cases are skipped otherwise;
  // their messages name uid 0 for that reason.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the path to read
    std::string want;                   // the error after "<path>: ", or "" to read "{}"
    bool needs_root = false;
  } cases[] = {
      {"own file, owner only", [&] { return Write(dir_ + "/a", "c.json", "{}", 0600); }, ""},
      {"own file, readable by all", [&] { return Write(dir_ + "/b", "c.json", "{}", 0644); }, ""},
      {"in a sticky directory every user may write (as /tmp)",
       [&] {
         // Mode 01777, as /tmp: every user may add files, but the sticky bit keeps them from
         // renaming or removing ones they do not own, so the file inside is still read.
         fs::create_directory(dir_ + "/tmp");
         ::chmod((dir_ + "/tmp").c_str(), 01777);
         return Write(dir_ + "/tmp", "c.json", "{}", 0600);
       },
       ""},
      {"group-writable", [&] { return Write(dir_ + "/c", "c.json", "{}", 0660); },
       "it is writable by group or others (mode 0660)"},
      {"writable by others", [&] { return Write(dir_ + "/d", "c.json", "{}", 0602); },
       "it is writable by group or others (mode 0602)"},
      {"in a directory every user may write without the sticky bit",
       [&] {
         // The directory is made 0777 after the file is written: anyone could then replace c.json,
         // so the error names the directory.
         auto p = Write(dir_ + "/open", "c.json", "{}", 0600);
         ::chmod((dir_ + "/open").c_str(), 0777);
         return p;
       },
       "its directory " + dir_ + "/open: it is writable by group or others without the sticky bit (mode 0777)"},
      {"a named pipe, which no one writes",
       [&] {
         fs::create_directory(dir_ + "/fifo");
         ::mkfifo((dir_ + "/fifo/c.json").c_str(), 0600);
         return dir_ + "/fifo/c.json";
       },
       "it is not a regular file"},
      {"a device", [] { return std::string("/dev/zero"); }, "it is not a regular file"},
      {"a directory", [&] { fs::create_directories(dir_ + "/sub/c.json"); return dir_ + "/sub/c.json"; },
       "it is not a regular file"},
      {"past the bound", [&] { return Write(dir_ + "/e", "c.json", std::string(kBound + 1, ' '), 0600); },
       "it is larger than 1000 bytes (1001 bytes)"},
      {"a link of this user's to a file of this user's",
       [&] {
         // The relative target real.json resolves against the link's own directory, so the link
         // reads the file beside it.
         auto target = Write(dir_ + "/f", "real.json", "{}", 0600);
         fs::create_symlink("real.json", dir_ + "/f/c.json");
         return dir_ + "/f/c.json";
       },
       ""},
      {"a link of this user's to a pipe",
       [&] {
         fs::create_directory(dir_ + "/g");
         ::mkfifo((dir_ + "/g/pipe").c_str(), 0600);
         // The refusal names the pipe the link leads to, not the link, so the expected text
         // carries the pipe's own path after "<path>: ".
         fs::create_symlink(dir_ + "/g/pipe", dir_ + "/g/c.json");
         return dir_ + "/g/c.json";
       },
       dir_ + "/g/pipe: it is not a regular file"},
      {"another user's file",
       [&] {
         auto p = Write(dir_ + "/h", "c.json", "{}", 0600);
         (void)::chown(p.c_str(), kOther, kOther);
         return p;
       },
       "it is owned by uid 65534, not by uid 0 of this process", true},
      {"another user's link to a file of this user's",
       [&] {
         Write(dir_ + "/i", "real.json", "{}", 0600);
         fs::create_symlink("real.json", dir_ + "/i/c.json");
         (void)::lchown((dir_ + "/i/c.json").c_str(), kOther, kOther);
         return dir_ + "/i/c.json";
       },
       "it is a symbolic link owned by uid 65534, not by uid 0 of this process", true},
      {"in another user's directory",
       [&] {
         auto p = Write(dir_ + "/j", "c.json", "{}", 0600);
         (void)::chown((dir_ + "/j").c_str(), kOther, kOther);
         return p;
       },
       "its directory " + dir_ + "/j: it is owned by uid 65534, not by uid 0 of this process", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Skipped before make(), so no file is created or chowned in a case that does not run.
    if (c.needs_root && !root) continue;
    const std::string path = c.make();
    auto got = ReadTrustedFile(path, kBound);
    // CheckTrustedFile must refuse exactly as the read does, message and code both, but on success
    // it returns empty content.
    auto checked = CheckTrustedFile(path, kBound);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->content, "{}");
      ASSERT_TRUE(checked.ok()) << checked.error().message();
      EXPECT_EQ(checked->content, "");
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), path + ": " + c.want);
    EXPECT_EQ(got.error().code(), kUntrusted);
    EXPECT_EQ(checked.error(), got.error());
  }
}

TEST_F(TrustedFileTest, SystemErrorsKeepTheirNumber) {
  // A missing file is a system failure, not a refusal: the message has the path and the errno text
  // with no call name, and the code stays ENOENT.
  auto missing = ReadTrustedFile(dir_ + "/none.json", kBound);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), dir_ + "/none.json: no such file or directory");
  EXPECT_EQ(missing.error().code(), ENOENT);

  // Ten links, l0 to l9, each name the next, and the last names an l10 that does not exist; the
  // read must still end with ELOOP, not ENOENT.
  for (int i = 0; i < 10; ++i) fs::create_symlink("l" + std::to_string(i + 1), dir_ + "/l" + std::to_string(i));
  auto loop = ReadTrustedFile(dir_ + "/l0", kBound);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().code(), ELOOP);
}

// The bound is the largest size read: a file of exactly that many bytes is read whole, one
// byte more is refused, whatever stat said before the read.
TEST_F(TrustedFileTest, AFileOfExactlyTheBoundIsRead) {
  const std::string exact(kBound, 'a');
  auto got = ReadTrustedFile(Write(dir_, "exact.json", exact, 0600), kBound);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->content, exact);
  const std::string over = Write(dir_, "over.json", exact + "a", 0600);
  auto refused = ReadTrustedFile(over, kBound);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), over + ": it is larger than 1000 bytes (1001 bytes)");
  EXPECT_EQ(refused.error().code(), kUntrusted);
}

// Every directory from the root down counts, not only the file's own: another user who may
// rename what is in a directory above could choose which file of root's is read. The name is
// taken as the system resolves it, so a trailing "/" or "/." never makes a link count that
// would not count without it.
TEST_F(TrustedFileTest, EveryDirectoryAboveCountsHoweverTheNameIsWritten) {
  const bool root = ::geteuid() == 0;
  const std::string other_owned = dir_ + "/other";  // another user's, 0755
  Write(other_owned + "/sub", "c.json", "{}", 0600);
  const std::string open = dir_ + "/open";  // every user's, without the sticky bit
  Write(open + "/sub", "c.json", "{}", 0600);
  // chmod comes after Write, whose create_directories made the directory with the default mode.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string sticky = dir_ + "/sticky";  // every user's, with it (as /tmp)
  Write(sticky + "/sub", "c.json", "{}", 0600);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  Write(dir_ + "/real", "c.json", "{}", 0600);
  // An absolute target here and a relative one for mine; both lead to dir_/real.
  fs::create_symlink(dir_ + "/real", dir_ + "/theirs");  // another user's link to a directory
  fs::create_symlink("real", dir_ + "/mine");            // this user's
  if (root) {
    ASSERT_EQ(::chown(other_owned.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::lchown((dir_ + "/theirs").c_str(), kOther, kOther), 0);
  }
  // Built from geteuid, though the cases that use it run only as root, where it is 0.
  const std::string not_mine = fmt::format("owned by uid 65534, not by uid {} of this process", ::geteuid());
  // Several paths write the same name with doubled slashes, "." or a trailing "/"; each spelling
  // must bring the same verdict as the plain one.
  struct Case {
    std::string path;
    std::string want;  // the error after "<path>: ", or "" to read "{}"
    bool needs_root = false;
  } cases[] = {
      {other_owned + "/sub/c.json", "the directory " + other_owned + " above it: it is " + not_mine, true},
      {open + "/sub/c.json",
       "the directory " + open + " above it: it is writable by group or others without the sticky bit (mode 0777)"},
      {sticky + "/sub/c.json", ""},
      {sticky + "//sub/./c.json/", ""},
      {dir_ + "/theirs/c.json", "the symbolic link " + dir_ + "/theirs above it is " + not_mine, true},
      {dir_ + "/theirs/./c.json", "the symbolic link " + dir_ + "/theirs above it is " + not_mine, true},
      {dir_ + "/theirs//c.json", "the symbolic link " + dir_ + "/theirs above it is " + not_mine, true},
      {dir_ + "/mine/c.json", ""},
      {dir_ + "/mine/../real/./c.json", ""},
      {dir_ + "/mine/c.json/..", "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.needs_root && !root) continue;
    auto got = ReadTrustedFile(c.path, kBound);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->content, "{}");
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.path + ": " + c.want);
    EXPECT_EQ(got.error().code(), kUntrusted);
  }

  // The directories themselves, as the lock directory is opened.
  struct DirCase {
    std::string dir;
    std::string want;  // the error, or "" to open it
    bool needs_root = false;
  } dirs[] = {
      {dir_ + "/theirs", "it is a symbolic link " + not_mine, true},
      {dir_ + "/theirs/", "it is a symbolic link " + not_mine, true},
      {dir_ + "/theirs/.", "it is a symbolic link " + not_mine, true},
      {dir_ + "/theirs//", "it is a symbolic link " + not_mine, true},
      {other_owned + "/sub", "the directory " + other_owned + " above it: it is " + not_mine, true},
      {other_owned, ""},  // its own checks are the caller's
      {dir_ + "/mine/", ""},
  };
  for (const DirCase& c : dirs) {
    SCOPED_TRACE(c.dir);
    if (c.needs_root && !root) continue;
    auto opened = OpenDirectory(c.dir);
    if (c.want.empty()) {
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      ::close(*opened);
      continue;
    }
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), c.want);
    EXPECT_EQ(opened.error().code(), kUntrusted);
  }
}

TEST_F(TrustedFileTest, ThePermissionBitsComeBack) {
  auto got = ReadTrustedFile(Write(dir_, "c.json", "x", 0640), kBound);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // mode carries the file's permission bits as set by chmod, 0640 here.
  EXPECT_EQ(got->mode, 0640u);
  EXPECT_EQ(got->content, "x");
}

}  // namespace
}  // namespace qz::os
