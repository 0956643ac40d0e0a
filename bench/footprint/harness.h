// The peers of one measured agent, all in this process and on loopback: the SQL Server
// simulator's busy scenario behind TLS, the fake API over HTTPS with a test CA, the
// aggregator sink, a work directory with the credentials file, and the agent started
// against them as a child.
//
// The simulator requires TLS for the whole session and the agent verifies its certificate
// against the CA it is given, as against a real server. Torn down in reverse order; the work
// directory goes with them unless kept.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aggrsink/aggrsink.h"
#include "child.h"
#include "fakeapi/fakeapi.h"
#include "kit/error.h"
#include "tdssim/server.h"
#include "testca/testca.h"

namespace qz::footprint {

struct PeersOptions {
  // Names the API token, the database password, the CAs and the work directory
  // ("/tmp/qz-<name>-XXXXXX").
  std::string name;
  bool keep = false;  // leave the work directory
  // Trust the system's CA bundle as well as the test CA, as the agent does in production.
  bool system_roots = false;
  // The sink on UDP (the agent told so) instead of the agent's default first address, the
  // aggregator's Unix socket under run-dir.
  bool udp = false;
  // Changes the busy scenario before the simulator starts; may throw.
  std::function<void(tdssim::Scenario&)> edit_scenario = nullptr;
};

struct Peers {
  explicit Peers(PeersOptions o) : options(std::move(o)) {}
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  kit::Error Start();
  // What points the agent at these peers; the caller's own flags follow.
  std::vector<std::string> AgentArgs() const;
  // Starts `binary` with the test CA as its trust store (`env` added, and winning), its
  // output in the work directory.
  kit::Result<std::unique_ptr<Child>> StartAgent(const std::string& binary, const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& env = {}) const;

  PeersOptions options;
  std::string dir;
  std::unique_ptr<testca::Authority> ca;
  std::unique_ptr<fakeapi::Server> api;
  std::unique_ptr<tdssim::Server> db;
  std::unique_ptr<aggrsink::Sink> sink;
  tdssim::Scenario scenario;  // as the simulator started with it
};

// A field of smaps_rollup's text in KiB; 0 when absent.
int64_t RollupKb(const std::string& text, const std::string& key);

}  // namespace qz::footprint
