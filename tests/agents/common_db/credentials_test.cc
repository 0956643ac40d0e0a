/*
 * Exercises how credentials documents are parsed and how credential files are read.
 * GetHostPortFromBinding splits one "host:port" text. ParseCredsDocument turns a text into a
 * container holding either one flat entry or entries keyed by host:port, and can also hand back
 * the keys it does not read. newCredsContainer reads a path through the same parser after checking
 * the file's kind, size and permissions. GetCredsForHostPort picks the entry with the fewest
 * wildcards, and every error case still expects a container to come back, with no entries.
 */
#include "agents/common/credentials.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace qz::common {
namespace {

// mkstemp creates the file with mode 0600, so files made here pass the group-or-others write
// check; each caller removes its file.
std::string WriteTemp(const std::string& text) {
  char path[] = "/tmp/qz-creds-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return path;
}

TEST(GetHostPortFromBinding, Table) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"10.0.0.5:1433", "10.0.0.5", "1433", ""},
      {"[::1]:1433", "[::1]", "1433", ""},
      {"::1:1433", "::1", "1433", ""},
      {"*:*", "*", "*", ""},
      {" db : 1433 ", "db", "1433", ""},
      {"db1:1433,db2:1433", "", "", "unexpected ','"},
      {" :1433", "", "", "extra spaces"},
      {"db1", "", "", "expected ':'"},
      {":1433", "", "", "expected ':'"},
      {"db1:", "", "", "expected ':'"},
  };
  // Brackets stay on an IPv6 host, an unbracketed "::1:1433" splits at its last colon, and
  // surrounding spaces are trimmed; yet " :1433" is reported as extra spaces while ":1433" is a
  // missing ':'.
  for (const auto& c : cases) {
    auto r = GetHostPortFromBinding(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

TEST(CredsContainer, FlatFileIsTheCatchAll) {
  // A flat object's keys form one entry, and spaces around the object are ignored.
  auto [c, err] = ParseCredsDocument(R"(  {"host":"h","port":"1433","user":"u","pass":"secret"} )");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c->Len(), 1u);
  // The empty host and port make the catch-all lookup, which the flat entry answers.
  auto got = c->GetCredsForHostPort({"", ""});
  ASSERT_TRUE(got);
  EXPECT_EQ(Get(*got, "user"), "u");
  // String() shows the password only as ****.
  EXPECT_EQ(c->String().find("secret"), std::string::npos);
  EXPECT_NE(c->String().find("****"), std::string::npos);
}

TEST(CredsContainer, KeyedFileFewestWildcardsWin) {
  auto [c, err] = ParseCredsDocument(R"({
    "10.0.0.5:*": {"user": "a"},
    "*:1433": {"user": "b"},
    "*:*": {"user": "any"},
    "10.0.0.5:1433": {"user": "exact"}
  })");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c->Len(), 4u);
  EXPECT_EQ(Get(*c->GetCredsForHostPort({"10.0.0.5", "1433"}), "user"), "exact");
  EXPECT_EQ(Get(*c->GetCredsForHostPort({"10.0.0.5", "9999"}), "user"), "a");
  EXPECT_EQ(Get(*c->GetCredsForHostPort({"db", "1433"}), "user"), "b");
  // The catch-all lookup of the connection loop only finds the "*:*" entry.
  EXPECT_EQ(Get(*c->GetCredsForHostPort({"", ""}), "user"), "any");
  // A wanted "*" host counts as one wildcard.
  auto star = c->GetCredsForHostPort({"*", "1433"});
  ASSERT_TRUE(star);
  // Either answer passes, because a wanted host "*" ties the exact key with "*:1433" at one
  // wildcard each.
  EXPECT_TRUE(Get(*star, "user") == "exact" || Get(*star, "user") == "b");

  // The result is a copy.
  auto first = *c->GetCredsForHostPort({"10.0.0.5", "1433"});
  // Changing the copy leaves the stored entry as it was.
  first["user"] = "changed";
  EXPECT_EQ(Get(*c->GetCredsForHostPort({"10.0.0.5", "1433"}), "user"), "exact");
}

TEST(CredsContainer, NoMatchWithoutCatchAll) {
  auto [c, err] = ParseCredsDocument(R"({"10.0.0.5:1433": {"user": "a"}})");
  ASSERT_FALSE(err);
  // Without "*:*" the catch-all lookup finds nothing, and neither does a host that is not listed.
  EXPECT_FALSE(c->GetCredsForHostPort({"", ""}));
  EXPECT_FALSE(c->GetCredsForHostPort({"10.0.0.6", "1433"}));
}

TEST(CredsContainer, EmptyInputsHoldNothing) {
  // Blank text and an empty object both give an empty container and no error.
  for (std::string text : {"", "   \n\t ", "{}", " { } "}) {
    auto [c, err] = ParseCredsDocument(text);
    EXPECT_FALSE(err) << text;
    EXPECT_EQ(c->Len(), 0u) << text;
  }
  // An empty path reads nothing and is not an error.
  auto [c, err] = newCredsContainer("");
  EXPECT_FALSE(err);
  EXPECT_EQ(c->Len(), 0u);
}

TEST(CredsContainer, BadDocumentsGiveTheirErrorAndNoEntries) {
  struct Case {
    std::string text, want;  // want: a part of the error text
  } cases[] = {
      {R"(["a"])", "invalid json (does not start with '{')"},
      {"not json", "invalid json (does not start with '{')"},
      {R"({"host": "h", )", "parse error"},
      {R"({"a:1": {"x": {"y": "z"}}})", R"(entry "a:1": "x" is an object; write it as a text in double quotes)"},
      {R"({"db1:1433,db2:1433": {"user": "u"}})", R"(invalid host:port "db1:1433,db2:1433" (unexpected ','))"},
      {R"({" :1433": {"user": "u"}})", R"(invalid host:port " :1433" (extra spaces))"},
      {R"({"ok:1": {"user": "u"}, "db1": {"user": "u"}})", R"(invalid host:port "db1" (expected ':'))"},
  };
  for (const auto& c : cases) {
    auto [cont, err] = ParseCredsDocument(c.text);
    // A container comes back even on error, empty, so Len can be called on it.
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << c.text << " -> " << err.message();
    EXPECT_EQ(cont->Len(), 0u) << c.text;
  }
}

// Values are texts. One of another kind fails the file with an error that names the key, what
// its value is and how to write it, inside its entry for the keyed form, whatever the order
// of the keys; a password's value is never repeated.
TEST(CredsContainer, AValueThatIsNoTextIsNamedWithWhatIsWanted) {
  struct Case {
    std::string text, want;  // want: the whole error
  } cases[] = {
      {R"({"host":"h","port":1433,"user":"u"})", R"("port" is a number; write it as "1433")"},
      {R"({"port":1433,"host":"h"})", R"("port" is a number; write it as "1433")"},
      {R"({"host":"h","sslEnabled":true})", R"("sslEnabled" is a JSON boolean; write it as "true")"},
      {R"({"host":"h","sslEnabled":false})", R"("sslEnabled" is a JSON boolean; write it as "false")"},
      {R"({"host":"h","port":["1433"]})", R"("port" is a list; write it as a text in double quotes)"},
      {R"({"user":"u","pass":84512977})", R"("pass" is a number; write it as a text in double quotes)"},
      {R"({"user":"u","password":true})", R"("password" is a JSON boolean; write it as a text in double quotes)"},
      {R"({"a:1": {"port": 1433}})", R"(entry "a:1": "port" is a number; write it as "1433")"},
      {R"({"a:1": {"user": "u"}, "b:2": {"pass": 99}})",
       R"(entry "b:2": "pass" is a number; write it as a text in double quotes)"},
      {R"({"a:1": {"user": "u"}, "host": "h"})",
       R"("host" is a text among entries keyed by "host:port"; write one set of credentials, or only entries keyed by "host:port")"},
  };
  // Only port and sslEnabled get a hint that shows the value; pass and password get the generic
  // hint, and 84512977 must appear in no message.
  for (const auto& c : cases) {
    auto [cont, err] = ParseCredsDocument(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.want) << c.text;
    EXPECT_EQ(err.message().find("84512977"), std::string::npos);
    EXPECT_EQ(cont->Len(), 0u) << c.text;
  }
}

// Keys the agent does not read are given back, with their entry in the keyed form; a file
// that cannot be used gives none.
TEST(CredsContainer, UnknownKeysAreGivenBack) {
  struct Case {
    std::string text;
    std::vector<std::string> unknown;
  } cases[] = {
      {R"({"host":"h","port":"1433","user":"u","pass":"p","db":"d"})", {}},
      {R"({"host":"h","sslEnabled":"true","sslMode":"verify-ca","sslCA":"/ca","root":"false",
          "awsRDSInstanceId":"i","awsRegion":"r"})", {}},
      {R"({"host":"h","username":"u","password":"p"})", {R"("password")", R"("username")"}},
      {R"({"a:1": {"user":"u","Pass":"p"}, "b:2": {"hostname":"h"}})", {R"("Pass" (entry "a:1"))", R"("hostname" (entry "b:2"))"}},
      {R"({"host":"h","username":"u","port":1433})", {}},
  };
  for (const auto& c : cases) {
    // The list is prefilled to show it is replaced, not appended to, even when the file fails.
    std::vector<std::string> unknown{"left over"};
    auto [cont, err] = ParseCredsDocument(c.text, &unknown);
    // Keys come back in alphabetical order, password before username, although the text has
    // username first. The last case fails on its numeric port, so its unknown username is not
    // given back.
    EXPECT_EQ(unknown, c.unknown) << c.text;
  }
}

// A syntax error names the file, the line, the column and the kind, never the bytes the
// reader had reached: in a credentials file those are the password.
TEST(CredsContainer, SyntaxErrorsNeverQuoteTheFile) {
  const std::string pw = "S3cret-Pw";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{\"user\":\"u\",\n \"pass\":\"" + pw + "}", "line 2, column 20: syntax error while parsing value - invalid string: missing closing quote"},
      {"{\"pass\":\"" + pw + "\\q" + pw + "\"}", "column 20: syntax error while parsing value - invalid string: forbidden character after backslash"},
      {"{\"pass\":\"" + pw + "\t" + pw + "\"}", "control character U+0009 (HT) must be escaped"},
      {"{\"pass\":\"" + pw + std::string(1, '\0') + pw + "\"}", "control character U+0000 (NUL) must be escaped"},
      {"{\"pass\":\"" + pw + "\"", "syntax error while parsing object - unexpected end of input"},
      {"{\"pass\":" + pw + "}", "line 1, column 9: syntax error while parsing value - invalid literal"},
  };
  // Each case goes through a real file so that the message carries the path prefix.
  for (const auto& c : cases) {
    auto path = WriteTemp(c.text);
    auto [cont, err] = newCredsContainer(path);
    ASSERT_TRUE(err) << c.text;
    // rfind at position 0 checks that the message begins with the path and the parse-error prefix.
    EXPECT_EQ(err.message().rfind(path + ": parse error at line ", 0), 0u) << err.message();
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    // nlohmann's parse errors normally carry a "last read" part that quotes the bytes, so neither
    // that part nor any of the password may appear.
    EXPECT_EQ(err.message().find("S3cret"), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find("last read"), std::string::npos) << err.message();
    std::remove(path.c_str());
  }
}

TEST(CredsContainer, FileErrorsNameTheFile) {
  // A numeric port fails the parse, and the message is prefixed with the path.
  auto path = WriteTemp(R"({"host":"h","port":1433})");
  auto [c, err] = newCredsContainer(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind(path + ": ", 0), 0u) << err.message();
  EXPECT_EQ(c->Len(), 0u);
  std::remove(path.c_str());

  auto [c2, err2] = newCredsContainer(path);  // now missing
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.message().find(path), std::string::npos);
  EXPECT_NE(err2.message().find("no such file"), std::string::npos);
  // The error keeps ENOENT as its code, not only in its text.
  EXPECT_EQ(err2.code(), ENOENT);

  // A directory is an error, never an empty file.
  char tmpl[] = "/tmp/qz-creds-dir-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto [c3, err3] = newCredsContainer(dir);
  ::rmdir(dir.c_str());
  ASSERT_TRUE(err3);
  EXPECT_EQ(err3.message(), dir + ": it is not a regular file");
  EXPECT_EQ(c3->Len(), 0u);
}

// Read as a file that decides where the password goes: never waiting at a pipe, never past
// the bound, and only what no other user could have written.
TEST(CredsContainer, OnlyAFileNoOneElseCouldHaveWrittenIsRead) {
  char tmpl[] = "/tmp/qz-creds-dir-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string pipe = dir + "/pipe.json";
  // A reader opening this FIFO would block with no writer; the expected error shows it is turned
  // away as not a regular file.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string big = dir + "/big.json";
  // The file holds kMaxCredsFileBytes + 11 bytes: 9 for {"pass":" and 2 for "}, which is the size
  // the message must report.
  std::ofstream(big) << "{\"pass\":\"" << std::string(kMaxCredsFileBytes, 'x') << "\"}";
  const std::string shared = dir + "/shared.json";
  std::ofstream(shared) << R"({"user":"u"})";
  // The mode is set explicitly because the mode ofstream creates depends on the umask.
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  struct Case {
    std::string path, want;
  } cases[] = {
      {pipe, pipe + ": it is not a regular file"},
      {"/dev/zero", "/dev/zero: it is not a regular file"},
      {big, big + ": it is larger than 1 MiB (" + std::to_string(kMaxCredsFileBytes + 11) + " bytes)"},
      {shared, shared + ": it is writable by group or others (mode 0666)"},
  };
  for (const auto& c : cases) {
    // It starts at 1 so the test can see the function write 0 on every rejection.
    mode_t mode = 1;
    auto [cont, err] = newCredsContainer(c.path, &mode);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(cont->Len(), 0u);
    EXPECT_EQ(mode, 0u);
  }
  // Mode 0644, readable by all but writable only by the owner, is accepted, and the mode is
  // reported back.
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  mode_t mode = 0;
  auto [cont, err] = newCredsContainer(shared, &mode);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(cont->Len(), 1u);
  EXPECT_EQ(mode, 0644u);
  std::filesystem::remove_all(dir);
}

TEST(CredsContainer, ReadsAFile) {
  auto path = WriteTemp(R"({"*:1433": {"user": "u", "pass": "p"}})");
  auto [c, err] = newCredsContainer(path);
  // The file is removed before the assertions; the container keeps what it read.
  std::remove(path.c_str());
  ASSERT_FALSE(err) << err.message();
  // The "*:1433" entry answers any host on port 1433.
  EXPECT_EQ(Get(*c->GetCredsForHostPort({"h", "1433"}), "pass"), "p");
}

}  // namespace
}  // namespace qz::common
