/*
 * Keeps every simulator event in one mutex-guarded list and renders events as JSON objects. add is
 * the only writer: under one lock it mirrors the event to the optional file, appends it and wakes
 * threads in wait_for, so file order and list order agree. The query methods copy or count under
 * the lock, and dump_jsonl renders the list in the same one-object-per-line form as the mirror.
 */
#include "recorder.h"

namespace qz::tdssim {

using nlohmann::json;

namespace {
const char* kind_name(EventKind k) {
  switch (k) {
    case EventKind::Login: return "login";
    case EventKind::Batch: return "batch";
    case EventKind::Rpc: return "rpc";
    case EventKind::Attention: return "attention";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}
}  // namespace

json event_json(const Event& e) {
  json j;
  j["kind"] = kind_name(e.kind);
  j["connection"] = e.connection;
  j["at_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(e.at.time_since_epoch()).count();
  // Only the fields of the event's kind are written; an Rpc gets text as well as proc, declared
  // and params.
  if (e.kind == EventKind::Login) {
    const auto& l = e.login;
    j["user"] = l.user;
    j["password"] = l.password;
    j["database"] = l.database;
    j["app"] = l.app;
    j["host"] = l.host;
    j["server_name"] = l.server_name;
    j["library"] = l.library;
    j["read_only_intent"] = l.read_only_intent;
    j["tls"] = l.tls;
    j["accepted"] = l.accepted;
    j["packet_size"] = l.packet_size;
  }
  if (e.kind == EventKind::Batch || e.kind == EventKind::Rpc) j["text"] = e.text;
  if (e.kind == EventKind::Rpc) {
    j["proc"] = e.proc;
    j["declared"] = e.declared;
    json ps = json::array();
    for (const auto& p : e.params)
      ps.push_back(json{{"name", p.name}, {"type", p.type}, {"value", p.value}, {"output", p.output}});
    j["params"] = ps;
  }
  return j;
}

bool Recorder::mirror_to(const std::string& path) {
  std::lock_guard lk(mu_);
  // Opens for append, so lines from earlier runs are kept.
  mirror_.open(path, std::ios::app);
  return mirror_.is_open();
}

void Recorder::add(Event e) {
  std::lock_guard lk(mu_);
  if (mirror_.is_open()) {
    // Invalid UTF-8 from a client must not stop the recording.
    mirror_ << event_json(e).dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    // Flushed per event so the file has every line even if the process is killed.
    mirror_.flush();
  }
  events_.push_back(std::move(e));
  // Wakes every wait_for caller to test its predicate again.
  cv_.notify_all();
}

std::vector<Event> Recorder::events() const {
  std::lock_guard lk(mu_);
  // Returns a copy, so callers read it without holding the lock.
  return events_;
}

std::vector<LoginRecord> Recorder::logins() const {
  std::lock_guard lk(mu_);
  std::vector<LoginRecord> r;
  for (const auto& e : events_)
    if (e.kind == EventKind::Login) r.push_back(e.login);
  return r;
}

std::vector<std::string> Recorder::statements() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> r;
  for (const auto& e : events_)
    if (e.kind == EventKind::Batch || e.kind == EventKind::Rpc) r.push_back(e.text);
  return r;
}

size_t Recorder::attentions() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& e : events_) n += e.kind == EventKind::Attention;
  return n;
}

void Recorder::clear() {
  std::lock_guard lk(mu_);
  // Empties the in-memory list only; lines already mirrored stay in the file.
  events_.clear();
}

std::string Recorder::dump_jsonl() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& e : events_) out += event_json(e).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return out;
}

bool Recorder::wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate runs once before waiting and again after each add, always with the lock held, so
  // it must not call other Recorder methods on this non-recursive mutex.
  return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
}

}  // namespace qz::tdssim
