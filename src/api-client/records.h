// The records the hosted API takes and gives: check-ins, features, events, configuration,
// tags, digested queries and wait-type exclusions. Plain values; their JSON forms (keys,
// key order, omitted-when-empty fields, numbers written as text) live in records.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qz::api_client {

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;
};

// The check-in body. Tasks that were never filled are written as null.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::optional<std::vector<AgentTaskStatus>> Tasks;
};

struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;
  std::map<std::string, std::string> Attributes;  // omitted when empty
  uint32_t Ts = 0;

  bool operator==(const AgentFeature&) const = default;
};

struct ConfigElem {
  std::optional<std::string> Value;  // null when absent
  std::string Source;                // omitted when empty
  bool Sensitive = false;            // omitted when false
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

struct Event {
  uint32_t Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // omitted when empty
  std::string Group;     // "system" when left empty (Events.Create fills it in)
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // written as decimal text
  std::string Message;
  std::string Meta;
  std::string Action;     // omitted when empty
  uint32_t Alert = 0;     // omitted when 0
  bool Internal = false;  // omitted when false
  bool Resolved = false;  // omitted when false
};

struct Tag {
  std::string Key;
  std::string Value;
};

struct TagsPayload {
  std::optional<std::vector<Tag>> Additions;
  std::optional<std::vector<std::string>> Removals;  // null when not set
};

struct Query {
  uint64_t Id = 0;  // written as decimal text
  uint32_t Created = 0;
  std::string Type;
  std::string Digest;
  std::optional<std::map<std::string, std::vector<std::string>>> Tags;
};

struct WaitTypeParams {
  std::string HostType;
  std::string DBName;
  std::string DBVersion;
};

struct WaitTypeExclusions {
  std::vector<std::string> Data;
};

// JSON texts of the records (the exact bodies sent).
std::string ToJson(const AgentStatus& v);
std::string ToJson(const std::vector<AgentFeature>& v);
std::string ToJson(const ConfigData& v);
std::string ToJson(const Event& v);
std::string ToJson(const TagsPayload& v);
std::string ToJson(const std::vector<Query>& v);
std::string ToJson(const std::map<std::string, std::string>& v);

}  // namespace qz::api_client
