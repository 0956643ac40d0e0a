#include "config/mask.h"

#include "kit/text.h"

namespace qz::config {

std::string MaskURLPasswords(std::string_view text) { return kit::mask_url_userinfo(text); }

}  // namespace qz::config
