// URLs as the HTTP client and the proxy settings read them, and query encoding.
//
// A small absolute-URL reader ("scheme://[user[:password]@]host[:port][/path][?query][#frag]")
// plus the escaping rules of form and query strings. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qz::http {

struct Url {
  std::string scheme;    // lower-cased: "https"
  std::string user;      // unescaped
  std::optional<std::string> password;  // unescaped; set when the URL carries "user:pass@"
  bool has_user = false;
  std::string host;      // without brackets for IPv6 literals: "::1"
  std::string port;      // text as written, may be empty
  std::string path;      // as written (escaped form), may be empty
  std::string raw_query; // without the "?"
  std::string fragment;

  // Parses an absolute URL, or a scheme-only form such as "socks5://h". Errors read
  // `parse "<text without password>": <reason>`.
  static kit::Result<Url> Parse(std::string_view text);

  // The port as a number: the explicit one, or 80/443 for http/https, or 0.
  uint16_t PortOr(uint16_t fallback) const;
  uint16_t EffectivePort() const;
  // "host:port" with brackets around IPv6 literals; port omitted when empty.
  std::string HostPort() const;
  // Path and query as sent on the request line: "/" when the path is empty.
  std::string RequestUri() const;
  // The whole URL. Redacted() writes a password as "xxxxx" so the text is safe to log.
  std::string String() const;
  std::string Redacted() const;
};

// Escapes for a query component (space as '+'), as form bodies and query strings need.
std::string QueryEscape(std::string_view s);
// Escapes after RFC 3986 unreserved characters only (space as "%20"), as SigV4 requires.
std::string UriEscape(std::string_view s, bool keep_slash = false);
std::string PercentDecode(std::string_view s, bool plus_as_space = false);
// "k1=v1&k2=v2" with keys in ascending byte order (the map's order), each part QueryEscaped.
std::string EncodeQuery(const std::multimap<std::string, std::string>& params);
// Splits "k=v&k2=v2" into decoded pairs.
std::multimap<std::string, std::string> ParseQuery(std::string_view q);

}  // namespace qz::http
