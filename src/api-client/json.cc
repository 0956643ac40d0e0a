/*
 * Produces body text for the API. EncodeJson dumps compactly, replacing invalid UTF-8, then
 * escapes "<", ">", "&", U+2028 and U+2029. JsonFloat writes whole numbers as integers, and Base64
 * wraps OpenSSL's block encoder.
 */
#include "api-client/json.h"

#include <cmath>

#include <openssl/evp.h>

namespace qz::api_client {

std::string EncodeJson(const ordered_json& j) {
  std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The characters below only occur inside strings, so escaping them in place is safe.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

ordered_json JsonFloat(double v) {
  // 3.0 becomes the integer 3, while 2.5, 2^53 itself and non-finite values stay doubles.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return ordered_json(static_cast<int64_t>(v));
  }
  return ordered_json(v);
}

std::string Base64(std::string_view bytes) {
  // Four characters per three bytes rounded up, e.g. 4 bytes give 8 characters with padding; the
  // size EVP_EncodeBlock reports trims the string.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace qz::api_client
