/*
 * Implements the client over a swappable transport. It holds the header-map helpers, the
 * process-wide default transport and client behind one mutex, and Client::Do, which sends each
 * request through the transport and follows redirects itself. Do fixes the deadline once before
 * its loop, so every hop shares it. It wraps every failure as `Method "url": reason`.
 */
#include "platform/http/client.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <strings.h>

#include <fmt/format.h>

#include "kit/text.h"

namespace qz::http {

// strcasecmp makes "content-type" and "Content-Type" the same key, so find and erase in the
// helpers below reach every spelling of a name.
bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

bool SendableHeaderValue(std::string_view v) {
  if (v.size() > kMaxHeaderFieldBytes) return false;
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string HeaderValue(const Headers& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

void SetHeader(Headers& h, const std::string& name, std::string value) {
  // Erasing first drops every equal-named entry, whatever its case; the new entry keeps the
  // caller's spelling of the name.
  h.erase(name);
  h.emplace(name, std::move(value));
}

std::string Response::StatusText() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

namespace {

class NoTransport : public Transport {
 public:
  Result<Response> RoundTrip(const Request&, const RoundTripLimits&) override {
    return Error("http: no transport installed");
  }
  void CloseIdleConnections() override {}
};

std::mutex g_mu;
std::shared_ptr<Transport>& DefaultSlot() {
  // Allocated once and never deleted, so the slot outlives static destruction and stays readable
  // from code that runs at exit.
  static auto* t = new std::shared_ptr<Transport>(std::make_shared<NoTransport>());
  return *t;
}
Client& DefaultClientSlot() {
  static auto* c = new Client(ClientOptions{nullptr, std::chrono::seconds(60), {}, 64ull << 20});
  return *c;
}

constexpr size_t kMaxShownUrl = 2048;

// Go's url.Error form: `Get "https://host/path": reason`, any password hidden.
Error WrapURL(const std::string& method, const std::string& url, const Error& e) {
  std::string op = method.empty() ? "Get" : method;
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  auto u = Url::Parse(url);
  std::string shown = u.ok() ? u->Redacted() : url;
  // A URL no server takes (one built from a reply gone wrong) is named by its start.
  if (shown.size() > kMaxShownUrl) shown = kit::shorten(shown, kMaxShownUrl);
  return Error(fmt::format("{} \"{}\": {}", op, shown, e.message()), e.code());
}

Result<std::string> ResolveLocation(const Url& base, const std::string& loc) {
  // Resolution goes by the form of loc: an absolute URL is taken as is, "//host/x" keeps the base
  // scheme, "/x" keeps scheme and host, and "?q" keeps the path.
  if (loc.find("://") != std::string::npos) return loc;
  std::string origin = base.scheme + "://" + base.HostPort();
  if (loc.rfind("//", 0) == 0) return base.scheme + ":" + loc;
  if (!loc.empty() && loc[0] == '/') return origin + loc;
  if (!loc.empty() && loc[0] == '?') return origin + (base.path.empty() ? "/" : base.path) + loc;
  // Anything else replaces the last path segment: base path "/a/b" with "c" gives "/a/c".
  std::string dir = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
  return origin + dir + loc;
}

}  // namespace

void SetDefaultTransport(std::shared_ptr<Transport> t) {
  std::lock_guard lk(g_mu);
  DefaultSlot() = t ? std::move(t) : std::make_shared<NoTransport>();
}

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard lk(g_mu);
  return DefaultSlot();
}

void SetDefaultClient(Client c) {
  std::lock_guard lk(g_mu);
  DefaultClientSlot() = std::move(c);
}

Client DefaultClient() {
  std::lock_guard lk(g_mu);
  return DefaultClientSlot();
}

Result<Response> Client::Do(Request req) const {
  // Chosen once per Do, so every hop of a redirect chain goes through the same transport even if
  // the default is swapped meanwhile.
  std::shared_ptr<Transport> t = opts_.transport ? opts_.transport : DefaultTransport();
  RoundTripLimits limits;
  limits.max_body = opts_.max_body;
  auto start = Clock::now();
  bool client_deadline = false;
  if (opts_.timeout.count() > 0) {
    limits.deadline = start + opts_.timeout;
    client_deadline = true;
  }
  // The nearer limit wins: with a 60 s client time-out and a 5 s request one, the deadline is
  // start plus 5 s and client_deadline turns false.
  if (req.timeout.count() > 0 && (!limits.deadline || start + req.timeout < *limits.deadline)) {
    limits.deadline = start + req.timeout;
    client_deadline = false;
  }
  std::vector<Request> via;
  for (;;) {
    auto r = t->RoundTrip(req, limits);
    if (!r.ok()) {
      Error e = r.error();
      // Only when the client's own deadline governs and has truly passed is the transport told,
      // and the text marked "(Client.Timeout exceeded)".
      if (e.code() == kErrTimeout && client_deadline && limits.deadline && Clock::now() >= *limits.deadline) {
        t->CancelRequest(req);
        e = Error(e.message() + " (Client.Timeout exceeded)", kErrTimeout);
      }
      return WrapURL(req.method, req.url, e);
    }
    Response& resp = r.value();
    resp.final_url = req.url;
    std::string loc = HeaderValue(resp.headers, "Location");
    if (!IsRedirectStatus(resp.status) || loc.empty()) return r;

    auto base = Url::Parse(req.url);
    if (!base.ok()) return WrapURL(req.method, req.url, base.error());
    auto next_url = ResolveLocation(*base, loc);
    if (!next_url.ok()) return WrapURL(req.method, req.url, next_url.error());
    auto nu = Url::Parse(*next_url);
    if (!nu.ok()) return WrapURL(req.method, req.url, nu.error());
    Request next;
    next.method = req.method;
    next.url = *next_url;
    next.headers = req.headers;
    next.stop = req.stop;
    next.timeout = req.timeout;
    next.head_is_answer = req.head_is_answer;
    // 307 and 308 resend method and body; 301, 302 and 303 turn any method but GET or HEAD into a
    // bodiless GET without the headers that described the old body.
    if (resp.status == 307 || resp.status == 308) {
      next.body = req.body;
    } else if (req.method != "GET" && req.method != "HEAD") {
      next.method = "GET";
      next.headers.erase("Content-Type");
      next.headers.erase("Content-Encoding");
    }
    // Credentials go no further once the host changes; only the host is compared, so a move to
    // another port on the same host keeps them.
    if (nu->host != base->host) {
      next.headers.erase("Authorization");
      next.headers.erase("Cookie");
    }
    via.push_back(req);
    if (opts_.redirect) {
      if (Error refused = opts_.redirect(next, via)) {
        // Named by the request the caller sent, with the answer and where it pointed, so
        // that a wrong address can be told from a moved service and mended.
        std::string to = nu->Redacted();
        return WrapURL(via.front().method, via.back().url,
                       Error(fmt::format("{} ({}, Location \"{}\")", refused.message(), resp.StatusText(), to),
                             kErrRedirect));
      }
    } else if (via.size() >= 10) {
      // Without a hook, the tenth request answered by a redirect ends Do, so at most nine
      // redirects are followed.
      return WrapURL(via.front().method, next.url, Error("stopped after 10 redirects", kErrRedirect));
    }
    req = std::move(next);
  }
}

}  // namespace qz::http
