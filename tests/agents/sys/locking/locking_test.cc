#include "agents/sys/locking/locking.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace qz::locking {
namespace {

class LockDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qz-lock-XXXXXX";
    root = ::mkdtemp(tmpl);
    dir = root + "/var/lock/quenzar";  // parents made on the way
  }
  void TearDown() override { std::system(("chmod -R u+w " + root + "; rm -rf " + root).c_str()); }

  // A child that takes the lock and then waits to be killed; returns its pid once it holds
  // the lock.
  pid_t Holder() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      char ok = LockProcess(dir, "qz-mssql-metrics_42") ? 'n' : 'y';
      (void)!::write(p[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(p[1]);
    char ok = 0;
    EXPECT_EQ(::read(p[0], &ok, 1), 1);
    ::close(p[0]);
    EXPECT_EQ(ok, 'y');
    return pid;
  }

  // Exit status of a fresh process that tries the lock the way the start-up does.
  int Second() {
    pid_t pid = ::fork();
    if (pid == 0) {
      LockProcessOrExit(dir, "qz-mssql-metrics_42");
      ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string root, dir;
};

TEST_F(LockDir, SecondInstanceRefusedUntilTheFirstIsKilled) {
  pid_t first = Holder();
  EXPECT_EQ(Second(), 5);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/qz-mssql-metrics_42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(::umask(022)));

  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  EXPECT_EQ(Second(), 0);  // the left-behind file is reused
  // Another host id is another lock.
  pid_t again = Holder();
  pid_t other = ::fork();
  if (other == 0) {
    LockProcessOrExit(dir, "qz-mssql-metrics_43");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(other, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::kill(again, SIGKILL);
  ::waitpid(again, nullptr, 0);
}

TEST_F(LockDir, UncreatableDirectoryIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string file = root + "/plainfile";
  std::system(("touch " + file).c_str());
  EXPECT_EXIT(LockProcess(file + "/sub", "x"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(/tmp/qz-lock-.*/plainfile/sub\\)");
}

TEST_F(LockDir, DirectoriesOthersCouldChangeAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;  // (uid_t)-1: this process's
    const char* why;
  } cases[] = {
      {"group-writable", 0775, uid_t(-1), "it is writable by group or others \\(mode 0775\\)"},
      {"world-writable and sticky", 01777, uid_t(-1), "it is writable by group or others \\(mode 1777\\)"},
      {"another user's", 0755, 65534, "it is owned by uid 65534, not by uid [0-9]+ of this process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != uid_t(-1) && ::geteuid() != 0) continue;  // only root can give a directory away
    const std::string base = std::to_string(c.mode) + "-" + std::to_string(c.owner);
    const std::string d = root + "/" + base;
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    if (c.owner != uid_t(-1)) ASSERT_EQ(::chown(d.c_str(), c.owner, c.owner), 0);
    EXPECT_EXIT(LockProcess(d, "x"), ::testing::ExitedWithCode(1),
                // The death test's own run makes its own temporary directory.
                "refusing locking directory \\(/tmp/qz-lock-.*/" + base + "\\): " + c.why);
    struct stat st;
    EXPECT_NE(::lstat((d + "/x").c_str(), &st), 0) << "nothing is created in it";
  }
}

TEST_F(LockDir, LinksAreNotFollowed) {
  ASSERT_EQ(std::system(("mkdir -p " + dir + " " + root + "/elsewhere").c_str()), 0);
  // A link at the lock file's name: refused, and its target never created.
  const std::string target = root + "/elsewhere/created";
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/qz-mssql-metrics_42").c_str()), 0);
  kit::Error err = LockProcess(dir, "qz-mssql-metrics_42");
  EXPECT_EQ(err.code(), ELOOP);
  EXPECT_EQ(err.message(), "lock file " + dir + "/qz-mssql-metrics_42 is a symbolic link, which is not followed");
  struct stat st;
  EXPECT_NE(::lstat(target.c_str(), &st), 0);
  // A directory that is a link of this user's own (as /var/lock to /run/lock) is used.
  const std::string linked = root + "/linked";
  ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), linked.c_str()), 0);
  EXPECT_FALSE(LockProcess(linked, "qz-mssql-metrics_42"));
  EXPECT_EQ(::lstat((root + "/elsewhere/qz-mssql-metrics_42").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(IsSupervisorChild, EmptyValueIsNotAChild) {
  ::unsetenv("__QZ_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
  ::setenv("__QZ_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  ::setenv("__QZ_SUPERVISOR", "1", 1);
  EXPECT_TRUE(IsSupervisorChild());  // read on every call
  ::unsetenv("__QZ_SUPERVISOR");
}

}  // namespace
}  // namespace qz::locking
