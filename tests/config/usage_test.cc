#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/mask.h"
#include "fixture.h"

namespace qz::config {
namespace {

using testing::ConfigFixture;

class Usage : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    cfg.synopsis = "does things.";
    cfg.config_file = "a.conf";
    cfg.Init();
    cfg.Add(&token, "api-token", "Bearer token");
    cfg.Add(&greeting, "greeting", "Greeting text");
    cfg.Add(&proxy, "proxy", "Proxy URL");
    cfg.Add(&knob, "secret-knob", "Internal");
    cfg.Add(&at31, "twenty-five-chars-name-xy", "At thirty-one");
    cfg.Add(&at30, "twenty-four-chars-name-x", "At thirty");
    cfg.Hide({"secret-knob"});
    cfg.MarkSensitive({"api-token"});
  }
  std::string token;
  std::string greeting = "say \"hi\"\n";
  std::string proxy = "socks5://u:pw@h:1";
  int64_t knob = 7;
  std::string at31, at30;
};

const char* const kGolden = R"GOLD(prog is does things.

  -api-token=""                Bearer token
  -config-file="a.conf"        Read configuration from this array of files
  -greeting="say \"hi\"\n"     Greeting text
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -proxy="socks5://xxxxx@h:1"  Proxy URL
  -twenty-five-chars-name-xy=""
                               At thirty-one
  -twenty-four-chars-name-x="" At thirty
  -version="false"             Show version and exit


  Flag                         Current value
--------------------------------------------
  -api-token                   "<sensitive>"
  -config-file                 "a.conf"
  -greeting                    "say \"hi\"\n"
  -help                        "false"
  -help-json                   "false"
  -parameter-store-prefix      ""
  -proxy                       "socks5://xxxxx@h:1"
  -twenty-five-chars-name-xy   ""
  -twenty-four-chars-name-x    ""
  -version                     "false"
)GOLD";

TEST_F(Usage, GoldenText) {
  ASSERT_FALSE(cfg.Parse({"-api-token", "tok-123"}));
  EXPECT_EQ(cfg.UsageText(false), kGolden);
  cfg.Usage(false);
  EXPECT_EQ(stdout_text, kGolden);
}

TEST_F(Usage, HiddenOptionsOnRequestStillMasked) {
  ASSERT_FALSE(cfg.Parse({"-api-token", "tok-123"}));
  std::string text = cfg.UsageText(true);
  EXPECT_THAT(text, ::testing::HasSubstr("  -build-version=\"false\"       Show build version and exit\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  -h=\"false\"                   Show this usage message\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  -secret-knob                 \"7\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  -api-token                   \"<sensitive>\"\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("tok-123")));
  // The snapshot keeps the value for the receiver and flags it.
  CurrentOption cur = cfg.CurrentConfig()["api-token"];
  EXPECT_EQ(cur, (CurrentOption{"tok-123", "args", true}));
  EXPECT_EQ(cfg.CurrentConfig()["proxy"].Value, "socks5://xxxxx@h:1");
}

TEST_F(Usage, SensitiveDefaultIsMaskedToo) {
  Config c;
  std::string t = "built-in-secret";
  c.Init();
  c.Add(&t, "api-token", "Bearer token");
  c.MarkSensitive({"api-token"});
  EXPECT_THAT(c.UsageText(false), ::testing::Not(::testing::HasSubstr("built-in-secret")));
  EXPECT_THAT(c.UsageJSONText(true, false), ::testing::Not(::testing::HasSubstr("built-in-secret")));
}

TEST(UsageJSON, CompactAndIndented) {
  Config c;
  c.name = "p";
  c.version = Version("1.0");
  c.build_version = "b <1> & c";
  bool on = false;
  c.Init();
  c.Add(&on, "zz", "Use <a> & \"b\"\u2028");
  std::string compact = c.UsageJSONText(false, false);
  EXPECT_EQ(compact,
            "{\"name\":\"p\",\"version\":\"1.0\",\"buildVersion\":\"b <1> & c\",\"options\":["
            "{\"name\":\"config-file\",\"description\":\"Read configuration from this array of files\",\"default\":\"\"},"
            "{\"name\":\"help\",\"description\":\"Show this usage message\",\"default\":\"false\"},"
            "{\"name\":\"help-json\",\"description\":\"Show this usage message as JSON\",\"default\":\"false\"},"
            "{\"name\":\"parameter-store-prefix\",\"description\":\"Parameter store prefixes comma separated\",\"default\":\"\"},"
            "{\"name\":\"version\",\"description\":\"Show version and exit\",\"default\":\"false\"},"
            "{\"name\":\"zz\",\"description\":\"Use <a> & \\\"b\\\"\\u2028\",\"default\":\"false\"}]}\n");

  c.synopsis = "s";
  std::string indented = c.UsageJSONText(true, true);
  EXPECT_THAT(indented, ::testing::StartsWith("{\n  \"name\": \"p\",\n  \"version\": \"1.0\",\n  \"synopsis\": \"s\",\n"
                                              "  \"buildVersion\": \"b <1> & c\",\n  \"options\": [\n    {\n"
                                              "      \"name\": \"build-version\",\n"
                                              "      \"description\": \"Show build version and exit\",\n"
                                              "      \"default\": \"false\",\n      \"scope\": \"hidden\"\n    },\n"));
  EXPECT_THAT(indented, ::testing::EndsWith("      \"scope\": \"public\"\n    }\n  ]\n}\n"));

  auto marshal = c.MarshalJSON();
  ASSERT_TRUE(marshal.ok());
  EXPECT_THAT(*marshal, ::testing::HasSubstr("{\"name\":\"h\",\"description\":\"Show this usage message\",\"default\":\"false\",\"scope\":\"hidden\"}"));
  EXPECT_NE(marshal->back(), '\n');
}

TEST(Mask, URLPasswords) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://user:pass@host/p?q=1", "https://xxxxx@host/p?q=1"},
      {"socks5://u:p@a:1,http://v:q@b", "socks5://xxxxx@b"},
      {"http://user@host", "http://xxxxx@host"},
      {"http://host/a:b@c", "http://xxxxx@c"},
      {"plain:text@x", "plain:text@x"},
      {"https://u:p:w@h", "https://xxxxx@h"},
      {"http://host:3128", "http://host:3128"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(MaskURLPasswords(in), want) << in;
}

}  // namespace
}  // namespace qz::config
