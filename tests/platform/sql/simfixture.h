// A tdssim server on loopback for the client tests, and helpers to build URLs for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tdssim/pki.h"
#include "tdssim/server.h"

namespace qz::sql::testing {

// Percent-encodes every byte except letters, digits and "-._~", so user names, passwords and file
// paths can sit inside a URL; a space becomes "%20" and "/" becomes "%2F".
inline std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

inline std::unique_ptr<tdssim::Server> StartSim(tdssim::ServerOptions o = {}) {
  auto s = std::make_unique<tdssim::Server>(std::move(o));
  // Started before it is handed back, so callers can connect at once.
  s->start();
  return s;
}

inline std::string Url(const tdssim::Server& s, const std::string& user, const std::string& pass,
                       const std::string& settings = "") {
  // An IPv6 host such as "::1" must be bracketed, "[::1]", or its colons would read as the port
  // separator.
  std::string host = s.host().find(':') != std::string::npos ? "[" + s.host() + "]" : s.host();
  // Settings are appended unescaped; callers escape their own values.
  return "sqlserver://" + Escape(user) + ":" + Escape(pass) + "@" + host + ":" + std::to_string(s.port()) +
         "?app+name=QZTEST&dial+timeout=5" + (settings.empty() ? "" : "&" + settings);
}

}  // namespace qz::sql::testing
