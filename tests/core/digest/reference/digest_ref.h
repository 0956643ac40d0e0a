// The frozen reference normaliser (see scan_ref.h): the same interface as the package's
// Digest and GetVerb, under its own namespace, reading the package's settings.
#pragma once

#include <string>
#include <string_view>

#include "core/digest/digest.h"

namespace qz::digest_ref {

digest::DigestResult Digest(std::string query, digest::SqlDigestFlags flags, std::string_view delimiters = {});
std::string GetVerb(std::string_view digest);

}  // namespace qz::digest_ref
