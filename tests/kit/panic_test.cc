#include "kit/panic.h"

#include <gtest/gtest.h>

#include "kit/error.h"
#include "kit/stack.h"

namespace qz::kit {
namespace {

[[gnu::noinline]] void raise_here() { panicf("bad {} {}", "thing", 7); }

TEST(Panic, CarriesMessageAndStackOfThrowSite) {
  try {
    raise_here();
    FAIL();
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "bad thing 7");
    std::string st = p.stack_text();
    EXPECT_NE(st.find("raise_here"), std::string::npos) << st;
    EXPECT_NE(st.find("panic_test.cc:"), std::string::npos) << st;
  }
}

// Each frame is named by its call, not by the code after it: a return address often lies in
// the next line's code (here the destructor of the message moved into the panic) or in the
// next function.
TEST(Panic, TheFirstFrameIsTheCallThatRaisedIt) {
  try {
    raise_here();
    FAIL();
  } catch (const Panic& p) {
    std::vector<Frame> frames = symbolize(p.stack());
    const std::string text = format_frames(frames);
    // An unoptimised build keeps the panic's own constructor as a frame of its own.
    size_t first = 0;
    while (first < frames.size() && frames[first].function.rfind("qz::kit::Panic::Panic(", 0) == 0) ++first;
    ASSERT_LT(first, frames.size()) << text;
    EXPECT_EQ(frames[first].function.rfind("qz::kit::panic(", 0), 0u) << text;
    const std::string tail = "/src/kit/panic.cc";
    EXPECT_TRUE(frames[first].file.size() >= tail.size() &&
                frames[first].file.compare(frames[first].file.size() - tail.size(), tail.size(), tail) == 0)
        << text;
    // Up to the function that panicked, no frame is a string's own code.
    for (const Frame& f : frames) {
      if (f.function.find("raise_here") != std::string::npos) break;
      EXPECT_NE(f.function.rfind("std::", 0), 0u) << text;
    }
  }
}

TEST(Panic, DescribeCurrentException) {
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    EXPECT_EQ(describe_current_exception(), "boom");
  }
}

TEST(Stack, CurrentStackNamesCaller) {
  std::string st = current_stack_text();
  EXPECT_NE(st.find("panic_test.cc:"), std::string::npos) << st;
}

TEST(Error, ValuesAndResults) {
  Error none;
  EXPECT_FALSE(none);
  Error e("login failed", 18456);
  EXPECT_TRUE(e);
  EXPECT_EQ(e.wrap("connect").message(), "connect: login failed");
  EXPECT_EQ(e.wrap("connect").code(), 18456);
  Result<int> ok = 5;
  Result<int> bad = Error("nope");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.value_or(9), 9);
}

}  // namespace
}  // namespace qz::kit
