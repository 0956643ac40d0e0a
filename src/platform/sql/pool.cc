#include "platform/sql/pool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "kit/task.h"
#include "kit/text.h"
#include "platform/sql/conf_file.h"
#include "platform/sql/dsn.h"
#include "platform/sql/odbc.h"

namespace qz::sql {

// How long a statement that reads long values waits for a connection of its text size that
// is in use, before it sets another one's: longer than the pool's usual statements take.
constexpr auto kWaitForTextSize = std::chrono::milliseconds(250);

struct Pool::Impl {
  Settings settings;
  // One of the two: the connection string, or the data source in the agent-owned odbc.ini
  // for credentials that cannot be braced.
  std::string conn_str;
  std::string dsn_name;
  // The FreeTDS configuration section of the host, named after it, held during each login.
  std::string section_body;

  mutable std::mutex mu;
  std::condition_variable cv;
  int max_open = 0;
  int max_idle = 2;
  // A waiter's sleep between looks when nothing wakes it, and a long-value statement's wait
  // for the connection of its text size.
  std::chrono::milliseconds recheck{1000};
  std::chrono::milliseconds wait_for_text_size{kWaitForTextSize};
  int open = 0;  // idle + in use + being opened
  std::deque<std::unique_ptr<Connection>> idle;
  // Each connection in use, with the text size it comes back with.
  std::map<Connection*, int64_t> in_use;
  // When a statement last asked for each text size: the size of a connection given up to
  // another is the one wanted longest ago (the login's own, until a statement asks for it,
  // before any). A few sizes are in use at a time; the oldest are forgotten past a bound.
  std::map<int64_t, Clock::time_point> wanted;
  bool closed = false;
  int64_t opened_total = 0;
  ConnectWrapper connect_wrapper;
  std::function<void(const DialNotice&)> dial_notice;
  // Openings that failed one after another, and the pause they impose.
  struct Dialling {
    int failures = 0;
    Clock::time_point first_failure, last_failure;
    Clock::time_point next_at;  // no new opening before this
    bool probing = false;       // an opening under way after a failure
    kit::Error last_error;
  } dial;
  // Shared by every connection of the pool, so that each one's time-out can tell a busy
  // server from one that stopped answering.
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();

  struct Lease {
    std::unique_ptr<Connection> conn;
    bool from_idle = false;
  };

  // A login under way. It runs on a thread of its own, so that a caller whose pool closes or
  // whose statement is cancelled can leave at once: no driver can interrupt a login, and a
  // server that has stopped answering holds one for the whole login time-out.
  struct Login {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    kit::Result<std::unique_ptr<Connection>> result = kit::Error("sql: login not finished");
  };

  // Opens a connection; called with the lock released, returns with it held. A login left
  // behind finishes on its thread, which then closes what it opened.
  kit::Result<std::unique_ptr<Connection>> OpenAbandonable(ConnectWrapper wrapper, std::chrono::seconds timeout,
                                                           const QueryOptions& opts, std::unique_lock<std::mutex>& lock) {
    auto login = std::make_shared<Login>();
    kit::spawn("sql-login", [login, wrapper = std::move(wrapper), timeout, settings = settings, conn_str = conn_str,
                             dsn_name = dsn_name, section_body = section_body] {
      auto conn = [&]() -> kit::Result<std::unique_ptr<Connection>> {
        std::function<void()> leave;
        if (wrapper) {
          auto entered = wrapper();
          if (!entered.ok()) return entered.error();
          leave = std::move(*entered);
        }
        auto lease = LeaseSection(settings.host, section_body);
        auto c = lease.ok() ? Connection::Open(settings, conn_str, dsn_name, timeout)
                            : kit::Result<std::unique_ptr<Connection>>(lease.error());
        if (leave) leave();
        return c;
      }();
      std::unique_lock l(login->mu);
      if (login->abandoned) {
        l.unlock();
        return;  // the connection, if any, closes here
      }
      login->result = std::move(conn);
      login->done = true;
      l.unlock();
      login->cv.notify_all();
    });
    std::unique_lock l(login->mu);
    for (;;) {
      if (login->cv.wait_for(l, std::chrono::milliseconds(50), [&] { return login->done; })) break;
      bool leave = opts.cancel && opts.cancel->triggered();
      if (!leave) {
        std::lock_guard pool_lock(mu);
        leave = closed;
      }
      if (leave) {
        login->abandoned = true;
        l.unlock();
        lock.lock();
        if (closed) return kit::Error("sql: database is closed", kClosed);
        return kit::Error("mssql: statement cancelled", kCancelled);
      }
    }
    auto result = std::move(login->result);
    l.unlock();
    lock.lock();
    return result;
  }

  bool CanOpen() const { return max_open <= 0 || open < max_open; }
  // Whether a new opening has to wait for the pause after failed ones.
  bool DialPaused() const { return dial.failures > 0 && (dial.probing || Clock::now() < dial.next_at); }

  // Counts the outcome of an opening begun at `started`; returns the notice to give, if any.
  // REQUIRES: mu held.
  std::optional<DialNotice> DialOutcome(Clock::time_point started, const kit::Error& err) {
    const auto now = Clock::now();
    if (!err) {
      if (dial.failures == 0) return std::nullopt;
      DialNotice n{DialNotice::Kind::Back, dial.failures, {}, now - dial.first_failure, {}};
      dial = Dialling{};
      return n;
    }
    dial.last_error = err;
    // Openings that were already under way when one failed fail alike: one failure.
    if (dial.failures > 0 && started < dial.last_failure) return std::nullopt;
    ++dial.failures;
    dial.last_failure = now;
    auto pause = kDialPauseFirst * (int64_t{1} << std::min(dial.failures - 1, 10));
    dial.next_at = now + std::min<std::chrono::nanoseconds>(pause, kDialPauseMost);
    if (dial.failures > 1) return std::nullopt;
    dial.first_failure = now;
    return DialNotice{DialNotice::Kind::Pausing, 1, dial.next_at - now, {}, err};
  }

  void Notify(const std::optional<DialNotice>& n, const std::function<void(const DialNotice&)>& fn) {
    if (n && fn) fn(*n);
  }

  // How many connections, idle or in use, have text size `size`.
  int WithTextSize(int64_t size) const {
    int n = 0;
    for (const auto& c : idle) n += c->text_size() == size;
    for (const auto& [c, s] : in_use) n += s == size;
    return n;
  }

  // The idle connection (an index into `idle`) for a statement that reads long values with
  // text size `want`, or that reads none (0); none to open a new connection or to wait.
  //
  // Each text size in use keeps its own connections, so that statements of different bounds
  // taking turns on the pool do not set the text size before nearly every statement: a
  // statement takes a connection that already has its size, and otherwise opens one while
  // the pool has room. At the limit it waits a little for one of its size that is in use,
  // and only then (or when none has its size) sets the size of an idle one, preferably one
  // whose size another connection also has, else the one whose size was wanted longest ago.
  // A statement that reads no long value takes the idle connection that is least wanted in
  // the same way, the most recently used first.
  std::optional<size_t> ChooseIdle(int64_t want, bool waited, bool& wait) const {
    wait = false;
    if (want != 0) {
      for (size_t i = idle.size(); i-- > 0;) {
        if (idle[i]->text_size() == want) return i;
      }
      // A new connection only where the pool keeps it afterwards: one opened for each
      // statement and closed after it would cost a login instead of a statement.
      const bool room = CanOpen() && !DialPaused() && open < max_idle;
      if (room || idle.empty()) return std::nullopt;
      if (!waited && WithTextSize(want) > 0) {
        wait = true;
        return std::nullopt;
      }
    }
    if (idle.empty()) return std::nullopt;
    // First one whose size another connection also has, then the one whose size was wanted
    // longest ago; among equals the most recently used.
    auto rank = [&](const Connection& c) {
      const bool shared = c.text_size() == 0 || WithTextSize(c.text_size()) > 1;
      if (shared) return std::pair{0, Clock::time_point::min()};
      auto w = wanted.find(c.text_size());
      return std::pair{1, w == wanted.end() ? Clock::time_point::min() : w->second};
    };
    size_t best = idle.size() - 1;
    auto best_rank = rank(*idle[best]);
    for (size_t i = idle.size() - 1; i-- > 0;) {
      if (auto r = rank(*idle[i]); r < best_rank) {
        best = i;
        best_rank = r;
      }
    }
    return best;
  }

  void NoteWanted(int64_t size) {
    constexpr size_t kSizesKept = 64;
    wanted[size] = Clock::now();
    if (wanted.size() > kSizesKept) {
      wanted.erase(std::min_element(wanted.begin(), wanted.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }

  kit::Result<Lease> Acquire(const QueryOptions& opts) {
    const int64_t want = opts.max_value_bytes == 0 ? 0 : TextSizeFor(opts.max_value_bytes);
    const Clock::time_point since = Clock::now();
    std::unique_lock lock(mu);
    if (want != 0) NoteWanted(want);
    for (;;) {
      if (closed) return kit::Error("sql: database is closed", kClosed);
      if (opts.cancel && opts.cancel->triggered()) return kit::Error("mssql: statement cancelled", kCancelled);
      if (opts.deadline && Clock::now() >= *opts.deadline) return kit::Error("mssql: statement timed out", kTimedOut);
      bool wait = false;
      if (auto i = ChooseIdle(want, Clock::now() - since >= wait_for_text_size, wait)) {
        auto conn = std::move(idle[*i]);
        idle.erase(idle.begin() + std::ptrdiff_t(*i));
        if (!conn->healthy()) {
          --open;
          lock.unlock();
          conn.reset();
          lock.lock();
          continue;
        }
        conn->ClearInterrupt();
        in_use.emplace(conn.get(), want != 0 ? want : conn->text_size());
        return Lease{std::move(conn), true};
      }
      if (!wait && CanOpen()) {
        if (DialPaused()) return dial.last_error;
        const bool probe = dial.failures > 0;
        if (probe) dial.probing = true;
        const Clock::time_point started = Clock::now();
        ++open;
        ConnectWrapper wrapper = connect_wrapper;
        auto notice_fn = dial_notice;
        lock.unlock();
        auto timeout = settings.dial_timeout;
        if (opts.deadline) {
          auto left = std::chrono::ceil<std::chrono::seconds>(*opts.deadline - Clock::now());
          timeout = std::clamp(left, std::chrono::seconds(1), timeout);
        }
        auto conn = OpenAbandonable(std::move(wrapper), timeout, opts, lock);
        if (probe) dial.probing = false;
        const bool given_up = !conn.ok() && (closed || conn.error().code() == kCancelled);
        std::optional<DialNotice> notice;
        if (!given_up) notice = DialOutcome(started, conn.ok() ? kit::Error() : conn.error());
        if (!conn.ok()) {
          --open;
          lock.unlock();
          cv.notify_all();
          Notify(notice, notice_fn);
          return conn.error();
        }
        ++opened_total;
        (*conn)->SetAnswers(answers);
        if (closed) {
          --open;
          lock.unlock();
          return kit::Error("sql: database is closed", kClosed);
        }
        in_use.emplace(conn->get(), want != 0 ? want : kTextSizeWhole);
        lock.unlock();
        Notify(notice, notice_fn);
        return Lease{std::move(*conn), false};
      }
      // Wait for a connection to come back; wake now and then to see cancellation.
      auto until = Clock::now() + (opts.cancel ? std::min(recheck, std::chrono::milliseconds(50)) : recheck);
      if (opts.deadline) until = std::min(until, *opts.deadline);
      if (wait) until = std::min(until, since + wait_for_text_size);
      cv.wait_until(lock, until);
    }
  }

  // The waiters are woken after the lock is released: woken under it, they would find the
  // lock held and sleep once more. All of them, since the connection may suit only one.
  void Release(std::unique_ptr<Connection> conn) {
    std::unique_lock lock(mu);
    in_use.erase(conn.get());
    if (closed || !conn->healthy() || int(idle.size()) >= max_idle) {
      --open;
      lock.unlock();
      cv.notify_all();
      conn.reset();
      return;
    }
    idle.push_back(std::move(conn));
    lock.unlock();
    cv.notify_all();
  }

  kit::Error Run(std::string_view statement, const Params& params, const QueryOptions& opts, bool want_rows, bool retry,
                 Rows* out, const Pool::RowSink* sink = nullptr) {
    for (int attempt = 0;; ++attempt) {
      auto lease = Acquire(opts);
      if (!lease.ok()) return lease.error();
      *out = Rows();
      if (opts.sending) opts.sending();
      auto err = lease->conn->Run(statement, params, opts, want_rows, out, sink);
      const bool dead = err && !lease->conn->healthy();
      const bool from_idle = lease->from_idle;
      Release(std::move(lease->conn));
      // A connection that died while idle (a server restart) fails its next statement
      // before anything arrives; a read is then safe to run once more on a new one. One
      // that timed out reached a server that held it: its deadline is spent.
      if (err && dead && from_idle && retry && attempt == 0 && out->columns.empty() && !IsTimedOut(err) &&
          !(opts.cancel && opts.cancel->triggered())) {
        continue;
      }
      return err;
    }
  }

  void InterruptAll() {
    std::lock_guard lock(mu);
    for (auto& [c, size] : in_use) c->Interrupt();
  }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { Close(); }

kit::Result<std::shared_ptr<Pool>> Pool::Open(const std::string& dsn) {
  auto settings = ParseDSN(dsn);
  if (!settings.ok()) return settings.error();
  if (!settings->ca_file.empty() && ::access(settings->ca_file.c_str(), R_OK) != 0) {
    return kit::Error(fmt::format("mssql: certificate file {}: {}", settings->ca_file, std::strerror(errno)));
  }
  auto body = ConfSection(*settings);
  if (!body.ok()) return body.error();
  // The login carries the name of the section as its server name: the host it dials.
  const std::string& section = settings->host;
  if (auto err = CheckCredentials(*settings)) return err;
  std::string conn_str, dsn_name;
  if (NeedsDataSource(*settings)) {
    auto source = DataSourceSection(*settings, kDriverPath, section);
    if (!source.ok()) return source.error();
    auto name = OdbcDataSource(*source);
    if (!name.ok()) return name.error();
    dsn_name = std::move(*name);
  } else {
    auto cs = ConnectionString(*settings, kDriverPath, section);
    if (!cs.ok()) return cs.error();
    conn_str = std::move(*cs);
  }
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(*settings);
  impl->conn_str = std::move(conn_str);
  impl->dsn_name = std::move(dsn_name);
  impl->section_body = std::move(*body);
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

void Pool::SetConnectWrapper(ConnectWrapper enter) {
  std::lock_guard lock(impl_->mu);
  impl_->connect_wrapper = std::move(enter);
}

void Pool::SetDialNotices(std::function<void(const DialNotice&)> notice) {
  std::lock_guard lock(impl_->mu);
  impl_->dial_notice = std::move(notice);
}

void Pool::SetMaxOpen(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->max_open = std::max(0, n);
  // As in most pools, the idle limit never exceeds the open limit.
  if (impl_->max_open > 0 && impl_->max_idle > impl_->max_open) impl_->max_idle = impl_->max_open;
  impl_->cv.notify_all();
}

void Pool::SetWaitsForTesting(std::chrono::milliseconds recheck, std::chrono::milliseconds for_text_size) {
  std::lock_guard lock(impl_->mu);
  impl_->recheck = recheck;
  impl_->wait_for_text_size = for_text_size;
}

void Pool::SetMaxIdle(int n) {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(impl_->mu);
    impl_->max_idle = std::max(0, n);
    if (impl_->max_open > 0 && impl_->max_idle > impl_->max_open) impl_->max_idle = impl_->max_open;
    while (int(impl_->idle.size()) > impl_->max_idle) {
      drop.push_back(std::move(impl_->idle.front()));
      impl_->idle.pop_front();
      --impl_->open;
    }
    impl_->cv.notify_all();
  }
}

kit::Error Pool::Ping(Deadline deadline) {
  QueryOptions opts;
  // Without a deadline of the caller's, a ping is bounded by the dial time-out, so that a
  // silent server cannot hold the caller.
  opts.deadline = deadline ? deadline : Deadline(Clock::now() + impl_->settings.dial_timeout);
  Rows rows;
  return impl_->Run("SELECT 1", {}, opts, true, true, &rows);
}

kit::Result<Rows> Pool::Query(std::string_view statement, const Params& params, QueryOptions opts) {
  Rows rows;
  if (auto err = impl_->Run(statement, params, opts, true, true, &rows)) return err;
  return rows;
}

kit::Error Pool::QueryEach(std::string_view statement, const Params& params, const RowSink& each, QueryOptions opts) {
  Rows shape;
  return impl_->Run(statement, params, opts, true, true, &shape, &each);
}

kit::Result<Row> Pool::QueryRow(std::string_view statement, const Params& params, QueryOptions opts) {
  auto rows = Query(statement, params, opts);
  if (!rows.ok()) return rows.error();
  if (rows->rows.empty()) return kit::Error("sql: no rows in result set");
  return std::move(rows->rows.front());
}

kit::Result<int64_t> Pool::Exec(std::string_view statement, const Params& params, QueryOptions opts) {
  Rows rows;
  if (auto err = impl_->Run(statement, params, opts, false, false, &rows)) return err;
  return rows.affected;
}

void Pool::CancelAll() { impl_->InterruptAll(); }

void Pool::Close() {
  std::deque<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->closed) {
      impl_->closed = true;
      for (auto& [c, size] : impl_->in_use) c->Interrupt(true);
    }
    drop.swap(impl_->idle);
    impl_->open -= int(drop.size());
    impl_->cv.notify_all();
  }
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(impl_->mu);
  Stats s;
  s.idle = int(impl_->idle.size());
  s.in_use = int(impl_->in_use.size());
  s.open = impl_->open;
  s.opened_total = impl_->opened_total;
  return s;
}

}  // namespace qz::sql
