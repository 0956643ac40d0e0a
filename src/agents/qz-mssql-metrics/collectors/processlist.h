// The session sampler getProcesslist: every `period` ticks one read of the server's
// connection, session and request views, turned into one metric sample.
//
// Per poll it counts the active requests by session state, login and client address,
// measures how long running sessions have been in their state (at most 1 s per request and
// poll), digests each running statement into a query id, offers each id's digest once to
// the digest queue, and adds up wait time per query and wait type (only for wait types the
// exclusion list lets through, and none before that list was first loaded). Every gauge is
// multiplied by the period, so a slower poll still reports per-second figures. With a
// sampling step given, each running statement with a query id is offered to it; for each
// statement the step chooses, the statement's query tags go to the query-tag channel.
//
// A failed statement or row, or a poll without rows, sends nothing and reports Error to the
// State (failures also to the task's reporter, "getProcesslist error"); the next poll tries
// again.
//
// Thread-safety: the task alone uses its row record and its per-poll maps; it shares only
// the pool, the channels, the digest queue and the exclusion list, which are safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/qz-mssql-metrics/collectors/collectors.h"
#include "core/digest/digest.h"
#include "core/polytick/polytick.h"
#include "kit/channel.h"

namespace qz::queries {
class DigestQueue;
}

namespace qz::qz_mssql_metrics {

// A time as the server reports it (its own clock, read as if it were UTC: only differences
// between the server's times are used).
using ServerTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One query tag (query id, key, value) on its way to the query-tag sender.
struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
  bool operator==(const QueryTag&) const = default;
};
using QueryTagChannel = kit::Channel<QueryTag>;
inline constexpr size_t kQueryTagChannelCapacity = 4096;

// The row buffer of the sampler: one per task, overwritten by every row. A NULL text reads
// as the empty text. The last two fields are computed per row, not read.
struct samplingEvent {
  ServerTime current_time{};       // the server's GETDATE() at the poll
  ServerTime status_start_time{};  // start of the session's current status
  int64_t session_id = 0;
  std::string client_net_address;
  std::string login_name;
  std::string program_name;
  std::string session_status;
  std::string request_status;
  std::string wait_type;
  int64_t wait_time = 0;  // milliseconds
  std::string query_text;  // the statement's own text, a leading parameter list removed
  std::string database_name;  // read only while sampling is on
  ServerTime start_time{};    // start of the request
  std::string plan_handle;    // raw bytes
  int64_t statement_start_offset = 0;
  int64_t statement_end_offset = -1;  // -1: to the end of the batch

  uint64_t query_id = 0;  // 0 when the statement has no digest
  std::vector<digest::Tag> query_tags;

  void resetComputedFields() {
    query_id = 0;
    query_tags.clear();
  }

  // The statement as the sample filters see it.
  std::string_view Action() const { return "query"; }
  std::string_view Database() const { return database_name; }
  // current_time - start_time; below 1 ns it counts as 1 us.
  std::chrono::nanoseconds Duration() const;
  std::string_view Error() const { return {}; }
  bool IsCursorOp() const { return false; }
  std::string_view Origin() const { return client_net_address; }
  uint64_t QueryID() const { return query_id; }
  const std::vector<digest::Tag>& Tags() const { return query_tags; }
  std::string_view Text() const { return query_text; }
  bool TextIsEmpty() const { return query_text.empty(); }
  ServerTime Timestamp() const { return start_time; }
  std::string_view User() const { return login_name; }
  int Warnings() const { return 0; }
};

// The sampling step: judges one running statement (the filter chain), and when it chooses
// it, fetches the plan and hands a query sample over without blocking. Returns whether it
// chose the statement. Called on the sampler's task with the time of the tick that started
// the poll. Sampling is on exactly when a step is given.
using SampleStep = std::function<bool(polytick::Time tick, const samplingEvent& event)>;

// The one statement of the task (marker in front); `sampling` adds the database name.
std::string ProcesslistStatement(std::string_view marker, bool sampling);

// The text after a leading parameter declaration such as "(@P1 int)": only for texts of at
// least 6 bytes that begin with "(@" and whose first parenthesis is closed; otherwise the
// whole text.
std::string_view StripParameterList(std::string_view text);

// A server time in the text form the client gives ("2024-05-06 07:08:09.123", up to nine
// digits of fraction, or none); none for anything else.
std::optional<ServerTime> ParseServerTime(std::string_view text);

// The task body. Sets the subscription's period (phase 0) and runs one poll per delivered
// tick until `ticks` closes; with a period below 1 it logs "getProcesslist is disabled" and
// returns at once. `digests`, `sample` and `tags` may be absent: no digests are offered, no
// statement is sampled, no query tags are sent. Sends on env.metrics and on `tags` wait
// while the channel is full.
void getProcesslist(const Env& env, queries::DigestQueue* digests, polytick::Subscriber& sub,
                    polytick::TickChannel& ticks, int period, const SampleStep& sample, QueryTagChannel* tags,
                    checkin::State& state);

}  // namespace qz::qz_mssql_metrics
