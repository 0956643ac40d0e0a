#include "config/value.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "kit/panic.h"

namespace qz::config {
namespace {

using namespace std::chrono_literals;

// One row per text: what Set says and what String gives afterwards ("" error = accepted).
struct Row {
  std::string in;
  std::string err;
  std::string after;
};

void RunRows(Value& v, const std::vector<Row>& rows, const char* kind) {
  for (const auto& r : rows) {
    kit::Error err = v.Set(r.in);
    EXPECT_EQ(err.message(), r.err) << kind << " Set(" << r.in << ")";
    EXPECT_EQ(v.String(), r.after) << kind << " after Set(" << r.in << ")";
  }
}

TEST(ValueKinds, TextForms) {
  bool b = false;
  BoolValue bv(&b);
  RunRows(bv,
          {{"1", "", "true"}, {"f", "", "false"}, {"T", "", "true"}, {"FALSE", "", "false"}, {"True", "", "true"},
           {"yes", "parse error", "true"}, {"", "parse error", "true"}, {"0", "", "false"}},
          "bool");

  int64_t i = 0;
  IntegerValue<int64_t> iv(&i);
  RunRows(iv,
          {{"42", "", "42"}, {"-7", "", "-7"}, {"+8", "", "8"}, {"0x10", "", "16"}, {"0b101", "", "5"}, {"0o17", "", "15"},
           {"017", "", "15"}, {"1_000", "", "1000"}, {"9223372036854775807", "", "9223372036854775807"},
           {"9223372036854775808", "value out of range", "9223372036854775807"}, {"12a", "parse error", "9223372036854775807"},
           {"", "parse error", "9223372036854775807"}},
          "int64");

  int small = 5;
  IntegerValue<int> smallv(&small);
  RunRows(smallv, {{"2147483647", "", "2147483647"}, {"2147483648", "value out of range", "2147483647"}}, "int");

  uint64_t u = 0;
  IntegerValue<uint64_t> uv(&u);
  RunRows(uv,
          {{"18446744073709551615", "", "18446744073709551615"}, {"0xff", "", "255"}, {"-1", "parse error", "255"},
           {"+1", "parse error", "255"}, {"18446744073709551616", "value out of range", "255"}},
          "uint64");

  double f = 0;
  FloatValue fv(&f);
  RunRows(fv,
          {{"1.5", "", "1.5"}, {"1e6", "", "1e+06"}, {"123456", "", "123456"}, {"0.0001", "", "0.0001"},
           {"0.00001", "", "1e-05"}, {"-2", "", "-2"}, {"1.5x", "parse error", "-2"}},
          "float64");

  std::string s = "x";
  StringValue sv(&s);
  RunRows(sv, {{"", "", ""}, {"a b,c", "", "a b,c"}}, "string");

  std::chrono::nanoseconds d{};
  DurationValue dv(&d);
  RunRows(dv,
          {{"90s", "", "1m30s"}, {"0", "", "0s"}, {"500ms", "", "500ms"}, {"1h2m3s", "", "1h2m3s"}, {"1.5h", "", "1h30m0s"},
           {"-1s", "", "-1s"}, {"10", "parse error", "-1s"}, {"1x", "parse error", "-1s"}},
          "duration");

  StringChoose c = NewStringChoose("auto", {"true", "false"});
  RunRows(c, {{"true", "", "true"}, {"maybe", "value not allowed", "true"}, {"", "value not allowed", "true"}}, "choose");
  EXPECT_EQ(c.Int(), 0);
  EXPECT_TRUE(c.Is("true"));

  StringSlice l;
  RunRows(l,
          {{"a,,b", "", "a,b"}, {"a, b", "", "a, b"}, {",", "empty list", ""}, {"a", "", "a"}, {"", "empty list", ""},
           {"x", "", "x"}, {",y,", "", "y"}},
          "slice");

  Version ver("1.8.429");
  RunRows(ver, {{"2.0", "version is not settable", "1.8.429"}}, "version");
}

TEST(ValueKinds, StringChooseMap) {
  StringChoose c = NewStringChooseMap("collapse-columns", {{"collapse-columns", 0x2A0}, {"collapse-tables", 0x40000}});
  EXPECT_EQ(c.Int(), 0x2A0);
  EXPECT_FALSE(c.Set("collapse-tables"));
  EXPECT_EQ(c.Int(), 0x40000);
  try {
    NewStringChooseMap("both", {{"collapse-columns", 1}});
    FAIL() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_EQ(p.message(), "Invalid StringChoose map default option [both]");
  }
}

enum class Mode : int { kA = 0, kB = 16 };
enum Flagged : bool { kOff = false, kOn = true };
struct NotAValue {
  std::vector<int> items;
};

// A bounded option takes its ends, refuses what lies outside (and a float that is not a
// number) with the range in the reason, and keeps its value when it refuses.
TEST(ValueKinds, RangedValues) {
  int64_t n = 5;
  RangedValue<int64_t> iv(&n, 1, 100);
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  for (const Case& c : {Case{"1", ""}, Case{"100", ""}, Case{"0x10", ""},
                        Case{"0", "value out of range: allowed from 1 to 100"},
                        Case{"101", "value out of range: allowed from 1 to 100"},
                        Case{"-9223372036854775808", "value out of range: allowed from 1 to 100"},
                        Case{"ten", "parse error"}}) {
    int64_t before = n;
    kit::Error err = iv.Set(c.text);
    EXPECT_EQ(err.message(), c.error) << c.text;
    if (err) EXPECT_EQ(n, before) << c.text;
  }
  EXPECT_EQ(iv.String(), "16");

  double d = 2;
  RangedValue<double> dv(&d, 0.0, 10.0);
  EXPECT_FALSE(dv.Set("10"));
  EXPECT_EQ(dv.Set("NaN").message().empty(), false);
  EXPECT_EQ(dv.Set("1e300").message(), "value out of range: allowed from 0 to 10");
  EXPECT_EQ(d, 10);

  std::chrono::nanoseconds t = 1s;
  RangedValue<std::chrono::nanoseconds> tv(&t, 0ns, 24h);
  EXPECT_EQ(tv.Set("-1s").message(), "value out of range: allowed from 0s to 24h0m0s");
  EXPECT_FALSE(tv.Set("90m"));
  EXPECT_EQ(tv.String(), "1h30m0s");

  // Through a Config: the option's error names the source, the value and the range.
  Config cfg;
  cfg.name = "t";
  cfg.SetEnvironment({});
  cfg.Init();
  int64_t slots = 7;
  cfg.Add(&slots, "slots", "", int64_t{1}, int64_t{1000});
  kit::Error err = cfg.Parse({"-slots=0"});
  EXPECT_EQ(err.message(), "arguments: invalid value \"0\" for flag -slots: value out of range: allowed from 1 to 1000");
  EXPECT_EQ(slots, 7);
}

// An option bounded only above takes every low value, down to the lowest of its kind (they
// all mean "off" to its reader), and refuses only what lies above.
TEST(ValueKinds, UpperBoundOnly) {
  Config cfg;
  cfg.name = "t";
  cfg.SetEnvironment({"T_PERIOD=-4294967295", "T_LIMIT=-inf"});
  cfg.env_prefix = "T";
  cfg.Init();
  int64_t period = 1, slots = 7;
  double limit = 1;
  std::chrono::nanoseconds wait = 1s;
  cfg.AddAtMost(&period, "period", "", int64_t{86400});
  cfg.AddAtMost(&slots, "slots", "", int64_t{1000});
  cfg.AddAtMost(&limit, "limit", "", 10.0);
  cfg.AddAtMost(&wait, "wait", "", std::chrono::nanoseconds(24h));
  ASSERT_FALSE(cfg.Parse({"-slots=-9223372036854775808", "-wait=-1000h"}));
  EXPECT_EQ(period, -4294967295);
  EXPECT_EQ(cfg.Source("period"), "environ");
  EXPECT_EQ(slots, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(limit, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(wait, -1000h);

  int64_t n = 3;
  RangedValue<int64_t> iv(&n, RangedValue<int64_t>::Lowest(), 1000);
  EXPECT_EQ(iv.Set("1001").message(), "value out of range: allowed up to 1000");
  double d = 3;
  RangedValue<double> dv(&d, RangedValue<double>::Lowest(), 10.0);
  EXPECT_EQ(dv.Set("NaN").message(), "value out of range: allowed up to 10");
  EXPECT_EQ(dv.Set("11").message(), "value out of range: allowed up to 10");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(d, 3);
}

TEST(ValueKinds, AddBindings) {
  Config cfg;
  cfg.name = "prog";
  cfg.Init();
  Mode m = Mode::kA;
  Flagged fl = kOff;
  std::chrono::nanoseconds d = 2s;
  uint32_t u32 = 3;
  cfg.Add(&m, "mode", "");
  cfg.Add(&fl, "flagged", "");
  cfg.Add(&d, "wait", "");
  cfg.Add(&u32, "small", "");
  EXPECT_EQ(cfg.Lookup("wait")->def, "2s");
  ASSERT_FALSE(cfg.Parse({"-mode", "0x10", "-flagged", "-small=7"}));
  EXPECT_EQ(m, Mode::kB);
  EXPECT_EQ(fl, kOn);
  EXPECT_EQ(u32, 7u);

  NotAValue bad;
  try {
    cfg.Add(&bad, "items", "");
    FAIL() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_EQ(p.message(), "variable type not supported for option items");
  }
  EXPECT_THROW(cfg.Add(&u32, "small", ""), kit::Panic);  // declared twice
}

}  // namespace
}  // namespace qz::config
