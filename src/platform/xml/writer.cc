/*
 * Turns tokens back into text. EscapeText escapes character data and attribute values, checking
 * UTF-8 with Utf8Len. Writer::Write formats each token kind and keeps a stack of open qualified
 * names in open_, so each end tag must match the innermost start tag.
 */
#include <fmt/format.h>

#include "platform/xml/xml.h"

namespace qz::xml {
namespace {

// U+FFFD, written for each byte that cannot be carried.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = s[i];
  // The lead byte gives the length: 110xxxxx means two, 1110xxxx three and 11110xxx four. A
  // continuation byte or any other byte gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    if ((d >> 6) != 2) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values past U+10FFFF, surrogates, U+FFFE and U+FFFF. For example, C0
  // 80 decodes to 0, below the two-byte minimum of 0x80.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return n;
}

}  // namespace

void EscapeText(std::string& out, std::string_view s, bool attribute) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    switch (c) {
      case '"': out += "&#34;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      // Tab and carriage return become references, so a parser's normalisation of line ends and
      // attribute values leaves them intact.
      case '\t': out += "&#x9;"; ++i; continue;
      case '\r': out += "&#xD;"; ++i; continue;
      case '\n':
        if (attribute) {
          out += "&#xA;";
        } else {
          out += '\n';
        }
        ++i;
        continue;
      default: break;
    }
    size_t n = Utf8Len(s, i);
    // Bad input is replaced one byte at a time, so a truncated sequence E2 82 becomes two U+FFFD.
    // Control bytes below 0x20, other than tab, CR and LF, are replaced too.
    if (n == 0 || (n == 1 && static_cast<unsigned char>(c) < 0x20)) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
}

kit::Error Writer::Write(const Token& t) {
  switch (t.kind) {
    case Kind::StartElement: {
      if (t.name.local.empty()) return kit::Error("xml: start tag with no name");
      // The whole tag is built in s first, so an attribute with no name returns an error with
      // nothing appended to the output.
      std::string s = "<" + t.name.Qualified();
      for (const Attr& a : t.attrs) {
        if (a.name.local.empty()) return kit::Error("xml: attribute with no name");
        s += ' ';
        s += a.name.Qualified();
        s += "=\"";
        EscapeText(s, a.value, true);
        s += '"';
      }
      s += '>';
      *out_ += s;
      // The qualified name is stored, so the end tag must match the prefix as well.
      open_.push_back(t.name.Qualified());
      return {};
    }
    case Kind::EndElement: {
      if (t.name.local.empty()) return kit::Error("xml: end tag with no name");
      std::string q = t.name.Qualified();
      if (open_.empty()) return kit::Error(fmt::format("xml: end tag </{}> without start tag", q));
      if (open_.back() != q) {
        return kit::Error(fmt::format("xml: end tag </{}> does not match start tag <{}>", q, open_.back()));
      }
      open_.pop_back();
      *out_ += "</" + q + ">";
      return {};
    }
    case Kind::CharData:
      EscapeText(*out_, t.data, false);
      return {};
    case Kind::Comment:
      // A comment holding "--" is refused rather than altered.
      if (t.data.find("--") != std::string::npos) return kit::Error("xml: comment containing \"--\"");
      *out_ += "<!--" + t.data + "-->";
      return {};
    case Kind::ProcInst:
      if (t.name.local.empty()) return kit::Error("xml: processing instruction with no target");
      if (t.data.find("?>") != std::string::npos) {
        return kit::Error("xml: processing instruction containing \"?>\"");
      }
      *out_ += "<?" + t.name.local + (t.data.empty() ? "" : " " + t.data) + "?>";
      return {};
  }
  // Reached only for a kind outside the enumeration.
  return {};
}

}  // namespace qz::xml
