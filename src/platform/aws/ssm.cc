#include "platform/aws/ssm.h"

#include <nlohmann/json.hpp>

namespace qz::aws {

using json = nlohmann::json;

kit::Result<std::optional<config::GetParametersByPathResponse>> SsmParameterStore::GetParametersByPath(
    const config::GetParametersByPathRequest& request) {
  json body = {{"Path", request.path}, {"Recursive", request.recursive}, {"WithDecryption", request.with_decryption}};
  if (!request.next_token.empty()) body["NextToken"] = request.next_token;
  // The store is read once, at start, where one failed call ends the process: the session's
  // standard retries (throttling, server errors, a reply that never came) are what keep a
  // passing fault from ending it.
  // A prefix or a token that is no UTF-8 goes out replaced (and is refused by the service),
  // never as an exception.
  auto reply = session_->CallJson("ssm", "AmazonSSM", "GetParametersByPath",
                                  body.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!reply.ok()) return reply.error();
  if (reply->empty()) return std::optional<config::GetParametersByPathResponse>();
  json j = json::parse(*reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return kit::Error("SerializationError: failed decoding the GetParametersByPath reply");
  }
  config::GetParametersByPathResponse out;
  if (auto it = j.find("Parameters"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) {
        out.parameters.emplace_back(std::nullopt);
        continue;
      }
      config::Parameter param;
      if (auto n = p.find("Name"); n != p.end() && n->is_string()) param.name = n->get<std::string>();
      if (auto v = p.find("Value"); v != p.end() && v->is_string()) param.value = v->get<std::string>();
      out.parameters.emplace_back(std::move(param));
    }
  }
  if (auto t = j.find("NextToken"); t != j.end() && t->is_string()) out.next_token = t->get<std::string>();
  return std::optional<config::GetParametersByPathResponse>(std::move(out));
}

config::ParameterStoreFactory SsmFactory(SessionOptions opts) {
  return [opts]() -> kit::Result<std::shared_ptr<config::ParameterStore>> {
    auto s = Session::Create(opts);
    if (!s.ok()) return s.error();
    return std::shared_ptr<config::ParameterStore>(std::make_shared<SsmParameterStore>(*s));
  };
}

}  // namespace qz::aws
