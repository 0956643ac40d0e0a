#include "agents/qz-mssql-metrics/querycache/querycache.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "agents/qz-mssql-metrics/collectors/processlist.h"
#include "agents/qz-mssql-metrics/collectors/rowsloop.h"
#include "agents/qz-mssql-metrics/querycache/plantable.h"
#include "kit/text.h"
#include "log/log.h"
#include "platform/sql/pool.h"

namespace qz::querycache {

using namespace std::chrono;
using qz_mssql_metrics::RowReader;

std::string WatermarkStatement(std::string_view marker) {
  return std::string(marker) + "SELECT ISNULL(MAX(last_execution_time),GETDATE()) FROM sys.dm_exec_query_stats";
}

std::string StatsStatement(std::string_view marker) {
  // The client binds parameters by position, so the watermark is bound once per use.
  return std::string(marker) +
         "SELECT sql_handle, statement_start_offset, statement_end_offset, CONVERT(varchar(16), query_hash, 2), "
         "creation_time, last_execution_time, execution_count, total_worker_time FROM sys.dm_exec_query_stats "
         "WHERE last_execution_time > ? AND query_hash <> 0"
         " UNION ALL "
         "SELECT 0x, 0, 0, CONCAT(LTRIM(STR(object_id)), '|', LTRIM(STR(database_id)), '|', "
         "LEFT(ISNULL(OBJECT_NAME(object_id, database_id),'unknown'),64)), cached_time, last_execution_time, "
         "execution_count, total_worker_time FROM sys.dm_exec_procedure_stats WHERE last_execution_time > ? AND "
         "database_id <> 32767";
}

std::string FormatServerTime(ServerTime t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                              unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (int64_t ns = tod.subseconds().count(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    s += "." + frac;
  }
  return s + " +0000 UTC";
}

namespace {

// Stands for the zero time (0001-01-01, a row that never ran) and for any time too early to
// be held in nanoseconds: all of them fail the row's preconditions alike.
constexpr ServerTime kZeroTime = ServerTime::min();
constexpr int kFirstYear = 1678;  // the first whole year nanosecond times can hold
constexpr int kLastYear = 2261;

sql::DateTime2 ToParam(ServerTime t) {
  // A watermark that stands for the zero time asks for every row.
  const ServerTime floor_time = ServerTime(sys_days(year(kFirstYear + 1) / January / 1));
  if (t < floor_time) t = floor_time;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  return sql::DateTime2{int(ymd.year()),          int(unsigned(ymd.month())), int(unsigned(ymd.day())),
                        int(tod.hours().count()), int(tod.minutes().count()), int(tod.seconds().count()),
                        uint32_t(tod.subseconds().count())};
}

struct observation {
  double execution_count = 0;
  double total_worker_time_us = 0;
  void add(double exec, double work) {
    execution_count += exec;
    total_worker_time_us += work;
  }
};

struct counters {
  int64_t rows = 0, valid = 0, stale = 0, precond = 0, queryhash = 0, stmttype = 0, queryid = 0, psqueryid = 0;
};

kit::Result<ServerTime> TimeCell(const sql::Rows& rows, const sql::Row& row, size_t i) {
  auto text = RowReader(rows, row).Text(i);
  if (!text.ok()) return text.error();
  // Years below 1000 come without leading zeros.
  int y = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), y);
  const bool dashed = ec == std::errc() && end != text->data() + text->size() && *end == '-';
  if (dashed && y < kFirstYear) return kZeroTime;
  std::optional<ServerTime> t;
  if (dashed && y <= kLastYear) t = qz_mssql_metrics::ParseServerTime(*text);
  if (!t) {
    const std::string name = i < rows.columns.size() ? rows.columns[i] : std::string();
    return kit::Error(fmt::format("sql: Scan error on column index {}, name \"{}\": unsupported time {}", i, name,
                                  kit::quote(*text)));
  }
  return *t;
}

// Reads one row; the key text goes to `key`.
kit::Error ScanRow(const sql::Rows& rows, const sql::Row& row, dm_exec_query_stats_row& out, std::string& key) {
  RowReader r(rows, row);
  if (auto e = r.Expect(8)) return e;
  auto handle = r.OptText(0);
  if (!handle.ok()) return handle.error();
  auto start = r.Int(1);
  if (!start.ok()) return start.error();
  auto end = r.Int(2);
  if (!end.ok()) return end.error();
  auto k = r.Text(3);
  if (!k.ok()) return k.error();
  auto created = TimeCell(rows, row, 4);
  if (!created.ok()) return created.error();
  auto last = TimeCell(rows, row, 5);
  if (!last.ok()) return last.error();
  auto count = r.Int(6);
  if (!count.ok()) return count.error();
  auto work = r.Int(7);
  if (!work.ok()) return work.error();
  out.pk = {};
  out.payload = {};
  out.payload.sql_handle = handle->value_or(std::string());
  out.payload.statement_start_offset = *start;
  out.payload.statement_end_offset = *end;
  out.pk.creation_time = *created;
  out.payload.last_execution_time = *last;
  out.payload.execution_count = *count;
  out.payload.total_worker_time = *work;
  key = std::move(*k);
  return {};
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A time cell read in place; none when it is not a time text the full read takes as is.
std::optional<ServerTime> PeekTime(const sql::Value& v) {
  const auto text = v.View();
  if (!text || text->size() < 4) return std::nullopt;
  int y = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), y);
  if (ec != std::errc() || end == text->data() + text->size() || *end != '-' || y < kFirstYear || y > kLastYear) {
    return std::nullopt;
  }
  return qz_mssql_metrics::ParseServerTime(*text);
}

// Time cells of one column read in place, as PeekTime reads them. The times of a poll fall
// on a few days: the date of the last cell read in full is kept, and a cell of that date in
// the layout of a datetime column ("2024-05-06 07:08:09.123") has only its time of day read.
class TimePeeker {
 public:
  std::optional<ServerTime> operator()(const sql::Value& v) {
    const auto text = v.View();
    if (!text) return std::nullopt;
    const char* s = text->data();
    if (day_ && text->size() == 23 && std::memcmp(s, date_, sizeof date_) == 0 && s[10] == ' ' && s[13] == ':' &&
        s[16] == ':' && s[19] == '.') {
      const int h = Digits(s + 11, 2), mi = Digits(s + 14, 2), sec = Digits(s + 17, 2), ms = Digits(s + 20, 3);
      if (h >= 0 && mi >= 0 && sec >= 0 && ms >= 0 && h <= 23 && mi <= 59 && sec <= 59) {
        return *day_ + hours(h) + minutes(mi) + seconds(sec) + milliseconds(ms);
      }
    }
    const auto t = PeekTime(v);
    if (t) {
      // Taken as a time, the text begins with a date of fixed layout ("2024-05-06").
      std::memcpy(date_, s, sizeof date_);
      day_ = floor<days>(*t);
    }
    return t;
  }

 private:
  // The number of n decimal digits; -1 for any other character.
  static int Digits(const char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (p[i] < '0' || p[i] > '9') return -1;
      v = v * 10 + (p[i] - '0');
    }
    return v;
  }

  char date_[10] = {};
  std::optional<ServerTime> day_;
};

// Sixteen hexadecimal digits, as from_chars reads them; none for any other text.
std::optional<uint64_t> Hex16(std::string_view s) {
  if (s.size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = unsigned((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    v = v << 4 | d;
  }
  return v;
}

PlanKey KeyOf(const dm_exec_query_stats_row_PK& k) { return PlanKey{k.query_hash, k.exec_sp, k.creation_time}; }

class poller {
 public:
  poller(const qz_mssql_metrics::Env& env, checkin::State& state, logerr::Updater& reporter, QueryIDProvider& ids,
         ServerTime w0, const QueryMetricsOptions& opts)
      : env_(env), state_(state), reporter_(reporter), ids_(ids), w0_(w0), w_(w0), opts_(opts),
        statement_(StatsStatement(env.marker)) {}

  // One poll; false when it failed (already reported).
  bool Poll(polytick::Time tick) {
    auto now = env_.now ? env_.now : [] { return steady_clock::now(); };
    const auto t0 = now();
    // Digests the queue refused on earlier polls go first.
    ids_.OfferHeld();
    const sql::DateTime2 since = ToParam(w_ == kZeroTime ? w_ : w_ - seconds(60));

    per_query_.clear();
    per_verb_.clear();
    previous_.StartPoll();
    c_ = {};
    ++poll_;
    // The rows as they stream in. Most are plans that did not run again since the last poll
    // (the minute of overlap brings them back): one whose key, last execution time and
    // execution count are those kept is counted as stale there and then, read no further.
    // The others are read in full and kept until the rows end, so that the provider fetches
    // the texts of all new statements in a few statements; then come their ids, each of which
    // waits at most for its own batch of texts. A row that cannot be read ends the rows:
    // those before it still count, and so do they when the rows stop on a failure.
    std::vector<prepared> ready;
    kit::Error scan;
    std::string key;
    kit::Error failed = env_.pool->QueryEach(
        statement_, {since, since}, [&](const sql::Rows& shape, const sql::Row& r) -> kit::Error {
          if (Unchanged(r)) return {};
          prepared p;
          if ((scan = ScanRow(shape, r, p.row, key))) return scan;
          ++c_.rows;
          if (Prepare(p, key)) ready.push_back(std::move(p));
          return {};
        });
    read_in_full_ = ready.size();
    std::vector<const dm_exec_query_stats_row*> statements;
    for (const prepared& p : ready) {
      if (p.statement) statements.push_back(&p.row);
    }
    ids_.Prefetch(statements);
    for (prepared& p : ready) Count(p);
    if (failed) return Fail(failed);
    const auto elapsed = duration_cast<microseconds>(now() - t0);
    Forget();

    telemetry::Sample s;
    s.Host = env_.host_id;
    s.Timestamp = telemetry::Ts(duration_cast<seconds>(tick.time_since_epoch()).count());
    auto gauge = [&s](std::string name, double v) { s.Add(telemetry::Specimen{std::move(name), v, 'g'}); };
    observation total;
    for (const auto& [id, o] : per_query_) {
      const std::string base = fmt::format("host.queries.q.{:016x}", id);
      gauge(base + ".tput", o.execution_count);
      gauge(base + ".time_us", o.total_worker_time_us);
      total.add(o.execution_count, o.total_worker_time_us);
    }
    gauge("host.totals.queries.tput", total.execution_count);
    gauge("host.totals.queries.time_us", total.total_worker_time_us);
    for (const auto& [verb, o] : per_verb_) {
      gauge("host.verbs." + verb + ".tput", o.execution_count);
      gauge("host.verbs." + verb + ".time_us", o.total_worker_time_us);
    }
    const std::string qc = "agents.qz_mssql_metrics.qc.";
    gauge(qc + "row_count", double(c_.rows));
    gauge(qc + "valid_row_count", double(c_.valid));
    gauge(qc + "stale_row_count", double(c_.stale));
    gauge(qc + "time_us", double(elapsed.count()));
    gauge(qc + "invalid_precond_row_count", double(c_.precond));
    gauge(qc + "invalid_queryhash_row_count", double(c_.queryhash));
    gauge(qc + "invalid_stmttype_row_count", double(c_.stmttype));
    gauge(qc + "invalid_queryid_row_count", double(c_.queryid));
    gauge(qc + "invalid_psqueryid_row_count", double(c_.psqueryid));
    env_.metrics->send(std::move(s));
    state_.Ok();
    completed_ = true;
    return true;
  }

  bool completed() const { return completed_; }
  // The rows the last poll read in full (those not skipped as unchanged).
  size_t read_in_full() const { return read_in_full_; }

 private:
  bool Fail(const kit::Error& e) {
    reporter_.Update(e);
    state_.Error("");
    return false;
  }

  // A row whose key was read before in an earlier poll (not yet in this one) and whose last
  // execution time and execution count are those kept: counted as read, valid and stale, as
  // the full reading would count it, and marked as read in this poll. False for any other
  // row, and for any cell not as the full reading takes it, which that reading then judges.
  bool Unchanged(const sql::Row& r) {
    if (r.size() != 8) return false;
    const auto count = r[6].IntValue();
    const auto key = r[3].View();
    if (!count || !key || r[3].kind() != sql::Value::Kind::Text) return false;
    const auto handle = r[0].View();
    if (!r[0].is_null() && !handle) return false;
    const auto start = r[1].IntValue(), end = r[2].IntValue();
    if (!start || !end) return false;
    const bool statement = (handle && !handle->empty()) || *start != 0 || *end != 0;
    PlanKey k;
    if (statement) {
      const auto hash = Hex16(*key);
      if (!hash || *hash == 0) return false;
      k.query_hash = *hash;
    } else {
      k.exec_sp = TrimBlanks(*key);
    }
    const auto created = peek_created_(r[4]);
    if (!created) return false;
    k.creation_time = *created;
    const uint32_t i = previous_.FindInOrder(k);
    if (i == PlanTable::kNone) return false;
    PlanState& kept = previous_.state(i);
    if (kept.last_poll == poll_ || kept.execution_count != *count) return false;
    const auto last = peek_last_(r[5]);
    if (!last || *last != kept.last_execution_time || !r[7].IntValue()) return false;
    kept.last_poll = poll_;
    ++c_.rows;
    ++c_.valid;
    ++c_.stale;
    return true;
  }

  // A row read, with what its key made of it.
  struct prepared {
    dm_exec_query_stats_row row;
    bool statement = false;
  };

  // Checks a row's values and fills its key from the key text; false (and counted) for a
  // row with unusable values.
  bool Prepare(prepared& r, const std::string& key) {
    auto& pk = r.row.pk;
    auto& p = r.row.payload;
    if (p.last_execution_time == kZeroTime || pk.creation_time > p.last_execution_time || p.execution_count < 1 ||
        p.total_worker_time < 1) {
      ++c_.precond;
      return false;
    }
    r.statement = !p.sql_handle.empty() || p.statement_start_offset != 0 || p.statement_end_offset != 0;
    if (r.statement) {
      if (key.size() != 16) {
        ++c_.stmttype;
        return false;
      }
      uint64_t hash = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), hash, 16);
      if (ec != std::errc() || end != key.data() + key.size() || hash == 0) {
        ++c_.queryhash;
        return false;
      }
      pk.query_hash = hash;
      pk.exec_sp.clear();
      if (p.last_execution_time > w_) w_ = p.last_execution_time;
    } else {
      pk.query_hash = 0;
      pk.exec_sp = std::string(TrimBlanks(key));
    }
    // Read in this poll: a later row of the same key compares with this one, not with
    // what the key showed last time.
    if (auto i = previous_.Find(KeyOf(pk)); i != PlanTable::kNone) previous_.state(i).last_poll = poll_;
    return true;
  }

  // Maps a prepared row to its id and adds its growth since the last read.
  void Count(prepared& r) {
    const bool statement = r.statement;
    auto& pk = r.row.pk;
    auto& p = r.row.payload;
    auto [id, verb] = ids_.ID(r.row);
    if (id == 0) {
      ++(statement ? c_.queryid : c_.psqueryid);
      return;
    }
    ++c_.valid;

    const PlanKey key = KeyOf(pk);
    const uint32_t i = previous_.Find(key);
    const bool known = i != PlanTable::kNone;
    const PlanState now{p.last_execution_time, p.execution_count, p.total_worker_time, poll_};
    PlanState prev;
    if (known) {
      prev = previous_.state(i);
      previous_.state(i) = now;
    } else {
      previous_.Insert(key, now);
    }
    // A plan made after the start and first read now ran only since then: all of its
    // counters are growth. Before the first complete poll, for a plan made before the
    // start, and for a key that was forgotten (made no later than the newest forgotten
    // one), they hold an unknown past: the row only seeds the table.
    if (!known && !(completed_ && pk.creation_time > w0_ && pk.creation_time > forgotten_made_)) return;

    const double dexec = double(p.execution_count) - double(prev.execution_count);
    const double dwork = double(p.total_worker_time) - double(prev.total_worker_time);
    if (dexec <= 0 || dwork < 0) {
      ++c_.stale;
      return;
    }
    per_query_[id].add(dexec, dwork);
    per_verb_[verb.empty() ? std::string("unknown") : verb].add(dexec, dwork);
  }

  // Drops keys that have not been read for a long time. Only the newest creation time
  // among them is kept, which is all a later sighting needs to be known as a return: a
  // key's creation time is part of the key.
  void Forget() {
    const uint64_t limit = opts_.forget_after_polls;
    const uint64_t every = std::max<uint64_t>(1, opts_.forget_every_polls);
    if (limit == 0 || poll_ % every != 0 || poll_ <= limit) return;
    previous_.EraseIf([&](const PlanKey& k, const PlanState& s) {
      if (poll_ - s.last_poll <= limit) return false;
      forgotten_made_ = std::max(forgotten_made_, k.creation_time);
      return true;
    });
  }

  const qz_mssql_metrics::Env& env_;
  checkin::State& state_;
  logerr::Updater& reporter_;
  QueryIDProvider& ids_;
  const ServerTime w0_;
  ServerTime w_;
  const QueryMetricsOptions& opts_;
  const std::string statement_;
  bool completed_ = false;
  uint64_t poll_ = 0;
  size_t read_in_full_ = 0;
  PlanTable previous_;
  TimePeeker peek_created_, peek_last_;  // one per column: each keeps its own last date
  ServerTime forgotten_made_ = kZeroTime;  // the newest creation time of a forgotten key
  std::unordered_map<uint64_t, observation> per_query_;
  std::map<std::string, observation> per_verb_;
  counters c_;
};

kit::Result<ServerTime> ReadWatermark(const qz_mssql_metrics::Env& env) {
  auto row = env.pool->QueryRow(WatermarkStatement(env.marker));
  if (!row.ok()) return row.error();
  sql::Rows shape;
  shape.columns = {""};
  if (auto e = RowReader(shape, *row).Expect(1)) return e;
  return TimeCell(shape, *row, 0);
}

}  // namespace

void GetQueryMetrics(const qz_mssql_metrics::Env& env, queries::DigestQueue* digests, polytick::TickChannel& ticks,
                     checkin::State& state, const QueryMetricsOptions& opts) {
  auto reporter = qz_mssql_metrics::NewTaskReporter(env, kTaskName);

  kit::Result<ServerTime> w0 = ReadWatermark(env);
  if (!w0.ok()) {
    reporter->Update(w0.error());
    state.Error("");
    return;
  }
  log::Printf("GetQueryMetrics MAX(last_execution_time) = {}", FormatServerTime(*w0));

  ProviderOptions po = opts.provider;
  if (po.marker.empty()) po.marker = env.marker;
  if (!po.uptime) po.uptime = env.uptime;
  if (po.max_text_bytes == 0) po.max_text_bytes = env.max_text_bytes;
  std::unique_ptr<QueryIDProvider> ids = newQueryIDProvider(env.pool, digests, std::move(po));

  HeapTrimOptions trim_opts = opts.heap_trim;
  if (!trim_opts.now) trim_opts.now = env.now;
  BurstTrim trim(std::move(trim_opts));
  poller p(env, state, *reporter, *ids, *w0, opts);
  while (auto tick = ticks.recv()) {
    if (!p.Poll(*tick) && !p.completed()) break;
    trim.AfterPoll(p.read_in_full(), ids->Idle());
  }
  ids->Close();
}

}  // namespace qz::querycache
