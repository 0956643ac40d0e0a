// Reading the ring buffer and rewriting each deadlock report.

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "agents/qz-mssql-metrics/collectors/deadlocks.h"
#include "agents/qz-mssql-metrics/util/sqltexts.h"
#include "agents/qz-mssql-metrics/util/util.h"
#include "agents/queries/digestqueue.h"
#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"
#include "kit/text.h"
#include "log/log.h"
#include "platform/http/gzip.h"
#include "platform/sql/pool.h"
#include "platform/xml/xml.h"

namespace qz::qz_mssql_metrics {
namespace {

using SysClock = std::chrono::system_clock;

constexpr auto kMaxEventAge = std::chrono::seconds(600);

// The stack of open elements by local name, innermost last.
class NodeList {
 public:
  void Push(std::string name) { nodes_.push_back(std::move(name)); }
  void Pop() {
    if (!nodes_.empty()) nodes_.pop_back();
  }
  size_t Len() const { return nodes_.size(); }
  // The innermost element has names[0], its parent names[1], and so on.
  bool ParentIs(std::initializer_list<std::string_view> names) const {
    if (names.size() == 0 || names.size() > nodes_.size()) return false;
    size_t i = nodes_.size();
    for (std::string_view n : names) {
      if (nodes_[--i] != n) return false;
    }
    return true;
  }

 private:
  std::vector<std::string> nodes_;
};

std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

template <typename T>
kit::Result<T> ParseDecimal(std::string_view s, std::string_view fn) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return kit::Error(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, kit::quote(s)));
  }
  if (ec == std::errc::result_out_of_range) {
    return kit::Error(fmt::format("strconv.{}: parsing {}: value out of range", fn, kit::quote(s)));
  }
  return v;
}

// A parsed timestamp: whole seconds and the fraction in nanoseconds. Kept in seconds so
// that any four-digit year reads; the clock's nanosecond time points end in 2262.
struct Stamp {
  std::chrono::sys_seconds sec;
  int64_t nanos = 0;
};

// "2024-05-06T07:08:09.123Z" or with an offset ("+02:00"); the fraction is optional.
std::optional<Stamp> ParseRFC3339(std::string_view s) {
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto at = [&](size_t i, char c) { return i < s.size() && s[i] == c; };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se || !at(4, '-') || !at(7, '-') || !(at(10, 'T') || at(10, 't')) ||
      !at(13, ':') || !at(16, ':')) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(unsigned(*mo)),
                                  std::chrono::day(unsigned(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (at(i, '.')) {
    ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  if (at(i, 'Z') || at(i, 'z')) {
    ++i;
  } else if (at(i, '+') || at(i, '-')) {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || !at(i + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::chrono::sys_seconds t = std::chrono::sys_days(ymd) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
                               std::chrono::seconds(*se - offset);
  return Stamp{t, nanos};
}

// Whether tick lies more than max_age after the stamp. Stamps far from the tick are
// decided on their seconds alone, so that no difference leaves the clock's range.
bool OlderThan(SysClock::time_point tick, const Stamp& when, std::chrono::seconds max_age) {
  const auto tick_sec = std::chrono::floor<std::chrono::seconds>(tick);
  const int64_t apart = tick_sec.time_since_epoch().count() - when.sec.time_since_epoch().count();
  if (apart > max_age.count() + 1) return true;
  if (apart < 0) return false;
  const auto age = std::chrono::seconds(apart) + (tick - tick_sec) - std::chrono::nanoseconds(when.nanos);
  return age > max_age;
}

uint32_t UnixSecond(SysClock::time_point t) {
  return static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// A text the server prefixes with its parameter declaration: "(@p1 int)SELECT ...".
std::string_view CutParameterList(std::string_view text) {
  if (text.size() >= 6 && text.substr(0, 2) == "(@") {
    if (size_t pos = util::SkipOutermostParens(text); pos > 0) text.remove_prefix(pos);
  }
  return text;
}

struct deadlockEvent {
  std::string ID;
  uint64_t sequence = 0;
  Deadlock deadlock;
  std::vector<std::string> handles;
};

}  // namespace

// Beside the report processing, which checks every handle with it, so that the processing
// builds without the session's statements.
bool IsHexLiteral(std::string_view s, size_t max_digits) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (s.size() < 3 || s[0] != '0' || s[1] != 'x') return false;
  if (max_digits > 0 && s.size() - 2 > max_digits) return false;
  return std::all_of(s.begin() + 2, s.end(), hex);
}

void DigestQueueDigestor::QueueQueryDigest(const api_client::Query& query) {
  queries::QueueQueryDigest(queue_, query);
}

ProcessResult processBuffer(const ReportSinks& sinks, int64_t last_total, uint64_t last_sequence,
                            std::string_view database_name, std::string_view database_version,
                            SysClock::time_point tick, std::string_view xml_text) {
  ProcessResult res;
  res.total = last_total;
  res.last_sequence = last_sequence;
  auto fail = [&](kit::Error e) {
    res.error = std::move(e);
    return res;
  };

  NodeList nodes;
  std::optional<deadlockEvent> ev;
  bool skip = false;
  std::string action;
  int copying = 0;  // depth of open "deadlock" elements being copied
  std::string details;
  std::optional<xml::Writer> writer;
  std::vector<deadlockEvent> kept;
  std::vector<std::string> handles;

  // The capture bounds the buffer it reads; within it a statement or an input buffer may be
  // a text of many megabytes (a bulk load sent as text), longer than libxml2 takes by default.
  xml::Reader reader(xml_text, xml::Reader::kDefaultMaxInput, /*long_texts=*/true);
  for (;;) {
    auto next = reader.Next();
    if (!next.ok()) return fail(next.error());
    if (!next->has_value()) break;
    const xml::Token& t = **next;
    switch (t.kind) {
      case xml::Kind::StartElement: {
        const std::string& name = t.name.local;
        if (name == "RingBufferTarget") {
          auto total = ParseDecimal<int64_t>(xml::AttrValue(t, "totalEventsProcessed"), "ParseInt");
          if (!total.ok()) return fail(total.error());
          res.total = *total;
          if (*total == last_total) {
            log::Debugf("deadlocks: totalEventsProcessed {} stayed the same; skipping", *total);
            return res;
          }
        } else if (name == "event") {
          ev.emplace();
          details.clear();
          writer.emplace(&details);
          copying = 0;
          ev->ID = std::string(xml::AttrValue(t, "timestamp"));
          ev->deadlock.Ts = UnixSecond(tick);
          skip = false;
          if (auto when = ParseRFC3339(ev->ID)) {
            ev->deadlock.Ts = static_cast<uint32_t>(when->sec.time_since_epoch().count());
            skip = OlderThan(tick, *when, kMaxEventAge);
          }
        } else if (name == "frame" && ev && copying > 0) {
          // Only frames of the copied report: their texts pair with the report's frames.
          std::string_view h = xml::AttrValue(t, "sqlhandle");
          if (IsHexLiteral(h)) ev->handles.emplace_back(h);
        } else if (name == "action") {
          action = std::string(xml::AttrValue(t, "name"));
        } else if (name == "deadlock" && ev && (copying > 0 || !skip)) {
          // A report of an event already too old is never kept: no need to copy it.
          ++copying;
        } else if (name == "victimProcess" && ev) {
          ev->ID += xml::AttrValue(t, "id");
        }
        nodes.Push(name);
        if (copying > 0) {
          if (auto e = writer->Write(t)) return fail(e);
        }
        break;
      }
      case xml::Kind::CharData:
        if (ev && !skip && action == "event_sequence" && nodes.ParentIs({"value", "action"})) {
          auto seq = ParseDecimal<uint64_t>(TrimSpace(t.data), "ParseUint");
          if (!seq.ok()) return fail(seq.error());
          ev->sequence = *seq;
          if (*seq <= last_sequence) skip = true;
        }
        if (copying > 0) {
          if (auto e = writer->Write(t)) return fail(e);
        }
        break;
      case xml::Kind::EndElement: {
        const std::string& name = t.name.local;
        if (name == "event" && ev) {
          if (!skip) {
            ev->deadlock.Id = ident::IDFromString(ev->ID);
            ev->deadlock.Details = std::move(details);
            log::Debugf("deadlock:({}) id {} details len {} sqlhandles len {}", ev->sequence, ev->deadlock.Id,
                        ev->deadlock.Details.size(), ev->handles.size());
            handles.insert(handles.end(), ev->handles.begin(), ev->handles.end());
            kept.push_back(std::move(*ev));
          }
          ev.reset();
          writer.reset();
          copying = 0;
        } else if (name == "action") {
          action.clear();
        } else if (name == "deadlock" && copying > 0) {
          if (auto e = writer->Write(t)) return fail(e);
          --copying;
          nodes.Pop();
          break;
        }
        if (copying > 0) {
          if (auto e = writer->Write(t)) return fail(e);
        }
        nodes.Pop();
        break;
      }
      default:
        if (copying > 0) {
          if (auto e = writer->Write(t)) return fail(e);
        }
        break;
    }
  }

  std::vector<std::string> texts;
  if (!handles.empty() && sinks.retriever != nullptr) {
    if (kit::Error e = sinks.retriever->Retrieve(handles, &texts)) {
      log::Warnf("deadlocks: error getting sql texts: {}", e.message());
    }
  }
  // A failed or short retrieval leaves frames with their own texts, never without one.
  texts.resize(handles.size());

  size_t index = 0;
  for (deadlockEvent& e : kept) {
    if (kit::Error err = processDeadlock(sinks.digestor, texts, &index, e.deadlock, sinks.disable_sampling)) {
      return fail(err);
    }
    e.deadlock.Host = sinks.host_id;
    e.deadlock.HostType = "mssql";
    e.deadlock.DatabaseName = std::string(database_name);
    e.deadlock.DatabaseVersion = std::string(database_version);
    e.deadlock.Session = sinks.session;
    e.deadlock.Sequence = e.sequence;
    // Told before the hand-over: the sender may settle the record before try_send returns.
    if (sinks.deadlocks != nullptr && sinks.delivery != nullptr) sinks.delivery->Handed(e.deadlock);
    if (sinks.deadlocks != nullptr && !sinks.deadlocks->try_send(std::move(e.deadlock))) {
      if (sinks.delivery != nullptr) sinks.delivery->Withdrawn(Deadlock{.Session = sinks.session, .Sequence = e.sequence});
      // Closed only by a shutdown that could not wait for this capture: nothing to warn of,
      // and the position stays before this report, so that the next start reads it again.
      if (sinks.deadlocks->closed()) {
        res.closed = true;
        break;
      }
      log::Warnf("deadlocks: can't write deadlock because the queue is full");
    }
    res.last_sequence = e.sequence;
    ++res.handed_over;
  }
  return res;
}

kit::Error processDeadlock(queryDigestor* digestor, const std::vector<std::string>& texts, size_t* index,
                           Deadlock& deadlock, bool disable_sampling) {
  std::string out;
  xml::Writer writer(&out);
  NodeList nodes;
  // The current frame's retrieved text (none without a valid handle).
  const std::string* frame_text = nullptr;
  // The text of the open frame or input buffer, gathered piece by piece: a CDATA section
  // or a comment splits it into several tokens. Replaced by its digest at the element's end.
  std::string pieces;
  bool has_text = false;

  // One frame's statement: its digest goes in place of its text, its id and sample to the
  // record.
  auto put_frame = [&]() -> kit::Error {
    std::string statement;
    uint64_t id = 0;
    std::string digested;
    if (frame_text == nullptr || frame_text->empty()) {
      statement = std::string(TrimSpace(pieces));
      digested = mssql::Digest(statement).digest;
    } else {
      statement = std::string(CutParameterList(*frame_text));
      digest::DigestResult d = mssql::Digest(statement);
      digested = std::move(d.digest);
      if (!digested.empty()) id = ident::IDFromString(digested);
      if (id != 0 && digestor != nullptr) {
        api_client::Query q;
        q.Id = id;
        q.Type = d.verb;
        q.Digest = digested;
        digestor->QueueQueryDigest(q);
      }
    }
    if (auto e = writer.Write(xml::Token{xml::Kind::CharData, {}, {}, digested})) {
      return kit::Error("error encoding CharData token: " + e.message());
    }
    deadlock.Queries.push_back(id);
    if (!disable_sampling) deadlock.Samples.push_back(DeadlockSample{id, std::move(statement)});
    return {};
  };

  if (!deadlock.Details.empty()) {
    // A part of the buffer read above, its long texts included.
    xml::Reader reader(deadlock.Details, xml::Reader::kDefaultMaxInput, /*long_texts=*/true);
    for (;;) {
      auto next = reader.Next();
      if (!next.ok()) return kit::Error("error decoding token: " + next.error().message());
      if (!next->has_value()) break;
      const xml::Token& t = **next;
      if (t.kind == xml::Kind::CharData && (nodes.ParentIs({"frame"}) || nodes.ParentIs({"inputbuf"}))) {
        pieces += t.data;
        has_text = true;
        continue;
      }
      if (t.kind == xml::Kind::StartElement) {
        nodes.Push(t.name.local);
        if (t.name.local == "frame") {
          frame_text = nullptr;
          pieces.clear();
          has_text = false;
          if (IsHexLiteral(xml::AttrValue(t, "sqlhandle"))) {
            if (*index >= texts.size()) return kit::Error("deadlocks: invalid sql text offset");
            frame_text = &texts[*index];
            ++*index;
          }
        } else if (t.name.local == "inputbuf") {
          pieces.clear();
          has_text = false;
        }
      } else if (t.kind == xml::Kind::EndElement) {
        if (has_text && nodes.ParentIs({"frame"})) {
          if (auto e = put_frame()) return e;
          has_text = false;
        } else if (has_text && nodes.ParentIs({"inputbuf"})) {
          std::string digested = mssql::Digest(std::string(TrimSpace(pieces))).digest;
          if (auto e = writer.Write(xml::Token{xml::Kind::CharData, {}, {}, digested})) return e;
          has_text = false;
        }
        nodes.Pop();
      }
      if (auto e = writer.Write(t)) return kit::Error("deadlocks: error encoding xml token: " + e.message());
    }
  }
  auto gz = http::Gzip(out);
  if (!gz.ok()) return kit::Error("deadlocks: error closing gzip writer: " + gz.error().message());
  deadlock.Details = std::move(*gz);
  return {};
}

std::string dbSQLTextRetriever::Statement(std::string_view marker, const std::vector<std::string>& handles) {
  return util::SqlTextsStatement(marker, handles);
}

kit::Error dbSQLTextRetriever::Retrieve(const std::vector<std::string>& handles, std::vector<std::string>* texts) {
  texts->clear();
  if (handles.empty()) return {};
  // Handles are spliced as binary literals: refuse anything else outright.
  for (const std::string& h : handles) {
    if (!IsHexLiteral(h)) return kit::Error(fmt::format("deadlocks: invalid sql handle {}", kit::quote(h)));
  }
  sql::QueryOptions read;
  read.max_value_bytes = env_.max_text_bytes > 0 ? env_.max_text_bytes : SIZE_MAX;
  // One statement for a buffer's handles, unless they are more than one statement takes.
  std::vector<std::string> got(handles.size());
  size_t n = 0;
  for (size_t from = 0; from < handles.size(); from += util::kMaxTextsPerStatement) {
    const size_t count = std::min(util::kMaxTextsPerStatement, handles.size() - from);
    const std::vector<std::string> part(handles.begin() + from, handles.begin() + from + count);
    auto rows = env_.pool->Query(Statement(env_.marker, part), {}, read);
    if (!rows.ok()) {
      // What the earlier statements read stands.
      if (from > 0) *texts = std::move(got);
      return rows.error();
    }
    size_t j = 0;
    for (const sql::Row& row : rows->rows) {
      if (j < count && !row.empty()) got[from + j] = row[0].AsText().value_or("");
      ++j;
    }
    n += j;
  }
  *texts = std::move(got);
  if (n != handles.size()) log::Warnf("getSQLText: expected {} rows got {}", handles.size(), n);
  return {};
}

}  // namespace qz::qz_mssql_metrics
