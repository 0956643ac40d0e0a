/*
 * Tests that ScrubMetricNameComponent lowercases a name part, drops separators and non-ASCII bytes
 * at the start, and turns each run of them elsewhere into one underscore. Tests that a Sample
 * stamps every observation with its host and timestamp and keeps one entry per metric name.
 */
#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

namespace qz::telemetry {
namespace {

TEST(ScrubMetricNameComponent, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"qz-mssql-metrics", "qz_mssql_metrics"},
      {"Read IO", "read_io"},
      {"__x__", "x_"},
      {"a.b", "a_b"},
      {"\xc3\x9c" "ber", "ber"},
      {"a\xc3\x9c" "b", "a_b"},
      {"?", "?"},
      {"", ""},
      {"---", ""},
      {"PAGEIOLATCH_SH", "pageiolatch_sh"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(Sample, ObservationsCarryTheSampleContext) {
  Sample s{7, 300, {}};
  EXPECT_TRUE(s.GetObservations().empty());
  s.Add({"a.b", 2.5, 'c'});
  s.Add({"a.c", 1, 'g'});
  // Adding "a.b" again leaves two metrics, and the later value and type win.
  s.Add({"a.b", 3, 'd'});  // replaces
  ASSERT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_TRUE(s.Has("a.c"));
  EXPECT_FALSE(s.Has("a.x"));
  for (const auto& o : s.GetObservations()) {
    EXPECT_EQ(o.Host, 7u);
    EXPECT_EQ(o.Timestamp, 300u);
    if (o.Name == "a.b") {
      EXPECT_EQ(o.Value, 3);
      EXPECT_EQ(o.Type, 'd');
    }
  }
}

}  // namespace
}  // namespace qz::telemetry
