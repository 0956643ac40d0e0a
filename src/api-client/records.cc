/*
 * Serialises each API record with ordered_json, so keys come out in the order written here, then
 * through EncodeJson. A field held as optional gives null when absent and an array or object when
 * present, even an empty one. Some other fields are left out entirely when empty, zero or false.
 */
#include "api-client/records.h"

#include "api-client/json.h"

namespace qz::api_client {

namespace {

ordered_json task_json(const AgentTaskStatus& t) {
  ordered_json j = ordered_json::object();
  j["name"] = t.Name;
  j["status"] = t.Status;
  j["event"] = t.Event;
  j["ts"] = t.Ts;
  return j;
}

ordered_json string_map(const std::map<std::string, std::string>& m) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

std::string ToJson(const AgentStatus& v) {
  ordered_json j = ordered_json::object();
  j["pid"] = v.Pid;
  j["version"] = v.Version;
  j["started"] = v.Started;
  j["sha"] = v.Sha;
  j["ts"] = v.Ts;
  // Absent Tasks gives "tasks": null, while present but empty Tasks gives [].
  if (v.Tasks) {
    ordered_json tasks = ordered_json::array();
    for (const auto& t : *v.Tasks) tasks.push_back(task_json(t));
    j["tasks"] = std::move(tasks);
  } else {
    j["tasks"] = nullptr;
  }
  return EncodeJson(j);
}

std::string ToJson(const std::vector<AgentFeature>& v) {
  ordered_json list = ordered_json::array();
  for (const auto& f : v) {
    ordered_json j = ordered_json::object();
    j["name"] = f.Name;
    j["description"] = f.Description;
    j["state"] = f.State;
    j["severity"] = f.Severity;
    j["extra"] = f.StateExtra;
    // Attributes are left out when empty; otherwise their keys follow map order.
    if (!f.Attributes.empty()) j["attributes"] = string_map(f.Attributes);
    j["ts"] = f.Ts;
    list.push_back(std::move(j));
  }
  return EncodeJson(list);
}

std::string ToJson(const ConfigData& v) {
  ordered_json elems = ordered_json::object();
  for (const auto& [name, e] : v.Elems) {
    ordered_json j = ordered_json::object();
    // An absent Value is written as null; "source" appears only when non-empty and "sensitive"
    // only when true.
    if (e.Value) {
      j["value"] = *e.Value;
    } else {
      j["value"] = nullptr;
    }
    if (!e.Source.empty()) j["source"] = e.Source;
    if (e.Sensitive) j["sensitive"] = true;
    elems[name] = std::move(j);
  }
  ordered_json j = ordered_json::object();
  j["Elems"] = std::move(elems);
  return EncodeJson(j);
}

std::string ToJson(const Event& v) {
  ordered_json j = ordered_json::object();
  j["start"] = v.Start;
  j["uuid"] = v.UUID;
  j["host"] = v.Host;
  j["type"] = v.Type;
  if (!v.Category.empty()) j["category"] = v.Category;
  j["group"] = v.Group;
  j["metric"] = v.Metric;
  // Duration and Score go through JsonFloat, so 2.0 is written as 2.
  j["duration"] = JsonFloat(v.Duration);
  j["level"] = v.Level;
  j["score"] = JsonFloat(v.Score);
  // The digest is written as its decimal text, e.g. 42 becomes "42".
  j["digest"] = std::to_string(v.Digest);
  j["message"] = v.Message;
  j["meta"] = v.Meta;
  // action, alert, internal and resolved are left out when empty, zero or false.
  if (!v.Action.empty()) j["action"] = v.Action;
  if (v.Alert != 0) j["alert"] = v.Alert;
  if (v.Internal) j["internal"] = true;
  if (v.Resolved) j["resolved"] = true;
  return EncodeJson(j);
}

std::string ToJson(const TagsPayload& v) {
  ordered_json j = ordered_json::object();
  // Absent Additions or Removals are written as null, so the receiver can tell them apart from an
  // empty list.
  if (v.Additions) {
    ordered_json adds = ordered_json::array();
    for (const auto& t : *v.Additions) {
      ordered_json tj = ordered_json::object();
      tj["key"] = t.Key;
      tj["value"] = t.Value;
      adds.push_back(std::move(tj));
    }
    j["additions"] = std::move(adds);
  } else {
    j["additions"] = nullptr;
  }
  if (v.Removals) {
    j["removals"] = *v.Removals;
  } else {
    j["removals"] = nullptr;
  }
  return EncodeJson(j);
}

std::string ToJson(const std::vector<Query>& v) {
  ordered_json list = ordered_json::array();
  for (const auto& q : v) {
    ordered_json j = ordered_json::object();
    // The id is written as its decimal text, like the event digest.
    j["id"] = std::to_string(q.Id);
    j["created"] = q.Created;
    j["type"] = q.Type;
    j["digest"] = q.Digest;
    // Absent Tags give null; otherwise each key maps to its values in map order.
    if (q.Tags) {
      ordered_json tags = ordered_json::object();
      for (const auto& [k, vals] : *q.Tags) tags[k] = vals;
      j["tags"] = std::move(tags);
    } else {
      j["tags"] = nullptr;
    }
    list.push_back(std::move(j));
  }
  return EncodeJson(list);
}

// A flat string map, written with keys in map order.
std::string ToJson(const std::map<std::string, std::string>& v) { return EncodeJson(string_map(v)); }

}  // namespace qz::api_client
