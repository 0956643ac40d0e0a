/*
 * Fakes an HTTP or HTTPS API for tests on top of httplib. Start builds the Impl, routes every path
 * of five methods to Impl::handle, and runs the listener on its own thread. handle records each
 * request and holds it while Hang is on, and rejects a wrong bearer token with 401. Otherwise it
 * answers with the outage reply, else the first matching script, else fallback's in-memory config,
 * storage, credential and wait-exclusion endpoints. It then writes the final status back into the
 * record. All shared state lives in Impl under mu, and cv wakes both held handlers and
 * WaitForRequests callers.
 */
#include "fakeapi/fakeapi.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace qz::fakeapi {

namespace {

bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Decodes %XX only when two hex digits follow; any other '%' is kept, and '+' stays a plus. E.g.
// "a%2Fb" gives "a/b".
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Other address families give -1, which matches no real port.
int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Ends the connection a request came on without a byte of answer, as a proxy or a server
// going down does. httplib hands a handler no socket, so it is found among the process's
// descriptors by its two ports; what httplib writes after this fails and closes it.
void CloseConnection(int local_port, int remote_port) {
  // Matching sockets are shut down, not closed, so httplib still owns the descriptor and closes it
  // itself. Standard descriptors 0 to 2 and the directory's own descriptor are skipped.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    struct stat st {};
    if (fd <= 2 || fd == ::dirfd(d) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
      continue;
    }
    if (PortOf(local) == local_port && PortOf(peer) == remote_port) ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(d);
}

}  // namespace

// Returns the first header whose name matches case-insensitively, or an empty string when there is
// none.
std::string Recorded::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return "";
}

struct Server::Impl {
  Options opts;
  std::unique_ptr<httplib::Server> server;  // an SSLServer unless plain_http
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Recorded> requests;
  size_t cleared = 0;  // requests removed by ClearRequests, so answers find their record
  struct Slot {
    Scripted reply;
    int times;
  };
  std::map<std::string, std::deque<Slot>> scripts;  // "METHOD route"
  std::map<std::string, std::string> config;
  std::map<std::string, std::map<std::string, std::string>> creds;
  std::vector<std::string> waits;
  std::string wait_refresh = "max-age=3600";
  std::map<std::string, std::string> storage;
  bool hang = false;
  std::optional<Scripted> outage;
  bool ending = false;

  // Takes the first slot for the route whose when_body is empty or appears in the body. A positive
  // `times` counts down and removes the slot at zero; zero or below keeps it forever. E.g. a
  // script added with times 2 answers twice, then the request falls through.
  std::optional<Scripted> take_script(const std::string& method, const std::string& route, const std::string& body) {
    std::lock_guard<std::mutex> l(mu);
    auto it = scripts.find(method + " " + route);
    if (it == scripts.end()) return std::nullopt;
    auto& slots = it->second;
    for (auto s = slots.begin(); s != slots.end(); ++s) {
      if (!s->reply.when_body.empty() && body.find(s->reply.when_body) == std::string::npos) continue;
      Scripted r = s->reply;
      if (s->times > 0 && --s->times == 0) slots.erase(s);
      return r;
    }
    return std::nullopt;
  }

  static void answer(httplib::Response& res, const Scripted& s) {
    res.status = s.status;
    for (const auto& [k, v] : s.headers) res.set_header(k, v);
    // A truncated reply announces the full length but writes only the first half before the
    // provider returns false; e.g. a 10-byte body sends 5 bytes under a length of 10.
    if (s.truncate) {
      std::string body = s.body;
      res.set_content_provider(body.size(), s.content_type, [body](size_t, size_t, httplib::DataSink& sink) {
        sink.write(body.data(), body.size() / 2);
        return false;
      });
      return;
    }
    if (!s.body.empty()) {
      res.set_content(s.body, s.content_type);
    }
  }

  // The answer when no script applies.
  Scripted fallback(const Recorded& r) {
    // Static, so each pattern compiles once; they match the route, after any "/api/v2" prefix has
    // been removed.
    static const std::regex config_re(R"(^/hosts/\d+/agents/[^/]+/config$)");
    static const std::regex storage_re(R"(^/hosts/\d+/agents/[^/]+/storage/([^/]+)$)");
    static const std::regex creds_re(R"(^/hosts/\d+/credentials$)");
    std::smatch m;
    Scripted s;
    std::lock_guard<std::mutex> l(mu);
    if (r.method == "GET" && std::regex_match(r.route, config_re)) {
      s.body = nlohmann::json(config).dump();
    } else if (std::regex_match(r.route, m, storage_re)) {
      std::string key = unescape(m[1].str());
      if (r.method == "PUT") {
        storage[key] = r.body;
      } else {
        auto it = storage.find(key);
        if (it == storage.end()) {
          s.status = 404;
          s.body = R"({"error":"not found"})";
        } else {
          s.body = it->second;
          s.content_type = "application/octet-stream";
        }
      }
    } else if (std::regex_match(r.route, creds_re)) {
      // Credentials are grouped by the "type" query parameter, which is empty when absent. A PUT
      // keeps only the string members of a JSON object and ignores any body that is not an object.
      // A GET returns the group, which operator[] creates empty if needed, and echoes the type in
      // a header.
      std::string type;
      httplib::Params params;
      httplib::detail::parse_query_text(r.query, params);
      if (auto it = params.find("type"); it != params.end()) type = it->second;
      if (r.method == "PUT") {
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        if (j.is_object()) {
          std::map<std::string, std::string> c;
          for (auto it = j.begin(); it != j.end(); ++it) {
            if (it->is_string()) c[it.key()] = it->get<std::string>();
          }
          creds[type] = c;
        }
      } else {
        s.body = nlohmann::json(creds[type]).dump();
        s.headers.emplace("X-Qz-Meta-Credential-Type", type);
      }
    } else if (r.method == "GET" && r.route == "/queries/waits/exclusions") {
      s.body = nlohmann::json({{"data", waits}}).dump();
      if (!wait_refresh.empty()) s.headers.emplace("X-QZ-Wait-Exclusion-Refresh", wait_refresh);
    } else if (r.method == "PUT" && r.route.find("/config/current") != std::string::npos) {
      s.body = "{}";
    }
    return s;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.method = req.method;
    std::string target = req.target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    // E.g. "/api/v2/hosts/1/credentials" is scripted and matched as "/hosts/1/credentials"; other
    // paths keep their full form.
    r.route = r.path.rfind("/api/v2", 0) == 0 ? r.path.substr(7) : r.path;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.body = req.body;
    r.authorized = req.get_header_value("Authorization") == "Bearer " + opts.token;
    // A GET or HEAD that declares a nonzero body is flagged, and its connection is closed after
    // the answer.
    if ((r.method == "GET" || r.method == "HEAD") && req.get_header_value("Content-Length") != "" &&
        req.get_header_value("Content-Length") != "0") {
      r.body_unread = true;
      res.set_header("Connection", "close");
    }
    size_t index;
    {
      std::lock_guard<std::mutex> l(mu);
      // The index counts every request since Start, so after ClearRequests this record sits at
      // index - cleared.
      index = cleared + requests.size();
      requests.push_back(r);
      // The 401 is recorded at once, so Requests shows it even while Hang holds the handler.
      if (!r.authorized) requests.back().status = 401;
    }
    cv.notify_all();
    {
      std::unique_lock<std::mutex> l(mu);
      // While Hang is on, every handler blocks here after recording. The destructor sets ending,
      // so held handlers answer 503 instead and the server can stop.
      cv.wait(l, [&] { return !hang || ending; });
      if (ending) {
        res.status = 503;
        return;
      }
    }
    if (!r.authorized) {
      res.status = 401;
      res.set_content(R"({"error":"unauthorized"})", "application/json");
      return;
    }
    std::optional<Scripted> script;
    {
      std::lock_guard<std::mutex> l(mu);
      // An outage reply overrides every script and the fallback, and is not used up by answering.
      script = outage;
    }
    if (!script) script = take_script(r.method, r.route, r.body);
    Scripted s = script ? *script : fallback(r);
    if (s.delay.count() > 0) std::this_thread::sleep_for(s.delay);
    if (s.drop) {
      // Nothing is written; the connection is shut down, and the recorded status becomes 0.
      CloseConnection(port, req.remote_port);
    } else {
      answer(res, s);
    }
    std::lock_guard<std::mutex> l(mu);
    // The bounds check skips the update when ClearRequests removed this record in the meantime.
    if (index >= cleared && index - cleared < requests.size()) requests[index - cleared].status = s.drop ? 0 : s.status;
  }
};

kit::Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.opts = std::move(opts);
  if (im.opts.plain_http) {
    im.server = std::make_unique<httplib::Server>();
  } else {
    im.server = std::make_unique<httplib::SSLServer>(im.opts.cert_path.c_str(), im.opts.key_path.c_str());
  }
  if (!im.server->is_valid()) return kit::Error("fakeapi: cannot load certificate " + im.opts.cert_path);
  auto handler = [&im](const httplib::Request& req, httplib::Response& res) { im.handle(req, res); };
  im.server->Get(".*", handler);
  im.server->Post(".*", handler);
  im.server->Put(".*", handler);
  im.server->Delete(".*", handler);
  im.server->Patch(".*", handler);
  // 256u << 20 is 268435456 bytes, the largest body accepted.
  im.server->set_payload_max_length(256u << 20);
  // With port 0, bind_to_any_port lets the system choose and returns the chosen port. A fixed port
  // that fails to bind becomes -1.
  if (im.opts.port == 0) {
    im.port = im.server->bind_to_any_port(im.opts.host);
  } else {
    im.port = im.server->bind_to_port(im.opts.host, im.opts.port) ? im.opts.port : -1;
  }
  if (im.port <= 0) return kit::Error("fakeapi: cannot listen on " + im.opts.host);
  // A dropped connection's answer is written into a closed socket: that must fail, not end
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Start spins until the listener reports running, so requests sent right after Start are served.
  im.thread = std::thread([&im] { im.server->listen_after_bind(); });
  while (!im.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

// Ending is set and waiters woken before stop, so handlers held by Hang return 503 rather than
// block shutdown.
Server::~Server() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->ending = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int Server::port() const { return impl_->port; }

void Server::Hang(bool on) {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->hang = on;
  }
  impl_->cv.notify_all();
}

void Server::Outage(std::optional<Scripted> reply) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->outage = std::move(reply);
}

std::string Server::base_url() const {
  std::string host = impl_->opts.host.find(':') != std::string::npos ? "[" + impl_->opts.host + "]" : impl_->opts.host;
  return (impl_->opts.plain_http ? "http://" : "https://") + host + ":" + std::to_string(impl_->port) + "/api";
}

void Server::Script(const std::string& method, const std::string& route, Scripted reply, int times) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->scripts[method + " " + route].push_back({std::move(reply), times});
}

void Server::ClearScripts() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->scripts.clear();
}

std::vector<Recorded> Server::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requests;
}

void Server::ClearRequests() {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Cleared accumulates every removed record, so handlers still running can find or skip their
  // record by index.
  impl_->cleared += impl_->requests.size();
  impl_->requests.clear();
}

// Waits up to `limit` for at least n records since the last ClearRequests, and returns the count
// at that moment, which is below n on timeout.
size_t Server::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->cv.wait_for(l, limit, [&] { return impl_->requests.size() >= n; });
  return impl_->requests.size();
}

void Server::SetConfig(std::map<std::string, std::string> config) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->config = std::move(config);
}

void Server::SetCredentials(const std::string& type, std::map<std::string, std::string> creds) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->creds[type] = std::move(creds);
}

std::map<std::string, std::string> Server::Credentials(const std::string& type) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->creds.find(type);
  return it == impl_->creds.end() ? std::map<std::string, std::string>{} : it->second;
}

void Server::SetWaitExclusions(std::vector<std::string> names, std::string refresh_header) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->waits = std::move(names);
  impl_->wait_refresh = std::move(refresh_header);
}

std::map<std::string, std::string> Server::Storage() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->storage;
}

void Server::SetStorage(const std::string& key, std::string value) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->storage[key] = std::move(value);
}

}  // namespace qz::fakeapi
