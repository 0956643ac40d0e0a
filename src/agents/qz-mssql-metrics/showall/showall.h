// The process-wide store of the server's variables: the server properties read once and
// the configuration values the server-variable poller reads every period, merged into one
// name-to-value map. Other tasks wait here for the first published set and read copies.
//
// The store only grows or changes values; names are never removed. Its gate opens at the
// first non-empty publication and then stays open.
//
// Thread-safety: every function may be called from any thread. SetVars and the copy made
// by GetVars hold the store's mutex; GetVars blocks only until the gate opens.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qz::showall {

using Vars = std::map<std::string, std::string>;

// A copy of the store.
class CurVars {
 public:
  CurVars() = default;
  explicit CurVars(Vars vars) : vars_(std::move(vars)) {}

  // The value of name, or the empty text.
  std::string Get(std::string_view name) const;
  const Vars& All() const { return vars_; }

 private:
  Vars vars_;
};

// The server's EngineEdition property.
using EngineEdition = int;

struct ProductVersion {
  std::string Major, Minor, Build, Revision;
  // The four parts joined by ".".
  std::string String() const;
  bool operator==(const ProductVersion&) const = default;
};

// Merges m into the store, replacing equal names. An empty m changes nothing and does not
// open the gate.
void SetVars(const Vars& m);

// Waits until the gate is open, then returns a copy of the store.
CurVars GetVars();
// As GetVars, but gives up at the deadline (none when the gate is still shut).
std::optional<CurVars> GetVarsUntil(std::chrono::steady_clock::time_point deadline);
// Whether the first set has been published.
bool Published();

// ProductVersion of vars split at every "."; any count of parts other than four gives the
// error "invalid ProductVersion".
kit::Result<ProductVersion> ProductVersionOf(const CurVars& vars);

// True when ServerName in upper case starts with "EC2AMAZ-" and HasRdsadminDatabase is
// exactly "1".
bool IsAmazonRDS(const CurVars& vars);

// 1 to 4: "SQL Server"; 5: "Azure SQL Database"; anything else its decimal text.
std::string DatabaseName(EngineEdition e);

// Empties the store and shuts the gate again (tests only).
void ResetForTest();

}  // namespace qz::showall
