/*
 * Parses and orders three-part version texts: the strict and lenient parsers share one dot
 * splitter and one part reader and both normalise through Make, while Compare orders values by
 * their zero-padded text, so plain string comparison matches numeric order.
 */
#include "core/version/version.h"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace qz::version {

namespace {

constexpr int kMaxPart = 9999;

// Every dot yields a part, so "1..2" gives "1", "", "2" and "" gives one empty part; ReadPart then
// refuses the empty ones.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    auto pos = s.find('.', start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A decimal integer with an optional sign, in 0..9999. Long digit runs are read without
// overflowing: anything past the limit fails anyway.
std::optional<int> ReadPart(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after each digit, so "123456789012" fails as soon as v reaches 12345, long before it
    // could overflow.
    if (v > kMaxPart) return std::nullopt;
  }
  // Only a signed zero such as "-0" survives a minus sign, and reads as 0.
  if (negative && v != 0) return std::nullopt;
  return static_cast<int>(v);
}

kit::Error Invalid(std::string_view text) { return kit::Error(fmt::format("invalid version string '{}'", text)); }

Version Make(const std::array<int, 3>& p) { return Version(fmt::format("{}.{}.{}", p[0], p[1], p[2])); }

}  // namespace

kit::Result<Version> New(std::string_view text) {
  auto parts = SplitDots(text);
  if (parts.size() != 3) return Invalid(text);
  std::array<int, 3> p{};
  for (size_t i = 0; i < 3; ++i) {
    auto v = ReadPart(parts[i]);
    if (!v) return Invalid(text);
    p[i] = *v;
  }
  return Make(p);
}

kit::Result<Version> NewGeneric(std::string_view text) {
  // npos keeps the whole text; a text starting with any other byte cuts to "", which splits into
  // one empty part and fails.
  auto end = text.find_first_not_of("0123456789.");
  std::string_view cut = text.substr(0, end);
  auto parts = SplitDots(cut);
  std::array<int, 3> p{};
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    auto v = ReadPart(parts[i]);
    if (!v) return Invalid(cut);
    p[i] = *v;
  }
  return Make(p);
}

kit::Error Version::Set(std::string_view text) {
  auto v = New(text);
  if (!v.ok()) return v.error();
  *this = *v;
  return {};
}

std::string Version::Padded(std::optional<int> width) const {
  int w = width && *width >= 1 ? *width : 4;
  std::array<int, 3> p{};
  auto parts = SplitDots(text_);
  if (parts.size() == 3) {
    for (size_t i = 0; i < 3; ++i) {
      auto v = ReadPart(parts[i]);
      if (!v) break;
      p[i] = *v;
    }
  }
  return fmt::format("{:0{}}.{:0{}}.{:0{}}", p[0], w, p[1], w, p[2], w);
}

int Compare(const Version& a, const Version& b) {
  auto pa = a.Padded();
  // Width 4 fits every part up to kMaxPart, so string order is numeric order: 3.10.0 pads to
  // 0003.0010.0000, above 0003.0009.0000.
  auto pb = b.Padded();
  if (pa > pb) return 1;
  if (pa < pb) return -1;
  return 0;
}

}  // namespace qz::version
