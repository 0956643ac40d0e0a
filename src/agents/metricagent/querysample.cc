/*
 * Turns query samples into the JSON list posted to the API. Each sample becomes an object whose
 * keys are set in a fixed order, which ordered_json keeps as inserted, and the whole list is
 * encoded once.
 */
#include "agents/metricagent/querysample.h"

#include "api-client/json.h"

namespace qz::metricagent {

using api_client::ordered_json;

namespace {

// text and FailedRules are always written, as null when absent; the other optional fields are left
// out when empty, zero or absent.
ordered_json SampleJson(const QuerySample& s) {
  ordered_json j;
  // The id goes out as decimal text, so 18446744073709551615 arrives as "18446744073709551615",
  // and a reader that parses numbers as doubles still keeps every digit.
  j["query"] = std::to_string(s.Query);
  j["db"] = s.Database;
  j["user"] = s.User;
  j["origin"] = s.Origin;
  j["applicationName"] = s.ApplicationName;
  j["host"] = s.Host;
  j["ts"] = s.Ts;
  j["latency"] = api_client::JsonFloat(s.Latency);
  j["text"] = s.Text ? ordered_json(api_client::Base64(*s.Text)) : ordered_json(nullptr);
  j["truncated"] = s.Truncated;
  if (!s.SampleError.empty()) j["sampleerror"] = s.SampleError;
  if (s.SampleWarnings != 0) j["samplewarnings"] = s.SampleWarnings;
  if (s.Plan) j["plan"] = *s.Plan;
  if (s.FailedRules) {
    ordered_json rules = ordered_json::array();
    for (const auto& r : *s.FailedRules) {
      ordered_json o;
      o["id"] = r.Id;
      if (!r.Message.empty()) o["message"] = r.Message;
      rules.push_back(std::move(o));
    }
    j["FailedRules"] = std::move(rules);
  } else {
    j["FailedRules"] = nullptr;
  }
  if (s.Explain) {
    ordered_json e;
    e["code"] = s.Explain->Code;
    e["codeStr"] = s.Explain->CodeStr;
    e["message"] = s.Explain->Message;
    j["explainError"] = std::move(e);
  }
  if (!s.ConnectionId.empty()) j["connectionId"] = s.ConnectionId;
  if (!s.TextEmptyReason.empty()) j["textEmptyReason"] = s.TextEmptyReason;
  return j;
}

}  // namespace

std::string QuerySamplesJson(const std::vector<QuerySample>& samples) {
  ordered_json list = ordered_json::array();
  for (const auto& s : samples) list.push_back(SampleJson(s));
  return api_client::EncodeJson(list);
}

}  // namespace qz::metricagent
