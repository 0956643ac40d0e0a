#include "agents/common/credentials.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace qz::common {
namespace {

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
  auto [c, err] = ParseCredsDocument(R"(  {"host":"h","port":"1433","user":"u","pass":"secret"} )");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c->Len(), 1u);
  auto got = c->GetCredsForHostPort({"", ""});
  ASSERT_TRUE(got);
  EXPECT_EQ(Get(*got, "user"), "u");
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
  EXPECT_TRUE(Get(*star, "user") == "exact" || Get(*star, "user") == "b");

  // The result is a copy.
  auto first = *c->GetCredsForHostPort({"10.0.0.5", "1433"});
  first["user"] = "changed";
  EXPECT_EQ(Get(*c->GetCredsForHostPort({"10.0.0.5", "1433"}), "user"), "exact");
}

TEST(CredsContainer, NoMatchWithoutCatchAll) {
  auto [c, err] = ParseCredsDocument(R"({"10.0.0.5:1433": {"user": "a"}})");
  ASSERT_FALSE(err);
  EXPECT_FALSE(c->GetCredsForHostPort({"", ""}));
  EXPECT_FALSE(c->GetCredsForHostPort({"10.0.0.6", "1433"}));
}

TEST(CredsContainer, EmptyInputsHoldNothing) {
  for (std::string text : {"", "   \n\t ", "{}", " { } "}) {
    auto [c, err] = ParseCredsDocument(text);
    EXPECT_FALSE(err) << text;
    EXPECT_EQ(c->Len(), 0u) << text;
  }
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
      {R"({"host":"h","port":1433})", "json: cannot unmarshal string into object of strings"},
      {R"({"a:1": {"port": 1433}})", "json: cannot unmarshal number into string"},
      {R"({"a:1": {"x": {"y": "z"}}})", "json: cannot unmarshal object into string"},
      {R"({"db1:1433,db2:1433": {"user": "u"}})", R"(invalid host:port "db1:1433,db2:1433" (unexpected ','))"},
      {R"({" :1433": {"user": "u"}})", R"(invalid host:port " :1433" (extra spaces))"},
      {R"({"ok:1": {"user": "u"}, "db1": {"user": "u"}})", R"(invalid host:port "db1" (expected ':'))"},
  };
  for (const auto& c : cases) {
    auto [cont, err] = ParseCredsDocument(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << c.text << " -> " << err.message();
    EXPECT_EQ(cont->Len(), 0u) << c.text;
  }
}

TEST(CredsContainer, APasswordThatBreaksTheDocumentStaysOutOfTheError) {
  // The JSON reader quotes what it last read: here the raw tab and the password before it.
  for (const std::string text : {"{\"user\":\"u\",\"pass\":\"Pw-7f3a\tx\"}", "{\"pass\":\"Pw-7f3a"}) {
    auto [cont, err] = ParseCredsDocument(text);
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err.message().find("parse error"), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find("Pw-7f3a"), std::string::npos) << err.message();
  }
}

TEST(CredsContainer, FileErrorsNameTheFile) {
  auto path = WriteTemp(R"({"host":"h","port":1433})");
  auto [c, err] = newCredsContainer(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind(path + ": ", 0), 0u) << err.message();
  EXPECT_EQ(c->Len(), 0u);
  std::remove(path.c_str());

  auto [c2, err2] = newCredsContainer(path);  // now missing
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.message().find(path), std::string::npos);
  EXPECT_NE(err2.message().find("No such file"), std::string::npos);
}

TEST(CredsContainer, ReadsAFile) {
  auto path = WriteTemp(R"({"*:1433": {"user": "u", "pass": "p"}})");
  auto [c, err] = newCredsContainer(path);
  std::remove(path.c_str());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Get(*c->GetCredsForHostPort({"h", "1433"}), "pass"), "p");
}

}  // namespace
}  // namespace qz::common
