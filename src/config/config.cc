/*
 * Keeps the bookkeeping of the option registry. Options are declared into options_ under their
 * name; SetOption is the single path that records an option in set_, and callers then record which
 * source set it in sources_. Sources are applied highest first, so SetMultipleWithSource skips
 * anything already set. The file also provides the seams for the command line, environment,
 * standard output and exit, plus a process-wide parameter-store factory guarded by a mutex.
 */
#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "config/mask.h"
#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/text.h"

// The process environment, walked by Environment() when no list was injected.
extern char** environ;

namespace qz::config {
namespace {

// The setter and the getter both hold this mutex, so the getter returns a consistent copy of the
// factory.
std::mutex g_factory_mu;
ParameterStoreFactory& factory_slot() {
  // The factory is heap-allocated and never freed, so it stays valid through static destruction.
  static auto* f = new ParameterStoreFactory();
  return *f;
}

// Writes to descriptor 1, continuing after partial writes and retrying on EINTR; any other error
// silently drops the rest of the text.
void WriteStdout(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void SetDefaultParameterStoreFactory(ParameterStoreFactory factory) {
  std::lock_guard<std::mutex> l(g_factory_mu);
  factory_slot() = std::move(factory);
}

ParameterStoreFactory DefaultParameterStoreFactory() {
  std::lock_guard<std::mutex> l(g_factory_mu);
  return factory_slot();
}

Config::Config() = default;

Config& Global() {
  // Never destroyed: other threads read option variables until the process ends.
  static Config* c = new Config();
  return *c;
}

// Each call clears the recorded sources and file names; the options themselves are declared only
// by the first call.
void Config::Init() {
  sources_.clear();
  files_.clear();
  Declared();
}

void Config::Declared() {
  // Without this guard, a second Init would declare the same names again and panic as a
  // redefinition.
  if (initialised_) return;
  initialised_ = true;
  Add(&config_file, "config-file", "Read configuration from this array of files");
  Add(&parameter_store_prefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
  Add(&show_version_, "version", "Show version and exit");
  Add(&show_build_version_, "build-version", "Show build version and exit");
  Add(&show_help_, "help", "Show this usage message");
  // "help" and "h" are bound to the same variable, and "h" is hidden from usage.
  Add(&show_help_, "h", "Show this usage message");
  Add(&show_help_json_, "help-json", "Show this usage message as JSON");
  hidden_.push_back("h");
  hidden_.push_back("build-version");
}

void Config::Declare(std::string_view option, std::string_view usage, Value* v, std::unique_ptr<Value> owned) {
  // MakeValue returns null for unsupported types, so when both pointers are null the type has no
  // binding.
  if (!v && !owned) kit::panic(fmt::format("variable type not supported for option {}", option));
  if (options_.find(option) != options_.end()) kit::panic(fmt::format("{} flag redefined: {}", name, option));
  Option opt;
  opt.name = std::string(option);
  opt.usage = std::string(usage);
  opt.owned = std::move(owned);
  opt.value = v ? v : opt.owned.get();
  // The default text is taken at declaration, before any source has set the variable.
  opt.def = opt.value->String();
  options_.emplace(opt.name, std::move(opt));
}

void Config::Hide(std::initializer_list<std::string_view> names) {
  for (auto n : names) hidden_.emplace_back(n);
}

void Config::Hide(const std::vector<std::string>& names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}

void Config::MarkSensitive(std::initializer_list<std::string_view> names) {
  for (auto n : names) sensitive_.emplace(n);
}

bool Config::IsHidden(std::string_view option) const {
  return std::find(hidden_.begin(), hidden_.end(), option) != hidden_.end();
}

const Option* Config::Lookup(std::string_view option) const {
  auto it = options_.find(option);
  return it == options_.end() ? nullptr : &it->second;
}

std::string Config::Source(std::string_view option) const {
  auto it = sources_.find(std::string(option));
  return it == sources_.end() ? std::string() : it->second;
}

std::string Config::SourceText(std::string_view option) const {
  const std::string source = Source(option);
  if (source.empty()) return "";
  if (source == kSourceCmdline) return "the command line";
  if (source == kSourceArgs) return "the arguments";
  if (source == kSourceEnviron) {
    // Rebuilds the variable name from the option name: prefix "QZ" and option "log-type" give
    // QZ_LOG_TYPE.
    std::string var = env_prefix + "_" + std::string(option);
    for (char& c : var) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "the environment variable " + var;
  }
  if (source == kSourceCfgfile) {
    auto it = files_.find(std::string(option));
    return it == files_.end() ? "a configuration file" : "the configuration file " + it->second;
  }
  if (source == kSourceAwsps) return "the AWS parameter store";
  // A source this layer does not name, such as "api", is returned as it stands.
  return source;
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [n, opt] : options_) {
    CurrentOption c;
    // The snapshot leaves the process (it is reported to the hosted API): passwords inside
    // URLs are masked; a sensitive value travels with its flag for the receiver to honour.
    c.Sensitive = IsSensitive(n);
    // Sensitive values are kept raw in the snapshot, next to their flag; every other value has its
    // URL passwords masked.
    c.Value = c.Sensitive ? opt.value->String() : MaskURLPasswords(opt.value->String());
    c.Source = Source(n);
    out.emplace(n, std::move(c));
  }
  return out;
}

std::string Config::Displayed(std::string_view option, std::string_view text) const {
  // A sensitive option is answered with kSensitiveMask before the text is looked at.
  if (IsSensitive(option)) return std::string(kSensitiveMask);
  return MaskURLPasswords(text);
}

kit::Error Config::SetOption(Option& opt, std::string_view text) {
  // A rejected value leaves the variable as its kind's Set leaves it (a list given no item
  // is left empty) and the option unset, so that a lower source may still set it.
  kit::Error err = opt.value->Set(text);
  if (err) return err;
  // An option is recorded as set only when its value accepted the text.
  set_.insert(opt.name);
  return {};
}

std::string Config::InvalidValue(const Option& opt, std::string_view text, const kit::Error& reason) const {
  std::string why = reason.message();
  if (IsSensitive(opt.name)) {
    if (!text.empty()) {
      // Every occurrence of the raw text in the reason is replaced, with the search resuming after
      // the inserted mask: text "abc" and reason "bad abc" give "bad " plus the mask. Empty text
      // is skipped, since it would match at every position.
      for (size_t p = why.find(text); p != std::string::npos; p = why.find(text, p + kSensitiveMask.size()))
        why.replace(p, text.size(), kSensitiveMask);
    }
    return fmt::format("invalid value {} for flag -{}: {}", kSensitiveMask, opt.name, why);
  }
  return MaskURLPasswords(fmt::format("invalid value {} for flag -{}: {}", kit::quote(text), opt.name, why));
}

void Config::SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) {
  for (const auto& [n, v] : values) {
    auto it = options_.find(n);
    // Undeclared names and options already set by a higher source are skipped, and the map yields
    // the names in order.
    if (it == options_.end() || IsSet(n)) continue;
    // An empty kit::Error means success, and only then is the source recorded.
    if (!SetOption(it->second, v)) sources_[n] = std::string(source);
  }
}

std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& env) const {
  std::map<std::string, std::string> out;
  std::string prefix = env_prefix + "_";
  for (const auto& e : env) {
    // "QZ_LOG_TYPE=a=b" gives key "log-type" and value "a=b": only the first '=' splits the entry.
    // An entry without '=' is skipped.
    if (e.compare(0, prefix.size(), prefix) != 0) continue;
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq < prefix.size()) continue;
    std::string key = e.substr(prefix.size(), eq - prefix.size());
    for (char& c : key) {
      if (c == '_') c = '-';
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[key] = e.substr(eq + 1);  // a later entry wins
  }
  return out;
}

void Config::SetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> v;
  // Null argv entries become empty strings, so later indexes still line up with argv.
  for (int i = 0; i < argc; ++i) v.emplace_back(argv[i] ? argv[i] : "");
  SetCommandLine(std::move(v));
}

void Config::SetCommandLine(int argc, char** argv) {
  SetCommandLine(argc, static_cast<const char* const*>(argv));
  // The raw argv is kept after copying it, so that the secrets found there can later be
  // overwritten in place.
  argc_ = argc;
  argv_ = argv;
}

void Config::SetCommandLine(std::vector<std::string> argv) {
  // The flag tells an injected empty list apart from no list at all.
  have_command_line_ = true;
  command_line_ = std::move(argv);
}

void Config::SetEnvironment(std::vector<std::string> env) {
  have_environment_ = true;
  environment_ = std::move(env);
}

void Config::SetStdout(std::function<void(std::string_view)> out) { stdout_ = std::move(out); }
void Config::SetExit(std::function<void(int)> exit) { exit_ = std::move(exit); }
void Config::SetParameterStoreFactory(ParameterStoreFactory factory) { parameter_store_factory_ = std::move(factory); }

std::vector<std::string> Config::Environment() const {
  if (have_environment_) return environment_;
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> Config::CommandLine() const {
  if (have_command_line_) return command_line_;
  std::vector<std::string> out;
  // Splits the NUL-separated arguments: "a\0\0b\0" gives "a", "" and "b", with no empty entry
  // after the final NUL. An unreadable file gives an empty list.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    size_t nul = all.find('\0', start);
    if (nul == std::string::npos) nul = all.size();
    out.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

void Config::Emit(std::string_view text) {
  // An injected writer takes the place of standard output.
  if (stdout_) stdout_(text);
  else WriteStdout(text);
}

void Config::Exit(int status) {
  // An injected exit takes the place of kit::exit, so this returns whenever the injected function
  // returns.
  if (exit_) exit_(status);
  else kit::exit(status);
}

}  // namespace qz::config
