#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "fixture.h"

namespace qz::config {
namespace {

using ::testing::HasSubstr;
using testing::ConfigFixture;

class FlagSyntax : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    cfg.Init();
    cfg.Add(&b, "b", "");
    cfg.Add(&n, "n", "");
    cfg.Add(&s, "s", "");
    cfg.Add(&token, "api-token", "");
    cfg.MarkSensitive({"api-token"});
  }
  bool b = false;
  int64_t n = 0;
  std::string s;
  std::string token;
};

TEST_F(FlagSyntax, Forms) {
  struct Row {
    std::vector<std::string> args;
    bool b;
    int64_t n;
    std::string s;
  };
  const std::vector<Row> rows = {
      {{"-b"}, true, 0, ""},
      {{"--b=false", "-n", "5"}, false, 5, ""},
      {{"-n=7", "--s", "x y"}, false, 7, "x y"},
      {{"-s", "-n"}, false, 0, "-n"},             // a value may start with a dash
      {{"-b", "false", "-n=3"}, true, 0, ""},     // bare bool; "false" is the first non-option
      {{"-n=1", "--", "-n=2"}, false, 1, ""},     // "--" ends the options
      {{"-n=1", "-", "-n=2"}, false, 1, ""},      // so does a lone "-"
      {{"file", "-n=2"}, false, 0, ""},
  };
  for (const auto& r : rows) {
    b = false;
    n = 0;
    s.clear();
    kit::Error err = cfg.Parse(r.args);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(b, r.b) << ::testing::PrintToString(r.args);
    EXPECT_EQ(n, r.n) << ::testing::PrintToString(r.args);
    EXPECT_EQ(s, r.s) << ::testing::PrintToString(r.args);
  }
}

TEST_F(FlagSyntax, Errors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"-x=1"}, "arguments: flag provided but not defined: -x"},
      {{"-n"}, "arguments: flag needs an argument: -n"},
      {{"---api-token=secret"}, "arguments: bad flag syntax: ---api-token"},
      {{"-=1"}, "arguments: bad flag syntax: -"},
      {{"-n=abc"}, "arguments: invalid value \"abc\" for flag -n: parse error"},
      {{"-b=maybe"}, "arguments: invalid value \"maybe\" for flag -b: parse error"},
  };
  for (const auto& [args, want] : rows) {
    kit::Error err = cfg.Parse(args);
    EXPECT_EQ(err.message(), want);
  }
}

// A program that takes options only refuses a word left over after them, naming it, so that
// the options after it are not silently dropped; the forms above keep their meanings.
TEST_F(FlagSyntax, AStrayWordIsAnErrorWhereOnlyOptionsAreTaken) {
  cfg.no_arguments = true;
  const std::string generic =
      " (no option after it is read): this program takes options only, and a boolean option takes its value as "
      "-name=value";
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"-b", "false", "-n=3"},
       "arguments: unexpected argument \"false\" (no option after it is read): a boolean option takes its value as "
       "-name=value, as in -b=false"},
      {{"--b", "0"}, "arguments: unexpected argument \"0\" (no option after it is read): a boolean option takes its "
                     "value as -name=value, as in -b=0"},
      {{"-b=true", "false"}, "arguments: unexpected argument \"false\"" + generic},
      {{"-b", "yes"}, "arguments: unexpected argument \"yes\"" + generic},
      {{"file", "-n=2"}, "arguments: unexpected argument \"file\"" + generic},
      {{"-n=1", "-", "-n=2"}, "arguments: unexpected argument \"-\"" + generic},
      {{"-n=1", "--", "--api-token=secret"}, "arguments: unexpected argument \"--api-token\"" + generic},
      {{"-api-token=", "secret"},
       "arguments: unexpected argument after -api-token (no option after it is read): this program takes options only"},
      {{"-n=1", "--"}, ""},
      {{"-b", "-n", "4"}, ""},
  };
  for (const auto& [args, want] : rows) {
    kit::Error err = cfg.Parse(args);
    EXPECT_EQ(err.message(), want) << ::testing::PrintToString(args);
  }
}

TEST_F(FlagSyntax, RejectedValueKeepsValueAndSource) {
  ASSERT_FALSE(cfg.Parse({"-n=4"}));
  EXPECT_EQ(cfg.Source("n"), "args");
  cfg.SetMultipleWithSource("api", {{"n", "9"}, {"s", "from-api"}, {"nope", "1"}});
  EXPECT_EQ(n, 4);  // set by a local source already
  EXPECT_EQ(s, "from-api");
  EXPECT_EQ(cfg.Source("s"), "api");
  cfg.SetMultipleWithSource("api", {{"b", "maybe"}});
  EXPECT_FALSE(b);
  EXPECT_EQ(cfg.Source("b"), "");
}

class Precedence : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    cfg.Init();
    for (const char* n : {"a", "b", "c", "d", "e", "f"}) cfg.Add(&vals[n], n, "");
  }
  std::map<std::string, std::string> vals = {{"a", "0"}, {"b", "0"}, {"c", "0"}, {"d", "0"}, {"e", "0"}, {"f", "def"}};
};

TEST_F(Precedence, Matrix) {
  std::string f1 = WriteFile("one.conf", R"({"a":"file1","b":"file1","c":"file1","other-program":1})");
  std::string f2 = WriteFile("two.conf", R"({"a":"file2","b":"file2","c":"file2","d":"file2"})");
  cfg.config_file = f1 + "," + f2;
  cfg.SetEnvironment({"QZ_A=env", "QZ_B=env", "qz_c=lower-prefix", "QZX_C=other", "PATH=/bin"});
  ASSERT_FALSE(cfg.Parse({"-a=cmd"}));
  cfg.SetMultipleWithSource("api", {{"a", "api"}, {"b", "api"}, {"c", "api"}, {"d", "api"}, {"e", "api"}});

  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"a", {"cmd", "args"}},     {"b", {"env", "environ"}}, {"c", {"file1", "cfgfile"}},
      {"d", {"file2", "cfgfile"}}, {"e", {"api", "api"}},    {"f", {"def", ""}},
  };
  CurrentOptions cur = cfg.CurrentConfig();
  for (const auto& [n, vs] : want) {
    EXPECT_EQ(vals[n], vs.first) << n;
    EXPECT_EQ(cur[n].Value, vs.first) << n;
    EXPECT_EQ(cur[n].Source, vs.second) << n;
  }
  // Hidden options are listed too.
  EXPECT_EQ(cur.count("h"), 1u);
  EXPECT_EQ(cur.count("build-version"), 1u);
}

TEST_F(Precedence, ProcessCommandLineIsCmdline) {
  cfg.SetCommandLine({"prog", "-a", "x"});
  ASSERT_FALSE(cfg.Parse());
  EXPECT_EQ(cfg.Source("a"), "cmdline");
}

TEST_F(Precedence, DefaultTextFromASourceStillRecordsIt) {
  cfg.SetEnvironment({"QZ_F=def"});
  ASSERT_FALSE(cfg.Parse({}));
  EXPECT_EQ(cfg.Source("f"), "environ");
}

TEST(Environment, PrefixRule) {
  Config cfg;
  cfg.env_prefix = "QZ";
  auto m = cfg.Normalize({"QZ_Log_Level=3", "qz_log_level=9", "QZ_LOG_LEVEL", "QZ_API_TOKEN=a=b", "QZ_X=1", "QZ_X=2",
                          "QZLOG=1"});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"log-level", "3"}, {"api-token", "a=b"}, {"x", "2"}}));
}

class Files : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    cfg.Init();
    cfg.Add(&size, "log-max-size", "");
    cfg.Add(&host, "host-id", "");
    cfg.Add(&ratio, "ratio", "");
    cfg.Add(&list, "list", "");
    cfg.Add(&name, "name", "");
    cfg.Add(&token, "api-token", "");
    cfg.MarkSensitive({"api-token"});
  }
  int64_t size = 0;
  uint64_t host = 0;
  double ratio = 0;
  StringSlice list{{"keep"}};
  std::string name;
  std::string token;
};

TEST_F(Files, NumbersKeepTheirDigits) {
  cfg.config_file = WriteFile("n.conf", R"({"log-max-size":10000000,"host-id":18446744073709551615,"ratio":0.25,)"
                                        R"("name":1e7,"list":["a","b",3]})");
  ASSERT_FALSE(cfg.Parse({}));
  EXPECT_EQ(size, 10000000);
  EXPECT_EQ(host, 18446744073709551615u);
  EXPECT_EQ(ratio, 0.25);
  EXPECT_EQ(name, "10000000");
  EXPECT_EQ(list.String(), "a,b,3");

  Config other;
  int64_t big = 0;
  other.Init();
  other.Add(&big, "host-id", "");
  other.config_file = WriteFile("big.conf", R"({"host-id":9007199254740993})");  // 2^53 + 1
  other.SetEnvironment({});
  ASSERT_FALSE(other.Parse({}));
  EXPECT_EQ(big, 9007199254740993);
}

TEST_F(Files, EarlierFileWinsAndBadValuesEndTheParse) {
  std::string f1 = WriteFile("1.conf", R"({"host-id":1})");
  std::string f2 = WriteFile("2.conf", R"({"host-id":2,"log-max-size":5})");
  cfg.config_file = f1 + "," + f2;
  ASSERT_FALSE(cfg.Parse({}));
  EXPECT_EQ(host, 1u);
  EXPECT_EQ(size, 5);

  std::string bad = WriteFile("bad.conf", R"({"log-max-size":"ten"})");
  cfg.config_file = bad;
  // The command line sets the option too: the file's bad value still ends the parse.
  kit::Error err = cfg.Parse({"-log-max-size=7"});
  EXPECT_EQ(err.message(), "config file " + bad + ": invalid value \"ten\" for flag -log-max-size: parse error");

  cfg.config_file = WriteFile("secret.conf", R"({"list":","})");
  err = cfg.Parse({});
  EXPECT_THAT(err.message(), HasSubstr("for flag -list: empty list"));
  EXPECT_EQ(list.String(), "");  // a list given no item is left empty, as it says
}

TEST_F(Files, MalformedAndMissingFiles) {
  std::string broken = WriteFile("broken.conf", "{\"host-id\": 1,\n  oops}");
  cfg.config_file = broken;
  kit::Error err = cfg.Parse({});
  EXPECT_THAT(err.message(), HasSubstr("config file " + broken + ": parse error at line 2, column"));

  cfg.config_file = WriteFile("empty.conf", "");
  EXPECT_THAT(cfg.Parse({}).message(), HasSubstr("empty.conf: "));

  cfg.config_file = WriteFile("array.conf", "[1]");
  EXPECT_THAT(cfg.Parse({}).message(), HasSubstr("not a JSON object"));

  // Missing default files are skipped; a missing file named on purpose is an error.
  cfg.config_file = Path("none.conf");
  EXPECT_FALSE(cfg.Parse({}));
  EXPECT_EQ(cfg.Parse({"-config-file", Path("none.conf")}).message(),
            "open " + Path("none.conf") + ": No such file or directory");
  // A named file that exists but cannot be used (here: a directory) ends the parse with why.
  EXPECT_EQ(cfg.Parse({"-config-file", dir_}).message(), "config file " + dir_ + ": it is not a regular file");
  cfg.SetEnvironment({"QZ_CONFIG_FILE=" + Path("none.conf")});
  EXPECT_THAT(cfg.Parse({}).message(), HasSubstr("No such file or directory"));
}

// A default file that exists but cannot be used is skipped as a missing one is, with a notice
// that names it and says why; so is a file that others may read and that holds the token.
TEST_F(Files, DefaultFilesThatCannotBeUsedAndReadableTokensAreNoticed) {
  const std::string shared = WriteFile("shared.conf", R"({"api-token":"t0k"})");
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  const std::string own = WriteFile("own.conf", R"({"log-max-size":"3"})");
  ASSERT_EQ(::chmod(own.c_str(), 0644), 0);
  cfg.config_file = Path("none.conf") + "," + dir_ + "," + shared + "," + own;
  ASSERT_FALSE(cfg.Parse({}));
  EXPECT_EQ(token, "t0k");
  EXPECT_EQ(cfg.Notices(), (std::vector<std::string>{
                               "configuration file not used: " + dir_ + ": it is not a regular file",
                               "configuration file " + shared +
                                   " is readable by others (mode 0644), and it holds the API token",
                           }));
  ASSERT_EQ(::chmod(shared.c_str(), 0600), 0);
  cfg.config_file = shared;
  ASSERT_FALSE(cfg.Parse({}));
  EXPECT_TRUE(cfg.Notices().empty());
}

// The process's own argv, which every local user may read in /proc/<pid>/cmdline: the values
// of sensitive options and the user information of URLs are overwritten once parsed, byte
// for byte, while the options keep their values; anything else is left as it was.
TEST_F(Files, SecretsOnTheCommandLineAreOverwrittenOnceParsed) {
  std::string proxy, plain;
  bool flag = false;
  cfg.Add(&proxy, "proxy-uri", "");
  cfg.Add(&plain, "aggr-uri", "");
  cfg.Add(&flag, "flag", "");
  std::vector<std::string> words = {"prog",           "-api-token=s3cr3t",  "-flag",
                                    "--proxy-uri",    "socks5://bob:pw@h:1", "-aggr-uri=udp://h:1",
                                    "--api-token",    "again"};
  std::vector<std::vector<char>> bytes;
  for (const auto& w : words) bytes.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
  std::vector<char*> argv;
  for (auto& b : bytes) argv.push_back(b.data());
  argv.push_back(nullptr);
  cfg.SetCommandLine(static_cast<int>(words.size()), argv.data());
  ASSERT_FALSE(cfg.Parse());
  EXPECT_EQ(token, "again");
  EXPECT_EQ(proxy, "socks5://bob:pw@h:1");
  std::vector<std::string> now;
  for (int i = 0; i < static_cast<int>(words.size()); ++i) now.emplace_back(argv[i]);
  EXPECT_EQ(now, (std::vector<std::string>{"prog", "-api-token=xxxxxx", "-flag", "--proxy-uri",
                                           "socks5://xxxxxx@h:1", "-aggr-uri=udp://h:1", "--api-token", "xxxxx"}));
  EXPECT_EQ(cfg.Notices(),
            (std::vector<std::string>{"a secret on the command line (-api-token, -proxy-uri) could be read by every "
                                      "local user until it was overwritten now: give it as QZ_API_TOKEN or "
                                      "QZ_PROXY_URI or in a configuration file of mode 0600 instead"}));

  // A list given to Parse is no part of argv, which is left alone.
  ASSERT_FALSE(cfg.Parse({"-api-token=other"}));
  EXPECT_TRUE(cfg.Notices().empty());
}

TEST_F(Files, SensitiveAndURLValuesStayOutOfErrors) {
  cfg.config_file = WriteFile("s.conf", R"({"log-max-size":"https://bob:hunter2@proxy:8080/x"})");
  kit::Error err = cfg.Parse({});
  EXPECT_THAT(err.message(), HasSubstr("https://xxxxx@proxy:8080/x"));
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("hunter2")));

  Config c2;
  c2.SetEnvironment({});
  c2.Init();
  StringChoose secret = NewStringChoose("a", {"b"});
  c2.Add(&secret, "api-token", "");
  c2.MarkSensitive({"api-token"});
  err = c2.Parse({"-api-token=s3cr3t"});
  EXPECT_EQ(err.message(), "arguments: invalid value <sensitive> for flag -api-token: value not allowed");
}

TEST_F(Files, ATokenThatBreaksTheFileStaysOutOfTheError) {
  // The JSON reader quotes what it last read: here the raw newline and the token before it.
  cfg.config_file = WriteFile("t.conf", "{\"api-token\":\"Tk-93be\nx\"}");
  kit::Error err = cfg.Parse({});
  EXPECT_THAT(err.message(), HasSubstr("config file " + cfg.config_file + ": parse error at line 1, column 22"));
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("Tk-93be")));
}

TEST_F(Files, BadEnvironmentValueIsIgnored) {
  cfg.SetEnvironment({"QZ_LOG_MAX_SIZE=huge", "QZ_LIST=,", "QZ_UNKNOWN=1"});
  cfg.config_file = WriteFile("f.conf", R"({"log-max-size":3})");
  ASSERT_FALSE(cfg.Parse({}));
  EXPECT_EQ(size, 3);
  EXPECT_EQ(cfg.Source("log-max-size"), "cfgfile");
  // The list is left empty by its rejected value, and unset, so a lower source may set it.
  EXPECT_EQ(list.String(), "");
  EXPECT_EQ(cfg.Source("list"), "");
  EXPECT_FALSE(cfg.IsSet("list"));
}

TEST_F(Files, AnEnvironmentListWithoutItemsIsEmptyUnlessALowerSourceSetsIt) {
  cfg.SetEnvironment({"QZ_LIST="});
  cfg.config_file = WriteFile("none.conf", R"({})");
  ASSERT_FALSE(cfg.Parse({}));
  EXPECT_EQ(list.String(), "");
  EXPECT_EQ(cfg.Source("list"), "");

  cfg.config_file = WriteFile("l.conf", R"({"list":"a,b"})");
  ASSERT_FALSE(cfg.Parse({}));
  EXPECT_EQ(list.String(), "a,b");
  EXPECT_EQ(cfg.Source("list"), "cfgfile");
}

class FakeStore : public ParameterStore {
 public:
  std::map<std::string, std::vector<GetParametersByPathResponse>> pages;  // by path, in page order
  std::vector<GetParametersByPathRequest> requests;
  bool no_response = false;
  kit::Result<std::optional<GetParametersByPathResponse>> GetParametersByPath(const GetParametersByPathRequest& r) override {
    requests.push_back(r);
    if (requests.size() > 20) return kit::Error("looping");
    if (no_response) return std::optional<GetParametersByPathResponse>();
    auto& p = pages[r.path];
    size_t i = r.next_token.empty() ? 0 : std::stoul(r.next_token);
    if (i >= p.size()) return std::optional<GetParametersByPathResponse>(GetParametersByPathResponse{});
    return std::optional<GetParametersByPathResponse>(p[i]);
  }
};

TEST_F(Files, ParameterStore) {
  auto store = std::make_shared<FakeStore>();
  store->pages["/a/"] = {
      {{Parameter{"/a/name", "from-a"}, std::nullopt, Parameter{"/a/", "short"}}, "1"},
      {{Parameter{"/a/log-max-size", "12"}, Parameter{"/elsewhere/x", "y"}}, ""},
  };
  store->pages["/b/"] = {{{Parameter{"/b/name", "from-b"}, Parameter{"/b/host-id", "bad"}}, ""}};
  cfg.SetParameterStoreFactory([store]() -> kit::Result<std::shared_ptr<ParameterStore>> { return std::shared_ptr<ParameterStore>(store); });
  cfg.SetEnvironment({"QZ_PARAMETER_STORE_PREFIX=/a,/b/"});
  ASSERT_FALSE(cfg.Parse({}));
  EXPECT_EQ(name, "from-a");
  EXPECT_EQ(size, 12);
  EXPECT_EQ(host, 0u);
  EXPECT_EQ(cfg.Source("name"), "awsps");
  ASSERT_EQ(store->requests.size(), 3u);
  EXPECT_EQ(store->requests[0].path, "/a/");
  EXPECT_TRUE(store->requests[0].with_decryption);
  EXPECT_FALSE(store->requests[0].recursive);
  EXPECT_EQ(store->requests[1].next_token, "1");
  EXPECT_EQ(store->requests[2].path, "/b/");

  store->no_response = true;
  EXPECT_THAT(cfg.Parse({}).message(), HasSubstr("unexpected EOF"));

  cfg.SetParameterStoreFactory([]() -> kit::Result<std::shared_ptr<ParameterStore>> { return std::shared_ptr<ParameterStore>(); });
  EXPECT_EQ(cfg.Parse({}).message(), "failed to create ssm client");

  Config none;
  none.SetEnvironment({});
  EXPECT_THAT(none.Parse({"-parameter-store-prefix=/x"}).message(), HasSubstr("no parameter-store client"));
}

// A store whose listing never ends: each page names a next one.
class EndlessStore : public ParameterStore {
 public:
  explicit EndlessStore(std::function<std::string(int)> token) : token_(std::move(token)) {}
  int calls = 0;
  kit::Result<std::optional<GetParametersByPathResponse>> GetParametersByPath(const GetParametersByPathRequest&) override {
    if (++calls > 5000) return kit::Error("looping");
    return std::optional<GetParametersByPathResponse>(
        GetParametersByPathResponse{{Parameter{"/a/name", "x"}}, token_(calls)});
  }

 private:
  std::function<std::string(int)> token_;
};

TEST_F(Files, ParameterStorePagingEndsOnARepeatedTokenAndRefusesLoops) {
  struct Case {
    const char* name;
    std::function<std::string(int)> token;  // the next-page token of page n (from 1)
    int want_calls;
    const char* want;  // "" when the parse goes on with what the pages gave
  };
  const Case cases[] = {
      // The store answers the token it was just sent: that was the last page.
      {"the same token again", [](int) { return std::string("A"); }, 2, ""},
      {"a new token, then the one just sent", [](int n) { return std::string(n == 1 ? "A" : "B"); }, 3, ""},
      {"two tokens in turn", [](int n) { return std::string(n % 2 ? "A" : "B"); }, 3,
       "parameter store /a/: the store gave a next-page token seen before, after 3 pages"},
      {"a new token every page", [](int n) { return std::to_string(n); }, 1000,
       "parameter store /a/: more than 1000 pages"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    name.clear();
    auto store = std::make_shared<EndlessStore>(tc.token);
    cfg.SetParameterStoreFactory(
        [store]() -> kit::Result<std::shared_ptr<ParameterStore>> { return std::shared_ptr<ParameterStore>(store); });
    cfg.SetEnvironment({"QZ_PARAMETER_STORE_PREFIX=/a"});
    EXPECT_EQ(cfg.Parse({}).message(), tc.want);
    EXPECT_EQ(store->calls, tc.want_calls);
    if (*tc.want == 0) {
      EXPECT_EQ(name, "x");
      EXPECT_EQ(cfg.Source("name"), "awsps");
    }
  }
}

TEST_F(Files, VersionAndHelpExits) {
  cfg.build_version = "build 7";
  EXPECT_EQ(ParseExits({"-version"}), 0);
  EXPECT_EQ(stdout_text, "prog version 1.2.3\n");

  stdout_text.clear();
  cfg.SetEnvironment({"QZ_BUILD_VERSION=true"});
  EXPECT_EQ(ParseExits({"-version=false"}), 0);
  EXPECT_EQ(stdout_text, "build 7\n");

  // help prints after the files are layered, so the table shows their values.
  stdout_text.clear();
  cfg.SetEnvironment({});
  cfg.config_file = WriteFile("h.conf", R"({"name":"from-file","help":true})");
  EXPECT_EQ(ParseExits({"-version=false", "-build-version=false"}), 0);
  EXPECT_THAT(stdout_text, HasSubstr("  -name                        \"from-file\"\n"));

  stdout_text.clear();
  EXPECT_EQ(ParseExits({"-help-json"}), 0);
  EXPECT_THAT(stdout_text, ::testing::StartsWith("{\"name\":\"prog\",\"version\":\"1.2.3\",\"buildVersion\":\"build 7\","));

  EXPECT_EQ(cfg.Parse({"-h", "-x"}).message(), "arguments: flag provided but not defined: -x");
}

TEST_F(Files, EnvironmentPrefixWithEquals) {
  cfg.env_prefix = "Q=Z";
  EXPECT_EQ(cfg.Parse({}).message(), "invalid character in environment prefix: '='");
}

}  // namespace
}  // namespace qz::config
