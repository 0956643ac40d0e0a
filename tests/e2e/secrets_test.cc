// The real agent binary with secrets in every place an operator may put them (a malformed
// credentials file, a proxy URL with unescaped characters in its password) and a server
// whose texts carry control bytes and a huge value. Whatever the run, no secret reaches
// the log, the output, the fake API or a file the agent wrote, and every log line is one
// line that starts with its time stamp.
#include <regex>

#include "fixture.h"
#include "support/sanitizers.h"

namespace qz::e2e {
namespace {

// The two halves of the proxy password; the character between them varies.
constexpr const char* kProxyA = "PxHalfA9q";
constexpr const char* kProxyB = "PxHalfB7w";

const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");

class SecretsE2E : public AgentE2E {
 protected:
  // Every file under the agent's own directories (lock, run, log).
  std::string FilesWritten() const {
    std::string all;
    for (const char* sub : {"/lock", "/run", "/log"}) {
      std::error_code ec;
      if (!fs::exists(dir_ + sub, ec)) continue;
      for (const auto& e : fs::recursive_directory_iterator(dir_ + sub, ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
      }
    }
    return all;
  }

  // Checks the secrets against everything; with `log_lines`, also that every line of
  // `text` is one log line: a time stamp in front, no raw control byte but its end and the
  // tab the check-in loop's own DEBUG text begins with.
  void Scan(const std::string& what, const std::string& text, bool log_lines) {
    SCOPED_TRACE(what);
    std::string all = text + FilesWritten();
    for (const auto& r : api_->Requests()) all += r.route + " " + r.query + " " + r.body + "\n";
    for (const std::string& s : {std::string(kSentinel), std::string(kToken), std::string(kProxyA),
                                 std::string(kProxyB)}) {
      EXPECT_EQ(all.find(s), std::string::npos) << s << " in:\n" << all.substr(0, 20000);
    }
    const std::string tabbed = "] \tCheckin done! Go again at ";
    for (size_t p = all.find(tabbed); p != std::string::npos; p = all.find(tabbed, p)) all.erase(p + 2, 1);
    for (unsigned char c : all) {
      if (c == '\n') continue;
      if (c < 0x20 || c == 0x7f) {
        ADD_FAILURE() << "raw control byte " << int(c) << " in:\n" << all.substr(0, 20000);
        break;
      }
    }
    EXPECT_EQ(all.find("\xE2\x80\xAE"), std::string::npos) << "raw U+202E";
    if (!log_lines) return;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      EXPECT_TRUE(std::regex_match(line, kStamp)) << line.substr(0, 300);
      EXPECT_LE(line.size(), 40000u) << line.substr(0, 300);
      start = end + 1;
    }
  }

  // The log of a run: the log file for log-type file, else the process's output.
  std::string Log(bool to_file) const {
    std::string out = agent_->Output();
    if (!to_file) return out;
    std::string file = dir_ + "/log/qz-mssql-metrics_" + std::to_string(kHost) + ".log";
    std::ifstream in(file, std::ios::binary);
    return out + std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Starts the agent with the fixture's arguments, writing its log to a file when asked.
  void Run(std::vector<std::string> extra, const std::string& name, const std::string& level = "4",
           bool to_file = false) {
    auto args = BaseArgs();
    args.push_back("--log-level=" + level);
    if (to_file) {
      std::erase(args, std::string("--log-type=stderr"));
      args.insert(args.end(), {"--log-type=file", "--log-dir=" + dir_ + "/log"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    agent_.reset();
    agent_ = std::make_unique<AgentProcess>(args, Env(), dir_ + "/" + name);
  }

  void Stop() {
    agent_->Signal(SIGTERM);
    agent_->Wait(kExitWait);
  }
};

TEST_F(SecretsE2E, MalformedCredentialsFilesNeverShowThePassword) {
  const std::string pw = kSentinel;
  const std::pair<std::string, std::string> files[] = {
      {"unterminated", R"({"user":"monitor","pass":")" + pw + "}"},
      {"backslash", R"({"user":"monitor","pass":")" + pw + "\\q" + pw + R"("})"},
      {"tab", R"({"user":"monitor","pass":")" + pw + "\t" + pw + R"("})"},
      {"nul", R"({"user":"monitor","pass":")" + pw + std::string(1, '\0') + pw + R"("})"},
      {"truncated", R"({"user":"monitor","pass":")" + pw},
  };
  api_->Script("GET", "/hosts/42/credentials", fakeapi::Answer(404), -1);
  int run = 0;
  for (const auto& [name, text] : files) {
    for (bool to_file : {false, true}) {
      const std::string level = run++ % 2 ? "6" : "4";  // DEBUG, INFO
      fs::create_directories(dir_ + "/in");
      std::ofstream(dir_ + "/in/creds.json", std::ios::binary) << text;
      Run({"--credentials-file=" + dir_ + "/in/creds.json"}, "agent-" + name + (to_file ? "-file" : "") + ".out",
          level, to_file);
      ASSERT_TRUE(WaitFor([&] { return Log(to_file).find("credentials sources:") != std::string::npos; }, kStateWait))
          << name << "\n" << Log(to_file);
      Stop();
      std::string log = Log(to_file);
      EXPECT_NE(log.find("creds.json: parse error at line 1, column "), std::string::npos) << name << "\n" << log;
      Scan(name + " " + level + (to_file ? " file" : " stderr"), log, true);
      fs::remove_all(dir_ + "/log");
    }
  }
}

// FreeTDS's own variables for its log: with them in the agent's environment the driver
// would write every connection string, password included, to the file they name.
TEST_F(SecretsE2E, DriverLogVariablesWriteNoFile) {
  WriteCredsFile();
  fs::create_directories(dir_ + "/tmp");
  fs::create_directories(dir_ + "/dump");
  auto env = Env();
  env["TDSDUMP"] = dir_ + "/dump/tds.log";
  env["TDSDUMPCONFIG"] = dir_ + "/dump/config.log";
  // The TLS library's own: the secrets of every session, with which a recording of the
  // login reads as clear text, password included.
  env["SSLKEYLOGFILE"] = dir_ + "/dump/keys.log";
  env["TMPDIR"] = dir_ + "/tmp";  // where the agent keeps its own driver configuration
  // The environment as the driver finds it when it reads its variables, where a preloaded
  // library can see it (this driver reads TDSDUMP at each login, TDSDUMPCONFIG never).
  const std::string seen = dir_ + "/envshim.log";
  if (!testsupport::kSanitizerBuild) {
    env["LD_PRELOAD"] = QZ_ENVSHIM;
    env["QZ_ENVSHIM_LOG"] = seen;
    env["QZ_ENVSHIM_WATCH"] = "TDSDUMP";
    env["QZ_ENVSHIM_FORBID"] = "TDSDUMP,TDSDUMPCONFIG,SSLKEYLOGFILE";
  }
  auto args = BaseArgs();
  args.push_back("--credentials-file=" + dir_ + "/creds.json");
  agent_ = std::make_unique<AgentProcess>(args, env, dir_ + "/agent.out");
  ASSERT_TRUE(agent_->WaitForOutput("authenticated with creds", kStateWait)) << agent_->Output();
  ASSERT_TRUE(WaitFor([&] { return db_->rule_hits("io-pending") > 0; }, kStateWait)) << agent_->Output();
  if (!testsupport::kSanitizerBuild) {
    std::ifstream in(seen);
    const std::string reads((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(reads.find("getenv-unset TDSDUMP "), std::string::npos) << "the driver never looked:\n" << reads;
    EXPECT_EQ(reads.find("present "), std::string::npos) << reads;
  }
  // Every file in the test's directory, the agent's own configuration among them, while it
  // runs and after it ended; only the credentials file holds the password.
  auto holding = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (!e.is_regular_file() || e.path() == fs::path(dir_ + "/creds.json")) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text(std::istreambuf_iterator<char>(in), {});
      if (text.find(kSentinel) != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  };
  EXPECT_EQ(holding(), std::vector<std::string>{});
  EXPECT_FALSE(fs::is_empty(dir_ + "/tmp")) << "the agent's configuration is not where the test looks";
  Stop();
  EXPECT_EQ(holding(), std::vector<std::string>{});
  for (const auto& e : fs::directory_iterator(dir_ + "/dump")) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string head(256, '\0');
    head.resize(size_t(in.read(head.data(), std::streamsize(head.size())).gcount()));
    ADD_FAILURE() << e.path() << " was written: " << head;
  }
}

TEST_F(SecretsE2E, ProxyPasswordsNeverShow) {
  for (const char* scheme : {"http", "https", "socks5"}) {
    for (const char* mid : {"/", "?", "#", "@", " "}) {
      const std::string uri = std::string(scheme) + "://proxyuser:" + kProxyA + mid + kProxyB + "@127.0.0.1:3128";
      const std::string label = uri.substr(0, uri.find("://")) + " '" + mid + "'";
      for (const char* help : {"--help", "--help-json"}) {
        Run({"--proxy-uri=" + uri, help}, "help.out");
        EXPECT_EQ(agent_->Wait(kExitWait), std::optional<int>(0)) << label << help << "\n" << agent_->Output();
        if (std::string(help) == "--help") {  // its current-value table shows the setting
          EXPECT_NE(agent_->Output().find("xxxxx@127.0.0.1:3128"), std::string::npos) << agent_->Output();
        }
        Scan(label + " " + help, agent_->Output(), false);
        fs::remove(dir_ + "/help.out");
      }
      if (std::string("/?#").find(mid) == std::string::npos) continue;
      // Unescaped '/', '?' or '#': a bad proxy setting, refused before any dial.
      Run({"--proxy-uri=" + uri}, "bad.out");
      EXPECT_EQ(agent_->Wait(kExitWait), std::optional<int>(4)) << label << "\n" << agent_->Output();
      EXPECT_NE(agent_->Output().find("bad proxy: parse"), std::string::npos) << agent_->Output();
      Scan(label + " bad proxy", agent_->Output(), true);
      fs::remove(dir_ + "/bad.out");
    }
  }
}

TEST_F(SecretsE2E, ServerTextsStayInsideTheirLine) {
  UseScenario("mssql-no-permissions.json");
  const std::string forged = "VIEW\r\n2026/01/01 00:00:00 [FATAL] pid[1] forged";
  const std::vector<std::vector<nlohmann::json>> perms = {
      {forged}, {"ESC \x1b[31mred\x1b[0m"}, {std::string("NUL \0 byte", 10)}, {"RLO \xE2\x80\xAE txt"},
      {std::string(1 << 20, 'P')}};
  db_->put_rule({.name = "server-perms",
                 .match = "fn_my_permissions(NULL, 'SERVER')",
                 .responses = {tdssim::Response::rows({tdssim::column("permission_name", "nvarchar(max)")}, perms)}});
  WriteCredsFile();
  fs::create_directories(dir_ + "/in");
  fs::rename(dir_ + "/creds.json", dir_ + "/in/creds.json");
  int run = 0;
  for (const char* level : {"4", "6"}) {  // INFO, DEBUG
    for (bool to_file : {false, true}) {
      Run({"--credentials-file=" + dir_ + "/in/creds.json"}, "agent-" + std::to_string(run++) + ".out", level,
          to_file);
      ASSERT_TRUE(WaitFor([&] { return Log(to_file).find("checkPrivileges: srvPerm=") != std::string::npos; }, kStateWait))
          << Log(to_file);
      Stop();
      std::string log = Log(to_file);
      EXPECT_NE(log.find("srvPerm=[VIEW\\r\\n2026/01/01"), std::string::npos) << log.substr(0, 5000);
      EXPECT_NE(log.find("...(1048576 bytes)"), std::string::npos);
      Scan(std::string(level) + (to_file ? " file" : " stderr"), log, true);
      fs::remove_all(dir_ + "/log");
    }
  }
}

// An api-token holding a control byte (a parameter-store value written with its line end, a
// CR LF that would add a header of its own, a NUL from a configuration file), from each
// source: no request leaves the agent with it, since the header could not be written as one
// line. With the configuration fetched from the API the start-up ends (status 7) on the
// fetch, naming the Authorization header; without the fetch the agent runs and each call's
// failure says the same. The token shows nowhere. A trailing blank or tab, which a header
// value drops, leaves the token as it is: the fake API takes it.
TEST_F(SecretsE2E, ATokenWithAControlByteSendsNothing) {
  const std::string token = kToken;
  enum class From { kCommandLine, kEnvironment, kFile };
  struct Case {
    const char* name;
    From from;
    std::string value;
    bool fetch_config;
  };
  const Case cases[] = {
      {"line end, environment", From::kEnvironment, token + "\n", true},
      {"CR LF and a header, command line", From::kCommandLine, token + "\r\nX-Added: 1", true},
      {"NUL, file", From::kFile, token + std::string(1, '\0'), true},
      {"line end, environment, no fetch", From::kEnvironment, token + "\n", false},
  };
  WriteCredsFile();
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_->ClearRequests();
    auto args = BaseArgs();
    ASSERT_EQ(args[0].rfind("--api-token=", 0), 0u);
    args.erase(args.begin());
    auto env = Env();
    if (c.from == From::kCommandLine) args.push_back("--api-token=" + c.value);
    if (c.from == From::kEnvironment) env["QZ_API_TOKEN"] = c.value;
    if (c.from == From::kFile) {
      const std::string file = dir_ + "/token-" + std::to_string(run) + ".conf";
      std::ofstream(file, std::ios::binary) << nlohmann::json{{"api-token", c.value}}.dump();
      args.push_back("--config-file=" + file);
    }
    if (!c.fetch_config) {
      args.insert(args.end(), {"--fetch-config=false", "--credentials-file=" + dir_ + "/creds.json"});
    }
    agent_ = std::make_unique<AgentProcess>(args, env, dir_ + "/token-" + std::to_string(run++) + ".out");
    const std::string refused = "net/http: invalid header field value for \"Authorization\"";
    if (c.fetch_config) {
      EXPECT_EQ(agent_->Wait(kExitWait), std::optional<int>(7)) << agent_->Output();
      EXPECT_NE(agent_->Output().find("failed to get config from the API: Get \"" + api_->base_url() +
                                      "/v2/hosts/42/agents/qz-mssql-metrics/config\": " + refused),
                std::string::npos)
          << agent_->Output();
    } else {
      EXPECT_TRUE(agent_->WaitForOutput(refused, kStateWait)) << agent_->Output();
      // The agent goes on: the server is monitored, and nothing reaches the API.
      EXPECT_TRUE(WaitFor([&] { return db_->rule_hits("io-pending") > 0; }, kStateWait)) << agent_->Output();
      Stop();
    }
    EXPECT_EQ(api_->Requests().size(), 0u) << agent_->Output();
    Scan(c.name, agent_->Output(), true);
  }

  for (const std::string& tail : {std::string(" "), std::string("\t"), std::string(" \t ")}) {
    SCOPED_TRACE("trailing blanks");
    api_->ClearRequests();
    auto args = BaseArgs();
    args.erase(args.begin());
    auto env = Env();
    env["QZ_API_TOKEN"] = token + tail;
    args.insert(args.end(), {"--fetch-config=false", "--credentials-file=" + dir_ + "/creds.json"});
    agent_ = std::make_unique<AgentProcess>(args, env, dir_ + "/token-" + std::to_string(run++) + ".out");
    const std::string connected = "Connected to the database successfully.";
    ASSERT_TRUE(WaitFor([&] { return Count("POST", "/asserts/asserts", connected) > 0; }, kStateWait)) << agent_->Output();
    Stop();
    for (const auto& r : api_->Requests()) EXPECT_TRUE(r.authorized) << r.method << " " << r.route;
    EXPECT_EQ(agent_->Output().find("invalid header field"), std::string::npos) << agent_->Output();
  }
}

}  // namespace
}  // namespace qz::e2e
