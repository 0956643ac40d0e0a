// Masking of secrets in option texts shown to people (usage, log lines, error messages).
#pragma once

#include <string>
#include <string_view>

namespace qz::config {

// The text shown in place of a sensitive option's value.
inline constexpr std::string_view kSensitiveMask = "<sensitive>";

// Replaces the password of every URL user-info in `text` ("scheme://user:pass@host") by
// "xxxxx"; everything else stays as it is.
std::string MaskURLPasswords(std::string_view text);

}  // namespace qz::config
