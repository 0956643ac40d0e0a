/*
 * Carries out the hosted API operations: each builds a path (plus, for some, query parameters) and
 * a body, then makes one MakeRequest call on the Client with a decoder or writer for the reply.
 * Path segments taken from callers are checked with PathSegment first, and a refused one is
 * returned in a Reply without any request being made. The reply decoders built here parse into a
 * local value and replace the caller's value only once the whole body has read. Operations that
 * copy from a local into an out-parameter do so only when the Reply is ok. MaskConfig and
 * WaitRefreshSeconds are the two pure helpers that ReportConfig and GetWaitTypeExclusions rely on.
 */
#include <charconv>

#include "api-client/client.h"
#include "api-client/json.h"
#include "config/mask.h"
#include "kit/text.h"

namespace qz::api_client {

namespace {

// One shared empty parameter map, for operations that send no query parameters or that put their
// query text into the path itself.
const std::map<std::string, std::string> kNoParams;

// "/hosts/<id>/agents/<agent>" + rest, or the error for a refused agent name.
Result<std::string> agent_path(int64_t host_id, std::string_view agent, std::string_view rest) {
  // The agent name is checked before the path is built, so a refused name never reaches a request;
  // with host 7 the path begins "/hosts/7/agents/".
  auto a = PathSegment(agent);
  if (!a.ok()) return a.error();
  return fmt::format("/hosts/{}/agents/{}{}", host_id, *a, rest);
}

// The Reply carries only the error, and its other fields keep their defaults; callers return it
// when a path segment is refused before anything is sent.
Reply failed(Error e) {
  Reply r;
  r.error = std::move(e);
  return r;
}

// Decodes a JSON object of texts into *out, touching *out only when the whole reply reads.
JsonDecoder string_map_into(StringMap* out) {
  // The lambda captures out by pointer, and a null out still checks the body. With {"a":"1","b":2}
  // it fails at "b", so *out keeps its old contents even though "a" had already read.
  return [out](std::string_view body) -> Error {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return Error("api-client: reply is not valid JSON");
    if (!j.is_object()) return Error("api-client: reply is not a JSON object");
    StringMap m;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_string()) return Error("api-client: reply value of " + kit::outside_text(it.key()) + " is not a text");
      m[it.key()] = it.value().get<std::string>();
    }
    if (out) *out = std::move(m);
    return Error();
  };
}

JsonBody json_body(std::string text) { return JsonBody{std::move(text)}; }

}  // namespace

// --- Agents ---------------------------------------------------------------------------

Reply AgentsService::CheckIn(int64_t host_id, std::string_view agent, const AgentStatus& status) {
  auto p = agent_path(host_id, agent, "/checkin");
  if (!p.ok()) return failed(p.error());
  return c_->MakeRequest("POST", *p, kNoParams, json_body(ToJson(status)), NoResult{});
}

Reply AgentsService::PublishFeatures(int64_t host_id, std::string_view agent,
                                     const std::vector<AgentFeature>& features) {
  auto p = agent_path(host_id, agent, "/features");
  if (!p.ok()) return failed(p.error());
  return c_->MakeRequest("POST", *p, kNoParams, json_body(ToJson(features)), NoResult{});
}

Reply AgentsService::GetConfig(int64_t host_id, std::string_view agent, StringMap* out) {
  auto p = agent_path(host_id, agent, "/config");
  if (!p.ok()) return failed(p.error());
  // The decoder writes straight into out, so a GET whose body does not read as an object of texts
  // leaves out as it was.
  return c_->MakeRequest("GET", *p, kNoParams, json_body("{}"), string_map_into(out));
}

// An option counts as secret when it is flagged Sensitive, is named "api-token", or starts with
// "secret-" (rfind at 0 is a starts-with test). A null or empty value is copied unchanged. For
// example, "secret-key" holding "abc" becomes "secret", while any other option has URL passwords
// masked by MaskURLPasswords.
ConfigData MaskConfig(const ConfigData& config) {
  ConfigData masked;
  for (const auto& [name, e] : config.Elems) {
    ConfigElem m = e;
    bool secret = e.Sensitive || name == "api-token" || name.rfind("secret-", 0) == 0;
    if (m.Value && !m.Value->empty()) {
      m.Value = secret ? std::string("secret") : config::MaskURLPasswords(*m.Value);
    }
    masked.Elems[name] = std::move(m);
  }
  return masked;
}

Reply AgentsService::ReportConfig(int64_t host_id, std::string_view agent, const ConfigData& config,
                                  StringMap* out) {
  // The "?version=1" query is part of the rest of the path, which is why kNoParams is passed.
  auto p = agent_path(host_id, agent, "/config/current?version=1");
  if (!p.ok()) return failed(p.error());
  // Only the masked copy is serialised, so a caller's unmasked ConfigData never becomes the
  // request body.
  return c_->MakeRequest("PUT", *p, kNoParams, json_body(ToJson(MaskConfig(config))), string_map_into(out));
}

Reply AgentsService::SendProfile(int64_t host_id, std::string_view agent, std::string_view profile_type,
                                 std::string_view profile) {
  // The profile type is checked before the agent, so when both are refused the type's error is the
  // one returned.
  auto t = PathSegment(profile_type);
  if (!t.ok()) return failed(t.error());
  auto p = agent_path(host_id, agent, "/profiles/" + *t);
  if (!p.ok()) return failed(p.error());
  // The profile's raw bytes are Base64-encoded and sent as one JSON string.
  return c_->MakeRequest("POST", *p, kNoParams, json_body(EncodeJson(ordered_json(Base64(profile)))), NoResult{});
}

Reply AgentsService::GetStorageValue(int64_t host_id, std::string_view agent, std::string_view key,
                                     std::string* out) {
  auto k = PathSegment(key);
  if (!k.ok()) return failed(k.error());
  auto p = agent_path(host_id, agent, "/storage/" + *k);
  if (!p.ok()) return failed(p.error());
  // The reply is collected in a local, so out is replaced only when the Reply is ok and is left
  // untouched on failure.
  std::string got;
  Reply r = c_->MakeRequest("GET", *p, kNoParams, NoBody{}, StreamWriter{&got, "application/octet-stream", ""});
  if (r.ok() && out) *out = std::move(got);
  return r;
}

Reply AgentsService::SetStorageValue(int64_t host_id, std::string_view agent, std::string_view key,
                                     std::string source, uint32_t expires) {
  auto k = PathSegment(key);
  if (!k.ok()) return failed(k.error());
  auto p = agent_path(host_id, agent, "/storage/" + *k);
  if (!p.ok()) return failed(p.error());
  std::map<std::string, std::string> params;
  // The "expires" parameter is sent as decimal text, and an expiry of 0 sends no parameter at all.
  if (expires != 0) params["expires"] = std::to_string(expires);
  return c_->MakeRequest("PUT", *p, params, Stream{std::move(source), "application/octet-stream", "", false},
                         NoResult{});
}

// --- Events ---------------------------------------------------------------------------

Reply EventsService::Create(Event& event) {
  // This writes into the caller's record, so after the call its Group reads "system" and later
  // sends of it carry the same group.
  if (event.Group.empty()) event.Group = "system";
  return c_->MakeRequest("POST", "/events", kNoParams, json_body(ToJson(event)), NoResult{});
}

// --- Hosts ----------------------------------------------------------------------------

Reply HostsService::GetCredentials(int64_t host_id, std::string_view cred_type, StringMap* out,
                                   std::string* out_source) {
  // An empty type is refused here, before any path is built or request made.
  if (cred_type.empty()) return failed(Error("empty host type"));
  // The type goes into the path text rather than into the parameter map, so it is query-escaped
  // here.
  std::string path = fmt::format("/hosts/{}/credentials?type={}", host_id, http::QueryEscape(cred_type));
  StringMap got;
  Reply r = c_->MakeRequest("GET", path, kNoParams, json_body("{}"), string_map_into(&got));
  if (r.ok()) {
    if (out) *out = std::move(got);
    // Both out-parameters are written only on success; out_source gets the value that
    // http::HeaderValue returns for the credential-type header.
    if (out_source) *out_source = http::HeaderValue(r.response->Header, std::string(kCredentialTypeHeader));
  }
  return r;
}

Reply HostsService::SetCredentials(int64_t host_id, std::string_view cred_type, const StringMap& credentials) {
  if (cred_type.empty()) return failed(Error("empty host type"));
  std::string path = fmt::format("/hosts/{}/credentials?type={}", host_id, http::QueryEscape(cred_type));
  return c_->MakeRequest("PUT", path, kNoParams, json_body(ToJson(credentials)), NoResult{});
}

Reply HostsService::ReportVariables(int64_t host_id, const StringMap& variables) {
  return c_->MakeRequest("PUT", fmt::format("/hosts/{}/variables", host_id), kNoParams,
                         json_body(ToJson(variables)), NoResult{});
}

Reply HostsService::ModifyTags(int64_t host_id, const TagsPayload& payload) {
  return c_->MakeRequest("PUT", fmt::format("/hosts/{}/tags", host_id), kNoParams, json_body(ToJson(payload)),
                         NoResult{});
}

// --- Queries --------------------------------------------------------------------------

Reply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return c_->MakeRequest("PUT", "/queries", kNoParams, json_body(ToJson(queries)), NoResult{});
}

Reply QueriesService::AddSamples(std::string samples_json) {
  return c_->MakeRequest("POST", "/queries/samples", kNoParams, json_body(std::move(samples_json)), NoResult{});
}

Reply QueriesService::AddDeadlocks(std::string deadlocks_json) {
  return c_->MakeRequest("PUT", "/queries/deadlocks", kNoParams, json_body(std::move(deadlocks_json)), NoResult{});
}

// Only "max-age=N" at the very start counts, and the whole rest must parse as an integer of at
// least 1. "max-age=600" gives 600, while "max-age=0", "max-age=-5", "max-age=60s", "Max-Age=600"
// and an absent header all give 86400.
int64_t WaitRefreshSeconds(const std::optional<std::string>& header) {
  constexpr std::string_view prefix = "max-age=";
  int64_t n = 0;
  if (header && header->rfind(prefix, 0) == 0) {
    std::string_view rest = std::string_view(*header).substr(prefix.size());
    int64_t v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec == std::errc() && end == rest.data() + rest.size() && v >= 1) n = v;
  }
  return n >= 1 ? n : 86400;
}

Reply QueriesService::GetWaitTypeExclusions(const WaitTypeParams& params, std::vector<std::string>* out,
                                            int64_t* out_refresh_secs) {
  // The three fields are passed as query parameters in the map rather than put into the path.
  std::map<std::string, std::string> q{{"dbName", params.DBName}, {"dbVersion", params.DBVersion},
                                       {"hostType", params.HostType}};
  std::vector<std::string> got;
  // A missing or null "data" gives an empty list, not an error; got is replaced only after every
  // element has been read as a text.
  JsonDecoder decode = [&got](std::string_view body) -> Error {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return Error("api-client: reply is not valid JSON");
    if (!j.is_object()) return Error("api-client: reply is not a JSON object");
    std::vector<std::string> data;
    if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return Error("api-client: reply data is not a list");
      for (const auto& e : *it) {
        if (!e.is_string()) return Error("api-client: reply data holds a value that is not a text");
        data.push_back(e.get<std::string>());
      }
    }
    got = std::move(data);
    return Error();
  };
  Reply r = c_->MakeRequest("GET", "/queries/waits/exclusions", q, NoBody{}, decode);
  // The refresh value is zeroed first, so any failure reports 0 rather than a stale value or the
  // default.
  if (out_refresh_secs) *out_refresh_secs = 0;
  if (r.ok()) {
    if (out) *out = std::move(got);
    if (out_refresh_secs) {
      std::optional<std::string> h;
      // The header is looked up by its exact name with find; when it is absent h stays nullopt,
      // which gives the 86400 default.
      auto it = r.response->Header.find(std::string(kWaitRefreshHeader));
      if (it != r.response->Header.end()) h = it->second;
      *out_refresh_secs = WaitRefreshSeconds(h);
    }
  }
  return r;
}

// --- Asserts --------------------------------------------------------------------------

Reply AssertsService::Create(std::string asserts_json) {
  // The JSON text built by the caller is sent unchanged as the body.
  return c_->MakeRequest("POST", "/asserts/asserts", kNoParams, json_body(std::move(asserts_json)), NoResult{});
}

}  // namespace qz::api_client
