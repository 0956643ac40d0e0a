/*
 * Opens TCP connections with a bounded dial time. Dial clips the caller's deadline to now plus
 * dial_timeout, checks the port, connects through proxy::ConnectTcp with a keep-alive taken from
 * the dial time, and logs any failure at debug level. TimeoutCapableDialer passes its context's
 * stop token and deadline on to Dial. LogTransport wraps another transport's CancelRequest with
 * warnings that time the cancellation.
 */
#include "kit/text.h"
#include "log/log.h"
#include "xnet/xnet.h"

namespace qz::xnet {

kit::Result<proxy::Fd> Dial(const std::stop_token* stop, const std::string& network, const std::string& address,
                            std::chrono::nanoseconds dial_timeout, std::chrono::nanoseconds rw_timeout,
                            std::optional<proxy::Deadline> deadline) {
  proxy::DialContext ctx;
  if (stop) ctx.stop = *stop;
  auto dl = proxy::Clock::now() + std::chrono::duration_cast<proxy::Clock::duration>(dial_timeout);
  // The earlier deadline wins: with a 30 s dial_timeout and a caller deadline 5 s away, the dial
  // gets 5 s.
  ctx.deadline = deadline && *deadline < dl ? *deadline : dl;
  std::string host, port;
  kit::Result<proxy::Fd> r = kit::Error();
  if (auto e = proxy::SplitHostPort(address, host, port)) {
    r = kit::Error("dial " + network + " " + address + ": " + e.message());
  } else {
    // The port must be one to five digits between 0 and 65535; a name such as "https" is refused
    // as unknown.
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    long p = digits ? std::stol(port) : -1;
    if (p < 0 || p > 65535) {
      r = kit::Error("dial " + network + " " + address + ": unknown port");
    } else {
      // Keep-alive is three quarters of the dial time, truncated to whole seconds: 30 s gives 22
      // s, and anything under 4/3 s gives 0.
      auto ka = std::chrono::duration_cast<std::chrono::seconds>(dial_timeout * 3 / 4);
      r = proxy::ConnectTcp(network, host, static_cast<uint16_t>(p), ctx, ka);
    }
  }
  if (!r.ok()) {
    // rw_timeout takes no part in the dial and appears only in this log line.
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", stop != nullptr, network, address,
                kit::format_duration(dial_timeout), kit::format_duration(rw_timeout), r.error().message());
  }
  return r;
}

kit::Result<proxy::Fd> TimeoutCapableDialer::Dial(const std::string& network, const std::string& address,
                                                  const proxy::DialContext& ctx) const {
  // The read/write time-out is passed as 0 because Dial only logs it.
  return xnet::Dial(&ctx.stop, network, address, dial_timeout_, std::chrono::seconds(0), ctx.deadline);
}

void LogTransport::CancelRequest(const http::Request& req) {
  auto u = http::Url::Parse(req.url);
  // RequestUri limits the log to the path and query; a URL that does not parse is logged whole.
  std::string uri = u.ok() ? u->RequestUri() : req.url;
  log::Warnf("Cancelling request with uri {}", kit::quote(uri));
  auto start = std::chrono::steady_clock::now();
  inner_->CancelRequest(req);
  log::Warnf("Request with uri {} successfully cancelled after {}", kit::quote(uri),
             kit::format_duration(std::chrono::steady_clock::now() - start));
}

}  // namespace qz::xnet
