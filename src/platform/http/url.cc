/*
 * Parses absolute URLs into Url fields, puts them back together as text, and escapes or decodes
 * query and path text. Parse works through the text in a fixed order. It rejects control
 * characters, checks the scheme before "://", then cuts off the fragment, the query and the path.
 * It then takes userinfo up to the last '@' and splits host from port. It finishes by checking
 * port digits, host characters and escapes. Build, HostPort and RequestUri reassemble those
 * fields, while QueryEscape and EncodeQuery pair with ParseQuery and PercentDecode for query
 * strings.
 */
#include "platform/http/url.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "kit/text.h"

namespace qz::http {
namespace {

std::string Lower(std::string_view s) {
  std::string o(s);
  // tolower gets the byte as unsigned char because passing a negative char value to it is
  // undefined.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// An empty scheme fails, and so does one that starts with a non-letter. "svn+ssh" passes; "1http"
// fails.
bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The two hex digits must exist, so "a%2" fails and "a%2F" passes.
    if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

}  // namespace

kit::Result<Url> Url::Parse(std::string_view text) {
  // An error never shows the user information, and while the text may hold some, it quotes
  // no piece of it either: with an unescaped '/' in a password, the "port" is password.
  std::string shown = kit::mask_url_userinfo(text);
  // Without "://", everything before the last '@' is masked, so "bob:pw@h" shows as "xxxxx@h".
  if (size_t at = text.rfind('@'); text.find("://") == std::string_view::npos && at != std::string_view::npos) {
    shown = "xxxxx" + std::string(text.substr(at));  // "user:pass@host" without a scheme
  }
  // When masking changed anything, piece() leaves the offending part out of the message.
  const bool may_hold_secret = shown != text;
  auto fail = [&](std::string_view why) { return kit::Error(fmt::format("parse \"{}\": {}", shown, why)); };
  auto piece = [&](std::string_view what, std::string_view part, std::string_view where) {
    if (may_hold_secret) return fmt::format("invalid {} {}", what, where);
    return fmt::format("invalid {} \"{}\" {}", what, part, where);
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  Url u;
  auto se = text.find("://");
  if (se == std::string_view::npos) {
    auto colon = text.find(':');
    if (colon == 0) return fail("missing protocol scheme");
    return fail("missing \"://\" after scheme");
  }
  if (!ValidScheme(text.substr(0, se))) {
    if (se == 0) return fail("missing protocol scheme");
    return fail("first path segment in URL cannot contain colon");
  }
  u.scheme = Lower(text.substr(0, se));
  std::string_view rest = text.substr(se + 3);
  // The fragment is cut before the query, so a '?' after '#' stays in the fragment.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  // With no '/', substr(0, npos) makes the whole remainder the authority and leaves the path
  // empty.
  std::string_view auth = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // Splitting at the last '@' lets '@' appear in userinfo: "a@b:c@h" gives user "a@b", password
  // "c", host "h". A password is set only when a colon follows the user.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    auto ui = auth.substr(0, at);
    auth = auth.substr(at + 1);
    if (!ValidEscapes(ui)) return fail("net/url: invalid userinfo");
    u.has_user = true;
    auto colon = ui.find(':');
    u.user = PercentDecode(ui.substr(0, colon));
    if (colon != std::string_view::npos) u.password = PercentDecode(ui.substr(colon + 1));
  }
  // For "[::1]:8080", host becomes "::1" and port "8080". Anything after ']' other than ':' fails.
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = std::string(auth.substr(1, close - 1));
    auto after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(piece("port", after, "after host"));
      u.port = std::string(after.substr(1));
    }
  } else {
    // Without brackets, the last colon splits host from port: "h:80" gives "h" and "80".
    auto colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      u.host = std::string(auth.substr(0, colon));
      u.port = std::string(auth.substr(colon + 1));
    } else {
      u.host = std::string(auth);
    }
  }
  // An empty port passes. Only digits are checked here, and the range is left to PortOr.
  for (char c : u.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return fail(piece("port", ":" + u.port, "after host"));
    }
  }
  for (char c : u.host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
        c == '^' || c == '`') {
      return fail(piece("character", std::string(1, c), "in host name"));
    }
  }
  if (!ValidEscapes(u.path) || !ValidEscapes(u.raw_query)) return fail("invalid URL escape");
  return u;
}

// This relies on Parse having allowed only digits. A value above 65535, such as "70000", yields 0.
uint16_t Url::PortOr(uint16_t fallback) const {
  if (port.empty()) return fallback;
  unsigned long v = 0;
  for (char c : port) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return 0;
  }
  return static_cast<uint16_t>(v);
}

uint16_t Url::EffectivePort() const {
  if (scheme == "https") return PortOr(443);
  if (scheme == "http") return PortOr(80);
  // Schemes other than http and https fall back to 0 when no port is written.
  return PortOr(0);
}

std::string Url::HostPort() const {
  // A host containing ':' is taken as an IPv6 literal and bracketed again, so "::1" with port
  // "8080" gives "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string Url::RequestUri() const {
  std::string s = path.empty() ? "/" : path;
  if (!raw_query.empty()) s += "?" + raw_query;
  return s;
}

// The user and password are re-escaped with UriEscape, while path, query and fragment are appended
// as stored. With redact, a present password becomes "xxxxx".
static std::string Build(const Url& u, bool redact) {
  std::string s = u.scheme + "://";
  if (u.has_user) {
    s += UriEscape(u.user);
    if (u.password) s += ":" + (redact ? std::string("xxxxx") : UriEscape(*u.password));
    s += "@";
  }
  s += u.HostPort();
  s += u.path;
  if (!u.raw_query.empty()) s += "?" + u.raw_query;
  if (!u.fragment.empty()) s += "#" + u.fragment;
  return s;
}

std::string Url::String() const { return Build(*this, false); }
std::string Url::Redacted() const { return Build(*this, true); }

namespace {
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
}  // namespace

// "a b&c" becomes "a+b%26c", with hex digits in upper case.
std::string QueryEscape(std::string_view s) {
  std::string o;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      o += static_cast<char>(c);
    } else if (c == ' ') {
      o += '+';
    } else {
      o += fmt::format("%{:02X}", c);
    }
  }
  return o;
}

// "a b/c" becomes "a%20b%2Fc", or "a%20b/c" with keep_slash.
std::string UriEscape(std::string_view s, bool keep_slash) {
  std::string o;
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      o += static_cast<char>(c);
    } else {
      o += fmt::format("%{:02X}", c);
    }
  }
  return o;
}

std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    // A malformed escape is copied literally: "%41" decodes to "A", while "%zz" stays "%zz".
    if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      o += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else if (plus_as_space && s[i] == '+') {
      o += ' ';
    } else {
      o += s[i];
    }
  }
  return o;
}

std::string EncodeQuery(const std::multimap<std::string, std::string>& params) {
  std::string o;
  // Keys come out in ascending order, and equal keys keep their insertion order.
  for (const auto& [k, v] : params) {
    if (!o.empty()) o += '&';
    o += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return o;
}

std::multimap<std::string, std::string> ParseQuery(std::string_view q) {
  std::multimap<std::string, std::string> m;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pieces are skipped, so "a=1&&b" gives two entries. "b" has no '=' and gets an empty
    // value.
    if (part.empty()) continue;
    auto eq = part.find('=');
    m.emplace(PercentDecode(part.substr(0, eq), true),
              eq == std::string_view::npos ? std::string() : PercentDecode(part.substr(eq + 1), true));
  }
  return m;
}

}  // namespace qz::http
