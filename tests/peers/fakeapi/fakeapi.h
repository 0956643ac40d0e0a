// fakeapi: the hosted API over HTTPS on loopback, for tests and the demo.
//
// It checks the bearer token (401 otherwise), takes gzip bodies (the server inflates them;
// the record keeps the headers, so the encoding and the compressed length stay visible),
// records every request, answers from scripted replies per method and route, and keeps
// the agent storage, the configuration, the credentials and the wait-type exclusions that
// the agent reads.
//
// A route is the path after "/api/v2" ("/hosts/5/agents/x/checkin"). Without a script the
// server answers reads from its stores and writes with "200 OK" and an empty body.
//
// Thread-safety: every method may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/error.h"

namespace qz::fakeapi {

struct Recorded {
  std::string method;
  std::string path;   // as received: "/api/v2/events"
  std::string route;  // after "/api/v2": "/events"
  std::string query;  // raw, without "?"
  std::multimap<std::string, std::string> headers;  // names as received
  std::string body;   // inflated
  bool authorized = false;
  // A GET or HEAD that declared a body: the server cannot read such bodies, so `body` is
  // empty, the connection is closed after the answer, and Header("Content-Length") tells
  // the size that was sent.
  bool body_unread = false;
  // The status answered; 0 for a connection dropped without an answer.
  int status = 0;

  // The first value of a header, compared without regard to case ("" when absent).
  std::string Header(const std::string& name) const;
};

struct Scripted {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::multimap<std::string, std::string> headers;
  std::chrono::milliseconds delay{0};
  // Close the connection without answering.
  bool drop = false;
  // Declare the whole body's length but send only its first half, then close.
  bool truncate = false;
  // When set, the reply is only for requests whose (inflated) body holds this text; other
  // requests of the route pass it by (to a later script or the default answer).
  std::string when_body;

  Scripted& WithType(std::string t) { content_type = std::move(t); return *this; }
  Scripted& WithHeader(std::string k, std::string v) { headers.emplace(std::move(k), std::move(v)); return *this; }
  Scripted& WithDelay(std::chrono::milliseconds d) { delay = d; return *this; }
  Scripted& Dropped() { drop = true; return *this; }
  Scripted& Truncated() { truncate = true; return *this; }
  Scripted& WhenBodyHas(std::string part) { when_body = std::move(part); return *this; }
};

// A reply of `status` with `body`.
inline Scripted Answer(int status, std::string body = "") {
  Scripted s;
  s.status = status;
  s.body = std::move(body);
  return s;
}

struct Options {
  std::string token = "test-token";
  std::string cert_path;  // PEM files of the server's certificate and key
  std::string key_path;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  bool plain_http = false;  // serve HTTP without TLS (the certificate is then not used)
};

class Server {
 public:
  static kit::Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>/api" ("http://" with plain_http): the value for api-uri.
  std::string base_url() const;

  // The next `times` requests of method and route get `reply`; times < 0 keeps it for ever.
  // Scripts of one route are used in the order they were added; a request takes the first
  // one whose body condition (Scripted::when_body) it meets.
  void Script(const std::string& method, const std::string& route, Scripted reply, int times = 1);
  void ClearScripts();

  // While on, every request is recorded and then held without an answer (an API that
  // accepts and never answers), until Hang(false) or the server's end.
  void Hang(bool on);

  // While set, every authorized request of any route gets `reply` ahead of its scripts (an
  // API away as a whole: a proxy's 503 or redirect, or connections closed unanswered);
  // Outage(std::nullopt) brings it back. May be switched at any time.
  void Outage(std::optional<Scripted> reply);

  std::vector<Recorded> Requests() const;
  void ClearRequests();
  // Waits until at least n requests were recorded or the time is up; returns the count.
  size_t WaitForRequests(size_t n, std::chrono::milliseconds limit) const;

  // Stores read by the default answers.
  void SetConfig(std::map<std::string, std::string> config);
  void SetCredentials(const std::string& type, std::map<std::string, std::string> creds);
  std::map<std::string, std::string> Credentials(const std::string& type) const;
  void SetWaitExclusions(std::vector<std::string> names, std::string refresh_header);
  std::map<std::string, std::string> Storage() const;
  void SetStorage(const std::string& key, std::string value);

 private:
  Server() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz::fakeapi
