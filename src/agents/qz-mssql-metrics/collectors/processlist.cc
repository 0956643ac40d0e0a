/*
 * Polls the server's connection, request and session views once per tick and turns the rows into
 * one metric sample per poll. Sampler::Poll runs the statement built by ProcesslistStatement and
 * scans each row into the single reused samplingEvent with scanRow. Process then strips a leading
 * parameter list and counts the row in the state, user and caller maps. For running statements it
 * also digests the text into a query id, offers that id to the digest queue and passes the
 * statement to the optional sampling step. After the last row, dumpDimension writes each map into
 * the sample, scaled by the period. The maps are cleared at the start of each poll and the row
 * record's computed fields at each row, so nothing carries over.
 */
#include "agents/qz-mssql-metrics/collectors/processlist.h"

#include <fmt/format.h>

#include <map>
#include <memory>

#include "agents/action/action.h"
#include "agents/qz-mssql-metrics/collectors/loop.h"
#include "agents/qz-mssql-metrics/collectors/rowsloop.h"
#include "agents/qz-mssql-metrics/collectors/waitexclusions.h"
#include "agents/qz-mssql-metrics/util/util.h"
#include "agents/queries/digestqueue.h"
#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "kit/text.h"
#include "log/log.h"
#include "platform/sql/pool.h"

namespace qz::qz_mssql_metrics {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Both ends come from the server's own clock. A zero or negative span is reported as 1 us, so the
// filters never see a duration below 1 ns.
nanoseconds samplingEvent::Duration() const {
  nanoseconds d = current_time - start_time;
  return d < 1ns ? nanoseconds(1us) : d;
}

// The column order here must match the Col enum below. The database name is appended last, as
// column index 15, only when sampling.
std::string ProcesslistStatement(std::string_view marker, bool sampling) {
  std::string s(marker);
  s +=
      "SELECT GETDATE(), dmec.session_id, dmec.client_net_address, dmes.login_name, dmes.program_name, dmes.status, "
      "dmer.start_time, dmer.plan_handle, dmer.statement_start_offset, dmer.statement_end_offset";
  // status_start_time is the later of the last request's end and start; COALESCE turns a NULL end
  // into 0 so that the start wins.
  s +=
      ", IIF(COALESCE(last_request_end_time,0) > last_request_start_time, last_request_end_time, "
      "last_request_start_time) AS status_start_time";
  // Cuts the running statement out of the batch text. The offsets count bytes of two-byte
  // characters, hence the /2, and the +1 fits SUBSTRING's 1-based start; an end offset of -1 means
  // the end of the batch. Example: start 20 and end 60 take 21 characters from character 11.
  s +=
      ", SUBSTRING(dmest.text, (dmer.statement_start_offset/2)+1, ((CASE dmer.statement_end_offset WHEN -1 THEN "
      "DATALENGTH(dmest.text) ELSE dmer.statement_end_offset END - dmer.statement_start_offset)/2) + 1) AS query_text";
  s += ", dmer.status as request_status, dmer.wait_type, dmer.wait_time";
  if (sampling) s += ", d.name";
  // Background and sleeping requests are left out. OUTER APPLY keeps a request whose text cannot
  // be found, with that text NULL.
  s +=
      " FROM sys.dm_exec_connections AS dmec JOIN sys.dm_exec_requests AS dmer ON dmer.session_id = dmec.session_id "
      "AND dmer.status NOT IN ('Background','Sleeping') JOIN sys.dm_exec_sessions AS dmes ON dmes.session_id = "
      "dmec.session_id OUTER APPLY sys.dm_exec_sql_text(dmer.sql_handle) AS dmest";
  if (sampling) s += " JOIN sys.databases AS d ON d.database_id = dmes.database_id";
  s += " WHERE dmec.session_id IS NOT NULL";
  return s;
}

std::string_view StripParameterList(std::string_view text) {
  // Texts shorter than 6 bytes, or not starting with "(@", are returned untouched.
  if (text.size() < 6 || text.substr(0, 2) != "(@") return text;
  size_t end = util::SkipOutermostParens(text);
  // A zero position keeps the whole text; otherwise the text from that position on is returned.
  return end == 0 ? text : text.substr(end);
}

namespace {

// Parses exactly n ASCII digits at pos into out. It returns false, leaving out untouched, when the
// span runs past the end or holds a non-digit. At most 4 digits are read by its callers, so v
// cannot overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<ServerTime> ParseServerTime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The first Digits call checks its own bounds. The size check after it guards the separator
  // positions 4 to 16, which are read directly.
  if (!Digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || (s[10] != ' ' && s[10] != 'T') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  int64_t frac = 0;
  // An optional fraction is a '.' followed by 1 to 9 digits, scaled to nanoseconds. Example:
  // ".123" gives n=3, and frac 123 becomes 123000000 ns.
  if (s.size() > 19) {
    size_t n = s.size() - 20;
    if (s[19] != '.' || n < 1 || n > 9) return std::nullopt;
    for (size_t i = 20; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      frac = frac * 10 + (s[i] - '0');
    }
    for (size_t i = n; i < 9; ++i) frac *= 10;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)), std::chrono::day(unsigned(d))};
  // year_month_day::ok rejects impossible dates such as February 30. Seconds above 59, a leap
  // second of 60 included, are refused.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return ServerTime(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(sec) + nanoseconds(frac);
}

namespace {

// Column positions of the statement.
enum Col : size_t {
  // Each value is the index of the column that ProcesslistStatement selects at that position.
  kCurrentTime,
  kSessionId,
  kClientAddress,
  kLoginName,
  kProgramName,
  kSessionStatus,
  kStartTime,
  kPlanHandle,
  kStartOffset,
  kEndOffset,
  kStatusStartTime,
  kQueryText,
  kRequestStatus,
  kWaitType,
  kWaitTime,
  kDatabaseName,
};

// Builds a scan error in the same text form as RowReader::Bad, naming the column when the row set
// has it.
kit::Error BadTime(const sql::Rows& rows, size_t i, std::string_view text) {
  std::string name = i < rows.columns.size() ? rows.columns[i] : std::string();
  return kit::Error(fmt::format("sql: Scan error on column index {}, name \"{}\": unsupported time text {}", i, name,
                                kit::quote(text)));
}

// Reads one row into ev. The views declare most of these columns NOT NULL; a NULL that
// turns up anyway reads as the empty text, 0, the end of the batch (end offset) or the
// poll's own time (start times), so that one odd request cannot cost the whole poll.
kit::Error scanRow(const sql::Rows& rows, const sql::Row& row, bool sampling, size_t text_bound, samplingEvent& ev) {
  RowReader r(rows, row);
  // A row needs 15 columns, or 16 with the database name; any other count fails the row.
  if (auto e = r.Expect(sampling ? 16 : 15)) return e;
  // The first failure is kept in err, and every later lambda call then returns at once. Scanning
  // stops at the first bad column, and the remaining calls do nothing.
  kit::Error err;
  auto text = [&](size_t i, std::string& out) {
    if (err) return;
    auto v = r.OptText(i);
    if (!v.ok()) {
      err = v.error();
    } else {
      out = v->value_or(std::string());
    }
  };
  auto integer = [&](size_t i, int64_t& out, int64_t if_null) {
    if (err) return;
    auto v = r.OptInt(i);
    if (!v.ok()) {
      err = v.error();
    } else {
      out = v->value_or(if_null);
    }
  };
  // A NULL time takes *if_null when one is given. Otherwise Text(i) is called only to produce its
  // NULL error.
  auto time = [&](size_t i, ServerTime& out, const ServerTime* if_null) {
    if (err) return;
    auto v = r.OptText(i);
    if (!v.ok()) {
      err = v.error();
      return;
    }
    if (!v->has_value()) {
      if (if_null != nullptr) {
        out = *if_null;
      } else {
        err = r.Text(i).error();
      }
      return;
    }
    auto t = ParseServerTime(**v);
    if (!t) {
      err = BadTime(rows, i, **v);
      return;
    }
    out = *t;
  };
  // Read first because the two later start times fall back to it when they are NULL.
  time(kCurrentTime, ev.current_time, nullptr);
  integer(kSessionId, ev.session_id, 0);
  text(kClientAddress, ev.client_net_address);
  text(kLoginName, ev.login_name);
  text(kProgramName, ev.program_name);
  text(kSessionStatus, ev.session_status);
  time(kStartTime, ev.start_time, &ev.current_time);
  text(kPlanHandle, ev.plan_handle);
  integer(kStartOffset, ev.statement_start_offset, 0);
  // -1 as the NULL default matches the server's meaning of the end of the batch.
  integer(kEndOffset, ev.statement_end_offset, -1);
  time(kStatusStartTime, ev.status_start_time, &ev.current_time);
  text(kQueryText, ev.query_text);
  // The reader stops at text_bound bytes, so a text at least that long is taken as cut. A bound of
  // 0 means no limit and never sets the flag.
  ev.query_text_cut = text_bound > 0 && ev.query_text.size() >= text_bound;
  text(kRequestStatus, ev.request_status);
  text(kWaitType, ev.wait_type);
  integer(kWaitTime, ev.wait_time, 0);
  if (sampling) {
    text(kDatabaseName, ev.database_name);
  } else {
    // Cleared because the record is reused across rows.
    ev.database_name.clear();
  }
  return err;
}

// Per-key counters for one poll: the request count, the summed in-state time, and the wait time
// per hashed wait type.
struct msStat {
  int64_t count = 0;
  nanoseconds time{0};
  std::map<std::string, nanoseconds> waitTimes;
};
using Dimension = std::map<std::string, msStat>;

enum class Kind { kCount, kCountAndTime, kWait };

std::string Hex16(uint64_t id) { return fmt::format("{:016x}", id); }

void incrementByDimension(Dimension& map, std::string_view key, std::string_view fallback, Kind kind,
                          nanoseconds amount, std::string_view wait_type) {
  // Keys are scrubbed for use in metric names. An empty result falls back to fallback, and with an
  // empty fallback the row is not counted at all.
  std::string k = scrubMetricNameComponent(key);
  if (k.empty()) {
    if (fallback.empty()) return;
    k = fallback;
  }
  // operator[] creates the entry on first use, so a key appears once per poll however many rows
  // share it.
  msStat& st = map[k];
  switch (kind) {
    case Kind::kCount:
      st.count++;
      break;
    case Kind::kCountAndTime:
      st.time += amount;
      st.count++;
      break;
    case Kind::kWait:
      // Wait types are keyed by a 16-digit hex hash of their name, not by the name itself.
      st.waitTimes[Hex16(ident::IDFromString(wait_type))] += amount;
      break;
  }
}

double Micros(nanoseconds d) { return double(d.count()) / 1e3; }

// Every value is multiplied by the period. Example: 3 running rows with period 10 give
// mssql.processlist.state.running.count = 30.
void dumpDimension(std::string_view name, const Dimension& map, int period, telemetry::Sample& sample) {
  const double p = period;
  int64_t total_count = 0;
  nanoseconds total_time{0};
  for (const auto& [k, st] : map) {
    // An entry holding only wait time has count 0. It emits no count or time here but can still
    // emit waits below.
    if (st.count > 0) {
      sample.Add({fmt::format("mssql.processlist.{}.{}.count", name, k), double(st.count) * p, 'g'});
      if (st.time > 0ns) {
        sample.Add({fmt::format("mssql.processlist.{}.{}.time_us", name, k), Micros(st.time) * p, 'g'});
        total_time += st.time;
      }
      total_count += st.count;
    }
    // Wait metrics exist only for the query dimension, under the host.queries prefix.
    if (name != "query") continue;
    nanoseconds waits{0};
    for (const auto& [w, t] : st.waitTimes) {
      sample.Add({fmt::format("host.queries.q.{}.waits.{}.time_us", k, w), Micros(t) * p, 'g'});
      waits += t;
    }
    if (waits > 0ns) sample.Add({fmt::format("host.queries.q.{}.waits.time_us", k), Micros(waits) * p, 'g'});
  }
  // Totals are emitted only when at least one row was counted, and time totals only when some time
  // was recorded.
  if (total_count >= 1) {
    sample.Add({fmt::format("mssql.totals.processlist.{}.count", name), double(total_count) * p, 'g'});
    if (total_time >= 1ns) {
      sample.Add({fmt::format("mssql.totals.processlist.{}.time_us", name), Micros(total_time) * p, 'g'});
    }
  }
}

bool isWaitTypeExcluded(std::string_view wait_type) { return WaitTypeExclusions().IsExcluded(wait_type); }

void sendQueryTags(const samplingEvent& ev, QueryTagChannel& ch) {
  const std::pair<const char*, const std::string*> fixed[] = {
      {"user", &ev.login_name}, {"origin", &ev.client_net_address}, {"db", &ev.database_name}};
  for (const auto& [key, value] : fixed) {
    std::string v = scrubMetricNameComponent(*value);
    if (!v.empty()) ch.send(QueryTag{ev.query_id, key, std::move(v)});
  }
  for (const digest::Tag& t : ev.query_tags) {
    std::string k = scrubMetricNameComponent(t.Name);
    if (!k.empty()) ch.send(QueryTag{ev.query_id, std::move(k), scrubMetricNameComponent(t.Value)});
  }
}

class Sampler {
 public:
  Sampler(const Env& env, queries::DigestQueue* digests, int period, const SampleStep& sample, QueryTagChannel* tags,
          checkin::State& state)
      : env_(env),
        digests_(digests),
        period_(period),
        sample_(sample),
        tags_(tags),
        state_(state),
        reporter_(NewTaskReporter(env, "getProcesslist")),
        statement_(ProcesslistStatement(env.marker, static_cast<bool>(sample))) {}

  void Poll(polytick::Time tick) {
    auto timer = action::Start("Query processlist", std::chrono::seconds(4), action::Duration(0));
    // A text is read only as far as the digest and the samples use it: one of many megabytes
    // costs no more than that.
    sql::QueryOptions opts;
    // An env value of 0 or less means no limit on text length.
    opts.max_value_bytes = env_.max_text_bytes > 0 ? env_.max_text_bytes : SIZE_MAX;
    auto rows = env_.pool->Query(statement_, {}, opts);
    timer->Done();
    if (!rows.ok()) {
      reporter_->Update(rows.error());
      state_.Error("");
      return;
    }
    // Each poll's maps start empty, so counts never accumulate across polls.
    state_dim_.clear();
    users_.clear();
    callers_.clear();
    query_.clear();
    size_t read = 0;
    kit::Error err;
    for (const sql::Row& row : rows->rows) {
      ev_.resetComputedFields();
      err = scanRow(*rows, row, static_cast<bool>(sample_), env_.max_text_bytes, ev_);
      // One bad row abandons the poll. Rows already processed may have queued digests or been
      // sampled, but no metric sample is sent.
      if (err) break;
      ++read;
      Process(tick);
    }
    if (err) {
      reporter_->Update(err);
      state_.Error("");
      return;
    }
    // A poll that returned no rows reports Error without going through the reporter.
    if (read == 0) {
      state_.Error("");
      return;
    }
    telemetry::Sample s = NewSample(env_, tick);
    // The row count is scaled by the period like every other gauge.
    s.Add({"mssql.processlist.rows.total.count", double(read) * period_, 'g'});
    dumpDimension("state", state_dim_, period_, s);
    dumpDimension("users", users_, period_, s);
    dumpDimension("callers", callers_, period_, s);
    dumpDimension("query", query_, period_, s);
    env_.metrics->send(std::move(s));
    state_.Ok();
  }

 private:
  void Process(polytick::Time tick) {
    std::string_view cut = StripParameterList(ev_.query_text);
    // Erases the stripped prefix in place. The difference between the two sizes is exactly the
    // length of the parameter list.
    if (cut.size() != ev_.query_text.size()) ev_.query_text.erase(0, ev_.query_text.size() - cut.size());

    std::string key = scrubMetricNameComponent(ev_.session_status);
    if (key.empty()) key = "unknown";
    const bool running = key == "running";

    // Time in the current status is clamped to between 1 us and 1 s. Example: 2.5 s becomes 1 s,
    // and a negative span becomes 1 us.
    nanoseconds in_state = ev_.current_time - ev_.status_start_time;
    if (in_state <= 0ns) {
      in_state = 1us;
    } else if (in_state >= 1s) {
      in_state = 1s;
    }

    // Only running sessions add time. The state dimension counts every row without time.
    const Kind kind = running ? Kind::kCountAndTime : Kind::kCount;
    incrementByDimension(state_dim_, key, "unknown", Kind::kCount, 0ns, {});
    incrementByDimension(users_, ev_.login_name, "unknown_user", kind, in_state, {});
    incrementByDimension(callers_, ev_.client_net_address, "unknown", kind, in_state, {});

    if (running && !ev_.query_text.empty()) {
      digest::DigestResult d = mssql::Digest(ev_.query_text);
      ev_.query_tags = std::move(d.tags);
      // An empty digest (a text of comments only) names no statement the service could
      // show: it gets no id rather than the id of the empty text.
      ev_.query_id = d.digest.empty() ? 0 : ident::IDFromString(d.digest);
      if (ev_.query_id != 0) {
        std::string k = Hex16(ev_.query_id);
        // The digest is queued only the first time an id appears in this poll. The query_ entry is
        // created just below, so later rows with the same id skip this step.
        if (digests_ != nullptr && query_.find(k) == query_.end()) {
          api_client::Query q;
          q.Id = ev_.query_id;
          q.Digest = std::move(d.digest);
          queries::QueueQueryDigest(digests_, q);
        }
        incrementByDimension(query_, k, {}, Kind::kCountAndTime, in_state, {});
        // wait_time is in milliseconds. Zero waits and excluded wait types add nothing.
        nanoseconds wait = std::chrono::milliseconds(ev_.wait_time);
        if (wait > 0ns && !isWaitTypeExcluded(ev_.wait_type)) {
          incrementByDimension(query_, k, {}, Kind::kWait, wait, ev_.wait_type);
        }
      }
    }

    // The sampling step sees only running statements that have an id. Tags go out only when the
    // step chose the statement and a tag channel exists.
    if (running && sample_ && ev_.query_id != 0) {
      if (sample_(tick, ev_) && tags_ != nullptr) sendQueryTags(ev_, *tags_);
    }
  }

  const Env& env_;
  queries::DigestQueue* digests_;
  const int period_;
  // Holds a reference to the caller's function, which must outlive the task. An empty function
  // turns sampling off, both here and in the statement's extra column.
  const SampleStep& sample_;
  QueryTagChannel* tags_;
  checkin::State& state_;
  std::unique_ptr<logerr::ErrorState> reporter_;
  const std::string statement_;
  // Reused for every row. resetComputedFields clears the id and tags, and scanRow overwrites the
  // scanned fields.
  samplingEvent ev_;
  Dimension state_dim_, users_, callers_, query_;
};

}  // namespace

void getProcesslist(const Env& env, queries::DigestQueue* digests, polytick::Subscriber& sub,
                    polytick::TickChannel& ticks, int period, const SampleStep& sample, QueryTagChannel* tags,
                    checkin::State& state) {
  if (period < 1) {
    log::Printf("getProcesslist is disabled");
    return;
  }
  // Phase 0; each delivered tick then runs one poll until the tick channel closes.
  sub.SetPeriod(period, 0);
  Sampler sampler(env, digests, period, sample, tags, state);
  while (auto tick = ticks.recv()) sampler.Poll(*tick);
}

}  // namespace qz::qz_mssql_metrics
