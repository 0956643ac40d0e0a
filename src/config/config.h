// The option registry of the process and its configuration sources.
//
// One `Config` (Global()) holds every option of the process. Declarers bind their variables
// to named options with `Add` before the one `Parse`, which layers, highest first, the
// command line, the environment (prefix + "_" + name, e.g. QZ_API_TOKEN), the JSON
// configuration files (an earlier file before a later one) and the parameter store, and
// records which source set each option. The shared start-up later fills the options no local
// source set through `SetMultipleWithSource("api", ...)`. `version`, `build-version`, `help`,
// `h` and `help-json` print and end the process.
//
// A value an option rejects leaves its source as it was and its variable as the option's kind
// leaves it: unchanged, except that a list given no item is left empty. The values of
// sensitive options and the passwords of URLs never appear in usage texts or error messages.
//
// A configuration file is read as os::ReadTrustedFile reads (no other user could have made,
// written or swapped it, a regular file, at most 1 MiB): one named on purpose that is refused
// ends the parse with why, a default one that exists but cannot be used is skipped with a
// notice (`Notices`).
//
// Not thread-safe: declaration and parsing happen on the main task during start-up; the
// variables are only read afterwards. Tests build private Config objects and inject the
// environment, the command line, standard output and the exit.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/parameter_store.h"
#include "config/value.h"
#include "kit/error.h"

namespace qz::config {

// An option's current text, the source that set it ("" for the default) and whether it is
// sensitive.
struct CurrentOption {
  std::string Value;
  std::string Source;
  bool Sensitive = false;
  bool operator==(const CurrentOption&) const = default;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

struct Option {
  std::string name;
  std::string usage;
  std::string def;      // String() of the value when it was declared
  Value* value = nullptr;
  std::unique_ptr<Value> owned;  // the binding made for a basic-kind variable
};

// Source names.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";

class Config {
 public:
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Identity, filled by the program before the first declaration.
  std::string name;
  Version version;
  std::string synopsis;
  std::string config_file;             // variable of config-file: comma-separated files
  std::string env_prefix;              // "QZ"
  std::string parameter_store_prefix;  // variable of parameter-store-prefix
  std::string build_version;
  // For a program that takes options only: a word left over after them (the first word that
  // is no option ends them, as does "--") ends Parse with an error that names it, rather
  // than leaving the options after it unread. Otherwise such words are ignored.
  bool no_arguments = false;

  // The first call declares the layer's own options (config-file, parameter-store-prefix,
  // version, build-version, help, h, help-json); every call starts a fresh record of sources.
  void Init();

  // Declares an option bound to *p: bool, any integer, double, std::string,
  // std::chrono::nanoseconds, an enumeration (as its underlying integer) or any Value
  // object. Any other type panics with "variable type not supported for option <name>";
  // a name declared twice panics.
  template <typename T>
  void Add(T* p, std::string_view option, std::string_view usage) {
    if constexpr (std::is_base_of_v<Value, T>) {
      Declare(option, usage, p, nullptr);
    } else {
      Declare(option, usage, nullptr, MakeValue(p));
    }
  }

  // As Add, with the values the option accepts bounded to [lo, hi] (see RangedValue).
  template <typename T>
  void Add(T* p, std::string_view option, std::string_view usage, T lo, T hi) {
    Declare(option, usage, nullptr, std::make_unique<RangedValue<T>>(p, lo, hi));
  }
  // As Add, with only an upper bound: for an option whose every value below a threshold
  // means "off", where only large values would ask more than the agent can serve.
  template <typename T>
  void AddAtMost(T* p, std::string_view option, std::string_view usage, T hi) {
    Declare(option, usage, nullptr, std::make_unique<RangedValue<T>>(p, RangedValue<T>::Lowest(), hi));
  }

  void Hide(std::initializer_list<std::string_view> names);
  void Hide(const std::vector<std::string>& names);
  void MarkSensitive(std::initializer_list<std::string_view> names);
  bool IsSensitive(std::string_view option) const { return sensitive_.count(std::string(option)) > 0; }
  bool IsHidden(std::string_view option) const;

  // The declared option, or null.
  const Option* Lookup(std::string_view option) const;
  // Whether any source has set the option.
  bool IsSet(std::string_view option) const { return set_.count(std::string(option)) > 0; }
  // The source that set the option, "" for the default.
  std::string Source(std::string_view option) const;
  // The same in words for a message: "the command line", "the environment variable
  // QZ_LOG_TYPE", "the configuration file /etc/quenzar/agent.json", "the AWS parameter
  // store"; a caller's source by its name; "" for the default.
  std::string SourceText(std::string_view option) const;

  // Every declared option, hidden ones included.
  CurrentOptions CurrentConfig() const;

  // Layers every source (see the file comment). Without a list, the process's command line
  // (source "cmdline"); with one, that list (source "args"). Returns the first error that
  // ends the parse; the error names the source, the option and the (masked) value.
  kit::Error Parse();
  kit::Error Parse(std::vector<std::string> args);

  // What the last Parse has to tell the operator without ending (a default configuration
  // file not used and why, a file that others may read holding the API token, a secret on
  // the command line): one line each, for the caller to log at WARN.
  const std::vector<std::string>& Notices() const { return notices_; }

  // Sets, in name order, every declared option of `values` that is not yet set; successes
  // record `source`, rejected values and undeclared names are ignored.
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values);

  // The option values carried by environment entries ("NAME=value") for this prefix.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;

  // Usage text (Name is Synopsis, defaults, current values) and JSON help.
  std::string UsageText(bool show_hidden);
  void Usage(bool show_hidden);
  std::string UsageJSONText(bool with_scope, bool indent);
  void UsageJSON(bool with_scope, bool indent);
  // The JSON help with scope, without a final newline.
  kit::Result<std::string> MarshalJSON();

  // The text of an option's value as people may see it: "<sensitive>" for a sensitive
  // option with a value, URL passwords masked otherwise.
  std::string Displayed(std::string_view option, std::string_view text) const;

  // --- seams --------------------------------------------------------------------------------
  // The process's command line (argv[0] included); read from /proc/self/cmdline when unset.
  void SetCommandLine(int argc, const char* const* argv);
  // The same, from the process's own argv, whose bytes every local user may read in
  // /proc/<pid>/cmdline: once a parse of it succeeds, the values of sensitive options and the
  // user information of URLs in it ("scheme://user:pass@") are overwritten there (the
  // option set keeps its copy), with a notice.
  void SetCommandLine(int argc, char** argv);
  void SetCommandLine(std::vector<std::string> argv);
  // The environment entries; the process environment when unset.
  void SetEnvironment(std::vector<std::string> environ);
  // Where usage, help and version texts go (standard output by default).
  void SetStdout(std::function<void(std::string_view)> out);
  // How the version and help paths end the process (kit::exit by default).
  void SetExit(std::function<void(int)> exit);
  // The parameter-store client maker; DefaultParameterStoreFactory() when unset.
  void SetParameterStoreFactory(ParameterStoreFactory factory);

 private:
  template <typename T>
  static std::unique_ptr<Value> MakeValue(T* p) {
    if constexpr (std::is_same_v<T, bool>) {
      return std::make_unique<BoolValue>(p);
    } else if constexpr (std::is_integral_v<T>) {
      return std::make_unique<IntegerValue<T>>(p);
    } else if constexpr (std::is_same_v<T, double>) {
      return std::make_unique<FloatValue>(p);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return std::make_unique<StringValue>(p);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      return std::make_unique<DurationValue>(p);
    } else if constexpr (std::is_enum_v<T>) {
      return std::make_unique<EnumValue<T>>(p);
    } else {
      return nullptr;
    }
  }

  // The first-time part of Init: the usage and JSON forms need the layer's own options but
  // must not wipe the record of sources, or serialising a Config would lose them.
  void Declared();
  void Declare(std::string_view option, std::string_view usage, Value* v, std::unique_ptr<Value> owned);
  // Sets one option from a source; on error nothing is recorded and the variable is as the
  // value's Set left it.
  kit::Error SetOption(Option& opt, std::string_view text);
  kit::Error ParseFrom(std::vector<std::string> args, bool given);
  kit::Error ParseArgs(const std::vector<std::string>& args);
  // Sets the options of args, from *stop on; leaves *stop at the first word that is not
  // one (past a "--"), or at the end.
  kit::Error ParseOptions(const std::vector<std::string>& args, size_t* stop);
  kit::Error StrayArgument(const std::vector<std::string>& args, size_t i) const;
  void ApplyEnvironment(const std::string* source);
  kit::Error ApplyFiles(bool preliminary, const std::string* source);
  kit::Error ApplyParameterStore();
  std::vector<std::string> Environment() const;
  std::vector<std::string> CommandLine() const;
  std::string InvalidValue(const Option& opt, std::string_view text, const kit::Error& reason) const;
  void Emit(std::string_view text);
  void Exit(int status);
  std::vector<const Option*> Listed(bool show_hidden) const;
  std::string EncodeJSON(bool with_scope) const;

  bool initialised_ = false;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::map<std::string, std::string> sources_;
  std::map<std::string, std::string> files_;  // the configuration file that set an option
  std::set<std::string> set_;  // options set by any source so far

  bool show_version_ = false;
  bool show_build_version_ = false;
  bool show_help_ = false;
  bool show_help_json_ = false;
  std::shared_ptr<ParameterStore> parameter_store_;

  std::vector<std::string> notices_;
  // Where the last parse of the command line met a secret: the argument's index in the
  // command line (argv[0] is 0), and the bytes of the secret in it.
  struct Secret {
    std::string option;
    size_t arg = 0;
    size_t offset = 0;
    size_t length = 0;
  };
  std::vector<Secret> secrets_;
  // Overwrites the secrets_ in argv_, and says so.
  void HideSecrets();
  char** argv_ = nullptr;
  int argc_ = 0;

  bool have_command_line_ = false;
  std::vector<std::string> command_line_;
  bool have_environment_ = false;
  std::vector<std::string> environment_;
  std::function<void(std::string_view)> stdout_;
  std::function<void(int)> exit_;
  ParameterStoreFactory parameter_store_factory_;
};

// The process-wide option set.
Config& Global();

}  // namespace qz::config
