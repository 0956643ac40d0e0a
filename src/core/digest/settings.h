// The process-wide digest settings as the normaliser reads them. Internal to the package.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "core/digest/digest.h"

namespace qz::digest::internal {

struct Settings {
  int64_t max_digest_length = 2147483583;
  int64_t truncate_digests_length = -1;
  std::vector<std::string> stopwords;
  std::unique_ptr<re2::RE2> insert_re, select_re, update_re;
  std::unique_ptr<re2::RE2> preserve_re;
  bool preserve_all = false;
  // The preserve pattern holds no assertion about the bytes before a match (^, \A, \b,
  // \B): whether it matches at a position depends on the text from there on only.
  bool preserve_context_free = false;
  std::vector<std::string> triggers;
  uint32_t trigger_flags = 0;

  std::mutex tag_mu;  // guards the two tag sets
  std::set<std::string, std::less<>> tag_deny;
  std::set<std::string, std::less<>> tag_allow;
  // Whether either set is non-empty (written under tag_mu): with neither, every tag
  // passes without taking the mutex.
  std::atomic<bool> tag_filters{false};
};

Settings& settings();

// True when a tag name passes the allow and deny sets (takes the tag mutex when either
// is set).
bool TagAllowed(std::string_view name);

}  // namespace qz::digest::internal
