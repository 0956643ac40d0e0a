/*
 * Builds, prints and compares Bindings. ParseBindings splits off the optional container name and
 * cuts the list at commas. NewBindings then has Sanitise rewrite each item through the ipaddr
 * readers, and every path that yields no address gives none. Equal compares printed text, and
 * Contains falls back to it when both lists have the same length.
 */
#include "agents/sys/ps/bindings.h"

#include <algorithm>

#include "agents/sys/ps/ipaddr.h"

namespace qz::ps {

namespace {

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// One bad item fails the whole list. With resolve, one name may add several addresses, and the
// sort makes the result independent of item and resolver order.
std::optional<std::vector<std::string>> Sanitise(const std::vector<std::string>& items, bool resolve) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (resolve) {
      auto addrs = GetOrResolveBindStr(item);
      if (addrs.empty()) return std::nullopt;
      out.insert(out.end(), addrs.begin(), addrs.end());
    } else {
      auto addr = GetBindStr(item);
      if (addr.empty()) return std::nullopt;
      out.push_back(std::move(addr));
    }
  }
  if (resolve) std::sort(out.begin(), out.end());
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string Bindings::GetBinds() const {
  std::string out;
  for (size_t i = 0; i < bind_.size(); ++i) {
    if (i) out += ",";
    out += bind_[i];
  }
  return out;
}

std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

bool Bindings::Contains(const Bindings& b) const {
  if (namespace_ != b.namespace_) return false;
  if (bind_.size() < b.bind_.size()) return false;
  // Same length: covering means the same text, so the same addresses in another order do not
  // cover.
  if (bind_.size() == b.bind_.size()) return Equal(b);
  for (const auto& want : b.bind_) {
    if (std::find(bind_.begin(), bind_.end(), want) == bind_.end()) return false;
  }
  return true;
}

std::optional<Bindings> NewBindings(const std::vector<std::string>& addresses, const std::string& ns, bool resolve) {
  auto clean = Sanitise(addresses, resolve);
  if (!clean) return std::nullopt;
  Bindings b;
  b.bind_ = std::move(*clean);
  b.namespace_ = ns;
  return b;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  std::string ns;
  std::string_view addrs = text;
  if (text.find('@') != std::string_view::npos) {
    auto parts = Split(text, "@(");
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || parts[1].back() != ')') return std::nullopt;
    ns = parts[0];
    auto pos = text.find("@(");
    // The list after "@(" is one character shorter than the second part, so the closing ")" is
    // dropped.
    addrs = text.substr(pos + 2, parts[1].size() - 1);
  }
  // Empty text gives one empty item, which Sanitise rejects, so the result is none.
  return NewBindings(Split(addrs, ","), ns, resolve);
}

std::string String(const std::optional<Bindings>& b) { return b ? b->String() : std::string(); }

bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a || !b) return !a && !b;
  return a->Contains(*b);
}

}  // namespace qz::ps
