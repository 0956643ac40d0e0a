#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "log/logfile/logfile.h"

namespace qz::logfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const fs::path& p, const std::string& body) { std::ofstream(p) << body; }

// The end of the note of a path that could not be reopened.
const std::string kNotReopened =
    "; the log file could not be reopened at its path, so the lines go on into the file that was at it until it can";

// A temporary directory, UTC local time, and a clock the test steps.
class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/qz-logfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Options Opts(int64_t max_size, int max_backups) {
    Options o;
    o.MaxSize = max_size;
    o.MaxBackups = max_backups;
    o.Now = [this] { return now_; };
    return o;
  }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  // 2024-01-02 03:04:05 UTC
  system_clock::time_point now_ = system_clock::time_point(seconds(1704164645));
};

TEST_F(LogfileTest, RotatesBeforeAWriteWouldPassMaxSize) {
  const std::string path = (dir_ / "agent.log").string();
  auto w = Open(path, Opts(100, 0));
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_TRUE((*w)->WriteBytes(std::string(90, 'a')).ok());
  auto n = (*w)->WriteBytes(std::string(20, 'b'));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 20u);
  EXPECT_EQ(Slurp(path + ".20240102.0304"), std::string(90, 'a'));
  EXPECT_EQ(Slurp(path), std::string(20, 'b'));
  // The logger sees the writer as its output.
  log::Output& out = **w;
  out.Write("line\n");
  out.Flush();
  EXPECT_EQ(Slurp(path), std::string(20, 'b') + "line\n");

  // A write longer than MaxSize goes whole into a new file, even when the old one is empty.
  w = Open((dir_ / "big.log").string(), Opts(10, 0));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->WriteBytes(std::string(25, 'x')).ok());
  EXPECT_EQ(Slurp(dir_ / "big.log"), std::string(25, 'x'));
  EXPECT_EQ(Slurp(dir_ / "big.log.20240102.0304"), "");
}

TEST_F(LogfileTest, ThreeRotationsInOneMinuteAndARestart) {
  const std::string path = (dir_ / "agent.log").string();
  {
    auto w = Open(path, Opts(5, 0));
    ASSERT_TRUE(w.ok());
    for (const char* s : {"1111", "2222", "3333", "4444"}) ASSERT_TRUE((*w)->WriteBytes(s).ok());
  }
  EXPECT_EQ(Slurp(path + ".20240102.0304"), "1111");
  EXPECT_EQ(Slurp(path + ".20240102.0304.1"), "2222");
  EXPECT_EQ(Slurp(path + ".20240102.0304.2"), "3333");
  // A restarted writer learns the last backup from disk.
  auto w = Open(path, Opts(5, 0));
  ASSERT_TRUE((*w)->WriteBytes("5555").ok());
  EXPECT_EQ(Slurp(path + ".20240102.0304.3"), "4444");
  EXPECT_EQ(Slurp(path), "5555");
}

TEST_F(LogfileTest, ClockSteppedBackNeverOverwritesABackup) {
  const std::string path = (dir_ / "agent.log").string();
  auto w = Open(path, Opts(5, 0));
  ASSERT_TRUE((*w)->WriteBytes("aaaa").ok());
  ASSERT_TRUE((*w)->WriteBytes("bbbb").ok());  // -> .0304
  now_ += minutes(1);
  ASSERT_TRUE((*w)->WriteBytes("cccc").ok());  // -> .0305
  now_ -= minutes(1);                           // the clock steps back (or daylight-saving time ends)
  ASSERT_TRUE((*w)->WriteBytes("dddd").ok());  // -> .0304 is taken: .0304.1
  now_ += minutes(1);
  ASSERT_TRUE((*w)->WriteBytes("eeee").ok());  // -> .0305 is taken: .0305.1
  EXPECT_EQ(Slurp(path + ".20240102.0304"), "aaaa");
  EXPECT_EQ(Slurp(path + ".20240102.0305"), "bbbb");
  EXPECT_EQ(Slurp(path + ".20240102.0304.1"), "cccc");
  EXPECT_EQ(Slurp(path + ".20240102.0305.1"), "dddd");
  EXPECT_EQ(Slurp(path), "eeee");
}

TEST_F(LogfileTest, PruningKeepsTheNewestAndLeavesDecoys) {
  // Glob metacharacters in the name: the pattern log[1].txt.* would also match log1.txt.*.
  const std::string path = (dir_ / "log[1]*.txt").string();
  for (const char* s : {".20230101.0000", ".20230101.0001", ".20230101.0001.1", ".20230101.0001.2", ".20230102.0000"}) {
    Put(path + s, s);
  }
  const std::vector<std::string> decoys = {
      "log[1]*.txt.2023010a.0000",           // letters in the date
      "log[1]*.txt.20230101.0000.x",         // an index that is not a number
      "log[1]*.txt.20230101.00001",          // five digits of time
      "log1X.txt.20200101.0000",             // what the glob pattern would match
      "log[1]*.txt.20200101.0000.99999999999",  // an index out of range
  };
  for (const auto& d : decoys) Put(dir_ / d, "decoy");

  auto listed = ListBackups(path);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0], (BackupInfo{"20230102.0000", 0}));
  EXPECT_EQ(listed[1], (BackupInfo{"20230101.0001", 2}));
  EXPECT_EQ(listed[4], (BackupInfo{"20230101.0000", 0}));

  auto w = Open(path, Opts(5, 3));
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_TRUE((*w)->WriteBytes("new1").ok());
  ASSERT_TRUE((*w)->WriteBytes("new2").ok());  // rotates: keeps the 2 newest, adds one
  std::set<std::string> want = {"log[1]*.txt", "log[1]*.txt.20230102.0000", "log[1]*.txt.20230101.0001.2",
                                "log[1]*.txt.20240102.0304"};
  want.insert(decoys.begin(), decoys.end());
  EXPECT_EQ(Names(), want);

  // MaxBackups 0 removes nothing.
  auto w0 = Open(path, Opts(5, 0));
  ASSERT_TRUE((*w0)->WriteBytes("new3").ok());
  EXPECT_EQ(ListBackups(path).size(), 4u);
}

TEST_F(LogfileTest, OneOrTwoBackupsAllowedRemoveEveryOlderOne) {
  // Backups left by earlier runs, and the writer's own: with MaxBackups n, each rotation
  // leaves the newest n, its own included.
  struct Case {
    int max_backups;
    std::set<std::string> after_first, after_second;
  } cases[] = {
      {1, {"agent.log", "agent.log.20240102.0304"}, {"agent.log", "agent.log.20240102.0305"}},
      {2,
       {"agent.log", "agent.log.20240102.0304", "agent.log.20230101.0002"},
       {"agent.log", "agent.log.20240102.0305", "agent.log.20240102.0304"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_backups);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    now_ = system_clock::time_point(seconds(1704164645));
    const std::string path = (dir_ / "agent.log").string();
    for (const char* s : {".20230101.0000", ".20230101.0001", ".20230101.0001.1", ".20230101.0002"}) Put(path + s, s);
    auto w = Open(path, Opts(5, c.max_backups));
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_TRUE((*w)->WriteBytes("1111").ok());
    ASSERT_TRUE((*w)->WriteBytes("2222").ok());  // rotates
    EXPECT_EQ(Names(), c.after_first);
    now_ += minutes(1);
    ASSERT_TRUE((*w)->WriteBytes("3333").ok());  // rotates again
    EXPECT_EQ(Names(), c.after_second);
    EXPECT_EQ(Slurp(path + ".20240102.0305"), "2222");
    EXPECT_EQ(Slurp(path), "3333");
  }
}

TEST_F(LogfileTest, ExternalDeletionReopensAndMovesCapturedDescriptors) {
  const std::string path = (dir_ / "agent.log").string();
  const int saved_out = dup(STDOUT_FILENO);
  const int saved_err = dup(STDERR_FILENO);
  Options o = Opts(0, 0);
  o.CaptureStderr = true;
  o.CaptureStdout = true;
  {
    auto w = Open(path, o);
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(write(STDERR_FILENO, "err1\n", 5), 5);
    ASSERT_TRUE((*w)->WriteBytes("line1\n").ok());
    fs::remove(path);
    ASSERT_TRUE((*w)->WriteBytes("line2\n").ok());
    ASSERT_EQ(write(STDERR_FILENO, "err2\n", 5), 5);
    ASSERT_EQ(write(STDOUT_FILENO, "out2\n", 5), 5);
    fs::rename(path, path + ".moved");
    ASSERT_TRUE((*w)->WriteBytes("line3\n").ok());
  }
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  EXPECT_EQ(Slurp(path + ".moved"), "line2\nerr2\nout2\n");
  EXPECT_EQ(Slurp(path), "line3\n");
}

TEST_F(LogfileTest, LinksAtThePathAreNeverFollowed) {
  const std::string path = (dir_ / "agent.log").string();
  Put(dir_ / "target", "keep\n");
  fs::create_symlink(dir_ / "target", path);
  auto w = Open(path, Opts(0, 0));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "open log file \"" + path + "\": it is a symbolic link, which is not followed");
  EXPECT_EQ(Slurp(dir_ / "target"), "keep\n");

  // A file replaced by a link while the writer runs: its lines go on into the file in hand,
  // never to the link's target.
  fs::remove(path);
  auto ok = Open(path, Opts(0, 0));
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE((*ok)->WriteBytes("line1\n").ok());
  fs::rename(path, path + ".old");
  fs::create_symlink(dir_ / "target", path);
  EXPECT_TRUE((*ok)->WriteBytes("line2\n").ok());
  EXPECT_EQ((*ok)->TakeNotice(),
            "open log file \"" + path + "\": it is a symbolic link, which is not followed" + kNotReopened);
  EXPECT_EQ(Slurp(dir_ / "target"), "keep\n");
  EXPECT_EQ(Slurp(path + ".old"), "line1\nline2\n");
  fs::remove(path);
  ASSERT_TRUE((*ok)->WriteBytes("line3\n").ok());
  EXPECT_EQ(Slurp(path), "line3\n");
}

TEST_F(LogfileTest, NamedPipesAtThePathAreRefusedWithoutWaiting) {
  const std::string path = (dir_ / "agent.log").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  const std::string refused = "open log file \"" + path + "\": it is not a regular file";
  // No one reads it: the open would wait for a reader.
  auto w = Open(path, Opts(0, 0));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), refused);
  // Someone reads it, and could stop reading: every write would wait.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  w = Open(path, Opts(0, 0));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), refused);

  // A file replaced by a pipe while the writer runs: its lines are lost, none reach the pipe.
  const std::string other = (dir_ / "other.log").string();
  auto ok = Open(other, Opts(0, 0));
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE((*ok)->WriteBytes("line1\n").ok());
  fs::remove(other);
  fs::rename(path, other);
  auto again = (*ok)->WriteBytes("line2\n");
  ASSERT_TRUE(again.ok());  // into the removed file in hand
  EXPECT_EQ((*ok)->TakeNotice(), "open log file \"" + other + "\": it is not a regular file" + kNotReopened);
  char buf[16];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "the pipe received a line";
  ::close(reader);
  fs::remove(other);
  ASSERT_TRUE((*ok)->WriteBytes("line3\n").ok());
  EXPECT_EQ(Slurp(other), "line3\n");
}

// The path cannot be reopened after a rotation from outside (here a directory stands in for a
// file this user may not write): the lines go on into the file in hand, which the logger is
// told once, and each later write tries the path again.
TEST_F(LogfileTest, APathThatCannotBeReopenedKeepsTheFileInHand) {
  const std::string path = (dir_ / "agent.log").string();
  auto w = Open(path, Opts(0, 0));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->WriteBytes("line1\n").ok());
  EXPECT_EQ((*w)->TakeNotice(), "");
  fs::rename(path, path + ".1");
  fs::create_directory(path);
  ASSERT_TRUE((*w)->WriteBytes("line2\n").ok());
  EXPECT_EQ((*w)->TakeNotice(), "open log file \"" + path + "\": Is a directory" + kNotReopened);
  ASSERT_TRUE((*w)->WriteBytes("line3\n").ok());
  EXPECT_EQ((*w)->TakeNotice(), "") << "said once";
  EXPECT_EQ(Slurp(path + ".1"), "line1\nline2\nline3\n");
  fs::remove(path);
  ASSERT_TRUE((*w)->WriteBytes("line4\n").ok());
  EXPECT_EQ(Slurp(path), "line4\n");
  EXPECT_EQ(Slurp(path + ".1"), "line1\nline2\nline3\n");
  // A second failure, after the path worked again, is said again.
  fs::rename(path, path + ".2");
  fs::create_directory(path);
  ASSERT_TRUE((*w)->WriteBytes("line5\n").ok());
  EXPECT_NE((*w)->TakeNotice(), "");
  EXPECT_EQ(Slurp(path + ".2"), "line4\nline5\n");
}

// A write the file system cut short inside a line (a full disk, here the file-size limit):
// the next write ends that line first.
TEST_F(LogfileTest, ALineCutShortIsEndedBeforeTheNext) {
  const std::string path = (dir_ / "agent.log").string();
  auto w = Open(path, Opts(0, 0));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->WriteBytes("first line\n").ok());
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_FALSE((*w)->WriteBytes("second line\n").ok());  // 5 of its bytes fit
  EXPECT_FALSE((*w)->WriteBytes("third line\n").ok());   // none fit
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE((*w)->WriteBytes("fourth line\n").ok());
  ASSERT_TRUE((*w)->WriteBytes("fifth line\n").ok());
  EXPECT_EQ(Slurp(path), "first line\nsecon\nfourth line\nfifth line\n");
}

TEST_F(LogfileTest, BadDirectoryNamesThePath) {
  Put(dir_ / "plainfile", "x");
  const std::string path = (dir_ / "plainfile" / "sub" / "agent.log").string();
  auto w = Open(path, Opts(0, 0));
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().message().find(path), std::string::npos) << w.error().message();
  EXPECT_NE(w.error().message().find("plainfile"), std::string::npos);

  // A missing directory is created; the file gets mode 0640 before the umask.
  const std::string nested = (dir_ / "a" / "b" / "agent.log").string();
  auto ok = Open(nested, Opts(0, 0));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0137, 0u);
  EXPECT_TRUE((*ok)->Close().ok());
  EXPECT_FALSE((*ok)->Close().ok());
}

}  // namespace
}  // namespace qz::logfile
