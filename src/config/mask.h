// Masking of secrets in option texts shown to people (usage, log lines, error messages).
#pragma once

#include <string>
#include <string_view>

namespace qz::config {

// The text shown in place of a sensitive option's value.
inline constexpr std::string_view kSensitiveMask = "<sensitive>";

// Replaces the user information of every URL in `text` ("scheme://user:pass@host") by
// "xxxxx", also when the URL does not parse (kit::mask_url_userinfo).
std::string MaskURLPasswords(std::string_view text);

}  // namespace qz::config
