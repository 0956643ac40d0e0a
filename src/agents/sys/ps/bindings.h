// The database server's listening addresses, optionally inside a named container.
//
// The text form is a list of "address:port" items joined by "," (IPv6 in brackets), or a
// container name followed by "@(", the list and ")". A Bindings always holds at least one
// address: every constructor gives none (std::nullopt) instead of an empty list. Plain
// values; safe to copy between threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qz::ps {

class Bindings {
 public:
  // The addresses joined by ","; with a container name, name + "@(" + addresses + ")".
  std::string String() const;
  // The same text form, so order matters.
  bool Equal(const Bindings& other) const { return String() == other.String(); }
  // Whether this covers `other`: the same container and either the same addresses in the
  // same order, or (when this has more) every address of `other` among this one's.
  bool Contains(const Bindings& other) const;

  std::string GetBinds() const;
  const std::vector<std::string>& GetRawBinds() const { return bind_; }
  const std::string& GetNamespace() const { return namespace_; }

 private:
  friend std::optional<Bindings> NewBindings(const std::vector<std::string>&, const std::string&, bool);
  std::vector<std::string> bind_;
  std::string namespace_;
};

// Parses the text form. Without `resolve` every address must be an IP literal with a port
// (rewritten to its canonical form); with it, host names are looked up and the resulting
// list is sorted. Any item that gives nothing makes the whole result none.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// Builds bindings from addresses, sanitised as ParseBindings does.
std::optional<Bindings> NewBindings(const std::vector<std::string>& addresses, const std::string& ns, bool resolve);

// The forms of String, Equal and Contains that take none into account: none prints as the
// empty text, two nones are equal and cover each other, none and a value never are.
std::string String(const std::optional<Bindings>& b);
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b);
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// Enters the network namespace chosen for database connections on the calling thread and
// returns the function that undoes it, or an error when that namespace cannot be entered
// (see netns.h, which holds the rest of the namespace operations).
kit::Result<std::function<void()>> SetDefaultNetNamespace();

}  // namespace qz::ps
