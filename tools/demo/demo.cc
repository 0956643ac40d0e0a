// qz-demo: runs the agent for a while against the bundled stand-ins (a simulated busy SQL
// Server, the fake hosted API and an aggregator sink, all on loopback) and prints what
// arrived at them.
//
//   qz-demo [--seconds 30] [--scenario FILE] [--agent PATH] [--keep]
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "aggrsink/aggrsink.h"
#include "fakeapi/fakeapi.h"
#include "tdssim/scenario.h"
#include "tdssim/server.h"
#include "testca/testca.h"

namespace {

using namespace std::chrono_literals;
using qz::e2e::AgentProcess;

// The fake API is started with this token and the agent gets it as --api-token, so the two match.
constexpr const char* kToken = "demo-token";
// The only simulator account has this password, and creds.json hands the same one to the agent.
constexpr const char* kPassword = "demo-password";
// Passed to the agent as --host-id. PrintApi uses it to pick out the PUT to /hosts/42/variables.
constexpr int kHost = 42;

// The defaults apply to any flag not given. An empty agent path goes to AgentProcess unchanged,
// and the start message then names qz-mssql-metrics.
struct Flags {
  int seconds = 30;
  std::string scenario = QZ_DEMO_SCENARIO;
  std::string agent;  // the agent of this build
  bool keep = false;
};

// Returns false for an unknown argument, for a value flag given last with no value, or for
// --seconds below 1. For example, "--seconds abc" gives atoi 0 and is rejected. A trailing
// "--seconds" makes value() return null, which falls into the final else.
bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // This advances i past the consumed value, so the loop does not read that value again as a
    // flag.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--keep") {
      f.keep = true;
    } else if ((a == "--seconds") && (v = value())) {
      f.seconds = std::atoi(v);
      if (f.seconds < 1) return false;
    } else if (a == "--scenario" && (v = value())) {
      f.scenario = v;
    } else if (a == "--agent" && (v = value())) {
      f.agent = v;
    } else {
      return false;
    }
  }
  return true;
}

// Cuts to exactly n characters, with the last three being "...". For example, an 80-character name
// with n=72 becomes its first 69 characters plus "...".
std::string Shorten(std::string s, size_t n) {
  if (s.size() > n) s = s.substr(0, n - 3) + "...";
  return s;
}

// Groups the points by name, keeping the type and value of the last point in Points() order and a
// count. The map prints the names sorted, and a zero type prints as '?'.
void PrintMetrics(const qz::aggrsink::Sink& sink) {
  struct Seen {
    double last = 0;
    char type = 0;
    size_t n = 0;
  };
  std::map<std::string, Seen> by_name;
  for (const auto& p : sink.Points()) {
    auto& s = by_name[p.name];
    s.last = p.value;
    s.type = p.type;
    ++s.n;
  }
  std::printf("\nMetrics at the aggregator: %zu points, %zu names (name, type, last value, points)\n",
              sink.PointCount(), by_name.size());
  for (const auto& [name, s] : by_name) {
    std::printf("  %-72s %c %16.6g %5zu\n", Shorten(name, 72).c_str(), s.type ? s.type : '?', s.last, s.n);
  }
}

// Tallies requests per "METHOD route". A check-in is any POST whose route ends in "/checkin". The
// variables shown come from the last matching PUT.
void PrintApi(const qz::fakeapi::Server& api) {
  auto requests = api.Requests();
  std::map<std::string, size_t> routes;
  size_t checkins = 0;
  std::vector<std::string> events;
  std::string vars_body;
  for (const auto& r : requests) {
    ++routes[r.method + " " + r.route];
    if (r.method == "POST" && r.route.size() >= 8 && r.route.compare(r.route.size() - 8, 8, "/checkin") == 0) {
      ++checkins;
    }
    if (r.method == "POST" && r.route == "/events") {
      // Parsing with exceptions off turns an invalid body into a discarded value, which fails
      // is_object() and is skipped.
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      if (j.is_object()) {
        events.push_back(j.value("type", "?") + " [" + j.value("level", "") + "]: " + j.value("message", ""));
      }
    }
    if (r.method == "PUT" && r.route == "/hosts/" + std::to_string(kHost) + "/variables") vars_body = r.body;
  }

  std::printf("\nRequests at the API: %zu\n", requests.size());
  for (const auto& [route, n] : routes) std::printf("  %5zu  %s\n", n, route.c_str());
  std::printf("\nCheck-ins: %zu\n", checkins);
  std::printf("\nEvents: %zu\n", events.size());
  for (const auto& e : events) std::printf("  %s\n", Shorten(e, 150).c_str());

  // An empty body parses as "{}", and an unparsable one is not an object. Either way the count
  // printed is 0.
  auto vars = nlohmann::json::parse(vars_body.empty() ? "{}" : vars_body, nullptr, false);
  std::printf("\nHost variables (last report): %zu\n", vars.is_object() ? vars.size() : size_t(0));
  if (vars.is_object()) {
    for (const auto& [k, v] : vars.items()) {
      // Strings print without their JSON quotes, and any other value prints as JSON text.
      std::string text = v.is_string() ? v.get<std::string>() : v.dump();
      std::printf("  %-40s %s\n", Shorten(k, 40).c_str(), Shorten(text, 80).c_str());
    }
  }
}

// Sets up in order: a temp dir, the CA and certificate, the fake API serving that certificate, the
// simulator, and the sink. It then writes creds.json and runs the agent. The reports are printed
// after the agent has stopped.
int Run(const Flags& f) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path.
  char tmpl[] = "/tmp/qz-demo-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("qz-demo: mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;

  auto ca = qz::testca::Authority::Create("qz-demo CA");
  if (!ca.ok()) {
    std::fprintf(stderr, "qz-demo: %s\n", ca.error().message().c_str());
    return 1;
  }
  auto cert = (*ca)->Issue({});
  if (!cert.ok()) {
    std::fprintf(stderr, "qz-demo: %s\n", cert.error().message().c_str());
    return 1;
  }
  // The agent's environment points SSL_CERT_FILE at this file, so it accepts the fake API's
  // certificate.
  std::ofstream(dir + "/ca.pem") << (*ca)->ca_pem();

  qz::fakeapi::Options ao;
  ao.token = kToken;
  ao.cert_path = cert->cert_path;
  ao.key_path = cert->key_path;
  auto api = qz::fakeapi::Server::Start(ao);
  if (!api.ok()) {
    std::fprintf(stderr, "qz-demo: fake API: %s\n", api.error().message().c_str());
    return 1;
  }

  qz::tdssim::ServerOptions so;
  try {
    so.scenario = qz::tdssim::load_scenario_file(f.scenario);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qz-demo: scenario %s: %s\n", f.scenario.c_str(), e.what());
    return 1;
  }
  // Replaces the scenario's accounts so that only "monitor" with kPassword can log in, matching
  // creds.json.
  so.scenario.logins.accounts = {{"monitor", kPassword}};
  qz::tdssim::Server db(std::move(so));
  db.start();

  auto sink = qz::aggrsink::Sink::Start({});
  if (!sink.ok()) {
    std::fprintf(stderr, "qz-demo: aggregator sink: %s\n", sink.error().message().c_str());
    return 1;
  }

  // The port is written inside quotes, so it appears as a JSON string.
  std::ofstream(dir + "/creds.json") << R"({"host":"127.0.0.1","port":")" << db.port()
                                     << R"(","user":"monitor","pass":")" << kPassword << R"("})";
  std::printf("SQL Server simulator on 127.0.0.1:%d (%s)\nfake API at %s\naggregator sink at udp %s\n", db.port(),
              fs::path(f.scenario).filename().c_str(), (*api)->base_url().c_str(), (*sink)->UdpAddress().c_str());

  std::vector<std::string> args = {"--api-token=" + std::string(kToken),
                                   "--api-uri=" + (*api)->base_url(),
                                   "--host-id=" + std::to_string(kHost),
                                   "--log-type=stderr",
                                   "--lock-dir=" + dir + "/lock",
                                   "--run-dir=" + dir + "/run",
                                   "--aggr-uri=" + (*sink)->UdpAddress(),
                                   "--credentials-file=" + dir + "/creds.json"};
  const std::string log_path = dir + "/agent.log";
  std::printf("running %s for %d s (its log: %s)\n", f.agent.empty() ? "qz-mssql-metrics" : f.agent.c_str(), f.seconds, log_path.c_str());
  std::fflush(stdout);

  // Stays empty if no exit status is ever obtained from the agent.
  std::optional<int> status;
  {
    // The block ends the AgentProcess's lifetime before the sink and API are read for the reports.
    AgentProcess agent(args, {{"SSL_CERT_FILE", dir + "/ca.pem"}}, log_path, f.agent);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(f.seconds);
    int elapsed = 0;
    // Each pass waits up to 1 s, so elapsed counts passes and a progress line prints every fifth
    // pass. With --seconds 12, lines appear at about 5 and 10.
    while (std::chrono::steady_clock::now() < end) {
      if (auto s = agent.Wait(1s)) {
        status = s;
        std::printf("the agent ended early with status %d\n", *s);
        break;
      }
      if (++elapsed % 5 == 0) {
        std::printf("  %3d s: %zu points at the aggregator, %zu API requests\n", elapsed, (*sink)->PointCount(),
                    (*api)->Requests().size());
        std::fflush(stdout);
      }
    }
    // Escalates: SIGTERM with a 10 s wait, then SIGKILL with a 2 s wait if the agent still has not
    // ended.
    if (!status) {
      agent.Signal(SIGTERM);
      status = agent.Wait(10s);
    }
    if (!status) {
      agent.Signal(SIGKILL);
      status = agent.Wait(2s);
    }
  }

  PrintMetrics(**sink);
  PrintApi(**api);

  // Keeps the last non-empty line of the agent's log.
  std::string last_line;
  {
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) last_line = line;
    }
  }
  std::printf("\nAgent exit status: %s\nLast log line: %s\n", status ? std::to_string(*status).c_str() : "unknown",
              last_line.c_str());

  (*sink)->Stop();
  db.stop();
  api->reset();
  if (f.keep) {
    std::printf("kept %s\n", dir.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Returns 0 only when a status was obtained and it is 0. An empty optional compares unequal to
  // 0.
  return status == 0 ? 0 : 1;
}

}  // namespace

// Bad flags print the usage and exit with 2.
int main(int argc, char** argv) {
  Flags f;
  if (!ParseFlags(argc, argv, f)) {
    std::fprintf(stderr, "usage: qz-demo [--seconds N] [--scenario FILE] [--agent PATH] [--keep]\n");
    return 2;
  }
  return Run(f);
}
