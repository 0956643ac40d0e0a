// The layered parse: command line, environment, configuration files, parameter store.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/mask.h"
#include "core/os/trusted.h"
#include "kit/text.h"

namespace qz::config {
namespace {

// Far more pages than any listing of one prefix needs (ten parameters a page).
constexpr int kMaxParameterPages = 1000;

// The largest configuration file read: far more than every option's value takes.
constexpr size_t kMaxConfigFileBytes = size_t{1} << 20;

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// A number in plain decimal: integers exactly, other values as the shortest fixed-point
// text that reads back to the same double (never exponent form).
std::string PlainNumber(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  double d = v.get<double>();
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return kit::format_float(d);
  return std::string(buf, r.ptr);
}

// The option text of a configuration-file value; false when the key carries no value.
bool JsonText(const nlohmann::json& v, std::string* out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::string:
      *out = v.get<std::string>();
      return true;
    case nlohmann::json::value_t::boolean:
      *out = v.get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      *out = PlainNumber(v);
      return true;
    case nlohmann::json::value_t::array: {
      // A list option written as a JSON array: its items joined by commas.
      std::string s;
      bool first = true;
      for (const auto& item : v) {
        std::string t;
        if (item.is_array() || item.is_object()) t = item.dump();
        else if (!JsonText(item, &t)) continue;
        if (!first) s.push_back(',');
        s += t;
        first = false;
      }
      *out = std::move(s);
      return true;
    }
    default:
      *out = v.dump();
      return true;
  }
}

}  // namespace

kit::Error Config::ParseArgs(const std::vector<std::string>& args) {
  size_t i = 0;
  kit::Error err = ParseOptions(args, &i);
  if (err || !no_arguments || i >= args.size()) return err;
  return StrayArgument(args, i);
}

kit::Error Config::StrayArgument(const std::vector<std::string>& args, size_t i) const {
  // The option before the word, when it is one: a boolean written with its value as a
  // separate word is the usual cause.
  const Option* before = nullptr;
  if (i > 0 && args[i - 1].size() > 1 && args[i - 1][0] == '-' && args[i - 1] != "--") {
    std::string n = args[i - 1].substr(args[i - 1][1] == '-' ? 2 : 1);
    const bool bare = n.find('=') == std::string::npos;
    n = n.substr(0, n.find('='));
    auto it = options_.find(n);
    if (it != options_.end()) before = &it->second;
    // Never echo what may be a secret split off its option.
    if (before && IsSensitive(n)) {
      return kit::Error::format("unexpected argument after -{} (no option after it is read): this program takes "
                                "options only",
                                n);
    }
    if (before && !(bare && before->value->IsBoolFlag())) before = nullptr;
  }
  // A word that looks like an option (after "--") may carry a value: only its name is shown.
  std::string word = args[i][0] == '-' ? args[i].substr(0, args[i].find('=')) : args[i];
  if (before && kit::parse_bool(word).ok()) {
    return kit::Error::format(
        "unexpected argument {} (no option after it is read): a boolean option takes its value as -name=value, "
        "as in -{}={}",
        kit::quote(word), before->name, word);
  }
  return kit::Error::format(
      "unexpected argument {} (no option after it is read): this program takes options only, and a boolean "
      "option takes its value as -name=value",
      kit::quote(word));
}

kit::Error Config::ParseOptions(const std::vector<std::string>& args, size_t* stop) {
  size_t& i = *stop;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // the first non-option (or a lone "-") stops
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string n = s.substr(dashes);
    if (n.empty() || n[0] == '-' || n[0] == '=') {
      // Only the part before '=': what follows may be a secret meant for some option.
      return kit::Error("bad flag syntax: " + s.substr(0, s.find('=')));
    }
    ++i;
    bool has_value = false;
    std::string value;
    size_t eq = n.find('=');
    if (eq != std::string::npos) {
      value = n.substr(eq + 1);
      n.resize(eq);
      has_value = true;
    }
    auto it = options_.find(n);
    if (it == options_.end()) return kit::Error("flag provided but not defined: -" + n);
    Option& opt = it->second;
    if (opt.value->IsBoolFlag()) {
      if (!has_value) value = "true";
    } else {
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return kit::Error("flag needs an argument: -" + n);
    }
    if (kit::Error err = SetOption(opt, value)) return kit::Error(InvalidValue(opt, value, err));
    // The value is the end of the argument it is in: the last one read (a bare boolean's
    // value is in none).
    const size_t arg = i - 1;
    if (args[arg].size() < value.size() || !std::string_view(args[arg]).ends_with(value)) continue;
    const size_t at = args[arg].size() - value.size();
    if (IsSensitive(n)) {
      if (!value.empty()) secrets_.push_back({n, arg + 1, at, value.size()});
    } else if (size_t scheme = value.find("://"); scheme != std::string::npos) {
      // What the usage masks of a URL: its user information, as kit::mask_url_userinfo.
      const size_t start = scheme + 3;
      const size_t end = value.rfind('@');
      if (end != std::string::npos && end > start) secrets_.push_back({n, arg + 1, at + start, end - start});
    }
  }
  return {};
}

void Config::HideSecrets() {
  std::vector<std::string> options, variables;
  for (const Secret& s : secrets_) {
    // Only where argv still holds the very text parsed.
    if (s.arg >= static_cast<size_t>(argc_) || argv_[s.arg] == nullptr || s.arg >= command_line_.size()) continue;
    char* text = argv_[s.arg];
    if (std::strlen(text) != command_line_[s.arg].size() || s.offset + s.length > command_line_[s.arg].size()) continue;
    std::memset(text + s.offset, 'x', s.length);
    const std::string option = "-" + s.option;
    if (std::find(options.begin(), options.end(), option) != options.end()) continue;
    options.push_back(option);
    std::string variable = env_prefix + "_" + s.option;
    for (char& c : variable) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    variables.push_back(variable);
  }
  secrets_.clear();
  if (options.empty()) return;
  notices_.push_back(fmt::format(
      "a secret on the command line ({}) could be read by every local user until it was overwritten now: give it "
      "as {} or in a configuration file of mode 0600 instead",
      fmt::join(options, ", "), fmt::join(variables, " or ")));
}

void Config::ApplyEnvironment(const std::string* source) {
  for (const auto& [n, v] : Normalize(Environment())) {
    auto it = options_.find(n);
    if (it == options_.end()) continue;
    if (source && IsSet(n)) continue;  // the layered pass fills only what is still unset
    if (SetOption(it->second, v)) continue;  // a bad value in the environment is ignored
    if (source) sources_[n] = *source;
  }
}

kit::Error Config::ApplyFiles(bool preliminary, const std::string* source) {
  bool explicit_list = IsSet("config-file");
  for (const std::string& file : SplitComma(config_file)) {
    if (file.empty()) continue;
    // A configuration file names where the API token goes: it is read under the rules of
    // every file the agent takes from outside (no other user could have written or swapped
    // it, a regular file, a bound), so that nothing is waited for or read without end.
    auto read = os::ReadTrustedFile(file, kMaxConfigFileBytes);
    if (!read.ok()) {
      const kit::Error& e = read.error();
      if (e.code() == ENOENT || e.code() == ENOTDIR) {
        if (preliminary || !explicit_list) continue;
        return kit::Error::format("open {}: {}", file, std::strerror(int(e.code())));
      }
      if (preliminary) continue;
      // A file named on purpose that cannot be used ends the parse; a default file that
      // exists but cannot be used is skipped, and said: an operator would otherwise see only
      // what its options' absence leads to.
      if (explicit_list) return kit::Error("config file " + e.message());
      notices_.push_back("configuration file not used: " + e.message());
      continue;
    }
    const std::string& content = read->content;
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(content);
    } catch (const nlohmann::json::parse_error& e) {
      // A configuration file may hold the API token: its bytes never go into the message.
      return kit::Error::format("config file {}: {}", file, kit::json_error_text(e.what(), e.byte, content));
    } catch (const nlohmann::json::exception& e) {
      return kit::Error::format("config file {}: {}", file, kit::json_error_text(e.what(), 0, content));
    }
    if (!doc.is_object()) return kit::Error::format("config file {}: not a JSON object", file);
    if (!preliminary && (read->mode & S_IROTH) != 0 && doc.contains("api-token")) {
      notices_.push_back(fmt::format("configuration file {} is readable by others (mode {:04o}), and it holds the "
                                     "API token",
                                     file, read->mode));
    }
    for (const auto& [key, v] : doc.items()) {
      auto it = options_.find(key);
      if (it == options_.end()) continue;  // other programs' options share the files
      if (!preliminary && IsSet(key)) continue;
      std::string text;
      if (!JsonText(v, &text)) continue;
      if (kit::Error err = SetOption(it->second, text))
        return kit::Error::format("config file {}: {}", file, InvalidValue(it->second, text, err));
      if (source) {
        sources_[key] = *source;
        files_[key] = file;
      }
    }
  }
  return {};
}

kit::Error Config::ApplyParameterStore() {
  std::map<std::string, std::string> collected;
  for (std::string prefix : SplitComma(parameter_store_prefix)) {
    if (prefix.empty()) continue;
    if (prefix.back() != '/') prefix.push_back('/');
    GetParametersByPathRequest req;
    req.path = prefix;
    req.with_decryption = true;
    req.recursive = false;
    // Tokens already followed in this listing. A store that answers with the token it was
    // just sent has no further page; one that hands out an older token again would page
    // for ever.
    std::set<std::string> seen;
    for (int pages = 1;; ++pages) {
      auto resp = parameter_store_->GetParametersByPath(req);
      if (!resp.ok()) return resp.error().wrap("parameter store " + prefix);
      if (!resp->has_value()) return kit::Error("parameter store " + prefix + ": unexpected EOF");
      const GetParametersByPathResponse& page = **resp;
      for (const auto& p : page.parameters) {
        if (!p || !p->name) continue;
        const std::string& pname = *p->name;
        if (pname.size() <= prefix.size()) continue;
        std::string key = pname.compare(0, prefix.size(), prefix) == 0 ? pname.substr(prefix.size()) : pname;
        collected.emplace(key, p->value.value_or(""));  // the first value seen wins
      }
      if (page.next_token.empty() || page.next_token == req.next_token) break;
      if (!seen.insert(page.next_token).second) {
        return kit::Error::format("parameter store {}: the store gave a next-page token seen before, after {} pages",
                                  prefix, pages);
      }
      if (pages >= kMaxParameterPages) {
        return kit::Error::format("parameter store {}: more than {} pages", prefix, kMaxParameterPages);
      }
      req.next_token = page.next_token;
    }
  }
  for (const auto& [key, v] : collected) {
    auto it = options_.find(key);
    if (it == options_.end() || IsSet(key)) continue;
    if (!SetOption(it->second, v)) sources_[key] = std::string(kSourceAwsps);
  }
  return {};
}

kit::Error Config::Parse() { return ParseFrom({}, false); }

kit::Error Config::Parse(std::vector<std::string> args) { return ParseFrom(std::move(args), true); }

kit::Error Config::ParseFrom(std::vector<std::string> args, bool given) {
  Init();
  notices_.clear();
  if (env_prefix.find('=') != std::string::npos) return kit::Error("invalid character in environment prefix: '='");

  std::string source;
  if (given) {
    source = std::string(kSourceArgs);
  } else {
    args = CommandLine();
    if (!args.empty()) args.erase(args.begin());
    source = std::string(kSourceCmdline);
  }
  const std::string where = given ? "arguments" : "command line";

  // Preliminary pass: lets version, help and parameter-store-prefix act when they come from
  // the environment or a file, and fails early on a bad file value. Records no source.
  // A file that cannot be used does not keep the version or the help from being printed
  // when the command line or the environment asks for them; otherwise it ends the parse.
  kit::Error file_err;
  {
    std::string saved_config_file = config_file;
    auto saved_sources = sources_;
    if (kit::Error err = ParseArgs(args)) return err.wrap(where);
    ApplyEnvironment(nullptr);
    file_err = ApplyFiles(true, nullptr);
    if (file_err && !show_version_ && !show_build_version_ && !show_help_ && !show_help_json_) return file_err;
    set_.clear();
    config_file = saved_config_file;
    sources_ = std::move(saved_sources);
  }

  parameter_store_.reset();
  if (!parameter_store_prefix.empty()) {
    ParameterStoreFactory factory = parameter_store_factory_ ? parameter_store_factory_ : DefaultParameterStoreFactory();
    if (!factory)
      return kit::Error("parameter-store-prefix is set but this build has no parameter-store client");
    auto client = factory();
    if (!client.ok()) return client.error().wrap("parameter store");
    if (!*client) return kit::Error("failed to create ssm client");
    parameter_store_ = *client;
  }

  std::map<std::string, std::string> remembered;
  for (const auto& n : set_) remembered[n] = options_.find(n)->second.value->String();
  secrets_.clear();
  if (kit::Error err = ParseArgs(args)) return err.wrap(where);
  for (const auto& n : set_) {
    auto it = remembered.find(n);
    std::string before = it == remembered.end() ? std::string() : it->second;
    if (options_.find(n)->second.value->String() != before) sources_[n] = source;
  }

  if (show_version_) {
    Emit(fmt::format("{} version {}\n", name, version.String()));
    Exit(0);
    return {};
  }
  if (show_build_version_) {
    Emit(build_version + "\n");
    Exit(0);
    return {};
  }

  const std::string environ_source(kSourceEnviron);
  ApplyEnvironment(&environ_source);
  const std::string file_source(kSourceCfgfile);
  if (kit::Error err = ApplyFiles(false, &file_source); err && !file_err) return err;
  if (parameter_store_) {
    if (kit::Error err = ApplyParameterStore()) return err;
  }

  if (show_help_json_) {
    UsageJSON(false, false);
    Exit(0);
    return {};
  }
  if (show_help_) {
    Usage(false);
    Exit(0);
    return {};
  }
  if (given) secrets_.clear();
  if (argv_ != nullptr) HideSecrets();
  return file_err;
}

}  // namespace qz::config
