/*
 * Tests the XML reader and writer. ReadAll pulls tokens from a Reader until the end of the
 * document or the first error. RoundTrip passes every token that was read to a Writer that appends
 * to a string. The cases cover token kinds and decoded values, refusal of DTD features, entity
 * expansion, deep nesting, oversized and empty input, the long-texts switch, escaping on output,
 * and the writer's checks that end tags match start tags.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/xml/xml.h"

namespace qz::xml {
namespace {

// Reads the whole document; the text of the error, if any, goes to *err.
std::vector<Token> ReadAll(std::string_view doc, std::string* err, size_t max = Reader::kDefaultMaxInput,
                           bool long_texts = false) {
  // The reader takes the document, a bound on its total size in bytes, and whether texts and
  // attribute values over 10,000,000 bytes are accepted.
  Reader r(doc, max, long_texts);
  std::vector<Token> out;
  for (;;) {
    auto t = r.Next();
    // On an error the tokens read so far are still returned, and the message lands in *err, so a
    // caller can check both.
    if (!t.ok()) {
      *err = t.error().message();
      // The error sticks.
      EXPECT_FALSE(r.Next().ok());
      return out;
    }
    // An empty optional marks the end of the document. A document read without error leaves *err
    // untouched.
    if (!t->has_value()) return out;
    out.push_back(std::move(**t));
  }
}

// Reads and writes back every token.
std::string RoundTrip(std::string_view doc, std::string* err) {
  std::string out;
  Writer w(&out);
  for (const Token& t : ReadAll(doc, err)) {
    // Write returns an error that tests true only on failure. Writing goes on after a refused
    // token, and a later error replaces the text of an earlier one.
    if (auto e = w.Write(t)) *err = e.message();
  }
  return out;
}

TEST(XmlReader, TokensOfADocument) {
  std::string err;
  // The XML declaration gives no token. Entities in the text are decoded, and the CDATA section
  // and the comment are separate tokens. That makes 7 in all: a, b, /b, text, CDATA, comment, /a.
  auto toks = ReadAll(R"(<?xml version="1.0"?><a x="1&amp;2" p:y='v' xmlns:p="urn:p"><b/>t &lt;u&gt;<![CDATA[<c>]]><!-- n --></a>)", &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(toks.size(), 7u);
  EXPECT_EQ(toks[0].kind, Kind::StartElement);
  EXPECT_EQ(toks[0].name.local, "a");
  // AttrValue matches by local name, so "y" finds p:y, and it returns "" for an attribute that is
  // absent.
  EXPECT_EQ(AttrValue(toks[0], "x"), "1&2");
  EXPECT_EQ(AttrValue(toks[0], "y"), "v");
  EXPECT_EQ(AttrValue(toks[0], "missing"), "");
  // The xmlns:p declaration counts as one of the three attributes. The attribute order is not
  // relied on, hence the counts.
  ASSERT_EQ(toks[0].attrs.size(), 3u);
  std::vector<std::string> names;
  for (const Attr& a : toks[0].attrs) names.push_back(a.name.Qualified());
  EXPECT_EQ(std::count(names.begin(), names.end(), "p:y"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "xmlns:p"), 1);
  EXPECT_EQ(toks[1].kind, Kind::StartElement);  // <b/> as start and end
  EXPECT_EQ(toks[2].kind, Kind::EndElement);
  EXPECT_EQ(toks[2].name.local, "b");
  EXPECT_EQ(toks[3].data, "t <u>");
  EXPECT_EQ(toks[4].data, "<c>");
  EXPECT_EQ(toks[5].kind, Kind::Comment);
  EXPECT_EQ(toks[6].kind, Kind::EndElement);
}

TEST(XmlReader, RefusesUnsafeAndMalformedInput) {
  std::string deep;
  // 300 levels is well past the 256 levels that the reader is shown below to accept.
  for (int i = 0; i < 300; ++i) deep += "<d>";
  for (int i = 0; i < 300; ++i) deep += "</d>";
  struct Case {
    const char* what;
    std::string doc;
  } cases[] = {
      {"external entity", R"(<?xml version="1.0"?><!DOCTYPE a [<!ENTITY x SYSTEM "file:///etc/passwd">]><a>&x;</a>)"},
      {"network DTD", R"(<!DOCTYPE a SYSTEM "http://127.0.0.1:1/x.dtd"><a/>)"},
      {"entity expansion",
       R"(<!DOCTYPE a [<!ENTITY l "lol"><!ENTITY l2 "&l;&l;&l;&l;&l;&l;&l;&l;&l;&l;">]><a>&l2;</a>)"},
      {"undefined entity", "<a>&nope;</a>"},
      {"unclosed", "<a><b></a>"},
      {"truncated", "<a x=\"1"},
      {"not xml", "hello"},
      {"too deep", deep},
  };
  for (const Case& c : cases) {
    std::string err;
    ReadAll(c.doc, &err);
    // rfind with position 0 is a prefix test: every refusal must start with "xml: ", with or
    // without long texts.
    EXPECT_EQ(err.rfind("xml: ", 0), 0u) << c.what << ": " << err;
    // A reader that takes long texts refuses the same.
    err.clear();
    ReadAll(c.doc, &err, Reader::kDefaultMaxInput, /*long_texts=*/true);
    EXPECT_EQ(err.rfind("xml: ", 0), 0u) << c.what << " (long texts): " << err;
  }
  std::string err;
  // "<a>0123456789</a>" is 3 + 10 + 4 = 17 bytes, which is over the bound of 10, so the size is
  // refused before any token is read.
  ReadAll("<a>0123456789</a>", &err, 10);
  EXPECT_EQ(err, "xml: document of 17 bytes exceeds the limit of 10 bytes");
  err.clear();
  ReadAll("", &err);
  EXPECT_EQ(err.rfind("xml: ", 0), 0u) << "empty input must not pass as a document";
}

// A text or an attribute value of more than 10,000,000 bytes (a statement of a bulk load in a
// deadlock report): refused by default, read whole by a reader that takes long texts.
TEST(XmlReader, LongTextsOnlyWhenAsked) {
  // One byte over the 10,000,000-byte limit for a single text or attribute value.
  const std::string long_text(10'000'001, 'x');
  const std::string in_text = "<a>" + long_text + "</a>";
  const std::string in_attr = "<a v=\"" + long_text + "\"/>";
  for (const std::string* doc : {&in_text, &in_attr}) {
    std::string err;
    ReadAll(*doc, &err);
    EXPECT_EQ(err.rfind("xml: ", 0), 0u) << err;
    err.clear();
    std::vector<Token> got = ReadAll(*doc, &err, Reader::kDefaultMaxInput, /*long_texts=*/true);
    EXPECT_EQ(err, "");
    // The text document reads as start, text and end, which is 3 tokens. The self-closing one
    // reads as start and end, which is 2.
    ASSERT_EQ(got.size(), doc == &in_text ? 3u : 2u);
    if (doc == &in_text) {
      EXPECT_EQ(got[1].data, long_text);
    } else {
      EXPECT_EQ(AttrValue(got[0], "v"), long_text);
    }
  }
  // Nesting is bounded as by default: 256 levels are read, 258 refused.
  for (bool long_texts : {false, true}) {
    for (int levels : {256, 258}) {
      std::string nested;
      for (int i = 0; i < levels; ++i) nested += "<d>";
      for (int i = 0; i < levels; ++i) nested += "</d>";
      std::string err;
      ReadAll(nested, &err, Reader::kDefaultMaxInput, long_texts);
      EXPECT_EQ(err.empty(), levels == 256) << levels << " levels, long texts " << long_texts << ": " << err;
    }
  }
  // The caller's bound on the whole document holds all the same.
  std::string err;
  // 1u << 20 is 1,048,576 bytes, far below in_text's 10,000,008 bytes (3 + 10,000,001 + 4). So the
  // size bound still refuses the document even though long texts are on.
  ReadAll(in_text, &err, 1u << 20, /*long_texts=*/true);
  EXPECT_EQ(err, fmt::format("xml: document of {} bytes exceeds the limit of {} bytes", in_text.size(), 1u << 20));
}

TEST(XmlWriter, WritesTokensBack) {
  // On output, a self-closing tag becomes a start and an end tag. A double quote is written as
  // &#34; and an apostrophe as &#39;, a newline inside an attribute as &#xA;, and a tab in text as
  // &#x9;. The UTF-8 bytes pass through unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<a/>", "<a></a>"},
      {R"(<a k="x&quot;&lt;&#10;y">1 &amp; 2 &gt; 'q'</a>)", R"(<a k="x&#34;&lt;&#xA;y">1 &amp; 2 &gt; &#39;q&#39;</a>)"},
      {"<a>\n\tx\r\n</a>", "<a>\n&#x9;x\n</a>"},  // the parser folds CR LF
      {"<p:a xmlns:p=\"urn:x\"><p:b/></p:a>", "<p:a xmlns:p=\"urn:x\"><p:b></p:b></p:a>"},
      {"<a><!--c--><?pi data?></a>", "<a><!--c--><?pi data?></a>"},
      {"<a>\xC3\xA9</a>", "<a>\xC3\xA9</a>"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(RoundTrip(c.in, &err), c.out) << c.in;
    EXPECT_EQ(err, "") << c.in;
  }
}

TEST(XmlWriter, RefusesBadTokens) {
  std::string out;
  Writer w(&out);
  ASSERT_FALSE(w.Write(Token{Kind::StartElement, {"", "a"}, {}, {}}));
  EXPECT_EQ(w.Write(Token{Kind::EndElement, {"", "b"}, {}, {}}).message(),
            "xml: end tag </b> does not match start tag <a>");
  // A comment holding "--" is refused, and nothing of it reaches out.
  EXPECT_TRUE(w.Write(Token{Kind::Comment, {}, {}, "x--y"}));
  // A start element with no name is refused.
  EXPECT_TRUE(w.Write(Token{Kind::StartElement, {}, {}, {}}));
  ASSERT_FALSE(w.Write(Token{Kind::EndElement, {"", "a"}, {}, {}}));
  EXPECT_EQ(w.Write(Token{Kind::EndElement, {"", "a"}, {}, {}}).message(), "xml: end tag </a> without start tag");
  // Only the tokens that were accepted were written.
  EXPECT_EQ(out, "<a></a>");
  std::string esc;
  // Both the control byte 0x01 and the invalid byte 0xFF are replaced by the three-byte UTF-8
  // encoding of U+FFFD.
  EscapeText(esc, std::string("a\x01" "b\xFF", 4), false);
  EXPECT_EQ(esc, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qz::xml
