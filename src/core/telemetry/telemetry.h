// Metric samples: the unit of metric delivery to qz-aggregator.
//
// Every producer of metrics builds a `Sample` (one host, one Unix second, a map of points)
// and sends it on the one metric channel; from then on the aggregator sender owns it and
// may add a point of its own. A producer builds a new map for every sample.
// The types are plain values; a Sample has one owner at a time and is not guarded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qz::telemetry {

// Unix seconds, as samples carry them.
using Ts = uint32_t;

// One point. Type: 'g' gauge, 'c' amount for the sample's interval, 'd' running total,
// 't' timer in nanoseconds. The encoders refuse any other letter.
struct Specimen {
  std::string Name;
  double Value = 0;
  char Type = 'g';
};

// One point with its sample's context, as the wire encoders take it.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  char Type = 'g';
  Ts Timestamp = 0;
  double Rate = 0;  // never set by this agent
};

struct Sample {
  uint64_t Host = 0;
  Ts Timestamp = 0;
  // Keyed by the specimen's own name. No order is promised.
  std::unordered_map<std::string, Specimen> Points;

  size_t GetNumMetrics() const { return Points.size(); }
  bool Has(std::string_view name) const { return Points.find(std::string(name)) != Points.end(); }
  // Adds or replaces the point under its name.
  void Add(Specimen s) {
    std::string key = s.Name;
    Points.insert_or_assign(std::move(key), std::move(s));
  }
  // One Observation per point, in the map's order; names are the specimens' own.
  std::vector<Observation> GetObservations() const;
};

// Makes one component of a dotted metric name: a-z, 0-9 and '?' kept, A-Z lowered, every
// other byte written as '_' except at the start and right after another '_'. The result is
// never longer than the input and may be empty.
std::string ScrubMetricNameComponent(std::string_view text);

}  // namespace qz::telemetry
