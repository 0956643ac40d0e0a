// libxml2 and ICU are loaded by their first use, not at start: before it the process maps
// neither library, afterwards both work as linked ones would.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/unicode/lower.h"
#include "platform/xml/xml.h"

namespace qz {
namespace {

std::string Maps() {
  std::ifstream in("/proc/self/maps");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LazyLibraries, LoadedByTheirFirstUse) {
  // ASCII text never needs ICU.
  std::string ascii = "SELECT A FROM T";
  ascii.resize(unicode::LowerUtf8(ascii.data(), ascii.size(), ascii.data()));
  EXPECT_EQ(ascii, "select a from t");
  std::string maps = Maps();
  EXPECT_EQ(maps.find("libxml2.so"), std::string::npos);
  EXPECT_EQ(maps.find("libicuuc.so"), std::string::npos);

  std::string text = "ÀÉÎ ΣΩ";
  text.resize(unicode::LowerUtf8(text.data(), text.size(), text.data()));
  EXPECT_EQ(text, "àéî σω");
  maps = Maps();
  EXPECT_NE(maps.find("libicuuc.so"), std::string::npos);
  EXPECT_EQ(maps.find("libxml2.so"), std::string::npos);

  xml::Reader r("<a k=\"v\">t</a>");
  auto t = r.Next();
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_TRUE(*t);
  EXPECT_EQ((*t)->name.local, "a");
  EXPECT_EQ(xml::AttrValue(**t, "k"), "v");
  EXPECT_NE(Maps().find("libxml2.so"), std::string::npos);
}

}  // namespace
}  // namespace qz
