#include "platform/sql/dsn.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "kit/text.h"

namespace qz::sql {

namespace {

// The TDS packet size the client asks for: four times the default, so that a large result
// costs a quarter of the reads and wake-ups. Servers refuse larger packets on encrypted
// connections.
constexpr int kPacketSize = 16383;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Host names, IPv4 and IPv6 literals (with a zone) only: anything else could not be written
// into the configuration file exactly.
bool SafeHost(std::string_view h) {
  if (h.empty() || h.size() > 255) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
  });
}

// A path the configuration format reads back unchanged: no blanks (runs are collapsed),
// no comment characters (the rest of the line is dropped), no control bytes.
bool SafeConfPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  return std::all_of(p.begin(), p.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != ';' && c != '#';
  });
}

}  // namespace

kit::Result<std::string> Unescape(std::string_view s, bool form) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return kit::Error("invalid URL escape");
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return kit::Error("invalid URL escape");
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && form) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

kit::Result<Settings> ParseDSN(std::string_view dsn) {
  constexpr std::string_view kScheme = "sqlserver://";
  if (dsn.size() < kScheme.size() || Lower(dsn.substr(0, kScheme.size())) != kScheme) {
    return kit::Error("invalid connection string: the scheme must be sqlserver://");
  }
  std::string_view rest = dsn.substr(kScheme.size());
  std::string_view query;
  // The authority ends at the first '/', '?' or '#' after the user information; escaped
  // user information holds none of them.
  auto at = rest.rfind('@', rest.find_first_of("?#"));
  size_t host_start = at == std::string_view::npos ? 0 : at + 1;
  auto end = rest.find_first_of("/?#", host_start);
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    auto q = tail.find('?');
    if (q != std::string_view::npos) query = tail.substr(q + 1);
    auto hash = query.find('#');
    if (hash != std::string_view::npos) query = query.substr(0, hash);
  }

  Settings s;
  std::string_view hostport = authority;
  if (at != std::string_view::npos && at < authority.size()) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    auto user = Unescape(userinfo.substr(0, colon), false);
    if (!user.ok()) return kit::Error("invalid connection string: bad escape in the user name");
    s.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = Unescape(userinfo.substr(colon + 1), false);
      if (!pass.ok()) return kit::Error("invalid connection string: bad escape in the password");
      s.password = *pass;
    }
  }

  std::string_view port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return kit::Error("invalid connection string: missing ']' in the host");
    s.host = std::string(hostport.substr(1, close - 1));
    auto after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return kit::Error("invalid connection string: unexpected text after the host");
      port_text = after.substr(1);
    }
  } else {
    auto colon = hostport.rfind(':');
    if (colon != std::string_view::npos && hostport.find(':') != colon) {
      return kit::Error("invalid connection string: an IPv6 host must be in brackets");
    }
    s.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port_text = hostport.substr(colon + 1);
  }
  if (s.host.empty()) return kit::Error("invalid connection string: no host");
  if (!SafeHost(s.host)) return kit::Error("invalid connection string: host " + kit::quote(s.host) + " is not a host name or address");
  if (!port_text.empty()) {
    auto port = kit::parse_int(port_text);
    if (!port.ok() || *port < 1 || *port > 65535 || !std::all_of(port_text.begin(), port_text.end(), ::isdigit)) {
      return kit::Error("invalid connection string: port " + kit::quote(port_text) + " is not a port number");
    }
    s.port = int(*port);
  }

  std::string certificate;
  size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    auto amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name.ok() || !value.ok()) return kit::Error("invalid connection string: bad escape in a setting");
    const std::string key = Lower(*name);
    const std::string& v = *value;
    if (key == "app name") {
      s.app_name = v;
    } else if (key == "database") {
      s.database = v;
    } else if (key == "applicationintent") {
      if (Lower(v) == "readonly") {
        s.read_only = true;
      } else if (Lower(v) != "readwrite" && !v.empty()) {
        return kit::Error("invalid connection string: ApplicationIntent must be ReadOnly or ReadWrite");
      }
    } else if (key == "dial timeout") {
      auto secs = kit::parse_int(v);
      if (!secs.ok()) return kit::Error("invalid connection string: dial timeout " + kit::quote(v) + " is not a number of seconds");
      if (*secs <= 0 || *secs > kMaxDialTimeout.count()) {
        s.dial_timeout = *secs <= 0 ? kDefaultDialTimeout : kMaxDialTimeout;
      } else {
        s.dial_timeout = std::chrono::seconds(*secs);
      }
    } else if (key == "encrypt") {
      std::string e = Lower(v);
      if (e == "disable") {
        s.encrypt = Encrypt::Disabled;
      } else {
        auto b = kit::parse_bool(v);
        if (!b.ok()) return kit::Error("invalid connection string: encrypt " + kit::quote(v) + " is not true, false or disable");
        s.encrypt = *b ? Encrypt::Full : Encrypt::LoginOnly;
      }
    } else if (key == "certificate") {
      certificate = v;
    } else if (key == "trustservercertificate") {
      auto b = kit::parse_bool(v);
      if (!b.ok()) return kit::Error("invalid connection string: TrustServerCertificate " + kit::quote(v) + " is not true or false");
      s.trust_server = *b;
    }
    // Other settings are not used by this client and are ignored.
  }
  if (!certificate.empty()) {
    if (certificate.front() != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) certificate = std::string(cwd) + "/" + certificate;
    }
    if (!SafeConfPath(certificate)) {
      return kit::Error("invalid connection string: certificate path " + kit::quote(certificate) +
                        " holds blanks, control or comment characters");
    }
    s.ca_file = certificate;
  }
  return s;
}

kit::Result<std::string> BracedPair(std::string_view name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return kit::Error(fmt::format("the value of {} holds a NUL byte", name));
  }
  // FreeTDS 1.3 ends a braced value at the first "};" and keeps a doubled "}}" as it is,
  // so "};" can neither be escaped nor passed through: refuse it. Any other "}" passes, as
  // every pair is followed by ';' (see ConnectionString).
  if (value.find("};") != std::string_view::npos) {
    return kit::Error(fmt::format("the value of {} holds \"}};\", which the SQL Server driver cannot take", name));
  }
  return fmt::format("{}={{{}}}", name, value);
}

kit::Result<std::string> ConfSection(const Settings& s) {
  if (!SafeHost(s.host)) return kit::Error("host " + kit::quote(s.host) + " is not a host name or address");
  std::string out;
  auto line = [&](std::string_view k, std::string_view v) { out += fmt::format("\t{} = {}\n", k, v); };
  line("host", s.host);
  line("port", std::to_string(s.port));
  line("tds version", "7.4");
  line("client charset", "UTF-8");
  // The largest text size, so that no text, ntext, (max) or XML value is cut short.
  line("text size", "2147483647");
  line("connect timeout", std::to_string(s.dial_timeout.count()));
  switch (s.encrypt) {
    case Encrypt::Disabled:
      line("encryption", "off");
      break;
    case Encrypt::LoginOnly:
      line("encryption", "request");
      break;
    case Encrypt::Full:
      line("encryption", "require");
      break;
  }
  // For connections through a data source, which cannot carry ApplicationIntent.
  if (s.read_only) line("read-only intent", "yes");
  // FreeTDS verifies a certificate only when it has a CA file; the word "system" stands for
  // the system roots. Host names are checked whenever a certificate is verified.
  const bool verify = s.encrypt == Encrypt::Full && !s.trust_server;
  if (verify) {
    if (!s.ca_file.empty() && !SafeConfPath(s.ca_file)) return kit::Error("certificate path " + kit::quote(s.ca_file) + " cannot be used");
    line("ca file", s.ca_file.empty() ? "system" : s.ca_file);
    line("check certificate hostname", "yes");
  } else {
    line("check certificate hostname", "no");
  }
  return out;
}

kit::Result<std::string> ConnectionString(const Settings& s, const std::string& driver_path, const std::string& section) {
  std::string out;
  auto add = [&](std::string_view name, std::string_view value) -> kit::Error {
    auto p = BracedPair(name, value);
    if (!p.ok()) return p.error();
    if (!out.empty()) out += ";";
    out += *p;
    return kit::Error();
  };
  // Values that come from outside are braced; the agent's own constants are written bare,
  // as FreeTDS misreads some keys in braces (ApplicationIntent={ReadOnly} crashes 1.3).
  auto bare = [&](std::string_view name, std::string_view value) { out += fmt::format(";{}={}", name, value); };
  kit::Error err;
  if ((err = add("DRIVER", driver_path))) return err;
  if ((err = add("ServerName", section))) return err;
  bare("Port", std::to_string(s.port));
  bare("TDS_Version", "7.4");
  bare("ClientCharset", "UTF-8");
  bare("TextSize", std::to_string(kTextSizeWhole));
  bare("PacketSize", std::to_string(kPacketSize));
  // The errors name the key, never the value.
  if ((err = add("UID", s.user))) return err;
  if ((err = add("PWD", s.password))) return err;
  if (!s.database.empty() && (err = add("Database", s.database))) return err;
  if (!s.app_name.empty() && (err = add("APP", s.app_name))) return err;
  if (s.read_only) bare("ApplicationIntent", "ReadOnly");
  // FreeTDS 1.3 reads a braced value up to "};", or to the end of the string when there is
  // none, keeping the closing brace: "APP={JQX}" at the end would name the application
  // "JQX}". Every pair therefore ends in ';'.
  out += ';';
  return out;
}

kit::Result<std::string> DataSourceSection(const Settings& s, const std::string& driver_path,
                                           const std::string& section) {
  std::string out;
  // unixODBC trims blanks around a value and ends it at the line's end; anything else in a
  // value is kept as it is. The errors name the key, never the value.
  auto add = [&](std::string_view name, std::string_view value) -> kit::Error {
    const bool control = std::any_of(value.begin(), value.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7f;
    });
    if (control) return kit::Error(fmt::format("the value of {} holds a control character", name));
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) {
      return kit::Error(fmt::format("the value of {} begins or ends with a blank", name));
    }
    out += fmt::format("{} = {}\n", name, value);
    return kit::Error();
  };
  kit::Error err;
  if ((err = add("Driver", driver_path))) return err;
  if ((err = add("ServerName", section))) return err;
  add("Port", std::to_string(s.port));
  add("TDS_Version", "7.4");
  add("ClientCharset", "UTF-8");
  add("TextSize", std::to_string(kTextSizeWhole));
  add("PacketSize", std::to_string(kPacketSize));
  if (!s.database.empty() && (err = add("Database", s.database))) return err;
  if (!s.app_name.empty() && (err = add("APP", s.app_name))) return err;
  // FreeTDS takes neither the intent nor the application name from a data source; the
  // intent is in the configuration section, the name is lost (see NeedsDataSource).
  return out;
}

bool NeedsDataSource(const Settings& s) {
  for (const std::string* v : {&s.user, &s.password, &s.database}) {
    if (v->find("};") != std::string::npos) return true;
  }
  return false;
}

kit::Error CheckCredentials(const Settings& s) {
  if (s.user.find('\0') != std::string::npos) return kit::Error("the user name holds a NUL byte");
  if (s.password.find('\0') != std::string::npos) return kit::Error("the password holds a NUL byte");
  // SQLConnect takes the lengths as SQLSMALLINT; SQL Server allows 128 characters anyway.
  if (s.user.size() > 4000) return kit::Error("the user name is too long");
  if (s.password.size() > 4000) return kit::Error("the password is too long");
  return kit::Error();
}

}  // namespace qz::sql
