/*
 * Keeps one process-wide map of server variables behind a mutex and a gate flag. SetVars merges
 * names in and opens the gate. GetVars and GetVarsUntil wait on the condition variable until the
 * gate is open and return a copy taken under the lock. The other functions derive facts from such
 * a copy without touching the store.
 */
#include "agents/qz-mssql-metrics/showall/showall.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace qz::showall {
namespace {

// mu guards open and vars; opened is signalled each time a non-empty set is published.
struct Store {
  std::mutex mu;
  std::condition_variable opened;
  bool open = false;
  Vars vars;
};

Store& TheStore() {
  static Store* s = new Store();  // never destroyed: tasks may still read it at exit
  return *s;
}

}  // namespace

std::string CurVars::Get(std::string_view name) const {
  // The map has no transparent comparator, so the view is turned into a string for the search.
  auto it = vars_.find(std::string(name));
  return it == vars_.end() ? std::string() : it->second;
}

std::string ProductVersion::String() const { return Major + "." + Minor + "." + Build + "." + Revision; }

void SetVars(const Vars& m) {
  if (m.empty()) return;
  Store& s = TheStore();
  {
    std::lock_guard<std::mutex> l(s.mu);
    for (const auto& [k, v] : m) s.vars.insert_or_assign(k, v);
    s.open = true;
  }
  // Signalled after the lock is released, so woken waiters do not block on the mutex at once.
  s.opened.notify_all();
}

CurVars GetVars() {
  Store& s = TheStore();
  std::unique_lock<std::mutex> l(s.mu);
  s.opened.wait(l, [&] { return s.open; });
  return CurVars(s.vars);
}

std::optional<CurVars> GetVarsUntil(std::chrono::steady_clock::time_point deadline) {
  Store& s = TheStore();
  std::unique_lock<std::mutex> l(s.mu);
  if (!s.opened.wait_until(l, deadline, [&] { return s.open; })) return std::nullopt;
  return CurVars(s.vars);
}

bool Published() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> l(s.mu);
  return s.open;
}

kit::Result<ProductVersion> ProductVersionOf(const CurVars& vars) {
  std::string v = vars.Get("ProductVersion");
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    // Example: "15.0.4123.1" gives four parts; "15.0." gives three, the last one empty, and is
    // refused.
    size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return kit::Error("invalid ProductVersion");
  return ProductVersion{parts[0], parts[1], parts[2], parts[3]};
}

bool IsAmazonRDS(const CurVars& vars) {
  std::string name = vars.Get("ServerName");
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : char(c);
  });
  return name.rfind("EC2AMAZ-", 0) == 0 && vars.Get("HasRdsadminDatabase") == "1";
}

std::string DatabaseName(EngineEdition e) {
  if (e >= 1 && e <= 4) return "SQL Server";
  if (e == 5) return "Azure SQL Database";
  return std::to_string(e);
}

void ResetForTest() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> l(s.mu);
  s.vars.clear();
  s.open = false;
}

}  // namespace qz::showall
