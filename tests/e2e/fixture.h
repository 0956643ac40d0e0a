// The fixture of the end-to-end tests: a fake API with a throw-away CA, a SQL Server
// simulator and an aggregator sink on loopback, and the agent binary started against them.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "aggrsink/aggrsink.h"
#include "fakeapi/fakeapi.h"
#include "support/paths.h"
#include "tdssim/scenario.h"
#include "tdssim/server.h"
#include "testca/testca.h"

namespace qz::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr const char* kToken = "e2e-token";
inline constexpr const char* kSentinel = "Sentinel-Pw-7f3a9c";  // must never show anywhere
inline constexpr int kHost = 42;

// Standard Base64 (padding and other bytes skipped), as the API's records carry texts.
inline std::string Base64Decode(const std::string& in) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    auto p = abc.find(c);
    if (p == std::string::npos) continue;  // padding
    acc = (acc << 6) | uint32_t(p);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qz-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto ca = testca::Authority::Create("e2e CA");
    ASSERT_TRUE(ca.ok());
    ca_ = std::move(*ca);
    auto cert = ca_->Issue({});
    ASSERT_TRUE(cert.ok());
    std::ofstream(dir_ + "/ca.pem") << ca_->ca_pem();
    fakeapi::Options o;
    o.token = kToken;
    o.cert_path = cert->cert_path;
    o.key_path = cert->key_path;
    auto api = fakeapi::Server::Start(o);
    ASSERT_TRUE(api.ok()) << api.error().message();
    api_ = std::move(*api);

    // A server that answers what the agent asks, as a real one does.
    scenario_file_ = testsupport::ScenarioPath("mssql-busy.json");
    tdssim::ServerOptions so;
    so.scenario = tdssim::load_scenario_file(scenario_file_);
    so.scenario.logins.accounts = {{"monitor", kSentinel}};
    db_ = std::make_unique<tdssim::Server>(std::move(so));
    db_->start();

    auto sink = aggrsink::Sink::Start({});
    ASSERT_TRUE(sink.ok());
    sink_ = std::move(*sink);
  }

  void TearDown() override {
    agent_.reset();
    if (db_) db_->stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Replaces the simulator by one serving a scenario of tests/scenarios, changed by `edit`
  // when given.
  void UseScenario(const std::string& file, const std::function<void(tdssim::Scenario&)>& edit = {}) {
    db_->stop();
    scenario_file_ = testsupport::ScenarioPath(file);
    tdssim::ServerOptions so;
    so.scenario = tdssim::load_scenario_file(scenario_file_);
    if (edit) edit(so.scenario);
    scenario_edit_ = edit;
    so.scenario.logins.accounts = {{"monitor", kSentinel}};
    db_ = std::make_unique<tdssim::Server>(std::move(so));
    db_->start();
  }

  // The statements the simulator received that its scenario does not know: replayed on a
  // fresh copy of the scenario, they get the unknown-object or unknown-procedure error.
  std::vector<std::string> UnknownStatements() const { return StatementsFailingWith({208, 2812}); }

  // The statements the simulator received that its scenario answers with one of these
  // error numbers (replayed on a fresh copy, so that rules used up meanwhile count again).
  std::vector<std::string> StatementsFailingWith(const std::set<int32_t>& numbers) const {
    tdssim::Scenario scenario = tdssim::load_scenario_file(scenario_file_);
    if (scenario_edit_) scenario_edit_(scenario);
    tdssim::Engine fresh(std::move(scenario));
    std::vector<std::string> out;
    for (const auto& e : db_->recorder().events()) {
      if (e.kind != tdssim::EventKind::Batch && e.kind != tdssim::EventKind::Rpc) continue;
      auto kind = e.kind == tdssim::EventKind::Rpc ? tdssim::StatementKind::Rpc : tdssim::StatementKind::Batch;
      auto r = fresh.reply_for(e.text, kind, {});
      for (const auto& err : r->errors) {
        if (numbers.count(err.number)) {
          out.push_back(e.text);
          break;
        }
      }
    }
    return out;
  }

  // The names of the points that reached the sink and begin with prefix.
  std::set<std::string> PointNames(const std::string& prefix) const {
    std::set<std::string> names;
    for (const auto& p : sink_->Points()) {
      if (p.name.rfind(prefix, 0) == 0) names.insert(p.name);
    }
    return names;
  }

  void WriteCredsFile(const std::string& pass = kSentinel) {
    std::ofstream(dir_ + "/creds.json") << R"({"host":"127.0.0.1","port":")" << db_->port()
                                        << R"(","user":"monitor","pass":")" << pass << R"("})";
  }

  std::vector<std::string> BaseArgs() const {
    return {"--api-token=" + std::string(kToken),
            "--api-uri=" + api_->base_url(),
            "--host-id=" + std::to_string(kHost),
            "--log-type=stderr",
            "--lock-dir=" + dir_ + "/lock",
            "--run-dir=" + dir_ + "/run",
            "--aggr-uri=" + (aggr_uri_.empty() ? sink_->UdpAddress() : aggr_uri_)};
  }

  // The fixture's arguments with `replace` in place of the options of the same names.
  std::vector<std::string> BaseArgsReplacing(const std::vector<std::string>& replace) const {
    std::vector<std::string> args;
    for (const auto& a : BaseArgs()) {
      bool replaced = false;
      for (const auto& r : replace) replaced = replaced || a.substr(0, a.find('=')) == r.substr(0, r.find('='));
      if (!replaced) args.push_back(a);
    }
    args.insert(args.end(), replace.begin(), replace.end());
    return args;
  }

  // Those and the credentials file WriteCredsFile writes.
  std::vector<std::string> Args(const std::vector<std::string>& replace) const {
    std::vector<std::string> args = BaseArgsReplacing(replace);
    args.push_back("--credentials-file=" + dir_ + "/creds.json");
    return args;
  }

  // The fake CA is trusted through the TLS layer's standard variable; the agent's own
  // certificate options keep their production defaults.
  std::map<std::string, std::string> Env() const { return {{"SSL_CERT_FILE", dir_ + "/ca.pem"}}; }

  AgentProcess& Start(std::vector<std::string> extra, std::map<std::string, std::string> env = {},
                      const std::string& name = "agent.out") {
    auto args = BaseArgs();
    args.insert(args.end(), extra.begin(), extra.end());
    auto e = Env();
    for (auto& [k, v] : env) e[k] = v;
    agent_ = std::make_unique<AgentProcess>(args, e, dir_ + "/" + name);
    return *agent_;
  }

  size_t Count(const std::string& method, const std::string& route_part, const std::string& body_part = "") const {
    size_t n = 0;
    for (const auto& r : api_->Requests()) {
      if (r.method == method && r.route.find(route_part) != std::string::npos &&
          r.body.find(body_part) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return cond();
  }

  // Everything the agent wrote and everything the API received.
  std::string Everything() const {
    std::string all = agent_ ? agent_->Output() : "";
    for (const auto& r : api_->Requests()) all += r.route + " " + r.query + " " + r.body + "\n";
    return all;
  }

  std::string dir_;
  std::unique_ptr<testca::Authority> ca_;
  std::unique_ptr<fakeapi::Server> api_;
  std::unique_ptr<tdssim::Server> db_;
  std::string scenario_file_;
  std::function<void(tdssim::Scenario&)> scenario_edit_;
  std::unique_ptr<aggrsink::Sink> sink_;
  std::string aggr_uri_;  // the agent's aggregator address when not the sink's UDP one
  std::unique_ptr<AgentProcess> agent_;
};

}  // namespace qz::e2e
