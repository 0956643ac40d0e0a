// fakeapi: runs the fake hosted API until killed.
//
//   fakeapi [--listen 127.0.0.1:0] [--token T] (--cert F --key F | --ca-dir D)
//
// With --ca-dir a throw-away CA and server certificate are made and the CA is written to
// D/ca.pem for the agent's trusted roots. Prints "port N" and "base URL" lines once ready.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "fakeapi/fakeapi.h"
#include "testca/testca.h"

int main(int argc, char** argv) {
  qz::fakeapi::Options opts;
  std::string listen = "127.0.0.1:0", ca_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen") listen = v;
    else if (k == "--token") opts.token = v;
    else if (k == "--cert") opts.cert_path = v;
    else if (k == "--key") opts.key_path = v;
    else if (k == "--ca-dir") ca_dir = v;
    else {
      std::fprintf(stderr, "fakeapi: unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "fakeapi: --listen wants host:port\n");
    return 2;
  }
  opts.host = listen.substr(0, colon);
  if (opts.host.size() > 1 && opts.host.front() == '[') opts.host = opts.host.substr(1, opts.host.size() - 2);
  if (opts.host != "127.0.0.1" && opts.host != "::1" && opts.host != "localhost") {
    std::fprintf(stderr, "fakeapi: listens on loopback only\n");
    return 2;
  }
  opts.port = std::stoi(listen.substr(colon + 1));

  std::unique_ptr<qz::testca::Authority> ca;
  if (opts.cert_path.empty()) {
    if (ca_dir.empty()) {
      std::fprintf(stderr, "fakeapi: give --cert and --key, or --ca-dir\n");
      return 2;
    }
    auto a = qz::testca::Authority::Create("fakeapi test CA");
    if (!a.ok()) {
      std::fprintf(stderr, "fakeapi: %s\n", a.error().message().c_str());
      return 1;
    }
    ca = std::move(*a);
    auto cert = ca->Issue({});
    if (!cert.ok()) {
      std::fprintf(stderr, "fakeapi: %s\n", cert.error().message().c_str());
      return 1;
    }
    opts.cert_path = cert->cert_path;
    opts.key_path = cert->key_path;
    std::ofstream(ca_dir + "/ca.pem") << ca->ca_pem();
  }
  auto server = qz::fakeapi::Server::Start(opts);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("port %d\nbase %s\n", (*server)->port(), (*server)->base_url().c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
