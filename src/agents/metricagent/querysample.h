// The query sample: one running statement chosen by the session sampler, as posted to the
// hosted API in the list of POST "/queries/samples". Plain values; the JSON form (keys in a
// fixed order, some left out when empty) is QuerySamplesJson.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/channel.h"

namespace qz::metricagent {

struct RuleResult {
  std::string Id;
  std::string Message;  // omitted when empty
};

struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
};

struct QuerySample {
  uint64_t Query = 0;  // written as decimal text
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  int64_t Host = 0;
  uint32_t Ts = 0;      // start of the statement, Unix seconds
  double Latency = 0;   // seconds the statement has run
  // Raw bytes, written in Base64; absent (null) when the sample carries no text.
  std::optional<std::string> Text;
  bool Truncated = false;
  std::string SampleError;      // omitted when empty
  uint32_t SampleWarnings = 0;  // omitted when 0
  std::optional<std::string> Plan;  // omitted when absent
  std::optional<std::vector<RuleResult>> FailedRules;  // null when absent
  std::optional<ExplainError> Explain;                 // "explainError"; omitted when absent
  std::string ConnectionId;     // omitted when empty
  std::string TextEmptyReason;  // omitted when empty
  std::map<std::string, std::string> Internal;  // never sent
};

// Samples travel by value: once sent, a sample belongs to the receiver.
using QuerySampleChannel = kit::Channel<QuerySample>;
inline constexpr size_t kQuerySampleChannelCapacity = 256;

// The body of POST "/queries/samples".
std::string QuerySamplesJson(const std::vector<QuerySample>& samples);

}  // namespace qz::metricagent
