/*
 * Parses option text into the variables bound by the bool, float and duration kinds, writing the
 * variable only after the parse succeeds, and implements the StringChoose and StringSlice value
 * objects. Parser failures become one of the two standard reasons through IntegerError, which the
 * integer template and FloatValue share. StringChoose keeps its allowed texts and payloads in a
 * map keyed by text, filled only by its two factory functions.
 */
#include "config/value.h"

#include "kit/panic.h"
#include "kit/text.h"

namespace qz::config {

// A parser message containing "out of range" becomes kRangeError; any other failure becomes
// kParseError.
kit::Error IntegerError(const kit::Error& parse_error) {
  // The parser's own message repeats the text; the option layer names it once itself.
  if (parse_error.message().find("out of range") != std::string::npos) return kit::Error(std::string(kRangeError));
  return kit::Error(std::string(kParseError));
}

kit::Error BoolValue::Set(std::string_view text) {
  auto r = kit::parse_bool(text);
  if (!r.ok()) return kit::Error(std::string(kParseError));
  *p_ = *r;
  return {};
}

kit::Error FloatValue::Set(std::string_view text) {
  auto r = kit::parse_float(text);
  if (!r.ok()) return IntegerError(r.error());
  *p_ = *r;
  return {};
}

std::string FloatValue::String() const { return kit::format_float(*p_); }

kit::Error DurationValue::Set(std::string_view text) {
  auto r = kit::parse_duration(text);
  if (!r.ok()) return kit::Error(std::string(kParseError));
  *p_ = *r;
  return {};
}

std::string DurationValue::String() const { return kit::format_duration(*p_); }

kit::Error StringChoose::Set(std::string_view text) {
  if (allowed_.find(text) == allowed_.end()) return kit::Error("value not allowed");
  choice_.assign(text);
  return {};
}

int64_t StringChoose::Int() const {
  auto it = allowed_.find(choice_);
  // A choice that is not among the allowed keys yields payload 0.
  return it == allowed_.end() ? 0 : it->second;
}

std::vector<std::string> StringChoose::Allowed() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : allowed_) out.push_back(k);
  return out;
}

StringChoose NewStringChoose(std::string def, std::vector<std::string> others) {
  StringChoose c;
  c.allowed_.emplace(def, 0);
  // emplace keeps the first entry of a repeated text, so duplicates among the others or of the
  // default are ignored.
  for (auto& o : others) c.allowed_.emplace(std::move(o), 0);
  c.choice_ = std::move(def);
  return c;
}

StringChoose NewStringChooseMap(std::string def, std::map<std::string, int64_t> values) {
  if (values.find(def) == values.end()) kit::panic("Invalid StringChoose map default option [" + def + "]");
  StringChoose c;
  for (auto& [k, v] : values) c.allowed_.emplace(k, v);
  c.choice_ = std::move(def);
  return c;
}

kit::Error StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  // Using <= takes the text after the last comma; "a,,b" gives a and b, while "" or "," give no
  // item.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  // Assigned before the emptiness check, so an empty result also clears the old list.
  items_ = std::move(items);
  if (items_.empty()) return kit::Error("empty list");
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) out.push_back(',');
    out += items_[i];
  }
  return out;
}

}  // namespace qz::config
