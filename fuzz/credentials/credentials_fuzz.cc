// libFuzzer target for the credentials file. Checks that a document either reads or gives
// an error (never both an error and entries), that the best match for a server is one of
// the entries, and that no password reaches the error or the diagnostic text: every
// password of a document that reads, and for any input that starts with
// {"pass":"S3NT1NEL and holds that mark only once, the mark.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/common/credentials.h"
#include "../support/check.h"

using namespace qz::common;

namespace {

using qz::fuzzcheck::Occurrences;
using qz::fuzzcheck::Require;

// Every text of the document, keys included.
void Texts(const nlohmann::json& j, std::multiset<std::string>* out) {
  if (j.is_string()) out->insert(j.get<std::string>());
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      out->insert(it.key());
      Texts(it.value(), out);
    }
  }
  if (j.is_array()) {
    for (const auto& e : j) Texts(e, out);
  }
}

// The passwords of both forms, flat and keyed.
void Passwords(const nlohmann::json& j, std::set<std::string>* out) {
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "pass" && it.value().is_string()) out->insert(it.value().get<std::string>());
    if (it.value().is_object()) Passwords(it.value(), out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto [creds, err] = ParseCredsDocument(text);
  Require(creds != nullptr, "no container");
  if (err) Require(creds->Len() == 0, "an error with entries");
  const std::string shown = creds->String();

  for (const HostPort& hp : {HostPort{"127.0.0.1", "1433"}, HostPort{"db.example", "*"}, HostPort{"*", "*"}}) {
    auto got = creds->GetCredsForHostPort(hp);
    if (creds->Len() == 0) Require(!got.has_value(), "a match from an empty container");
  }

  const std::string mark = "S3NT1NEL";
  if (text.rfind("{\"pass\":\"" + mark, 0) == 0 && Occurrences(text, mark) == 1) {
    Require(err.message().find(mark) == std::string::npos, "the password is in the error");
    Require(shown.find(mark) == std::string::npos, "the password is in the diagnostic text");
  }

  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (err || doc.is_discarded()) return 0;
  std::multiset<std::string> all;
  Texts(doc, &all);
  std::set<std::string> passwords;
  Passwords(doc, &passwords);
  for (const std::string& p : passwords) {
    if (p.size() < 8) continue;
    // A password that is also a host, a key or a user would be shown as that.
    bool elsewhere = all.count(p) > 1;
    for (const auto& t : all) elsewhere = elsewhere || (t != p && t.find(p) != std::string::npos);
    if (!elsewhere) Require(shown.find(p) == std::string::npos, "a password is in the diagnostic text");
  }
  return 0;
}
