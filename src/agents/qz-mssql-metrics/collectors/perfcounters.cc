/*
 * Collects SQL Server performance counters. One statement selects the nonzero values of four
 * counter types for six fixed objects, summed per object, counter and type. Each row becomes a
 * point named "mssql.perf_counters.<object>.<counter>". Object names lose their prefix up to the
 * first colon. Counter names are lowercased, split into a name and a unit from a trailing
 * parenthesis, and scrubbed, with the result cached per raw name for the task's life. The counter
 * type picks the metric type, and counters in kb are sent as bytes.
 */
#include <algorithm>

#include "agents/qz-mssql-metrics/collectors/collectors.h"
#include "agents/qz-mssql-metrics/collectors/loop.h"

namespace qz::qz_mssql_metrics {
namespace {

// Object names compared after the prefix up to the first colon; they go into the statement's IN
// list as quoted strings.
constexpr const char* kObjects[] = {"Databases",   "General Statistics", "Memory Broker Clerks",
                                    "Memory Node", "Transactions",       "Wait Statistics"};

struct CounterType {
  int64_t number;
  char metric_type;
};
// The counter types the statement admits, each with the metric type its points take; the same list
// builds the statement's IN clause and drives the per-row lookup.
constexpr CounterType kCounterTypes[] = {
    {65536, 'g'},      // raw count
    {65792, 'g'},      // large raw count
    {272696320, 'd'},  // counter
    {272696576, 'd'},  // bulk count
};

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Trims only the six ASCII whitespace characters.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// The next search starts after the inserted text, so text that `to` brings in is not searched
// again.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// Lowercases ASCII, then splits off a trailing parenthesised unit: "Target Server Memory (KB)"
// gives name "target server memory" and unit "kb" before scrubbing. A name that starts with "(",
// contains "(" without ending in ")", ends in ")" with no "(", or keeps a parenthesis after "(s)"
// becomes "s" yields an empty pair, which the caller skips. "/sec" is removed and dots become
// spaces, so "Log Flushes/sec" names "log flushes".
std::pair<std::string, std::string> ParseCounterName(const std::string& raw) {
  std::string s(Trim(raw));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
  });
  if (s.empty() || s[0] == '(') return {};
  size_t p = s.rfind('(');
  std::string name, unit;
  if (s.back() == ')') {
    if (p == std::string::npos) return {};
    unit = std::string(Trim(std::string_view(s).substr(p + 1, s.size() - p - 2)));
    name = std::string(Trim(std::string_view(s).substr(0, p)));
  } else {
    if (p != std::string::npos) return {};
    name = s;
  }
  ReplaceAll(name, "(s)", "s");
  if (name.find_first_of("()") != std::string::npos) return {};
  ReplaceAll(name, "/sec", "");
  std::replace(name.begin(), name.end(), '.', ' ');
  name = telemetry::ScrubMetricNameComponent(Trim(name));
  unit = telemetry::ScrubMetricNameComponent(unit);
  return {name, unit};
}

}  // namespace

// Drops everything up to the first colon, such as "SQLServer:", which matches the comparison the
// statement makes.
std::string digestObjectName(std::string_view o) {
  size_t colon = o.find(':');
  if (colon != std::string_view::npos) o = o.substr(colon + 1);
  return telemetry::ScrubMetricNameComponent(Trim(o));
}

// Every result is cached, empty pairs included, so a name that fails to parse is not parsed again
// on later ticks.
std::pair<std::string, std::string> CounterNameCache::digestCounterName(const std::string& c) {
  auto it = cache_.find(c);
  if (it != cache_.end()) return it->second;
  auto pair = ParseCounterName(c);
  cache_.emplace(c, pair);
  return pair;
}

// CHARINDEX gives 0 when there is no colon, so SUBSTRING then starts at the first character and
// the whole name is compared. The SUM adds the counter's instances into one value per object,
// counter and type.
std::string PerformanceCountersStatement(std::string_view marker) {
  std::string s(marker);
  s += "SELECT object_name, counter_name, SUM(cntr_value) AS v, cntr_type FROM sys.dm_os_performance_counters WHERE "
       "SUBSTRING(object_name,CHARINDEX(':',object_name)+1,99) IN ('";
  bool first = true;
  for (const char* o : kObjects) {
    if (!first) s += "','";
    first = false;
    s += o;
  }
  s += "') AND (object_name LIKE 'SQLServer:%' OR object_name LIKE 'MSSQL$%') AND cntr_type IN (";
  first = true;
  for (const auto& t : kCounterTypes) {
    if (!first) s += ",";
    first = false;
    s += std::to_string(t.number);
  }
  s += ") AND counter_name IS NOT NULL  AND cntr_value <> 0 GROUP BY object_name, counter_name, cntr_type";
  return s;
}

// The name cache lives across ticks, and no begin hook is needed because all per-cycle state is in
// the sample.
void getOsPerformanceCounters(const Env& env, polytick::TickChannel& ticks, checkin::State& state) {
  auto reporter = NewTaskReporter(env, "getOsPerformanceCounters");
  const std::string statement = PerformanceCountersStatement(env.marker);
  CounterNameCache names;
  while (auto tick = ticks.recv()) {
    RowsCycle(
        env, *reporter, statement, *tick, state, nullptr,
        [&](const sql::Rows& rows, const sql::Row& row, telemetry::Sample& sample) -> kit::Error {
          RowReader r(rows, row);
          if (auto e = r.Expect(4)) return e;
          auto object = r.Text(0);
          if (!object.ok()) return object.error();
          auto counter = r.Text(1);
          if (!counter.ok()) return counter.error();
          auto v = r.Float(2);
          if (!v.ok()) return v.error();
          auto type = r.Int(3);
          if (!type.ok()) return type.error();
          // Zero, negative or NaN values give no point.
          if (!(*v > 0)) return {};
          std::string obj = digestObjectName(*object);
          auto [name, unit] = names.digestCounterName(*counter);
          if (obj.empty() || name.empty()) return {};
          char metric_type = 0;
          for (const auto& t : kCounterTypes) {
            if (t.number == *type) metric_type = t.metric_type;
          }
          // The statement admits only the listed types; a server that answers with another
          // one gets no point rather than a guessed type.
          if (metric_type == 0) return {};
          double value = *v;
          std::string metric = "mssql.perf_counters." + obj + "." + name;
          // Counters with unit kb are sent in bytes with a ".bytes" suffix: 2048 becomes 2097152.
          if (unit == "kb") {
            value *= 1024;
            metric += ".bytes";
          }
          sample.Add({std::move(metric), value, metric_type});
          return {};
        },
        [&](telemetry::Sample& sample) {
          // A cycle with no point at all is reported as an error and nothing is sent.
          if (sample.GetNumMetrics() == 0) {
            reporter->Update(kit::Error("getOsPerformanceCounters didn't find any counter"));
            return false;
          }
          return true;
        });
  }
}

}  // namespace qz::qz_mssql_metrics
