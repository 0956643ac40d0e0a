#include <map>
#include <mutex>

#include "kit/panic.h"
#include "kit/text.h"
#include "log/log.h"
#include "xnet/xnet.h"

namespace qz::xnet {
namespace {

http::DialFunc DialThrough(std::shared_ptr<const proxy::Dialer> d) {
  return [d](const std::string& host, uint16_t port, http::Deadline dl, std::stop_token stop) -> kit::Result<int> {
    auto fd = d->Dial("tcp", proxy::JoinHostPort(host, std::to_string(port)), proxy::DialContext{dl, stop});
    if (!fd.ok()) return fd.error();
    return fd->Release();
  };
}

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

std::once_flag g_skip_warning;

}  // namespace

kit::Result<ProxyPlan> PlanProxy(const std::string& uri, const proxy::Getenv& env,
                                 std::shared_ptr<const proxy::Dialer> direct) {
  ProxyPlan plan{nullptr, direct};
  if (uri == "auto") {
    auto d = proxy::FromEnvironment(env, direct);
    if (d != direct) {
      plan.dialer = d;
    } else {
      // Read once, as set-up sees them: later changes to the environment do not move requests.
      std::map<std::string, std::string> vars;
      for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
        vars[v] = env(v);
      }
      proxy::Getenv fixed = [vars](const std::string& k) {
        auto it = vars.find(k);
        return it == vars.end() ? std::string() : it->second;
      };
      plan.proxy = [fixed](const http::Url& u) { return ProxyFromEnvironment(u, fixed); };
    }
    return plan;
  }
  if (uri.empty()) return plan;
  auto u = http::Url::Parse(uri);
  if (!u.ok()) return u.error();
  // An '@' after the authority is a password with an unescaped '/', '?' or '#': the parse then
  // took part of the password for the host and port, and the proxy would be dialled there.
  if ((u->path + u->raw_query + u->fragment).find('@') != std::string::npos) {
    return kit::Error(fmt::format("parse \"{}\": '/', '?' and '#' in the user information must be escaped",
                                  kit::mask_url_userinfo(uri)));
  }
  if (!u->port.empty() && (u->port.size() > 5 || std::stoi(u->port) < 1 || std::stoi(u->port) > 65535)) {
    return kit::Error("proxy: invalid port in " + u->HostPort());
  }
  if (u->scheme == "http" || u->scheme == "https") {
    http::Url pu = *u;
    plan.proxy = [pu](const http::Url& target) -> kit::Result<http::ProxyChoice> {
      // Link-local metadata endpoints are never reached through the proxy.
      if (StartsWith(target.host, "169.254.")) return http::ProxyChoice::Direct();
      return http::ProxyChoice::HttpProxy(pu);
    };
    return plan;
  }
  if (u->scheme == "socks5" || u->scheme == "socks") {
    auto d = proxy::FromURL(*u, direct);
    if (!d.ok()) return d.error();
    // Link-local metadata endpoints are never reached through the proxy: through it, they
    // would be the proxy host's, its instance role's credentials included.
    auto per_host = std::make_shared<proxy::PerHost>(*d, direct);
    per_host->AddNetwork("169.254.0.0/16");
    plan.dialer = per_host;
    return plan;
  }
  return kit::Error("unknown scheme " + u->scheme);
}

kit::Result<std::shared_ptr<http::Transport>> MakeTransport(const NetSetupOptions& opts) {
  proxy::Getenv env = opts.env ? opts.env : proxy::OsGetenv();
  http::TransportOptions t;
  if (opts.timeouts) {
    t.timeouts = *opts.timeouts;
  } else {
    t.timeouts.dial = kDialTimeout;
    t.timeouts.tls_handshake = kTlsHandshakeTimeout;
    t.timeouts.response_header = kResponseHeaderTimeout;
    t.timeouts.idle_conn = kIdleConnTimeout;
  }
  auto direct = std::make_shared<TimeoutCapableDialer>(t.timeouts.dial);
  t.dial = DialThrough(direct);

  auto plan = PlanProxy(opts.proxy_uri, env, direct);
  if (!plan.ok()) return plan.error();
  t.proxy = plan->proxy;
  t.dial = DialThrough(plan->dialer);

  if (opts.skip_certs) {
    t.tls.insecure_skip_verify = true;
    std::call_once(g_skip_warning, [] {
      log::Warnf("skip-certs is set: TLS accepts any certificate and any host name");
    });
  }
  if (opts.override_os_certs) t.tls.root_pem = opts.root_bundle ? *opts.root_bundle : RootBundle();
  auto tr = http::NewTransport(std::move(t));
  if (!tr.ok()) {
    // Only the root bundle can be unreadable here, and that bundle is part of the program.
    kit::panic("invalid PEM");
  }
  return std::shared_ptr<http::Transport>(std::make_shared<LogTransport>(*tr));
}

kit::Error NetSetup(const NetSetupOptions& opts) {
  auto tr = MakeTransport(opts);
  if (!tr.ok()) return tr.error();
  auto timeout = opts.timeouts ? opts.timeouts->dial : std::chrono::nanoseconds(kDialTimeout);
  proxy::SetDirect(std::make_shared<TimeoutCapableDialer>(timeout));
  http::SetDefaultTransport(*tr);
  http::ClientOptions c;
  c.timeout = kClientTimeout;
  http::SetDefaultClient(http::Client(c));
  return kit::Error();
}

}  // namespace qz::xnet
