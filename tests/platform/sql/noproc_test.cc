// The pool where /proc cannot be read (sandboxes, chroots, strict security profiles): this
// program runs its cancel, close and deadline tests again in a child with a mount namespace
// of its own, whose /proc is an empty file system. Needs CAP_SYS_ADMIN; skipped where the
// kernel refuses.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace qz::sql {
namespace {

constexpr char kHiddenEnv[] = "QZ_TEST_PROC_HIDDEN";
constexpr int kRefused = 77;

bool InHiddenChild() { return std::getenv(kHiddenEnv) != nullptr; }

}  // namespace
}  // namespace qz::sql

// The leak checker of the AddressSanitizer build lists the process's threads in /proc, so it
// cannot run in the child (nor read its options there: the sanitizers read the environment
// from /proc as well); the same tests run with it in the parent.
extern "C" int __lsan_is_turned_off() { return qz::sql::InHiddenChild() ? 1 : 0; }

namespace qz::sql {
namespace {

// Run in the child only: /proc holds nothing there.
TEST(PoolWithoutProc, ProcIsHidden) {
  if (!InHiddenChild()) GTEST_SKIP() << "runs in the child of RunsWithProcHidden";
  EXPECT_NE(::access("/proc/self/task", F_OK), 0);
  EXPECT_NE(::access("/proc/self/stat", F_OK), 0);
}

TEST(PoolWithoutProc, RunsWithProcHidden) {
  if (InHiddenChild()) GTEST_SKIP() << "already inside";
  char exe[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0) << std::strerror(errno);
  // Built before the fork: between fork and exec the child makes system calls only.
  std::vector<std::string> args_s{exe,
                                  "--gtest_filter=PoolWithoutProc.ProcIsHidden:Pool.CancelStopsALongResult:"
                                  "Pool.InterruptsLeaveAStatementWaitingForItsReplyAlone:"
                                  "Pool.AStatementWithoutADeadlineKeepsNoTimeOutOfTheOneBefore:"
                                  "Pool.DeadlineBoundsASilentServer:Pool.CloseWhileTheRequestIsWrittenLeavesItWhole:"
                                  "Pool.CloseAndCancelFreeACallerWhoseLoginHangs"};
  std::vector<std::string> env_s{std::string(kHiddenEnv) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  std::vector<char*> args, env;
  for (auto& a : args_s) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(kRefused);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kRefused);
    if (::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=555") != 0) ::_exit(kRefused);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kRefused) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a pool test failed with /proc hidden (its output is above)";
}

}  // namespace
}  // namespace qz::sql
