/*
 * Wraps an httplib server, plain or TLS, so requests of six methods on any path reach one lambda.
 * It records each request in the shared reqs list under mu, asks the handler for a reply and may
 * wait out the reply's delay on cv. Start binds a free loopback port and listens on a background
 * thread. Stop wakes delayed replies through stopping and cv, then stops the server and joins the
 * thread.
 */
#include <httplib.h>

#include "httpsorigin/httpsorigin.h"

#include <strings.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace qz::peers {

// The first match in multimap order wins, and an absent header gives the same empty string as a
// header sent empty.
std::string OriginRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

struct Origin::Impl {
  OriginHandler handler;
  bool tls = false;
  std::unique_ptr<httplib::Server> srv;
  std::thread th;
  int port = 0;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<OriginRequest> reqs;
};

Origin::Origin(OriginHandler handler, std::string cert_path, std::string key_path) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (!cert_path.empty()) {
    impl_->tls = true;
    impl_->srv = std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str());
  } else {
    impl_->srv = std::make_unique<httplib::Server>();
  }
  // The lambda keeps a raw Impl pointer, which outlives the listener because the destructor's Stop
  // joins that thread before impl_ is freed.
  Impl* im = impl_.get();
  im->srv->set_keep_alive_max_count(100);
  im->srv->set_read_timeout(5, 0);
  auto serve = [im](const httplib::Request& rq, httplib::Response& rs) {
    OriginRequest r;
    r.method = rq.method;
    r.path = rq.path;
    auto q = rq.target.find('?');
    if (q != std::string::npos) r.query = rq.target.substr(q + 1);
    for (const auto& [k, v] : rq.headers) r.headers.emplace(k, v);
    r.body = rq.body;
    {
      // The request is recorded before the handler runs, so Requests() shows a request whose reply
      // is still being delayed.
      std::lock_guard lk(im->mu);
      im->reqs.push_back(r);
    }
    OriginReply out = im->handler(r);
    if (out.delay.count() > 0) {
      std::unique_lock lk(im->mu);
      // The predicate also covers a Stop that happened before this wait began.
      im->cv.wait_for(lk, out.delay, [im] { return im->stopping; });
    }
    rs.status = out.status;
    for (const auto& [k, v] : out.headers) rs.set_header(k, v);
    rs.set_content(out.body, out.content_type.c_str());
  };
  im->srv->Get(".*", serve);
  im->srv->Post(".*", serve);
  im->srv->Put(".*", serve);
  im->srv->Patch(".*", serve);
  im->srv->Delete(".*", serve);
  im->srv->Options(".*", serve);
}

Origin::~Origin() { Stop(); }

bool Origin::Start() {
  if (!impl_->srv->is_valid()) return false;
  impl_->port = impl_->srv->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return false;
  // Start then spins until the server runs, so a client that connects right after Start does not
  // race the listener.
  impl_->th = std::thread([im = impl_.get()] { im->srv->listen_after_bind(); });
  while (!impl_->srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Origin::Stop() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->th.joinable()) {
    impl_->srv->stop();
    impl_->th.join();
  }
}

int Origin::port() const { return impl_->port; }

std::string Origin::url(const std::string& path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::vector<OriginRequest> Origin::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->reqs;
}

}  // namespace qz::peers
