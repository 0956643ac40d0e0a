// A reader of posted profiles for the tests: gunzip, then a strict protocol-buffer walk of
// perftools.profiles.Profile that fails on anything malformed (bad varint, length past the
// end, dangling ids, string index out of range), so a test that decodes a profile has
// checked that it is well-formed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qz::prof::testing {

struct DLabel {
  std::string key, str;
  int64_t num = 0;
};
struct DSample {
  std::vector<uint64_t> locations;
  std::vector<int64_t> values;
  std::vector<DLabel> labels;
};
struct DLocation {
  uint64_t mapping = 0;
  uint64_t address = 0;
  std::vector<uint64_t> functions;  // of its lines, innermost first
};
struct DMapping {
  uint64_t start = 0, limit = 0, offset = 0;
  std::string file;
};
struct DProfile {
  std::vector<std::pair<std::string, std::string>> sample_types;
  std::pair<std::string, std::string> period_type;
  int64_t period = 0, time_nanos = 0, duration_nanos = 0;
  std::vector<DSample> samples;
  std::map<uint64_t, DLocation> locations;
  std::map<uint64_t, std::string> functions;  // id -> name
  std::map<uint64_t, DMapping> mappings;
  std::vector<std::string> comments;
  std::string default_sample_type;

  // The function names of a sample, innermost first.
  std::vector<std::string> Stack(const DSample& s) const;
  // Sum of one value over the samples whose stack holds a function containing `fn`
  // (every sample when fn is empty).
  int64_t Sum(size_t value_index, std::string_view fn = "") const;
};

// Throws std::runtime_error describing what is wrong.
std::string Gunzip(std::string_view gz);
DProfile DecodeProto(std::string_view bytes);
DProfile Decode(std::string_view gz);
// The bytes of a JSON base64 text body ("\"...\"").
std::string FromJsonBase64(std::string_view body);

}  // namespace qz::prof::testing
