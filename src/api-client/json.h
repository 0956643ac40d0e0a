// JSON encoding in the form the hosted API is sent: keys in the order they were added
// (ordered_json), "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced, no
// newline at the end, and whole-number floats written without a fraction.
//
// Included only by the .cc files that build bodies (it pulls in nlohmann/json).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qz::api_client {

using ordered_json = nlohmann::ordered_json;

// The body text of `j`.
std::string EncodeJson(const ordered_json& j);

// A 64-bit float as the API reads it: integers below 2^53 as JSON integers.
ordered_json JsonFloat(double v);

// Base64 (standard alphabet, padded) of bytes, as byte lists are written.
std::string Base64(std::string_view bytes);

}  // namespace qz::api_client
