#include "agents/common/credentials.h"

#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/common/variations.h"
#include "core/os/trusted.h"
#include "kit/text.h"

namespace qz::common {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// What a value that is not a text is, in the words an operator writing the file uses.
const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return "a JSON boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    case nlohmann::json::value_t::array: return "a list";
    case nlohmann::json::value_t::object: return "an object";
    default: return "not a text";
  }
}

// A key whose value is a secret: never written back into a message.
bool SecretKey(std::string_view key) {
  std::string lower;
  for (char c : key) lower.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  return lower.find("pass") != std::string::npos || lower.find("secret") != std::string::npos;
}

// `"port" is a number; write it as "1433"`: the key, what its value is and what is wanted.
kit::Error NotAText(const std::string& key, const nlohmann::json& v) {
  const bool scalar = v.is_number() || v.is_boolean();
  std::string wanted = scalar && !SecretKey(key) ? "write it as " + kit::quote(v.dump())
                                                 : std::string("write it as a text in double quotes");
  return kit::Error(fmt::format("{} is {}; {}", kit::quote(key), KindName(v), wanted));
}

// An object whose values are all strings; null values read as empty, as a map reader would.
kit::Result<Credentials> ReadFlat(const nlohmann::json& obj) {
  if (!obj.is_object()) return kit::Error(fmt::format("{}; write an object of texts", KindName(obj)));
  Credentials c;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.value().is_null()) {
      c[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) return NotAText(it.key(), it.value());
    c[it.key()] = it.value().get<std::string>();
  }
  return c;
}

// The keys the agent reads from a set of credentials.
bool KnownKey(std::string_view key) {
  static constexpr std::string_view kKnown[] = {"host",       "port",     "user",  "pass",
                                                "db",         "root",     "sslEnabled", "sslMode",
                                                "sslCA",      "awsRDSInstanceId", "awsRegion", "source",
                                                "source_db"};
  for (auto k : kKnown) {
    if (k == key) return true;
  }
  return false;
}

void NoteUnknownKeys(const Credentials& c, const std::string& entry, std::vector<std::string>* unknown) {
  if (unknown == nullptr) return;
  for (const auto& [k, v] : c) {
    if (KnownKey(k)) continue;
    unknown->push_back(entry.empty() ? kit::quote(k) : fmt::format("{} (entry {})", kit::quote(k), kit::quote(entry)));
  }
}

class Container final : public CredsContainer {
 public:
  std::map<HostPort, Credentials> credentials;

  std::optional<Credentials> GetCredsForHostPort(const HostPort& wanted) const override {
    const Credentials* best = nullptr;
    int best_wild = 3;
    for (const auto& [key, creds] : credentials) {
      auto [ok, wild] = key.Match(wanted);
      if (ok && wild < best_wild) {
        best = &creds;
        best_wild = wild;
      }
    }
    if (!best) return std::nullopt;
    return *best;
  }

  size_t Len() const override { return credentials.size(); }

  std::string String() const override {
    std::string out;
    for (const auto& [key, creds] : credentials) {
      if (!out.empty()) out += " ";
      out += fmt::format("{{{} {}}}:{}", key.host, key.port, kit::format_map(MaskPass(creds)));
    }
    return "map[" + out + "]";
  }
};

}  // namespace

std::string Get(const Credentials& c, const std::string& key) {
  auto it = c.find(key);
  return it == c.end() ? std::string() : it->second;
}

std::pair<bool, int> HostPort::Match(const HostPort& w) const {
  int wild = 0;
  bool hosts = host == w.host;
  if (!hosts && (host == "*" || w.host == "*")) {
    hosts = true;
    ++wild;
  }
  bool ports = port == w.port;
  if (!ports && (port == "*" || w.port == "*")) {
    ports = true;
    ++wild;
  }
  if (hosts && ports) return {true, wild};
  return {false, 0};
}

kit::Result<std::pair<std::string, std::string>> GetHostPortFromBinding(std::string_view text) {
  if (text.find(',') != std::string_view::npos) return kit::Error("unexpected ','");
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) return kit::Error("expected ':'");
  auto host = TrimSpace(text.substr(0, colon));
  auto port = TrimSpace(text.substr(colon + 1));
  if (host.empty() || port.empty()) return kit::Error("extra spaces");
  return std::pair{std::string(host), std::string(port)};
}

std::pair<std::unique_ptr<CredsContainer>, kit::Error> ParseCredsDocument(std::string_view text,
                                                                          std::vector<std::string>* unknown_keys) {
  if (unknown_keys != nullptr) unknown_keys->clear();
  auto empty = [] { return std::make_unique<Container>(); };
  auto doc_text = TrimSpace(text);
  if (doc_text.empty()) return {empty(), kit::Error()};
  if (doc_text.front() != '{') return {empty(), kit::Error("invalid json (does not start with '{')")};

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(doc_text);
  } catch (const nlohmann::json::parse_error& e) {
    // The reader's own text ends with the bytes it read, which may be a password.
    size_t lead = static_cast<size_t>(doc_text.data() - text.data());
    return {empty(), kit::Error(kit::json_error_text(e.what(), e.byte == 0 ? 0 : e.byte + lead, text))};
  } catch (const nlohmann::json::exception& e) {
    return {empty(), kit::Error(kit::json_error_text(e.what(), 0, text))};
  }

  auto flat = ReadFlat(doc);
  if (flat.ok()) {
    auto c = empty();
    NoteUnknownKeys(*flat, "", unknown_keys);
    if (!flat->empty()) c->credentials[HostPort{"*", "*"}] = std::move(*flat);
    return {std::move(c), kit::Error()};
  }

  // Keyed form: every value an object of strings. A document with no object among its values
  // was meant as one flat set, and its error is that of the flat form. Check the whole shape
  // first, so that an error is the same whatever the key order.
  bool keyed_form = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) keyed_form = keyed_form || it.value().is_object();
  if (!keyed_form) return {empty(), flat.error()};
  std::map<std::string, Credentials> keyed;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_object()) {
      return {empty(), kit::Error(fmt::format("{} is {} among entries keyed by \"host:port\"; write one set of "
                                              "credentials, or only entries keyed by \"host:port\"",
                                              kit::quote(it.key()),
                                              it.value().is_string() ? "a text" : KindName(it.value())))};
    }
    auto inner = ReadFlat(it.value());
    if (!inner.ok()) {
      return {empty(), kit::Error(fmt::format("entry {}: {}", kit::quote(it.key()), inner.error().message()))};
    }
    keyed[it.key()] = std::move(*inner);
  }
  auto c = empty();
  for (auto& [key, creds] : keyed) {
    auto hp = GetHostPortFromBinding(key);
    if (!hp.ok()) {
      if (unknown_keys != nullptr) unknown_keys->clear();
      return {empty(), kit::Error(fmt::format("invalid host:port {} ({})", kit::quote(key), hp.error().message()))};
    }
    NoteUnknownKeys(creds, key, unknown_keys);
    c->credentials[HostPort{hp->first, hp->second}] = std::move(creds);
  }
  return {std::move(c), kit::Error()};
}

std::pair<std::unique_ptr<CredsContainer>, kit::Error> newCredsContainer(const std::string& path, mode_t* mode,
                                                                         std::vector<std::string>* unknown_keys) {
  if (mode) *mode = 0;
  if (unknown_keys) unknown_keys->clear();
  if (path.empty()) return {std::make_unique<Container>(), kit::Error()};
  // It decides where the monitoring password goes: only a file no other user could have
  // written or swapped counts, and reading it never waits nor takes more than the bound.
  auto file = os::ReadTrustedFile(path, kMaxCredsFileBytes);
  if (!file.ok()) return {std::make_unique<Container>(), file.error()};
  if (mode) *mode = file->mode;
  auto [c, err] = ParseCredsDocument(file->content, unknown_keys);
  // The reader's own messages do not say which file was at fault.
  if (err) err = kit::Error(fmt::format("{}: {}", path, err.message()));
  return {std::move(c), std::move(err)};
}

}  // namespace qz::common
