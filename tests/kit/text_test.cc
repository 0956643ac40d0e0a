#include "kit/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qz::kit {
namespace {

using std::chrono::nanoseconds;

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"h\xC3\xA9llo \xE2\x82\xAC", "\"h\xC3\xA9llo \xE2\x82\xAC\""},  // printable non-ASCII kept
      {"\xFF", "\"\\xff\""},                                           // invalid UTF-8
      {"\xC2\x85", "\"\\u0085\""},                                     // C1 control
      {"\xEF\xBB\xBF", "\"\\ufeff\""},                                 // BOM
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},                         // unprintable astral
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, FormatFloat) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},          {1, "1"},           {-2.5, "-2.5"},       {0.1, "0.1"},
      {123456, "123456"}, {1e6, "1e+06"},    {1.5e6, "1.5e+06"},   {999999.5, "999999.5"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.25e-7, "1.25e-07"}, {1e21, "1e+21"},
      {1e100, "1e+100"},  {3.14159, "3.14159"}, {100, "100"},      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.want) << c.v;
  EXPECT_EQ(format_float(std::nan("")), "NaN");
}

TEST(Text, FormatDuration) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {500'000'000, "500ms"},
      {1'500'000, "1.5ms"},
      {1'000'000'000, "1s"},
      {90'000'000'000, "1m30s"},
      {60'000'000'000, "1m0s"},
      {3'723'500'000'000, "1h2m3.5s"},
      {7'200'000'000'000, "2h0m0s"},
      {-5'000'000'000, "-5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(Text, ParseDuration) {
  struct Case {
    const char* in;
    int64_t ns;
    const char* err;
  } cases[] = {
      {"0", 0, nullptr},
      {"1s", 1'000'000'000, nullptr},
      {"1m30s", 90'000'000'000, nullptr},
      {"1.5h", 5'400'000'000'000, nullptr},
      {"-2ms", -2'000'000, nullptr},
      {"+3us", 3000, nullptr},
      {".5s", 500'000'000, nullptr},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006, nullptr},
      {"", 0, "time: invalid duration \"\""},
      {"5", 0, "time: missing unit in duration \"5\""},
      {"5x", 0, "time: unknown unit \"x\" in duration \"5x\""},
      {"s", 0, "time: invalid duration \"s\""},
      {".s", 0, "time: invalid duration \".s\""},
      {"9999999999999h", 0, "time: invalid duration \"9999999999999h\""},
  };
  for (const auto& c : cases) {
    auto r = parse_duration(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->count(), c.ns) << c.in;
    }
  }
}

TEST(Text, ParseInt) {
  struct Case {
    const char* in;
    int64_t v;
    bool ok;
  } cases[] = {
      {"0", 0, true},        {"42", 42, true},      {"-42", -42, true},   {"+7", 7, true},
      {"0x10", 16, true},    {"0X1f", 31, true},    {"0b101", 5, true},   {"0o17", 15, true},
      {"017", 15, true},     {"1_000", 1000, true}, {"0x_1F", 31, true},  {"00", 0, true},
      {"9223372036854775807", INT64_MAX, true},      {"-9223372036854775808", INT64_MIN, true},
      {"9223372036854775808", 0, false},             {"", 0, false},      {"-", 0, false},
      {"08", 0, false},      {"1__0", 0, false},    {"_1", 0, false},     {"1_", 0, false},
      {"0x", 0, false},      {"1.5", 0, false},     {" 1", 0, false},     {"abc", 0, false},
  };
  for (const auto& c : cases) {
    auto r = parse_int(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.v) << c.in;
    }
  }
  EXPECT_EQ(parse_int("99999999999999999999").error().message(),
            "parsing \"99999999999999999999\": value out of range");
  EXPECT_EQ(parse_int("x").error().message(), "parsing \"x\": invalid syntax");
  EXPECT_EQ(*parse_uint("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse_uint("-1").ok());
}

TEST(Text, ParseFloatAndBool) {
  EXPECT_EQ(*parse_float("1.5"), 1.5);
  EXPECT_EQ(*parse_float("-2e3"), -2000);
  EXPECT_EQ(*parse_float("+.5"), 0.5);
  EXPECT_TRUE(std::isinf(*parse_float("Inf")));
  EXPECT_FALSE(parse_float("").ok());
  EXPECT_FALSE(parse_float("1.5x").ok());
  EXPECT_FALSE(parse_float(" 1").ok());
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(*parse_bool(t)) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_FALSE(*parse_bool(f)) << f;
  EXPECT_FALSE(parse_bool("yes").ok());
  EXPECT_FALSE(parse_bool("tRUE").ok());
}

TEST(Text, ListsMapsHex) {
  EXPECT_EQ(format_list({"a", "b"}), "[a b]");
  EXPECT_EQ(format_list({}), "[]");
  EXPECT_EQ(format_map({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
  EXPECT_EQ(hex(std::string("\x00\xab\xff", 3)), "00abff");
}

// Outside text in a message: nothing that could end a line, move the cursor, start a
// terminal sequence or reorder the text on screen stays raw; printable text stays as it is.
TEST(Text, OutsideTextIsEscapedAndBounded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"VIEW SERVER STATE", "VIEW SERVER STATE"},
      {"DOMAIN\\user \"x\" h\xC3\xA9", "DOMAIN\\user \"x\" h\xC3\xA9"},
      {"a\r\n2026/01/01 00:00:00 [FATAL] forged", "a\\r\\n2026/01/01 00:00:00 [FATAL] forged"},
      {"\x1b[31mred\t", "\\x1b[31mred\\t"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\xE2\x80\xAE" "evil", "\\u202eevil"},  // right-to-left override
      {"\xC2\x9B", "\\u009b"},               // C1 CSI
      {"\x9B\xFF", "\\x9b\\xff"},           // invalid UTF-8, a raw CSI for 8-bit terminals
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_unprintable(c.in), c.want) << c.in;
    EXPECT_EQ(has_unprintable(c.in), c.in != c.want) << c.in;
  }

  std::string big(1 << 20, 'u');
  std::string cut = outside_text(big);
  EXPECT_EQ(cut, std::string(kOutsideTextLimit, 'u') + "...(1048576 bytes)");
  EXPECT_EQ(outside_text("short"), "short");
  // A cut never splits a character.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xC3\xA9";
  std::string s = shorten(wide, 511);
  EXPECT_EQ(s, wide.substr(0, 510) + "...(800 bytes)");
}

TEST(Text, MaskUrlUserinfo) {
  const std::pair<std::string, std::string> rows[] = {
      {"http://user:pa/ss@proxy:3128", "http://xxxxx@proxy:3128"},
      {"https://u:p?w#x@proxy:3128/p?q=1", "https://xxxxx@proxy:3128/p?q=1"},
      {"socks5://u:p w@d@h:1080", "socks5://xxxxx@h:1080"},
      {"http://token@host", "http://xxxxx@host"},
      {"bad proxy: parse \"http://u:p/s@h\": x", "bad proxy: parse \"http://xxxxx@h\": x"},
      {"http://host:3128", "http://host:3128"},
      {"plain:text@x", "plain:text@x"},
      {"@first http://host", "@first http://host"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(mask_url_userinfo(in), want) << in;
}

}  // namespace
}  // namespace qz::kit
