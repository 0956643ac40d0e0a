// Symbolisation of this program's own stacks: names, files, lines and inlined calls as the
// stack texts show them, a batch in order, and what it leaves behind in the process.
#include "kit/stack.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kit/panic.h"
#include "support/sanitizers.h"

namespace qz::kit {
namespace {

volatile int g_sink = 0;

[[gnu::noinline]] std::vector<uintptr_t> leaf_captures() {
  std::vector<uintptr_t> pcs = capture_stack();
  g_sink = g_sink + 1;
  return pcs;
}
constexpr int kLeafCallLine = __LINE__ + 2;  // the call of the leaf below
[[gnu::always_inline]] inline std::vector<uintptr_t> inlined_calls_leaf() {
  std::vector<uintptr_t> pcs = leaf_captures();
  g_sink = g_sink + 1;
  return pcs;
}
constexpr int kInlinedCallLine = __LINE__ + 3;  // the call of the inlined function below
[[gnu::noinline]] std::vector<uintptr_t> outer_calls_inlined() {
  g_sink = g_sink + 1;
  std::vector<uintptr_t> pcs = inlined_calls_leaf();
  g_sink = g_sink + 1;
  return pcs;
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Symbolize, NamesOwnFunctionsFilesLinesAndInlinedCalls) {
  std::vector<uintptr_t> pcs = outer_calls_inlined();
  ASSERT_GE(pcs.size(), 3u);
  std::vector<Frame> frames = symbolize(pcs);
  std::string text = format_frames(frames);
  size_t leaf = 0;  // 0 but where the C library's backtrace is wrapped (sanitizers)
  while (leaf < frames.size() && frames[leaf].function != "leaf_captures") ++leaf;
  ASSERT_LT(leaf, frames.size()) << text;
  EXPECT_TRUE(ends_with(frames[leaf].file, "/tests/kit/stack_test.cc")) << text;
  // The call in the inlined function and the call of it share one return address: two
  // frames, innermost first.
  size_t i = leaf + 1;
  while (i < frames.size() && frames[i].pc == frames[leaf].pc) ++i;
  ASSERT_LT(i + 1, frames.size()) << text;
  EXPECT_EQ(frames[i].function, "inlined_calls_leaf") << text;
  EXPECT_EQ(frames[i].line, kLeafCallLine) << text;
  EXPECT_EQ(frames[i + 1].function, "outer_calls_inlined") << text;
  EXPECT_EQ(frames[i + 1].line, kInlinedCallLine) << text;
  EXPECT_EQ(frames[i + 1].pc, frames[i].pc);
  EXPECT_NE(std::find(pcs.begin(), pcs.end(), frames[i].pc), pcs.end()) << "each frame keeps its return address";
  EXPECT_NE(text.find("\ninlined_calls_leaf\n\t"), std::string::npos) << text;
  EXPECT_NE(text.find("/tests/kit/stack_test.cc:" + std::to_string(kLeafCallLine) + "\n"), std::string::npos)
      << text;
  // And on through the test's body, with its own frame.
  EXPECT_NE(text.find("\nTestBody\n\t"), std::string::npos) << text;
}

[[gnu::noinline]] int first_function(int x) { return x * 3 + g_sink; }
[[gnu::noinline]] int second_function(int x) { return x * 5 - g_sink; }

TEST(Symbolize, ABatchKeepsItsOrderAndLeavesUnknownAddressesUnnamed) {
  const auto a = reinterpret_cast<uintptr_t>(&first_function);
  const auto b = reinterpret_cast<uintptr_t>(&second_function);
  std::vector<std::vector<Frame>> each = symbolize_each({b, 16, a, b});
  ASSERT_EQ(each.size(), 4u);
  for (size_t i : {0u, 2u, 3u}) {
    ASSERT_EQ(each[i].size(), 1u) << i;
    EXPECT_TRUE(ends_with(each[i][0].file, "/tests/kit/stack_test.cc")) << each[i][0].file;
    EXPECT_GT(each[i][0].line, 0);
  }
  EXPECT_EQ(each[0][0].function, "second_function");
  EXPECT_EQ(each[0][0].pc, b);
  EXPECT_EQ(each[2][0].function, "first_function");
  EXPECT_EQ(each[2][0].pc, a);
  EXPECT_EQ(each[3][0].function, each[0][0].function);
  ASSERT_EQ(each[1].size(), 1u);
  EXPECT_EQ(each[1][0].pc, 16u);
  EXPECT_EQ(each[1][0].function, "");
  EXPECT_EQ(each[1][0].file, "");
  EXPECT_EQ(format_frames(each[1]), "??\n\t??:0\n");
  EXPECT_TRUE(symbolize_each({}).empty());
}

TEST(Symbolize, ThreadsAtOnceEachGetTheirNamesAndNoChildIsLeft) {
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (std::string& t : texts) {
    threads.emplace_back([&t] {
      t = current_stack_text();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& t : texts) EXPECT_NE(t.find("/tests/kit/stack_test.cc:"), std::string::npos) << t;
  // Every child was reaped: none is left, not even a zombie.
  int status;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

[[gnu::noinline]] void raise_beside_the_loader() { panic("beside the loader"); }

// Threads that hold the loader's lock nearly all the time (inside dl_iterate_phdr, and opening
// and closing a library) while stacks and batches are named: each still gets its names, in
// time. A copy of this process forked at such a moment would wait for ever on that lock.
TEST(Symbolize, NamesStacksWhileOtherThreadsHoldTheLoadersLock) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&stop] {
      while (!stop.load()) {
        ::dl_iterate_phdr(
            [](dl_phdr_info*, size_t, void*) {
              std::this_thread::sleep_for(std::chrono::microseconds(200));
              return 0;
            },
            nullptr);
      }
    });
  }
  busy.emplace_back([&stop] {
    while (!stop.load()) {
      if (void* h = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL)) ::dlclose(h);
    }
  });
  std::string text;
  try {
    raise_beside_the_loader();
  } catch (const Panic& p) {
    text = p.stack_text();
  }
  std::vector<std::string> batches;
  const auto a = reinterpret_cast<uintptr_t>(&first_function);
  for (int i = 0; i < 5; ++i) {
    std::vector<std::vector<Frame>> each = symbolize_each({a});
    batches.push_back(each.empty() || each[0].empty() ? "" : each[0][0].function);
  }
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_NE(text.find("raise_beside_the_loader"), std::string::npos) << text;
  EXPECT_NE(text.find("/tests/kit/stack_test.cc:"), std::string::npos) << text;
  for (const std::string& f : batches) EXPECT_EQ(f, "first_function");
}

// A library the program opened itself, which a helper started afresh has not loaded, is named
// from its own file, as its symbol table names it.
TEST(Symbolize, NamesCodeOfALibraryTheProgramOpened) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a case of the helper process; an AddressSanitizer build names frames in-process";
#endif
  void* h = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << ::dlerror();
  void* deflate = ::dlsym(h, "deflate");
  ASSERT_NE(deflate, nullptr);
  std::vector<std::vector<Frame>> each = symbolize_each({reinterpret_cast<uintptr_t>(deflate) + 4});
  ::dlclose(h);
  ASSERT_EQ(each.size(), 1u);
  ASSERT_FALSE(each[0].empty());
  EXPECT_EQ(each[0].back().function, "deflate");
}

[[gnu::noinline]] int third_function(int x) { return x * 7 + g_sink; }

// The descriptor of this program's binary that the helper is started from: the one open on the
// same file as /proc/self/exe. -1 when there is none.
int BinaryDescriptor() {
  struct stat exe {};
  if (::stat("/proc/self/exe", &exe) != 0) return -1;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == exe.st_dev && st.st_ino == exe.st_ino) return fd;
  }
  return -1;
}

// A batch whose addresses lie in several compilation units, interleaved, is named unit by unit
// and answered in its own order; a lambda's function is named from the debug information.
using IntFunction = int (*)(int);
[[gnu::noinline]] IntFunction lambda_of_a_function() {
  return +[](int x) { return x * 7 + g_sink; };
}

TEST(Symbolize, ABatchOverSeveralUnitsIsAnsweredInItsOrder) {
  const IntFunction in_lambda = lambda_of_a_function();
  const auto own = reinterpret_cast<uintptr_t>(&first_function);
  const auto lambda = reinterpret_cast<uintptr_t>(in_lambda);
  const auto format = reinterpret_cast<uintptr_t>(&format_frames);
  const auto other = reinterpret_cast<uintptr_t>(&second_function);
  std::vector<std::vector<Frame>> each = symbolize_each({format, own, lambda, format, other, own});
  ASSERT_EQ(each.size(), 6u);
  struct Want {
    size_t at;
    std::string function;  // the start of the outermost frame's
    std::string file_end;
  };
  for (const Want& w : {Want{0, "qz::kit::format_frames", "/src/kit/stack.cc"},
                        Want{1, "first_function", "/tests/kit/stack_test.cc"},
                        // the debug information's name, where the symbol table's is the whole path
                        Want{2, "_FUN", "/tests/kit/stack_test.cc"},
                        Want{3, "qz::kit::format_frames", "/src/kit/stack.cc"},
                        Want{4, "second_function", "/tests/kit/stack_test.cc"},
                        Want{5, "first_function", "/tests/kit/stack_test.cc"}}) {
    ASSERT_FALSE(each[w.at].empty()) << w.at;
    const Frame& f = each[w.at].back();
    EXPECT_EQ(f.function.substr(0, w.function.size()), w.function) << w.at << ": " << f.function;
    EXPECT_TRUE(ends_with(f.file, w.file_end)) << w.at << ": " << f.file;
    EXPECT_GT(f.line, 0) << w.at;
  }
  EXPECT_EQ(each[2].back().function, "_FUN");
  EXPECT_EQ(format_frames(each[0]), format_frames(each[3]));
}

// A batch's names are kept for the next batches (a profile's addresses nearly all come again
// in the next period's): named again after the helper can no longer be started, while an
// address never named before then stays unnamed. In a process of its own, whose helper's
// binary is closed halfway.
TEST(Symbolize, ABatchsNamesServeTheNextBatchesWithoutAHelper) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a case of the helper process; an AddressSanitizer build names frames in-process";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto a = reinterpret_cast<uintptr_t>(&first_function);
        const auto c = reinterpret_cast<uintptr_t>(&third_function);
        auto name = [](uintptr_t addr) {
          std::vector<std::vector<Frame>> each = symbolize_each({addr});
          return each.size() == 1 && !each[0].empty() ? each[0].back().function : std::string("?");
        };
        const std::string first = name(a);
        const int fd = BinaryDescriptor();
        if (fd >= 0) ::close(fd);
        const std::string again = name(a);
        const std::string unseen = name(c);
        fprintf(stderr, "first %s, again %s, unseen %s, binary fd %d\n", first.c_str(), again.c_str(),
                unseen.c_str(), fd);
        ::_exit(first == "first_function" && again == first && unseen.empty() && fd >= 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "first first_function, again first_function, unseen , binary fd");
  GTEST_FLAG_SET(death_test_style, "fast");
}

// Resident set size in bytes, from /proc/self/status.
size_t Rss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

[[gnu::noinline]] void raise_for_memory_test() { panic("measured"); }

// The debug information a symbolisation reads stays out of the process: a symbolised panic
// costs well under 1 MB that stays, where the debug information read takes tens of MB.
// Measured in a process of its own, which no earlier symbolisation has warmed.
TEST(Symbolize, APanicsStackTextCostsNoLastingMemory) {
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "resident sizes of a sanitizer build say nothing";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const size_t before = Rss();
        std::string text;
        try {
          raise_for_memory_test();
        } catch (const Panic& p) {
          text = p.stack_text();
        }
        const size_t after = Rss();
        fprintf(stderr, "resident set %zu bytes before, %zu after\n", before, after);
        bool named = text.find("raise_for_memory_test") != std::string::npos;
        ::_exit(named && after < before + (size_t{1} << 20) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "resident set [0-9]+ bytes before, [0-9]+ after");
  GTEST_FLAG_SET(death_test_style, "fast");
}

}  // namespace
}  // namespace qz::kit
