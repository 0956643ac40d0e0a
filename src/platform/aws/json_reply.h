// The one reader of JSON that comes from outside in the AWS layer (credential endpoints,
// error replies of the JSON services): a field is read only as the type it must have, so a
// reply of unexpected shape is a malformed reply for the caller to report, never an
// exception.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qz::aws {

class JsonObject {
 public:
  // The object a text holds; nullopt when the text is no JSON or no object.
  static std::optional<JsonObject> Parse(std::string_view text);

  // Whether `key` is there with a value other than null.
  bool Has(std::string_view key) const;
  // The text at `key`; nullopt when it is absent, null or not a text.
  std::optional<std::string> Text(std::string_view key) const;

 private:
  struct Doc;
  explicit JsonObject(std::shared_ptr<const Doc> doc) : doc_(std::move(doc)) {}
  std::shared_ptr<const Doc> doc_;
};

}  // namespace qz::aws
