// The error texts of the JSON reader, made safe to show.
#pragma once

#include <string>
#include <string_view>

namespace qz::kit {

// A JSON reader's error text without the "; last read: '...'" part, which quotes the
// document (a password or a token in it), and without everything that follows that part.
std::string json_error_without_input(std::string_view what);

}  // namespace qz::kit
