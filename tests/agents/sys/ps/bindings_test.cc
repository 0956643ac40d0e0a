/*
 * Exercises the parsing and printing of bindings lists, with an optional namespace prefix, and how
 * they compare, then the address readers they are built on.
 */
#include "agents/sys/ps/bindings.h"

#include <gtest/gtest.h>

#include "agents/sys/ps/ipaddr.h"

namespace qz::ps {
namespace {

TEST(Bindings, ParseAndPrint) {
  struct Case {
    std::string in, want;  // want "" = none
  } cases[] = {
      {"HN=0a1b2c3d4e5f@(10.0.0.5:1433)", "HN=0a1b2c3d4e5f@(10.0.0.5:1433)"},
      {"10.0.0.5:1433,[::1]:1433", "10.0.0.5:1433,[::1]:1433"},
      {"::1:1433", "[::1]:1433"},
      {"0:1433", "[::]:1433"},
      {"10.0.0.5:1433, 10.0.0.6:1433", ""},
      {"db.example:1433", ""},
      {"HN=x@10.0.0.5:1433", ""},
      {"@(10.0.0.5:1433)", ""},
      {"HN=x@()", ""},
      {"", ""},
  };
  // Printing is canonical: an IPv6 host gets brackets and host 0 prints as [::]. A blank after a
  // comma, a host name, a namespace without parentheses or one with an empty list, a missing
  // namespace before '@', and empty input all parse to none.
  for (const auto& c : cases) {
    auto b = ParseBindings(c.in, false);
    EXPECT_EQ(String(b), c.want) << c.in;
    // A value is present exactly when it prints non-empty.
    EXPECT_EQ(b.has_value(), !c.want.empty()) << c.in;
  }
  auto b = ParseBindings("HN=0a1b2c3d4e5f@(10.0.0.5:1433)", false);
  EXPECT_EQ(b->GetNamespace(), "HN=0a1b2c3d4e5f");
  EXPECT_EQ(b->GetRawBinds(), std::vector<std::string>{"10.0.0.5:1433"});
}

TEST(Bindings, ResolveSortsAndLooksUp) {
  auto b = ParseBindings("localhost:1433,10.0.0.5:1433", true);
  ASSERT_TRUE(b);
  EXPECT_NE(std::find(b->GetRawBinds().begin(), b->GetRawBinds().end(), "127.0.0.1:1433"), b->GetRawBinds().end());
  EXPECT_TRUE(std::is_sorted(b->GetRawBinds().begin(), b->GetRawBinds().end()));
}

TEST(Bindings, EqualAndContains) {
  auto ab = ParseBindings("10.0.0.1:1,10.0.0.2:2", false);
  auto ba = ParseBindings("10.0.0.2:2,10.0.0.1:1", false);
  auto b = ParseBindings("10.0.0.2:2", false);
  auto nsb = ParseBindings("LX=c@(10.0.0.2:2)", false);
  EXPECT_TRUE(Contains(ab, b));
  EXPECT_TRUE(Contains(ab, ab));
  // Order counts: the same binds reordered are neither contained nor equal, and a differing
  // namespace is never contained.
  EXPECT_FALSE(Contains(ab, ba));
  EXPECT_FALSE(Contains(b, ab));
  EXPECT_FALSE(Contains(ab, nsb));
  EXPECT_FALSE(Equal(ab, ba));
  EXPECT_TRUE(Contains(std::nullopt, std::nullopt));
  EXPECT_FALSE(Contains(ab, std::nullopt));
  EXPECT_EQ(String(std::nullopt), "");
}

TEST(Bindings, NamespaceSeamDoesNothing) {
  // The free function returns success and a callable undo, which is run once here.
  auto undo = SetDefaultNetNamespace();
  ASSERT_TRUE(undo.ok());
  ASSERT_TRUE(*undo);
  (*undo)();
}

TEST(IpAddr, Readers) {
  EXPECT_EQ(GetBindStr("10.0.0.5:1433"), "10.0.0.5:1433");
  EXPECT_EQ(GetBindStr("[::1]:1433"), "[::1]:1433");
  EXPECT_EQ(GetBindStr("db:1433"), "");
  // An IPv4-mapped IPv6 address is shown in plain IPv4 form.
  EXPECT_EQ(GetBindStr("[::ffff:10.0.0.5]:1433"), "10.0.0.5:1433");
  EXPECT_EQ(GetIPandPortStr("1.2.3.4:0"), (std::pair<std::string, int>{"1.2.3.4", 0}));
  // A port above 65535 gives an empty host and port 0, as does host 0 here even though
  // ParseBindings accepts it.
  EXPECT_EQ(GetIPandPortStr("1.2.3.4:65536"), (std::pair<std::string, int>{"", 0}));
  EXPECT_EQ(GetIPandPortStr("0:1433"), (std::pair<std::string, int>{"", 0}));
  EXPECT_EQ(SplitHostAndPort("[fe80::1]:1433"), (std::pair<std::string, int>{"fe80::1", 1433}));
  // A blank in the host, an empty port or an out-of-range port all give an empty host and port 0.
  EXPECT_EQ(SplitHostAndPort("a b:1"), (std::pair<std::string, int>{"", 0}));
  EXPECT_EQ(SplitHostAndPort("a:"), (std::pair<std::string, int>{"", 0}));
  EXPECT_EQ(SplitHostAndPort("a:70000"), (std::pair<std::string, int>{"", 0}));
}

}  // namespace
}  // namespace qz::ps
