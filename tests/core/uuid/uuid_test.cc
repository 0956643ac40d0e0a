/*
 * Checks that Rand(n) returns 2n lowercase hex characters (32 by default, empty for zero).
 * RandFrom reads from an injected Source, retrying after EINTR, EAGAIN and short reads. It panics
 * rather than return an id when the source fails with another error or reads nothing.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/uuid/uuid.h"
#include "kit/panic.h"

namespace qz::uuid {
namespace {

TEST(Rand, LengthsAndAlphabet) {
  EXPECT_EQ(Rand().size(), 32u);
  EXPECT_EQ(Rand(8).size(), 16u);
  EXPECT_EQ(Rand(0), "");
  std::string a = Rand();
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, Rand());
}

TEST(Rand, ShortReadsAndTransientFailuresAreRetried) {
  int calls = 0;
  Source flaky = [&](unsigned char* buf, size_t len) -> long {
    ++calls;
    if (calls == 1) {
      errno = EINTR;
      return -1;
    }
    if (calls == 2) {
      errno = EAGAIN;
      return -1;
    }
    buf[0] = 0xab;  // one byte per call
    (void)len;
    return 1;
  };
  // Two failed calls are retried, then three one-byte reads of 0xab fill the three bytes, giving
  // "ababab".
  EXPECT_EQ(RandFrom(flaky, 3), "ababab");
}

TEST(Rand, PersistentFailurePanicsInsteadOfZeroId) {
  Source broken = [](unsigned char*, size_t) -> long {
    errno = EIO;
    return -1;
  };
  try {
    (void)RandFrom(broken);
    FAIL() << "an id came back from a failed source";
  } catch (const kit::Panic& p) {
    EXPECT_NE(p.message().find("random source failed"), std::string::npos) << p.message();
  }
  Source empty = [](unsigned char*, size_t) -> long { return 0; };
  EXPECT_THROW((void)RandFrom(empty, 4), kit::Panic);
}

}  // namespace
}  // namespace qz::uuid
