/*
 * Checks that an id is the first eight bytes of the text's MD5 read big-endian, and that
 * IDFromBytes and IDFromString agree on text holding a NUL byte.
 */
#include <gtest/gtest.h>

#include "core/ident/ident.h"

namespace qz::ident {
namespace {

TEST(Ident, FirstEightBytesOfMd5BigEndian) {
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204ull);
  // md5("select * from t where a=?") = d9b02ca9e77407961ae54a0cdf9a3b2d
  EXPECT_EQ(IDFromString("select * from t where a=?"), 0xd9b02ca9e7740796ull);
  EXPECT_EQ(IDFromBytes(std::string_view("a\0b", 3)), IDFromString(std::string("a\0b", 3)));
  EXPECT_NE(IDFromString("a"), IDFromString("b"));
}

}  // namespace
}  // namespace qz::ident
