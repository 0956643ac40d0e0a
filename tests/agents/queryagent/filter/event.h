// A statement as the filter tests describe it: plain fields behind the Event interface.
#pragma once

#include <string>
#include <vector>

#include "agents/queryagent/filter/filter.h"

namespace qz::filter::testing {

// Each accessor returns its field unchanged, so a test sets only the fields its case is about. The
// defaults are a "query" action with id 1 and text "select 1", no error or warnings, not a cursor
// op, no tags, and zero duration and time.
struct FakeEvent final : Event {
  std::string action = "query";
  std::string database;
  std::chrono::nanoseconds duration{0};
  std::string error;
  bool cursor = false;
  std::string origin;
  uint64_t id = 1;
  std::vector<digest::Tag> tags;
  std::string text = "select 1";
  Time ts{};
  std::string user;
  uint32_t warnings = 0;

  std::string_view Action() const override { return action; }
  std::string_view Database() const override { return database; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  bool IsCursorOp() const override { return cursor; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  const std::vector<digest::Tag>& Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  // Derived from text, so clearing text makes both Text and TextIsEmpty report empty; no separate
  // flag can disagree with it.
  bool TextIsEmpty() const override { return text.empty(); }
  Time Timestamp() const override { return ts; }
  std::string_view User() const override { return user; }
  uint32_t Warnings() const override { return warnings; }
};

// Builds a Time that many seconds from its clock's epoch; the probability and limit tests use it
// to place checks in chosen seconds and minutes.
inline Time At(int64_t unix_seconds) { return Time(std::chrono::seconds(unix_seconds)); }

}  // namespace qz::filter::testing
