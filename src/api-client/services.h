// The services of the hosted API: each operation builds one path and makes one request of
// its Client (client.h). Every operation returns the Reply; values come back through
// out-parameters, which are written only when the call succeeded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"

namespace qz::api_client {

class Client;
struct Reply;

using StringMap = std::map<std::string, std::string>;

// The key under which the deadlock capture keeps its position in agent storage.
inline constexpr std::string_view kDeadlockStorageKey = "deadlocks.buffer.state";
// The reply header naming where fetched credentials came from.
inline constexpr std::string_view kCredentialTypeHeader = "X-Qz-Meta-Credential-Type";
inline constexpr std::string_view kWaitRefreshHeader = "X-QZ-Wait-Exclusion-Refresh";

class AgentsService {
 public:
  explicit AgentsService(Client* c) : c_(c) {}
  Reply CheckIn(int64_t host_id, std::string_view agent, const AgentStatus& status);
  Reply PublishFeatures(int64_t host_id, std::string_view agent, const std::vector<AgentFeature>& features);
  Reply GetConfig(int64_t host_id, std::string_view agent, StringMap* out);
  // Sends the masked copy (MaskConfig) of config.
  Reply ReportConfig(int64_t host_id, std::string_view agent, const ConfigData& config, StringMap* out = nullptr);
  Reply SendProfile(int64_t host_id, std::string_view agent, std::string_view profile_type, std::string_view profile);
  Reply GetStorageValue(int64_t host_id, std::string_view agent, std::string_view key, std::string* out);
  // expires: a Unix second; 0 adds no "expires" query.
  Reply SetStorageValue(int64_t host_id, std::string_view agent, std::string_view key, std::string source,
                        uint32_t expires);

 private:
  Client* c_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : c_(c) {}
  // Sets an empty Group of the caller's record to "system" before sending.
  Reply Create(Event& event);

 private:
  Client* c_;
};

class HostsService {
 public:
  explicit HostsService(Client* c) : c_(c) {}
  // out_source receives the reply header X-Qz-Meta-Credential-Type. An empty type gives
  // "empty host type" without sending anything.
  Reply GetCredentials(int64_t host_id, std::string_view cred_type, StringMap* out, std::string* out_source = nullptr);
  Reply SetCredentials(int64_t host_id, std::string_view cred_type, const StringMap& credentials);
  Reply ReportVariables(int64_t host_id, const StringMap& variables);
  Reply ModifyTags(int64_t host_id, const TagsPayload& payload);

 private:
  Client* c_;
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  Reply BulkCreate(const std::vector<Query>& queries);
  // The list of query samples as JSON text, built by the query-sample sender.
  Reply AddSamples(std::string samples_json);
  // The list of deadlocks as JSON text, built by the deadlock sender.
  Reply AddDeadlocks(std::string deadlocks_json);
  // out_refresh_secs: the refresh period read from X-QZ-Wait-Exclusion-Refresh ("max-age=N",
  // N >= 1), 86400 when absent or unreadable, 0 when the call failed.
  Reply GetWaitTypeExclusions(const WaitTypeParams& params, std::vector<std::string>* out,
                              int64_t* out_refresh_secs);

 private:
  Client* c_;
};

class AssertsService {
 public:
  explicit AssertsService(Client* c) : c_(c) {}
  // The list of asserts as JSON text, built by the connection loop.
  Reply Create(std::string asserts_json);

 private:
  Client* c_;
};

// The copy of config reported to the API: every sensitive option, every option named
// "api-token" or beginning with "secret-" that holds a non-empty value reads "secret", and
// passwords in URLs inside the other values read "xxxxx".
ConfigData MaskConfig(const ConfigData& config);

// The refresh period for a value of X-QZ-Wait-Exclusion-Refresh (absent: nullopt).
int64_t WaitRefreshSeconds(const std::optional<std::string>& header);

}  // namespace qz::api_client
