#include "config/mask.h"

namespace qz::config {

std::string MaskURLPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    size_t auth = scheme + 3;
    // The authority ends at the first '/', '?', '#', blank or ',' (lists of URLs).
    size_t end = text.find_first_of("/?# ,\t\n", auth);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(auth, end - auth);
    size_t at = authority.rfind('@');
    out.append(text.substr(pos, auth - pos));
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        out.append(userinfo.substr(0, colon + 1));
        out.append("xxxxx");
        out.append(authority.substr(at));
      } else {
        out.append(authority);
      }
    } else {
      out.append(authority);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace qz::config
