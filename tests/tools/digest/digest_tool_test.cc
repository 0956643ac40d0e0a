// The tool must give the ids the agent gives: the same defaults (a max digest length of
// 2048, which matters only for longer statements) and the same settings under the
// agent's option names. Its output is read as another program would read it.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/digest/digest.h"
#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"

namespace qz::digest {
namespace {

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// Runs the tool over `stmts` (one per line, or NUL-separated) and returns its lines.
std::vector<std::string> RunTool(const std::vector<std::string>& stmts, const std::string& args, bool nul) {
  const std::string in = ::testing::TempDir() + "digest_tool_in";
  {
    std::ofstream f(in, std::ios::binary);
    for (const auto& s : stmts) f << s << (nul ? '\0' : '\n');
  }
  const std::string cmd = fmt::format("{} {} {} < {}", QZ_DIGEST_TOOL, nul ? "-0" : "", args, in);
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  return lines;
}

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

// What the agent's library gives, as one line of the tool.
std::string AgentLine(const std::string& stmt) {
  const DigestResult r = mssql::Digest(stmt);
  return fmt::format("{}\t{}\t{}\t{:016x}", Escaped(r.digest), r.verb, r.truncated ? 1 : 0, ident::IDFromString(r.digest));
}

class DigestTool : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetSettings();
    mssql::SetDigestFlags(static_cast<SqlDigestFlags>(0x18));
  }
};

// Statements past 2048 bytes, where the library's own default length would give others.
const std::vector<std::string>& LongStatements() {
  static const std::vector<std::string> s = {
      "SELECT " + Repeat("col_a, ", 400) + "tail_col FROM dbo.Orders WHERE id = 1",
      "SELECT [Name\tWith\nBlanks], * FROM t WHERE x IN (" + Repeat("1, ", 1000) + "2) AND y = 'x'",
      "INSERT INTO t (a, b) VALUES (1, 'x');" + Repeat("SELECT a, b FROM users WHERE id = 7;", 80),
  };
  return s;
}

TEST_F(DigestTool, DefaultsAreTheAgents) {
  SetMaxDigestLength(2048);
  // NUL-separated, so that the line feed inside the second statement stays in it; its
  // digest keeps it (inside a quoted name), escaped, on the statement's one line.
  const auto whole = RunTool(LongStatements(), "", true);
  ASSERT_EQ(whole.size(), LongStatements().size());
  for (size_t i = 0; i < whole.size(); i++) {
    EXPECT_GT(LongStatements()[i].size(), 2048u);
    EXPECT_EQ(whole[i], AgentLine(LongStatements()[i])) << i;
  }
  EXPECT_NE(whole[0].find("\t1\t"), std::string::npos) << "cut at the agent's max digest length";
  EXPECT_EQ(whole[1].rfind("select [name\\twith\\nblanks], * from t where x in (", 0), 0u) << whole[1];
}

TEST_F(DigestTool, TakesEveryDigestSettingOfTheAgent) {
  const std::string args =
      "--max-digest-length=3000 --truncate-digests-length=2500 --digest-flag-triggers=' from users,zzz' "
      "--trigger-flags=both --digest-stopwords=tail_col --digest-protect-regexp='dbo\\.[a-z]+' "
      "--tag-delimiters=':;' --digest-hex-in-object-names=false --strip-columns-regexp-update=set";
  SetMaxDigestLength(3000);
  SetTruncateDigestsLength(2500);
  SetDigestFlagTriggers(static_cast<SqlDigestFlags>(0x2A0 | 0x40000), {" from users", "zzz"});
  SetStopwords({"tail_col"});
  ASSERT_FALSE(SetPreserveLiteralRegexp("dbo\\.[a-z]+"));
  ASSERT_FALSE(TagDelimiters().Set(":;"));
  ASSERT_FALSE(SetColumnStripRegexp("set", {"update"}));
  mssql::SetDigestFlags(static_cast<SqlDigestFlags>(0x8018));
  const auto lines = RunTool(LongStatements(), args, true);
  ASSERT_EQ(lines.size(), LongStatements().size());
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i], AgentLine(LongStatements()[i])) << i;
}

TEST_F(DigestTool, RefusesWhatTheAgentRefuses) {
  for (const char* args : {"--trigger-flags=columns", "--digest-protect-regexp='('", "--tag-delimiters=abc",
                           "--max-digest-length=x", "--no-such-option=1"}) {
    const std::string cmd = fmt::format("{} {} </dev/null 2>/dev/null", QZ_DIGEST_TOOL, args);
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args;
  }
}

}  // namespace
}  // namespace qz::digest
