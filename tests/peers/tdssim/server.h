// tdssim: a SQL Server simulator speaking TDS 7.4 on loopback, for tests and demos
// of code that talks to SQL Server through FreeTDS (or any TDS client).
//
// A Server listens on one address (IPv4 or IPv6, port 0 for an ephemeral port),
// serves each connection on its own thread and answers from a Scenario, whose
// rules tests may change while it runs. It records what it received (see
// recorder.h). All public operations are safe from any thread.
//
//   qz::tdssim::ServerOptions o;
//   o.scenario.rules.push_back({.match = "from sys.databases",
//                               .responses = {Response::rows({column("name", "nvarchar(128)")}, {{"master"}})}});
//   qz::tdssim::Server s(std::move(o));
//   s.start();                      // throws std::runtime_error when it cannot listen
//   ... connect to 127.0.0.1:s.port() ...
//   s.recorder().statements();      // what arrived
//   s.stop();                       // also done by the destructor
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine.h"
#include "recorder.h"
#include "scenario.h"
#include "transport.h"

namespace qz::tdssim {

class TlsContext;
class Transport;

struct ServerOptions {
  std::string host = "127.0.0.1";  // a numeric address: "127.0.0.1", "::1"
  uint16_t port = 0;
  Scenario scenario;
  // Both empty: a throw-away certificate is made at start, as a real server makes a
  // self-signed one, unless the scenario turns encryption off (see ServerSettings::encryption).
  std::string tls_cert_pem;
  std::string tls_key_pem;
  std::string record_path;   // when set, every event is also appended there as a JSON line
  int hard_connection_cap = 256;  // sockets past this are closed at once, before any thread starts
  size_t max_message_bytes = size_t(64) << 20;
};

class Server {
 public:
  explicit Server(ServerOptions o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting. Throws std::runtime_error on a bad address, a busy
  // port, a bad certificate or an unwritable record file.
  void start();
  // The CA of the throw-away certificate (empty when the caller gave one, or without TLS).
  std::string ca_pem() const { return ca_pem_; }
  // Closes the listener and every connection and joins all threads. Idempotent.
  void stop();

  uint16_t port() const { return port_; }
  const std::string& host() const { return opts_.host; }

  // Rule table. put_rule replaces the rule with the same (non-empty) name where it
  // stands, else puts the new rule first so that it wins over older ones.
  void put_rule(Rule r) { engine_->put_rule(std::move(r)); }
  void append_rule(Rule r) { engine_->append_rule(std::move(r)); }
  bool remove_rule(const std::string& name) { return engine_->remove_rule(name); }
  void set_rules(std::vector<Rule> rules) { engine_->set_rules(std::move(rules)); }
  // Unset: the errors of a real server for unknown objects and procedures (the default).
  void set_unmatched(std::optional<Response> r) { engine_->set_unmatched(std::move(r)); }
  // Also restarts the count of "refuse_first".
  void set_login_policy(LoginPolicy p) { engine_->set_login_policy(std::move(p)); }
  int rule_hits(const std::string& name) const { return engine_->hits(name); }

  // Simulates a server restart: every connection is closed, the start time (as
  // reported for sys.dm_os_sys_info.sqlserver_start_time) moves to now, and new
  // connections are refused for `down` (default: the scenario's restart_down_ms).
  void restart(std::optional<std::chrono::milliseconds> down = std::nullopt);
  std::chrono::system_clock::time_point start_time() const;
  int restarts() const { return restarts_.load(); }
  // Stops answering for `d`, as a stopped process does (see Freeze in transport.h): no
  // connection reads or writes until it is over, then each carries on where it stood. A
  // freeze under way is extended, never shortened; thaw() ends it at once. stop() and
  // restart() end the connections even while frozen.
  void freeze(std::chrono::milliseconds d) { freeze_->start(d); }
  void thaw() { freeze_->thaw(); }
  bool frozen() const { return freeze_->frozen(); }

  // Connections currently open, logged in or not.
  size_t open_connections() const;
  // Connections accepted since start, whatever became of them (a TLS handshake the client
  // gave up counts: the server did the work).
  uint64_t connections_accepted() const { return next_id_.load(); }
  // Ends every connection, as a KILL of each session or a network failure does; the server
  // stays up with its start time, and new connections are taken at once.
  void drop_connections() { close_all(); }

  Recorder& recorder() { return recorder_; }

 private:
  struct Conn {
    std::shared_ptr<Transport> transport;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void accept_loop();
  void reap(bool all);
  void close_all();

  ServerOptions opts_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<TlsContext> tls_;
  std::string ca_pem_;
  Recorder recorder_;
  std::shared_ptr<Freeze> freeze_ = std::make_shared<Freeze>();
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> logged_in_{0};
  std::atomic<int> restarts_{0};
  std::atomic<uint64_t> next_id_{0};
  mutable std::mutex mu_;
  std::list<Conn> conns_;
  std::chrono::system_clock::time_point start_time_;
  std::chrono::steady_clock::time_point down_until_;
  bool started_ = false;
};

}  // namespace qz::tdssim
