// What the simulator received: logins, statements (SQL batches and RPCs with their
// parameters) and attentions, in arrival order across all connections. Safe to use
// from several threads. Optionally mirrors each event to a JSON-lines file as it
// arrives, so a manual run leaves a trace even when it is killed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "params.h"

namespace qz::tdssim {

struct LoginRecord {
  std::string user, password, database, app, host, server_name, library;
  bool read_only_intent = false;
  std::string tls;  // "none", "login" (LOGIN7 only) or "full"
  bool accepted = false;
  uint32_t packet_size = 0;
};

enum class EventKind { Login, Batch, Rpc, Attention };

struct Event {
  EventKind kind = EventKind::Batch;
  uint64_t connection = 0;  // 1, 2, ... in accept order
  std::chrono::system_clock::time_point at;
  LoginRecord login;             // Login
  std::string text;              // Batch: its text; Rpc: the statement of sp_executesql
  std::string proc;              // Rpc
  std::string declared;          // Rpc: the parameter declarations of sp_executesql
  std::vector<RpcParam> params;  // Rpc: the bound parameters (sp_executesql: after the two fixed ones)
};

nlohmann::json event_json(const Event& e);

class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts mirroring to `path` (appending). False when the file cannot be opened.
  bool mirror_to(const std::string& path);
  void add(Event e);

  std::vector<Event> events() const;
  std::vector<LoginRecord> logins() const;
  // Texts of batches and RPC statements, in order.
  std::vector<std::string> statements() const;
  size_t attentions() const;
  void clear();
  std::string dump_jsonl() const;

  // Waits until pred(events) holds or the timeout passes; returns pred's last answer.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::ofstream mirror_;
};

}  // namespace qz::tdssim
