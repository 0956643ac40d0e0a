// An HTTP or HTTPS origin on loopback for client tests, scripted by one handler function.
// With a certificate it serves TLS (the certificate usually comes from testca). It records
// every request and can delay its reply (interrupted by Stop, so tests end quickly).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qz::peers {

struct OriginRequest {
  std::string method{}, path{}, query{};  // query without "?"
  std::multimap<std::string, std::string> headers{};  // names as the client wrote them
  std::string body{};
  std::string Header(const std::string& name) const;  // first value, any letter case
};

struct OriginReply {
  int status = 200;
  std::multimap<std::string, std::string> headers{};
  std::string body{};
  std::string content_type = "application/octet-stream";  // text types get gzipped by the server when asked
  std::chrono::milliseconds delay{0};  // before the reply head is written
};

using OriginHandler = std::function<OriginReply(const OriginRequest&)>;

class Origin {
 public:
  // TLS when cert_path is not empty.
  Origin(OriginHandler handler, std::string cert_path = "", std::string key_path = "");
  ~Origin();
  bool Start();  // listens on 127.0.0.1 with an OS-chosen port
  void Stop();
  int port() const;
  std::string url(const std::string& path = "/") const;  // "https://127.0.0.1:port/path"
  std::vector<OriginRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz::peers
