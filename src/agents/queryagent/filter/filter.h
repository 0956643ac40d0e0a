// The sample filters: the answer to "should a sample of this running statement be taken, and
// is it important?". A statement is seen through `Event`; each `Filter` adds or removes bits
// of a `Result`, and a `FilterChain` passes one result through its filters in order and
// stops at the first that sets DROP. The filters themselves live in the sub-folders
// (eligible, long_running, probability, query_error, limit, drop_unsampled, pattern).
//
// Thread-safety: a chain and its stateful filters belong to the one task that checks with
// them; they take no locks. The pattern filter is read-only once made and may be shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"

namespace qz::filter {

using Time = std::chrono::system_clock::time_point;

inline constexpr uint8_t DROP = 1;
inline constexpr uint8_t SAMPLE = 2;
inline constexpr uint8_t IMPORTANT = 4;
inline constexpr uint8_t AUDIT = 8;  // counts only together with IMPORTANT
inline constexpr uint8_t RATELIMITED = 16;
inline constexpr uint8_t UNIMPORTANT = 32;  // counts only without IMPORTANT

// The bits the filters agree on so far.
class Result {
 public:
  constexpr Result(uint8_t bits = 0) : bits_(bits) {}  // NOLINT: a bit set, by design
  constexpr uint8_t bits() const { return bits_; }

  constexpr bool Drop() const { return (bits_ & DROP) != 0; }
  constexpr bool Sample() const { return (bits_ & SAMPLE) != 0; }
  constexpr bool Important() const { return (bits_ & IMPORTANT) != 0; }
  constexpr bool RateLimited() const { return (bits_ & RATELIMITED) != 0; }
  constexpr bool Audit() const { return (bits_ & (AUDIT | IMPORTANT)) == (AUDIT | IMPORTANT); }
  constexpr bool Unimportant() const { return (bits_ & (UNIMPORTANT | IMPORTANT)) == UNIMPORTANT; }

  constexpr Result With(uint8_t bits) const { return Result(static_cast<uint8_t>(bits_ | bits)); }
  constexpr Result Without(uint8_t bits) const { return Result(static_cast<uint8_t>(bits_ & ~bits)); }

  // "[PASSTHROUGH]" for 0, else the names that apply in brackets, joined by "|".
  std::string String() const;

  constexpr bool operator==(const Result&) const = default;

 private:
  uint8_t bits_;
};

// A running statement as the filters see it.
class Event {
 public:
  virtual ~Event() = default;
  // Kind of activity; only "query" and "execute" can be sampled.
  virtual std::string_view Action() const = 0;
  virtual std::string_view Database() const = 0;
  // How long the statement has run.
  virtual std::chrono::nanoseconds Duration() const = 0;
  // The statement's error text; empty when none.
  virtual std::string_view Error() const = 0;
  virtual bool IsCursorOp() const = 0;
  // Client address or host.
  virtual std::string_view Origin() const = 0;
  // Id of the statement's digest.
  virtual uint64_t QueryID() const = 0;
  // Tags from the statement's comments.
  virtual const std::vector<digest::Tag>& Tags() const = 0;
  virtual std::string_view Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  // When the statement was seen.
  virtual Time Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual uint32_t Warnings() const = 0;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // `now` is the time of the sampling tick; `result` holds the bits so far.
  virtual Result Check(Time now, const Event& event, Result result) = 0;
};

using FilterPtr = std::shared_ptr<Filter>;

// Passes the result through unchanged; a chain leaves it out.
class DummyFilter final : public Filter {
 public:
  Result Check(Time, const Event&, Result result) override { return result; }
};

class FilterChain {
 public:
  FilterChain() = default;
  explicit FilterChain(std::vector<FilterPtr> filters);

  // From 0 through each filter in order; the first result with DROP is returned at once.
  Result Check(Time now, const Event& event);

  size_t size() const { return filters_.size(); }
  const std::vector<FilterPtr>& filters() const { return filters_; }

 private:
  std::vector<FilterPtr> filters_;
};

// Keeps the filters in order, leaving out absent ones and every DummyFilter.
FilterChain NewFilterChain(std::vector<FilterPtr> filters);

// Whole seconds of t since 1970, truncated to 32 bits.
uint32_t UnixSecond(Time t);
// UnixSecond's count of seconds divided by 60, truncated to 32 bits.
uint32_t UnixMinute(Time t);

}  // namespace qz::filter
