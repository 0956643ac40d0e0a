// tdssim: runs the SQL Server simulator until SIGINT or SIGTERM.
//
//   tdssim [--listen HOST:PORT] [--scenario FILE] [--tls-cert PEM --tls-key PEM]
//          [--tls-generate DIR] [--record FILE]
//
// HOST:PORT defaults to 127.0.0.1:0 (an ephemeral port); IPv6 as [::1]:PORT. Once
// listening it prints "listening <host> <port>" on stdout. --tls-generate makes a
// test CA and server certificate, writes ca.pem, server.pem and server.key into DIR
// and serves with them.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "pki.h"
#include "server.h"

namespace {

int usage(const char* msg) {
  fprintf(stderr, "tdssim: %s\n", msg);
  fprintf(stderr,
          "usage: tdssim [--listen HOST:PORT] [--scenario FILE] [--tls-cert PEM --tls-key PEM]\n"
          "              [--tls-generate DIR] [--record FILE]\n");
  return 2;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qz::tdssim;
  ServerOptions o;
  std::string listen = "127.0.0.1:0", cert, key, gen_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage(("missing value for " + a).c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") listen = value();
    else if (a == "--scenario") {
      std::string path = value();
      try {
        o.scenario = load_scenario_file(path);
      } catch (const std::exception& e) {
        fprintf(stderr, "tdssim: %s\n", e.what());
        return 2;
      }
    } else if (a == "--tls-cert") cert = value();
    else if (a == "--tls-key") key = value();
    else if (a == "--tls-generate") gen_dir = value();
    else if (a == "--record") o.record_path = value();
    else if (a == "--help" || a == "-h") return usage("help"), 0;
    else return usage(("unknown argument " + a).c_str());
  }
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return usage("--listen wants HOST:PORT");
  o.host = listen.substr(0, colon);
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
  try {
    int p = std::stoi(listen.substr(colon + 1));
    if (p < 0 || p > 65535) throw std::out_of_range("port");
    o.port = uint16_t(p);
  } catch (const std::exception&) {
    return usage("bad port in --listen");
  }
  try {
    if (!gen_dir.empty()) {
      TestPki pki = make_test_pki();
      write_text_file(gen_dir + "/ca.pem", pki.ca_cert_pem);
      write_text_file(gen_dir + "/server.pem", pki.server_cert_pem);
      write_text_file(gen_dir + "/server.key", pki.server_key_pem);
      o.tls_cert_pem = pki.server_cert_pem;
      o.tls_key_pem = pki.server_key_pem;
    } else if (!cert.empty() || !key.empty()) {
      if (!read_file(cert, o.tls_cert_pem) || !read_file(key, o.tls_key_pem))
        return usage("cannot read --tls-cert / --tls-key");
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "tdssim: %s\n", e.what());
    return 1;
  }

  // Signals go to the sigwait below, never to a connection thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Server server(std::move(o));
  try {
    server.start();
  } catch (const std::exception& e) {
    fprintf(stderr, "tdssim: %s\n", e.what());
    return 1;
  }
  printf("listening %s %u\n", server.host().c_str(), unsigned(server.port()));
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}
