/*
 * Brings up one measured agent's loopback peers in a fixed order: a temporary work directory, a
 * test CA whose certificate serves the fake API, the SQL Server simulator forced to TLS under its
 * own CA, the aggregator sink, and last the credentials file, which needs the simulator's port.
 * AgentArgs and StartAgent read the API, sink and directory that Start set, so they are meaningful
 * only after Start returned no error.
 */
#include "harness.h"

#include <stdlib.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>

#include "procstat.h"
#include "tdssim/pki.h"

namespace qz::footprint {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "monitor";
constexpr int kHost = 42;

}  // namespace

// Stops the sink, the simulator and the API in that order; db is tested because Start may have
// failed before creating it, and an empty dir means mkdtemp never succeeded. Removal errors go to
// ec, so the destructor does not throw.
Peers::~Peers() {
  sink.reset();
  if (db) db->stop();
  api.reset();
  if (!dir.empty() && !options.keep) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

kit::Error Peers::Start() {
  std::string tmpl = "/tmp/qz-" + options.name + "-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX of the buffer in place, so dir is taken from the
  // filled-in name and only on success.
  if (::mkdtemp(tmpl.data()) == nullptr) return kit::Error("mkdtemp failed");
  dir = tmpl;
  auto a = testca::Authority::Create(options.name + " CA");
  if (!a) return a.error();
  ca = std::move(*a);
  auto cert = ca->Issue({});
  if (!cert) return cert.error();
  {
    // The block closes ca.pem before any server starts; the system bundle, when wanted, is written
    // first and the test CA appended, so both are trusted.
    std::ofstream roots(dir + "/ca.pem");
    if (options.system_roots) {
      auto bundle = ReadFile("/etc/ssl/certs/ca-certificates.crt");
      if (!bundle) return bundle.error();
      roots << *bundle << "\n";
    }
    roots << ca->ca_pem();
  }

  fakeapi::Options o;
  o.token = options.name + "-token";
  o.cert_path = cert->cert_path;
  o.key_path = cert->key_path;
  auto s = fakeapi::Server::Start(o);
  if (!s) return s.error();
  api = std::move(*s);

  tdssim::ServerOptions so;
  // Scenario loading, the edit hook and the simulator's start may throw; each such exception is
  // returned as an error prefixed with "tdssim: ".
  try {
    so.scenario = tdssim::load_scenario_file(std::string(QZ_SCENARIO_DIR) + "/mssql-busy.json");
    so.scenario.logins.accounts = {{kUser, options.name + "-pw"}};
    tdssim::TestPki pki = tdssim::make_test_pki({"127.0.0.1"}, options.name + " db CA");
    so.tls_cert_pem = pki.server_cert_pem;
    so.tls_key_pem = pki.server_key_pem;
    so.scenario.server.encryption = tdssim::Encryption::Force;
    std::ofstream(dir + "/db-ca.pem") << pki.ca_cert_pem;
    if (options.edit_scenario) options.edit_scenario(so.scenario);
    // Copied before so is moved into the server, so scenario keeps any edit made by the hook.
    scenario = so.scenario;
    db = std::make_unique<tdssim::Server>(std::move(so));
    db->start();
  } catch (const std::exception& e) {
    return kit::Error(std::string("tdssim: ") + e.what());
  }

  aggrsink::Options sink_options;
  if (!options.udp) {
    // Where the agent's default first address, "{RUNDIR}/qz-aggregator/ipc.gob", points.
    fs::create_directories(dir + "/run/qz-aggregator");
    sink_options.unix_path = dir + "/run/qz-aggregator/ipc.gob";
    sink_options.udp.clear();
  }
  auto k = aggrsink::Sink::Start(sink_options);
  if (!k) return k.error();
  sink = std::move(*k);

  // Written last because the port is known only once the simulator runs; the password matches the
  // account set above, and sslCA names the simulator's CA file.
  std::ofstream(dir + "/creds.json") << R"({"host":"127.0.0.1","port":")" << db->port() << R"(","user":")" << kUser
                                     << R"(","pass":")" << options.name << R"(-pw","sslEnabled":"true",)"
                                     << R"("sslMode":"verify-full","sslCA":")" << dir << R"(/db-ca.pem"})";
  return {};
}

std::vector<std::string> Peers::AgentArgs() const {
  std::vector<std::string> a{"--api-token=" + options.name + "-token",
                             "--api-uri=" + api->base_url(),
                             "--host-id=" + std::to_string(kHost),
                             "--log-type=stderr",
                             "--lock-dir=" + dir + "/lock",
                             "--run-dir=" + dir + "/run",
                             "--credentials-file=" + dir + "/creds.json",
                             // Never switch itself off, so its cost stays in the figures.
                             "--monitor-os-buffer-descriptors=true",
                             // Not an instance collector, and nothing beyond loopback is reached.
                             "--enable-cloudwatch=false"};
  // Without UDP no aggregator address is passed, and the agent uses its default Unix socket under
  // the run-dir created in Start.
  if (options.udp) a.push_back("--aggr-uri=" + sink->UdpAddress());
  return a;
}

kit::Result<std::unique_ptr<Child>> Peers::StartAgent(const std::string& binary, const std::vector<std::string>& args,
                                                      const std::map<std::string, std::string>& env) const {
  // SSL_CERT_FILE goes in first, so an entry of the same name in env replaces it.
  std::map<std::string, std::string> all{{"SSL_CERT_FILE", dir + "/ca.pem"}};
  for (const auto& [k, v] : env) all[k] = v;
  return Child::Start(binary, args, all, dir + "/agent.out");
}

// Matches the key only just after a newline, so it never matches inside another field; atoll then
// skips the blanks and stops at the unit, so "...\nPrivate_Dirty:   1234 kB" gives 1234.
int64_t RollupKb(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key);
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + at + 1 + key.size());
}

}  // namespace qz::footprint
