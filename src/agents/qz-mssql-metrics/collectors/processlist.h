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
// Statement texts are read no further than env.max_text_bytes, which holds more than the
// digest and the samples use, so a text of many megabytes costs what a short one does.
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
#include <type_traits>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/tags.h"
#include "agents/qz-mssql-metrics/collectors/collectors.h"
#include "agents/queryagent/filter/filter.h"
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
static_assert(std::is_same_v<ServerTime, filter::Time>, "the filters see server times as they are");

// One query tag (query id, key, value) on its way to the query-tag sender.
using QueryTag = dbagent::QueryTag;
using QueryTagChannel = dbagent::QueryTagChannel;
inline constexpr size_t kQueryTagChannelCapacity = dbagent::kQueryTagChannelCapacity;

// The row buffer of the sampler: one per task, overwritten by every row. A NULL text reads
// as the empty text. The last two fields are computed per row, not read. It is the
// statement the sample filters judge.
struct samplingEvent final : filter::Event {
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
  // The server's text was longer than the bound it is read with (Env::max_text_bytes):
  // query_text holds its beginning only, which is longer than the digest and the samples use
  // unless a parameter list took up the room.
  bool query_text_cut = false;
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
  std::string_view Action() const override { return "query"; }
  std::string_view Database() const override { return database_name; }
  // current_time - start_time; below 1 ns it counts as 1 us.
  std::chrono::nanoseconds Duration() const override;
  std::string_view Error() const override { return {}; }
  bool IsCursorOp() const override { return false; }
  std::string_view Origin() const override { return client_net_address; }
  uint64_t QueryID() const override { return query_id; }
  const std::vector<digest::Tag>& Tags() const override { return query_tags; }
  std::string_view Text() const override { return query_text; }
  bool TextIsEmpty() const override { return query_text.empty(); }
  ServerTime Timestamp() const override { return start_time; }
  std::string_view User() const override { return login_name; }
  uint32_t Warnings() const override { return 0; }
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
