// The simulator's own encodings and scenario parsing, without a client: the
// value conversions, the LOGIN7 password obfuscation, and that a bad scenario is
// refused with the path of the offending element.
#include <gtest/gtest.h>

#include "tdssim/login.h"
#include "tdssim/scenario.h"
#include "tdssim/types.h"
#include "tdssim/values.h"

namespace qz::tdssim {
namespace {

using nlohmann::json;

TEST(Values, DecimalRoundsAndChecksPrecision) {
  struct Case {
    const char* in;
    int precision, scale;
    const char* out;
  } cases[] = {
      {"1.005", 5, 2, "1.01"},      {"-0.004", 5, 2, "0.00"},  {"123", 6, 2, "123.00"},
      {"-12.3456", 10, 3, "-12.346"}, {"0.5", 1, 0, "1"},      {"99999999999999999999999999999999999999", 38, 0,
                                                                 "99999999999999999999999999999999999999"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_decimal(parse_decimal(c.in, c.precision, c.scale), c.scale), c.out) << c.in;
  // 1000 needs four digits against a precision of 3. Exponent notation and the empty string are
  // refused.
  EXPECT_THROW(parse_decimal("1000", 3, 0), std::invalid_argument);
  EXPECT_THROW(parse_decimal("9.995", 3, 2), std::invalid_argument);  // rounds up past the precision
  EXPECT_THROW(parse_decimal("1e5", 10, 0), std::invalid_argument);
  EXPECT_THROW(parse_decimal("", 10, 0), std::invalid_argument);
}

TEST(Values, DatesRoundTripAndRejectNonsense) {
  // Both ends of the range and a leap day survive a round trip at seven fractional digits.
  for (const char* s : {"0001-01-01 00:00:00.0000000", "1900-01-01 00:00:00.0000000", "2024-02-29 23:59:59.9999999",
                        "9999-12-31 23:59:59.0000001"})
    EXPECT_EQ(format_datetime(parse_datetime(s), 7), s);
  // A date alone parses as midnight, and its day count equals kDays1900.
  EXPECT_EQ(parse_datetime("1900-01-01").days, kDays1900);
  // Rejected: Feb 29 of the non-leap year 2023, month 13, hour 24, trailing text, and a two-digit
  // year.
  for (const char* s : {"2023-02-29", "2024-13-01", "2024-01-01 24:00:00", "2024-01-01x", "24-01-01"})
    EXPECT_THROW(parse_datetime(s), std::invalid_argument) << s;
}

TEST(Login, PasswordObfuscationIsUndone) {
  // "ab" in UTF-16LE, obfuscated as a client does: swap nibbles, then XOR 0xA5.
  uint8_t p[] = {'a', 0, 'b', 0};
  // For 'a' (0x61), swapping nibbles gives 0x16, and 0x16 ^ 0xA5 = 0xB3. A zero byte becomes 0xA5.
  for (auto& b : p) b = uint8_t((b << 4 | b >> 4) ^ 0xA5);
  EXPECT_EQ(p[0], 0xB3);
  // Unscrambles in place, undoing both steps, so the buffer is the plain UTF-16LE again.
  unscramble_password(p, sizeof p);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 4), std::string("a\0b\0", 4));
}

TEST(Types, ParseNamesAndRejectBadOnes) {
  // Names come back lower case with spaces removed. datetime2 defaults to precision 7, and
  // float(24) is named real.
  EXPECT_EQ(parse_type("NVARCHAR ( MAX )").name(), "nvarchar(max)");
  EXPECT_EQ(parse_type("decimal(10,2)").name(), "decimal(10,2)");
  EXPECT_EQ(parse_type("datetime2").name(), "datetime2(7)");
  EXPECT_EQ(parse_type("float(24)").name(), "real");
  // Rejected: an nvarchar length over 4000, a zero length, precision over 38, scale above
  // precision, a length on int, max on nchar, the text type, datetime2 precision 8, and a
  // non-numeric length.
  for (const char* bad : {"nvarchar(4001)", "varchar(0)", "decimal(39,0)", "decimal(5,6)", "int(4)", "nchar(max)",
                          "text", "datetime2(8)", "varchar(abc)"})
    EXPECT_THROW(parse_type(bad), std::invalid_argument) << bad;
}

TEST(Types, ValueThatDoesNotFitIsRefused) {
  Writer w;
  // 256 is one past tinyint's range. "abcd" is four characters for varchar(3). "ZZ" is not hex.
  // "12abc" has trailing letters.
  EXPECT_THROW(encode_value(w, parse_type("tinyint"), 256), std::invalid_argument);
  EXPECT_THROW(encode_value(w, parse_type("varchar(3)"), "abcd"), std::invalid_argument);
  EXPECT_THROW(encode_value(w, parse_type("varbinary(4)"), "0xZZ"), std::invalid_argument);
  EXPECT_THROW(encode_value(w, parse_type("int"), "12abc"), std::invalid_argument);
}

TEST(Scenario, ParsesTheDocumentedForm) {
  json j = json::parse(R"json({
    "server": {"name": "PROD1", "version": "16.0.1000.6", "max_connections": 5, "encryption": "on"},
    "logins": {"accounts": {"monitor": "pw"}, "refuse_first": 1, "error": {"state": 8}},
    "rules": [
      {"name": "ver", "match": "@@version", "columns": [{"name": "v", "type": "nvarchar(200)"}], "rows": [["x"]]},
      {"match": "dm_os_performance_counters", "kind": "batch", "cycle": true, "responses": [
        {"columns": [["n", "bigint"]], "rows": [[1], [null]]},
        {"error": {"number": 1222, "class": 16, "message": "Lock request time out period exceeded."}},
        {"delay_ms": 10, "drop_after_rows": 0, "columns": [["n", "int"]], "rows": [[5]]}
      ]}
    ],
    "unmatched": {"error": {"number": 2812, "message": "nope"}}
  })json");
  Scenario s = parse_scenario(j);
  EXPECT_EQ(s.server.name, "PROD1");
  EXPECT_EQ(s.server.encryption, Encryption::On);
  // Only the state is given, so the login error number takes its default, 18456.
  EXPECT_EQ(s.logins.error.number, 18456);
  EXPECT_EQ(s.logins.error.state, 8);
  ASSERT_EQ(s.rules.size(), 2u);
  EXPECT_EQ(s.rules[1].kind, StatementKind::Batch);
  ASSERT_EQ(s.rules[1].responses.size(), 3u);
  // A JSON null in rows stays null in the parsed row.
  EXPECT_EQ(s.rules[1].responses[0].results[0].rows[1][0], nullptr);
  EXPECT_EQ(s.rules[1].responses[1].errors.at(0).number, 1222);
  EXPECT_EQ(s.rules[1].responses[2].drop_after_rows, 0);
  EXPECT_EQ(s.unmatched->errors.at(0).number, 2812);
  // An empty scenario has no unmatched response.
  EXPECT_FALSE(parse_scenario(json::object()).unmatched);  // unknown statements fail
}

TEST(Scenario, ErrorsNameThePath) {
  struct Case {
    const char* text;
    const char* where;
  } cases[] = {
      {R"({"rules": [{"match": "x", "colums": []}]})", "scenario.rules[0]: unknown key \"colums\""},
      {R"({"rules": [{"columns": [["a", "inte"]]}]})", "scenario.rules[0].columns[0]"},
      {R"({"rules": [{"columns": [["a", "int"]], "rows": [[1, 2]]}]})", "scenario.rules[0].rows[0]"},
      {R"({"server": {"encryption": "maybe"}})", "scenario.server.encryption"},
      {R"({"rules": [{"responses": []}]})", "scenario.rules[0].responses"},
      {R"({"rules": [{"delay_ms": -1}]})", "delays cannot be negative"},
      {R"({"rules": [{"freeze_ms": -1}]})", "delays cannot be negative"},
      {R"({"rules": [{"freeze_ms": "long"}]})", "scenario.rules[0].freeze_ms"},
  };
  // Every case must throw invalid_argument, and its message must contain the path or text in
  // where. Acceptance is a failure.
  for (const auto& c : cases) {
    try {
      parse_scenario(json::parse(c.text));
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace qz::tdssim
