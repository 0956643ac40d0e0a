#include "log/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/panic.h"
#include "log/syslog.h"

namespace qz::log {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class Capture : public Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// 2026-12-14 16:05:09 UTC.
constexpr time_t kStamp = 1797264309;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    out = std::make_shared<Capture>();
    SetOutput(out, true);
    SetClockForTest([] { return std::chrono::system_clock::from_time_t(kStamp); });
    SetPidForTest([] { return 4242; });
    SetLevel(INFO);
  }
  void TearDown() override {
    SetLevel(INFO);
    SetOutput(nullptr, true);
    SetClockForTest(nullptr);
    SetPidForTest(nullptr);
  }
  std::shared_ptr<Capture> out;
};

TEST_F(LogTest, LineLayoutPerLevel) {
  struct Row {
    int level;
    std::vector<std::string> want;
  };
  // Each row logs the same four calls; the level decides what passes and the body form.
  const std::vector<Row> rows = {
      {DISABLED, {}},
      {FATAL, {}},
      {ERROR, {}},
      {WARN, {"2026/12/14 16:05:09 [WARN] w 3\n"}},
      {INFO, {"2026/12/14 16:05:09 [WARN] pid[4242] w 3\n", "2026/12/14 16:05:09 [INFO] pid[4242] checkin OK\n"}},
      {VERBOSE,
       {"2026/12/14 16:05:09 [WARN] pid[4242] w 3\n", "2026/12/14 16:05:09 [INFO] pid[4242] checkin OK\n",
        "2026/12/14 16:05:09 [VERBOSE] pid[4242] v\n"}},
      {DEBUG,
       {"2026/12/14 16:05:09 [WARN] pid[4242] w 3\n", "2026/12/14 16:05:09 [INFO] pid[4242] checkin OK\n",
        "2026/12/14 16:05:09 [VERBOSE] pid[4242] v\n", "2026/12/14 16:05:09 [DEBUG] pid[4242] d\n"}},
  };
  for (const auto& row : rows) {
    out->lines.clear();
    SetLevel(row.level);
    Warnf("w {}", 3);
    Printf("checkin {}", "OK");
    Write(VERBOSE, "v");
    Debug("d");
    EXPECT_EQ(out->lines, row.want) << "level " << row.level;
  }
}

TEST_F(LogTest, SourceLevelShowsCallerPosition) {
  SetLevel(SOURCE);
  EXPECT_EQ(Level(), DEBUG);
  int line = __LINE__ + 1;
  Debugf("x={}", 1);
  Debug("plain");
  ASSERT_EQ(out->lines.size(), 2u);
  EXPECT_EQ(out->lines[0], "2026/12/14 16:05:09 log_test.cc:" + std::to_string(line) + ": [DEBUG] pid[4242] x=1\n");
  EXPECT_EQ(out->lines[1], "2026/12/14 16:05:09 log_test.cc:" + std::to_string(line + 1) + ": [DEBUG] pid[4242] plain\n");

  SetLevel(DEBUG);
  out->lines.clear();
  Debug("again");
  EXPECT_THAT(out->lines, ElementsAre("2026/12/14 16:05:09 [DEBUG] pid[4242] again\n"));
}

TEST_F(LogTest, SetLevelClamps) {
  SetLevel(9);
  EXPECT_EQ(Level(), DEBUG);
  Debug("d");
  ASSERT_EQ(out->lines.size(), 1u);
  EXPECT_THAT(out->lines[0], ::testing::HasSubstr("log_test.cc:"));
  SetLevel(-1);
  EXPECT_EQ(Level(), DISABLED);
}

TEST_F(LogTest, NewlineHandling) {
  Println("one");
  Print("two\n");
  Warnln("three");
  EXPECT_THAT(out->lines, ElementsAre("2026/12/14 16:05:09 [INFO] pid[4242] one\n", "2026/12/14 16:05:09 [INFO] pid[4242] two\n",
                                      "2026/12/14 16:05:09 [WARN] pid[4242] three\n"));
}

// Whatever a message carries, one call is one line: outside bytes are escaped, a huge
// value is cut, and only the agent's own multi-line texts keep their newlines.
TEST_F(LogTest, OutsideBytesNeverLeaveTheLine) {
  Printf("srvPerm=[{}]", std::string("VIEW\r\n2026/01/01 00:00:00 [INFO] forged\x1b[31m\0\xE2\x80\xAE", 48));
  WriteLine("[FATAL] pid[1] bad \x07" "bell\n");
  Warnf("user {}", std::string(1 << 20, 'u'));
  WarnLines("[robustly] boom\x1b\n#0 frame one\n#1 frame two");
  ASSERT_EQ(out->lines.size(), 4u);
  EXPECT_EQ(out->lines[0],
            "2026/12/14 16:05:09 [INFO] pid[4242] srvPerm=[VIEW\\r\\n2026/01/01 00:00:00 [INFO] forged\\x1b[31m"
            "\\x00\\u202e]\n");
  EXPECT_EQ(out->lines[1], "2026/12/14 16:05:09 [FATAL] pid[1] bad \\abell\n");
  EXPECT_LE(out->lines[2].size(), kMaxBodyBytes + 80);
  EXPECT_TRUE(out->lines[2].ends_with("...(1048598 bytes)\n")) << out->lines[2].substr(out->lines[2].size() - 40);
  EXPECT_EQ(out->lines[3], "2026/12/14 16:05:09 [WARN] pid[4242] [robustly] boom\\x1b\n#0 frame one\n#1 frame two\n");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(std::count(out->lines[i].begin(), out->lines[i].end(), '\n'), 1) << i;
}

// A format is the agent's own text: its tabs and line breaks are written as they are, while
// the values put into it stay escaped, whatever their kind, width or precision, and literal braces stay.
TEST_F(LogTest, OwnTabsAndLineBreaksOfAFormatStay) {
  SetLevel(DEBUG);
  Debugf("\tCheckin done! Go again at {}", std::string("12:00\n2026/01/01 00:00:00 [INFO] forged\t"));
  Printf("EXIT CLEANUP PANIC: {}\n{}", "boom\x1b", "#0 frame\n\tfile.cc:1");
  Warnf("{{literal}} {1:>4}|{0:.2f}\tafter\r", 1.0 / 3, "ab\x07");
  Write(VERBOSE, "head\n{}", std::string_view("v\nw"));
  Printf("no line break here: {}", "a\tb");
  EXPECT_THAT(out->lines,
              ElementsAre("2026/12/14 16:05:09 [DEBUG] pid[4242] \tCheckin done! Go again at 12:00\\n2026/01/01 00:00:00 "
                          "[INFO] forged\\t\n",
                          "2026/12/14 16:05:09 [INFO] pid[4242] EXIT CLEANUP PANIC: boom\\x1b\n#0 frame\\n\\tfile.cc:1\n",
                          "2026/12/14 16:05:09 [WARN] pid[4242] {literal}  ab\\a|0.33\tafter\\r\n",
                          "2026/12/14 16:05:09 [VERBOSE] pid[4242] head\nv\\nw\n",
                          "2026/12/14 16:05:09 [INFO] pid[4242] no line break here: a\\tb\n"));
}

TEST_F(LogTest, PanicCarriesMessageAtEveryLevel) {
  SetLevel(DISABLED);
  try {
    Panicf("bad {}", 7);
    FAIL() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_EQ(p.message(), "bad 7");
  }
  EXPECT_TRUE(out->lines.empty());

  // ERROR lets the panic's FATAL line through, but no warnings.
  SetLevel(ERROR);
  Warn("hidden");
  EXPECT_THROW(Panic("boom"), kit::Panic);
  EXPECT_THAT(out->lines, ElementsAre("2026/12/14 16:05:09 [FATAL] boom\n"));
}

TEST_F(LogTest, LevelNames) {
  const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(LevelName(i), names[i]);
  EXPECT_THROW(LevelName(8), kit::Panic);
  EXPECT_THROW(LevelName(-1), kit::Panic);
}

TEST_F(LogTest, WriteLineBypassesTheLevel) {
  SetLevel(DISABLED);
  WriteLine("stats 1");
  EXPECT_THAT(out->lines, ElementsAre("2026/12/14 16:05:09 stats 1\n"));
}

TEST_F(LogTest, FatalExitsOneEvenWhenDisabled) {
  EXPECT_EXIT(
      {
        SetOutput(nullptr, true);
        SetLevel(DISABLED);
        Fatalf("gone {}", 1);
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(
      {
        SetOutput(nullptr, true);
        Fatal("gone");
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[4242\\] gone\n");
}

TEST_F(LogTest, SyslogLinesCarryNoDate) {
  std::string path = ::testing::TempDir() + "qz-log-test-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  int srv = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(srv, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  EXPECT_TRUE(UseSyslogAt("qz-test", {"/nonexistent/qz.sock"}));  // error: the old output stays
  Print("still captured");
  EXPECT_EQ(out->lines.size(), 1u);

  ASSERT_FALSE(UseSyslogAt("qz-test", {path}));
  Print("hello");
  char buf[512];
  ssize_t n = ::recv(srv, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string got(buf, static_cast<size_t>(n));
  EXPECT_THAT(got, MatchesRegex("<6>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]{8} qz-test\\[[0-9]+\\]: \\[INFO\\] pid\\[4242\\] hello\n"));
  ::close(srv);
  ::unlink(path.c_str());
}

TEST_F(LogTest, UseLogfileKeepsHeaderAndOldOutputOnError) {
  std::string dir = ::testing::TempDir() + "qz-log-file-" + std::to_string(::getpid());
  std::string blocker = dir + ".plain";
  FILE* f = std::fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(UseLogfile(blocker + "/agent.log"));  // the parent is a plain file
  Print("kept");
  EXPECT_EQ(out->lines.size(), 1u);

  std::string path = dir + "/agent.log";
  ASSERT_FALSE(UseLogfile(path));
  Printf("to file {}", 1);
  Flush();
  std::FILE* in = std::fopen(path.c_str(), "r");
  ASSERT_NE(in, nullptr);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, in);
  std::fclose(in);
  EXPECT_EQ(std::string(buf, n), "2026/12/14 16:05:09 [INFO] pid[4242] to file 1\n");
  std::remove(path.c_str());
  std::remove(dir.c_str());
  std::remove(blocker.c_str());
}

}  // namespace
}  // namespace qz::log
