/*
 * Wraps a parsed nlohmann::json document so callers only get typed lookups; Parse builds the Doc
 * once, and every copy of a JsonObject shares it read-only.
 */
#include "platform/aws/json_reply.h"

#include <nlohmann/json.hpp>

namespace qz::aws {

struct JsonObject::Doc {
  nlohmann::json j;
};

std::optional<JsonObject> JsonObject::Parse(std::string_view text) {
  auto doc = std::make_shared<Doc>();
  // Parsing with exceptions turned off yields a discarded value on bad text instead of throwing.
  doc->j = nlohmann::json::parse(text, nullptr, false);
  if (doc->j.is_discarded() || !doc->j.is_object()) return std::nullopt;
  return JsonObject(std::move(doc));
}

bool JsonObject::Has(std::string_view key) const {
  auto it = doc_->j.find(key);
  return it != doc_->j.end() && !it->is_null();
}

std::optional<std::string> JsonObject::Text(std::string_view key) const {
  auto it = doc_->j.find(key);
  if (it == doc_->j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace qz::aws
