// Dotted three-part version texts ("major.minor.patch", each part 0..9999) and their order.
//
// Used to decide from the kernel release whether network namespaces can be joined. A
// Version made by New, NewGeneric or Set is always "%d.%d.%d" without leading zeros; the
// default value is the empty text. Plain values; every function is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qz::version {

class Version {
 public:
  Version() = default;
  // Takes the text as it is, unchecked (a literal to compare against, say "3.0.0").
  // Padded and Compare read such a text leniently.
  explicit Version(std::string text) : text_(std::move(text)) {}

  // Strict parse into this value. On failure returns the error of New and leaves the
  // value unchanged.
  kit::Error Set(std::string_view text);

  const std::string& String() const { return text_; }

  // The three parts zero-padded to `width` digits (4 when absent or below 1), joined by
  // ".": 3.1.10 gives 0003.0001.0010. Parts from the first unreadable one on count as 0;
  // a text without exactly three parts counts as 0.0.0.
  std::string Padded(std::optional<int> width = std::nullopt) const;

  bool operator==(const Version&) const = default;

 private:
  std::string text_;
};

// Strict parse: exactly three "."-separated decimal parts (an optional sign accepted),
// each in 0..9999; 03.1.0010 gives 3.1.10. Fails with "invalid version string '<text>'".
kit::Result<Version> New(std::string_view text);

// Lenient parse of a release text: cut before the first byte that is neither a digit nor
// "." (5.4.0-1045-aws reads as 5.4.0), parse at most three parts, missing parts count as 0
// (4.19 gives 4.19.0). Fails with "invalid version string '<cut text>'".
kit::Result<Version> NewGeneric(std::string_view text);

// -1, 0 or 1 as a is below, equal to or above b, part by part in numeric order.
int Compare(const Version& a, const Version& b);

}  // namespace qz::version
