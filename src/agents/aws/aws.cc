/*
 * Turns CloudWatch namespaces and metric names into lower-case, underscore-separated parts joined
 * by dots, and describes which AWS credential sources the environment points at. ConvertPart
 * appends one converted part at a time to the growing name. ExamineEnvVars and the root-file
 * helpers read variables and files only through an EnvSeams, so tests can supply their own.
 */
#include "agents/aws/aws.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace qz::aws {
namespace {

bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// Appends part in lower case, adding '_' at a word break: after a lower-case letter before a
// capital, or inside a run of capitals before the capital that starts a lower-case word. In
// 'CPUUtilization' the second U is followed by 't', which gives 'cpu_utilization'.
void ConvertPart(std::string& out, std::string_view part) {
  const size_t start = out.size();
  int prev = charOther;
  // Cleared for the rest of the part once the 'IOsPS' tail is reached, so 'readIOsPS' gives
  // 'read_iosps' and not 'read_ios_ps'.
  bool underscores = true;
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (Upper(c)) {
      if (underscores) {
        bool next_lower = i + 1 < part.size() && Lower(part[i + 1]);
        // "IOPs": the trailing 's' is a plural, not the start of a new word.
        bool plural_s = next_lower && part[i + 1] == 's' && i + 2 == part.size();
        if (prev == charLower || (prev == charUpper && next_lower && !plural_s)) {
          out += '_';
          // "readIOsPS" is one word in the enhanced-monitoring figures.
          if (part.substr(i) == "IOsPS") underscores = false;
        }
      }
      out += static_cast<char>(c - 'A' + 'a');
      prev = charUpper;
    } else if (Lower(c)) {
      out += c;
      prev = charLower;
    } else if (Digit(c)) {
      out += c;
      prev = charDigit;
    } else {
      // Any other byte becomes a single '_', with none at the start of the part or after another
      // such byte, so 'AWS/RDS' gives 'aws_rds'.
      if (prev != charOther) out += '_';
      prev = charOther;
    }
  }
  // Only a trailing '_' that this part wrote is removed, so 'Read/' gives 'read'.
  if (out.size() > start && out.back() == '_') out.pop_back();
}

}  // namespace

std::string CwToQZMetricName(std::string_view prefix, std::string_view cw_namespace, std::string_view name) {
  std::string out(prefix);
  std::string_view parts[2] = {cw_namespace, name};
  // An empty namespace is skipped, and a '.' goes in only after something already written, so an
  // empty prefix adds no leading dot.
  for (size_t i = cw_namespace.empty() ? 1 : 0; i < 2; ++i) {
    if (!out.empty()) out += '.';
    ConvertPart(out, parts[i]);
  }
  return out;
}

EnvSeams ProcessEnv() {
  EnvSeams e;
  e.getenv = [](const std::string& k) -> std::optional<std::string> {
    const char* v = std::getenv(k.c_str());
    // An empty value counts as unset.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  e.exists = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  return e;
}

namespace {

// Root's file when the process names none and has no home: a service run as root.
std::string RootsFile(const EnvSeams& env, const char* variable, const std::string& root) {
  // If any of the three is set, the AWS session finds its files the usual way, so no file is
  // forced.
  for (const char* var : {variable, "HOME", "USERPROFILE"}) {
    if (env.getenv(var)) return "";
  }
  return env.exists(root) ? root : "";
}

}  // namespace

std::string ForcedCredentialsFile(const EnvSeams& env) {
  return RootsFile(env, "AWS_SHARED_CREDENTIALS_FILE", "/root/.aws/credentials");
}

std::string ForcedConfigFile(const EnvSeams& env) { return RootsFile(env, "AWS_CONFIG_FILE", "/root/.aws/config"); }

std::string ExamineEnvVars() { return ExamineEnvVars(ProcessEnv()); }

std::string ExamineEnvVars(const EnvSeams& env) {
  auto set = [&](const char* k) { return env.getenv(k).has_value(); };
  std::string s;
  if (!set("AWS_ACCESS_KEY_ID") && !set("AWS_ACCESS_KEY")) {
    s = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  } else if (!set("AWS_SECRET_ACCESS_KEY") && !set("AWS_SECRET_KEY")) {
    s = "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set";
  } else {
    s = "AWS_*_KEY set";
  }

  // An explicit credentials file decides the finding by itself, and neither the home directories
  // nor the root file are looked at.
  if (auto file = env.getenv("AWS_SHARED_CREDENTIALS_FILE")) {
    if (!env.exists(*file)) return fmt::format("{}; AWS_SHARED_CREDENTIALS_FILE {} does not exist", s, *file);
    return fmt::format("{}; using AWS_SHARED_CREDENTIALS_FILE = {}", s, *file);
  }
  if (set("AWS_WEB_IDENTITY_TOKEN_FILE") && set("AWS_ROLE_ARN")) s += "; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set";
  // HOME is tried before USERPROFILE. The first one that is set ends the check, whether or not its
  // file exists.
  for (const char* var : {"HOME", "USERPROFILE"}) {
    auto dir = env.getenv(var);
    if (!dir) continue;
    std::string path = *dir + "/.aws/credentials";
    if (!env.exists(path)) return fmt::format("{}; {} is {} but {} does not exist", s, var, *dir, path);
    return fmt::format("{}; using {} for {}", s, var, path);
  }
  // Reached only when none of the file or home variables is set, so this is the root file if it
  // exists.
  const std::string forced = ForcedCredentialsFile(env);
  if (forced.empty()) return s + "; creds file not found";
  return fmt::format("{}; forced AWS_SHARED_CREDENTIALS_FILE to {}", s, forced);
}

}  // namespace qz::aws
