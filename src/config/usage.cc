// The text usage and the JSON help.
#include <fmt/format.h>

#include "config/config.h"
#include "config/mask.h"
#include "kit/panic.h"
#include "kit/text.h"

namespace qz::config {
namespace {

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string PadRight(std::string s, size_t width) {
  size_t n = CharCount(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// A JSON string as Go's encoder writes it with HTML escaping off: '<', '>' and '&' as they
// are, U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Validate one UTF-8 sequence.
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// Re-indents compact JSON with two blanks per level, as Go's json.Indent does.
std::string Indent(std::string_view compact) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);  // empty object or list stays compact
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::vector<const Option*> Config::Listed(bool show_hidden) const {
  std::vector<const Option*> out;
  for (const auto& [n, opt] : options_) {
    if (!show_hidden && IsHidden(n)) continue;
    out.push_back(&opt);
  }
  return out;
}

std::string Config::UsageText(bool show_hidden) {
  Declared();
  std::string out = fmt::format("{} is {}\n\n", name, synopsis);
  auto listed = Listed(show_hidden);
  for (const Option* opt : listed) {
    // A sensitive default is masked too, unless there is nothing to hide.
    std::string def = IsSensitive(opt->name) && !opt->def.empty() ? std::string(kSensitiveMask) : MaskURLPasswords(opt->def);
    std::string left = "  -" + opt->name + "=" + kit::quote(def);
    if (CharCount(left) < 31) {
      left = PadRight(std::move(left), 30);
    } else {
      left += "\n" + std::string(30, ' ');
    }
    out += left + " " + opt->usage + "\n";
  }
  out += "\n";
  out += "\n  Flag                         Current value\n--------------------------------------------";
  out += "\n";
  for (const Option* opt : listed) {
    out += "  -" + PadRight(opt->name, 27) + " " + kit::quote(Displayed(opt->name, opt->value->String())) + "\n";
  }
  return out;
}

void Config::Usage(bool show_hidden) { Emit(UsageText(show_hidden)); }

std::string Config::EncodeJSON(bool with_scope) const {
  std::string out = "{\"name\":";
  AppendJSONString(out, name);
  out += ",\"version\":";
  AppendJSONString(out, version.String());
  if (!synopsis.empty()) {
    out += ",\"synopsis\":";
    AppendJSONString(out, synopsis);
  }
  out += ",\"buildVersion\":";
  AppendJSONString(out, build_version);
  out += ",\"options\":[";
  bool first = true;
  for (const Option* opt : Listed(with_scope)) {
    if (!first) out.push_back(',');
    first = false;
    std::string def = IsSensitive(opt->name) && !opt->def.empty() ? std::string(kSensitiveMask) : MaskURLPasswords(opt->def);
    out += "{\"name\":";
    AppendJSONString(out, opt->name);
    out += ",\"description\":";
    AppendJSONString(out, opt->usage);
    out += ",\"default\":";
    AppendJSONString(out, def);
    if (with_scope) {
      out += ",\"scope\":";
      AppendJSONString(out, IsHidden(opt->name) ? "hidden" : "public");
    }
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::string Config::UsageJSONText(bool with_scope, bool indent) {
  Declared();
  std::string doc = EncodeJSON(with_scope);
  if (indent) doc = Indent(doc);
  return doc + "\n";
}

void Config::UsageJSON(bool with_scope, bool indent) { Emit(UsageJSONText(with_scope, indent)); }

kit::Result<std::string> Config::MarshalJSON() {
  Declared();
  return EncodeJSON(true);
}

}  // namespace qz::config
