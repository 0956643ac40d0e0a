#include "platform/aws/ssm.h"

#include <chrono>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

namespace qz::aws {

using json = nlohmann::json;

namespace {

// The parameter store is read once, at start, where one failed call ends the process: a call
// that AWS throttled or that met a server error is made again after a pause, as AWS's SDKs
// do, three tries in all. Refusals (a denied key, a bad path) are not tried again.
constexpr int kAttempts = 3;

bool Retryable(const kit::Error& e) {
  const int status = e.code();
  if (status == 429 || (status >= 500 && status < 600)) return true;
  if (status != 400) return false;
  const std::string code = e.message().substr(0, e.message().find(':'));
  return code == "ThrottlingException" || code == "Throttling" || code == "TooManyRequestsException" ||
         code == "RequestLimitExceeded" || code == "ThrottledException" || code == "RequestThrottledException";
}

// Half a second before the second try, a second before the third, each with up to as much
// again at random, so that agents started together do not come back together.
std::chrono::milliseconds Pause(int attempt) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  const int base = 500 << (attempt - 1);
  return std::chrono::milliseconds(base + std::uniform_int_distribution<int>(0, base)(rng));
}

}  // namespace

kit::Result<std::optional<config::GetParametersByPathResponse>> SsmParameterStore::GetParametersByPath(
    const config::GetParametersByPathRequest& request) {
  json body = {{"Path", request.path}, {"Recursive", request.recursive}, {"WithDecryption", request.with_decryption}};
  if (!request.next_token.empty()) body["NextToken"] = request.next_token;
  auto reply = session_->CallJson("ssm", "AmazonSSM", "GetParametersByPath", body.dump());
  for (int attempt = 1; !reply.ok() && attempt < kAttempts && Retryable(reply.error()); ++attempt) {
    std::this_thread::sleep_for(Pause(attempt));
    reply = session_->CallJson("ssm", "AmazonSSM", "GetParametersByPath", body.dump());
  }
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
