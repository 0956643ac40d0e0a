#include "agents/qz-mssql-metrics/driver.h"

#include <map>
#include <mutex>
#include <set>

#include "agents/common/variations.h"
#include "agents/sys/ps/bindings.h"
#include "core/os/trusted.h"
#include "kit/scope.h"
#include "kit/text.h"
#include "log/log.h"

namespace qz::qz_mssql_metrics {

namespace {

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

std::string PercentEscape(const std::string& s, bool userinfo) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = Unreserved(c);
    // User information may hold these sub-delimiters as they are.
    if (userinfo && (c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=')) keep = true;
    if (keep) {
      out.push_back(char(c));
    } else if (!userinfo && c == ' ') {
      out.push_back('+');
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Why TLS asked for by the credentials does not check the server's certificate, or "" when
// it does, or when the credentials ask for no check ("require") or no TLS.
std::string UncheckedCertificateReason(const common::Credentials& c) {
  using common::Get;
  const std::string mode = Get(c, "sslMode");
  if (Get(c, "sslEnabled") != "true" || mode.empty() || mode == "disable" || mode == "require") return "";
  if (mode == "verify-full") return "";
  if (mode == "verify-ca") return Get(c, "sslCA").empty() ? "sslMode \"verify-ca\" is given without sslCA" : "";
  return "sslMode " + kit::quote(kit::shorten(mode, kit::kOutsideTextLimit)) + " is none of disable, require, verify-ca and verify-full";
}

// Says once per server address, when its certificate goes unchecked though the credentials
// meant it to be checked: a wrong certificate is then accepted without a word.
void WarnUncheckedCertificate(const common::Credentials& c) {
  const std::string reason = UncheckedCertificateReason(c);
  if (reason.empty()) return;
  std::string host = common::Get(c, "host");
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string target = kit::outside_text(host + ":" + common::Get(c, "port"));
  static std::mutex mu;
  static std::set<std::string>* told = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!told->insert(target).second) return;
  }
  log::Warnf("the certificate of the server at {} is not checked, so any certificate is accepted: {}", target,
             reason);
}

}  // namespace

std::string CAFileUsed(const common::Credentials& c) {
  using common::Get;
  const std::string mode = Get(c, "sslMode");
  if (Get(c, "sslEnabled") != "true" || mode.empty() || mode == "disable") return "";
  if (mode != "verify-ca" && mode != "verify-full") return "";
  return Get(c, "sslCA");
}

std::string ConnectionURL(const common::Credentials& c, bool read_only) {
  using common::Get;
  std::map<std::string, std::string> settings = {{"app name", "JQX"}, {"dial timeout", "15"}};
  const std::string db = Get(c, "db");
  if (!db.empty()) {
    settings["database"] = db;
    if (read_only) settings["ApplicationIntent"] = "ReadOnly";
  }
  const std::string mode = Get(c, "sslMode");
  if (Get(c, "sslEnabled") == "true" && !mode.empty() && mode != "disable") {
    settings["encrypt"] = "true";
    // verify-full checks the certificate (against sslCA, else the system roots) and the
    // host name, so it never falls back to trusting any certificate.
    if (const std::string ca = CAFileUsed(c); !ca.empty()) {
      settings["certificate"] = ca;
    } else if (mode != "verify-full") {
      settings["TrustServerCertificate"] = "true";
    }
  }
  std::string host = Get(c, "host");
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string url = "sqlserver://" + PercentEscape(Get(c, "user"), true) + ":" + PercentEscape(Get(c, "pass"), true) +
                    "@" + host + ":" + Get(c, "port") + "?";
  bool first = true;
  for (const auto& [k, v] : settings) {
    if (!first) url += "&";
    first = false;
    url += PercentEscape(k, false) + "=" + PercentEscape(v, false);
  }
  return url;
}

kit::Result<std::shared_ptr<sql::Pool>> dbConnect(const std::string& url) {
  auto entered = ps::SetDefaultNetNamespace();
  if (!entered.ok()) {
    log::Debugf("can't connect: {}", entered.error().message());
    return entered.error();
  }
  QZ_DEFER((*entered)());
  auto pool = sql::Pool::Open(url);
  if (!pool.ok()) {
    log::Debugf("can't connect: {}", pool.error().message());
    return pool.error();
  }
  // The connections the pool opens later, on the collectors' tasks, dial from the server's
  // namespace too.
  (*pool)->SetConnectWrapper([] { return ps::SetDefaultNetNamespace(); });
  if (auto err = (*pool)->Ping()) {
    log::Debugf("can't ping: {}", err.message());
    (*pool)->Close();
    return err;
  }
  // From here on the pool opens the connections the collectors need; when the server
  // refuses them it pauses between attempts. Said once as it begins, and once as it ends.
  (*pool)->SetDialNotices([](const sql::Pool::DialNotice& n) {
    if (n.kind == sql::Pool::DialNotice::Kind::Pausing) {
      log::Warnf("a new database connection failed with {}: {}; the next attempt in {}, the pause doubling up to {} "
                 "while they fail",
                 sql::ErrorTypeName(n.error), kit::outside_text(n.error.message()), kit::format_duration(n.pause),
                 kit::format_duration(sql::Pool::kDialPauseMost));
    } else {
      log::Printf("database connection back after {} failed attempts over {}", n.failures,
                  kit::format_duration(std::chrono::duration_cast<std::chrono::seconds>(n.outage)));
    }
  });
  return *pool;
}

kit::Result<std::shared_ptr<sql::Pool>> getDB(const common::Credentials& creds, bool read_only) {
  log::Debugf("trying credentials: {}", GoSyntaxMap(common::MaskPass(creds)));
  // The driver reads the CA file by its name at every login, whole and waiting for it: what
  // it finds there must be a file of bounded size that no other user could have put there,
  // since it decides which server gets the password.
  if (const std::string ca = CAFileUsed(creds); !ca.empty()) {
    if (auto checked = os::CheckTrustedFile(ca, kMaxCAFileBytes); !checked.ok()) {
      log::Debugf("can't connect: sslCA {}", checked.error().message());
      return kit::Error("sslCA " + checked.error().message());
    }
  }
  WarnUncheckedCertificate(creds);
  auto pool = dbConnect(ConnectionURL(creds, read_only));
  if (!pool.ok() && pool.error().code() == sql::kNoEncryption) {
    std::string host = common::Get(creds, "host");
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return kit::Error(fmt::format("the server at {}:{} does not offer the encryption that sslMode {} requires; no "
                                  "login was sent",
                                  host, common::Get(creds, "port"), kit::quote(common::Get(creds, "sslMode"))),
                      sql::kNoEncryption);
  }
  return pool;
}

std::pair<std::optional<common::Credentials>, kit::Error> driver::SetupUser(const common::Credentials&,
                                                                            const std::string&) const {
  return {std::nullopt, kit::Error("SetupUser unsupported")};
}

ConnectResult driver::TryConnecting(const common::Credentials& creds, const std::string& bindings) const {
  auto list = common::PrioritizedEndpointVariations(creds, bindings, {}, {});
  ConnectResult result;
  result.error = kit::Error("EOF");
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty()) continue;  // pruned
    const common::Credentials v = list[i];
    auto pool = getDB(v, true);
    if (i == 0) result.error = pool.ok() ? kit::Error() : pool.error();
    if (pool.ok()) {
      common::LogConnSuccess(v, i, common::Get(creds, "db"), "");
      result.pool = *pool;
      result.creds = v;
      return result;
    }
    common::PruneEndpoints(list, i, pool.error());
    if (i == 0) {
      common::LogConnFailure("connection failed for ",
                             fmt::format("; will try up to {} variations to find usable connection parameters",
                                         int(list.size()) - 1),
                             v, pool.error());
    } else {
      common::LogConnFailure(fmt::format("(variation {}) failed for ", i), "", v, pool.error());
    }
  }
  return result;
}

}  // namespace qz::qz_mssql_metrics
