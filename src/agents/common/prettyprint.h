// A printer of nested values for debug logs: maps (entries sorted by key), lists, pointers
// and records, on one line or indented, in the notation "map[string]int{"a": 1, "b": 2}",
// "[]string{"x"}", "&pkg.Rec{Field: 1}", "nil", "map[string]int(nil)".
//
// A record takes part by declaring its printed type name and its fields:
//   struct Rec {
//     static constexpr std::string_view kPrettyName = "pkg.Rec";
//     template <typename V> void PrettyFields(V&& field) const { field("Count", count); }
//     int count;
//   };
// and, when it has a `std::string String() const`, prints as that quoted text under text
// forms. A list or map wrapped in an absent std::optional prints as "(nil)". Pure functions.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/text.h"

namespace qz::common {
namespace pretty {

// Compile-time traits that pick the branch in FullName and Printer; extra template arguments such
// as comparators, hashers and allocators are accepted.
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename... R>
struct IsMap<std::map<K, V, R...>> : std::true_type {};
template <typename K, typename V, typename... R>
struct IsMap<std::unordered_map<K, V, R...>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

// An optional list or map: absent prints as "(nil)".
template <typename T>
struct IsOptionalContainer : std::false_type {};
template <typename T>
struct IsOptionalContainer<std::optional<T>> : std::bool_constant<IsMap<T>::value || IsVector<T>::value> {};

// Any type with a static kPrettyName is a record; Print then calls its PrettyFields, so that
// member must exist too.
template <typename T>
concept Record = requires { T::kPrettyName; };
template <typename T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
// Anything convertible to std::string_view counts as text, so std::string and string_view print
// quoted and are named "string".
template <typename T>
concept Text = std::is_convertible_v<const T&, std::string_view>;

// The printed name of a type: "string", "int64", "[]T", "map[K]V", "*T", a record's name.
template <typename T>
std::string FullName() {
  using U = std::remove_cvref_t<T>;
  // Text is tested before pointers, so a const char* is named "string" rather than as a pointer.
  if constexpr (Text<U>) {
    return "string";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_integral_v<U>) {
    // Plain int keeps the name "int"; other integers get their width, e.g. int64_t gives "int64"
    // and uint16_t "uint16".
    if constexpr (std::is_same_v<U, int>) return "int";
    return std::string(std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (IsMap<U>::value) {
    return "map[" + FullName<typename U::key_type>() + "]" + FullName<typename U::mapped_type>();
  } else if constexpr (IsVector<U>::value) {
    return "[]" + FullName<typename U::value_type>();
  } else if constexpr (IsOptional<U>::value) {
    // An optional takes its value's name, so std::optional<int> is "int".
    return FullName<typename U::value_type>();
  } else if constexpr (std::is_pointer_v<U>) {
    return "*" + FullName<std::remove_pointer_t<U>>();
  } else if constexpr (IsSmartPtr<U>::value) {
    return "*" + FullName<typename U::element_type>();
  } else if constexpr (Record<U>) {
    return std::string(U::kPrettyName);
  } else {
    return "interface{}";
  }
}

// Map keys become plain text so the entries can be sorted and quoted alike; other key kinds go
// through std::to_string.
template <typename T>
std::string KeyText(const T& k) {
  if constexpr (Text<T>) {
    return std::string(std::string_view(k));
  } else if constexpr (std::is_same_v<T, bool>) {
    return k ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return kit::format_float(k);
  } else {
    return std::to_string(k);
  }
}

// Walks a value recursively and chooses its form by type; indent_ switches between one line and
// nesting by two blanks, and text_forms_ lets records with String() print as that text.
class Printer {
 public:
  Printer(bool indent, bool text_forms) : indent_(indent), text_forms_(text_forms) {}

  template <typename T>
  std::string Print(const std::string& prefix, const T& v) const {
    using U = std::remove_cvref_t<T>;
    // Tested before the plain optional branch, so an absent list or map gives its type name and
    // "(nil)", e.g. "map[string]int(nil)", never "nil".
    if constexpr (IsOptionalContainer<U>::value) {
      if (!v) return FullName<U>() + "(nil)";
      return Print(prefix, *v);
    } else if constexpr (IsOptional<U>::value || std::is_pointer_v<U> || IsSmartPtr<U>::value) {
      // A C string prints as quoted text, a null one as the quoted empty text, with no "&".
      if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        return kit::quote(v == nullptr ? "" : v);
      } else {
        // Any other absent optional, null pointer or empty smart pointer is "nil"; a present one
        // gets "&", so std::optional<int>{5} prints "&5".
        if (!v) return "nil";
        return "&" + Print(prefix, *v);
      }
    } else if constexpr (IsMap<U>::value) {
      // Entries are sorted by the text of their keys, so unordered maps print stably and integer
      // keys sort as text: 10 comes before 9.
      std::vector<std::pair<std::string, const typename U::mapped_type*>> entries;
      for (const auto& [k, val] : v) entries.emplace_back(KeyText(k), &val);
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // With indent, {"a": 1} at prefix "" prints as map[string]int{, a newline, two blanks, then
      // "a": 1} with the closing brace right after the last element.
      auto [inner, open, sep] = Layout(prefix);
      std::string out = FullName<U>() + open;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += sep;
        out += kit::quote(entries[i].first) + ": " + Print(inner, *entries[i].second);
      }
      return out + "}";
    } else if constexpr (IsVector<U>::value) {
      auto [inner, open, sep] = Layout(prefix);
      std::string out = FullName<U>() + open;
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += sep;
        out += Print(inner, v[i]);
      }
      return out + "}";
    } else if constexpr (Record<U>) {
      auto [inner, open, sep] = Layout(prefix);
      std::string out = FullName<U>() + open;
      bool done = false;
      // With text forms, a record with String() prints its type name around the quoted text, e.g.
      // pkg.Rec{"..."}, and its fields are skipped.
      if constexpr (HasString<U>) {
        if (text_forms_) {
          std::string s = v.String();
          // On one line, newlines in the text become blanks so the output stays a single line.
          if (!indent_) std::replace(s.begin(), s.end(), '\n', ' ');
          out += kit::quote(s);
          done = true;
        }
      }
      if (!done) {
        bool first = true;
        // PrettyFields calls back once per field in its own order; each field is printed as "Name:
        // value" at the inner prefix.
        v.PrettyFields([&](std::string_view name, const auto& field) {
          if (!first) out += sep;
          first = false;
          out += std::string(name) + ": " + Print(inner, field);
        });
      }
      return out + "}";
    } else if constexpr (Text<U>) {
      return kit::quote(std::string_view(v));
    } else if constexpr (std::is_same_v<U, bool>) {
      return v ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<U>) {
      return kit::format_float(static_cast<double>(v));
    } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
      // Integers widen to int64_t or uint64_t by their signedness before to_string, so a char
      // prints as its number, not a letter.
      return std::to_string(static_cast<std::conditional_t<std::is_signed_v<U>, int64_t, uint64_t>>(v));
    } else {
      // The condition depends on U, so the assertion fires only when this branch is instantiated,
      // making an unsupported type a compile error.
      static_assert(sizeof(U) == 0, "PrettyPrint: unsupported type");
    }
  }

 private:
  struct Parts {
    std::string inner, open, sep;
  };
  // Without indent, children keep the caller's prefix and are separated by ", "; with indent each
  // level adds two blanks and each element starts a new line at that depth.
  Parts Layout(const std::string& prefix) const {
    if (!indent_) return {prefix, "{", ", "};
    std::string inner = prefix + "  ";
    return {inner, "{\n" + inner, ",\n" + inner};
  }
  bool indent_;
  bool text_forms_;
};

}  // namespace pretty

// prefix is the indentation the value starts at; it matters only with indent.
template <typename T>
std::string PrettyPrint(bool indent, bool text_forms, const std::string& prefix, const T& value) {
  return pretty::Printer(indent, text_forms).Print(prefix, value);
}

// One line, no text forms, empty prefix.
template <typename T>
std::string PrettyPrintRaw(const T& value) {
  // Without text forms, records always print their fields, even when they have String().
  return PrettyPrint(false, false, "", value);
}

}  // namespace qz::common
