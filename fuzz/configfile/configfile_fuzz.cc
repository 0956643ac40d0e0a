// libFuzzer target for the JSON configuration files. The input is written to a file that a
// private option registry reads, with options of every kind, two of them sensitive. Checks
// that the same file always gives the same outcome and values, and that a sensitive value
// never reaches an error, the usage text or the JSON help: for any input that starts with
// {"api-token":"S3NT1NEL or {"secret-n":"S3NT1NEL and holds that mark only once.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/value.h"
#include "../support/check.h"

using namespace qz;

namespace {

using qz::fuzzcheck::Occurrences;
using qz::fuzzcheck::Require;

const std::string& FilePath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/qz-configfile-fuzz-XXXXXX";
    int fd = ::mkstemp(tmpl);
    Require(fd >= 0, "no temporary file");
    ::close(fd);
    return std::string(tmpl);
  }();
  return path;
}

void WriteInput(const uint8_t* data, size_t size) {
  int fd = ::open(FilePath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  Require(fd >= 0, "cannot open the temporary file");
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    Require(n > 0, "cannot write the temporary file");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

struct Outcome {
  std::string error;
  std::string values;
  std::string usage;
  std::string help;
};

Outcome ParseOnce() {
  config::Config cfg;
  cfg.name = "qz-fuzz";
  cfg.env_prefix = "QZ";
  cfg.SetEnvironment({});
  cfg.SetCommandLine(std::vector<std::string>{"qz-fuzz"});
  std::string printed;
  cfg.SetStdout([&](std::string_view s) { printed.append(s); });
  cfg.SetExit([](int) {});
  cfg.SetParameterStoreFactory([]() -> kit::Result<std::shared_ptr<config::ParameterStore>> {
    return kit::Error("no parameter store here");
  });
  cfg.Init();
  bool flag = false;
  int64_t n = 0;
  int64_t secret_n = 0;
  uint64_t host = 0;
  double ratio = 0;
  std::string name, token;
  std::chrono::nanoseconds every{};
  config::StringSlice list{{"keep"}};
  cfg.Add(&flag, "flag", "");
  cfg.Add(&n, "n", "");
  cfg.Add(&secret_n, "secret-n", "");
  cfg.Add(&host, "host-id", "");
  cfg.Add(&ratio, "ratio", "");
  cfg.Add(&name, "name", "");
  cfg.Add(&token, "api-token", "");
  cfg.Add(&every, "every", "");
  cfg.Add(&list, "list", "");
  cfg.MarkSensitive({"api-token", "secret-n"});
  cfg.config_file = FilePath();

  Outcome o;
  o.error = cfg.Parse(std::vector<std::string>{}).message();
  for (const auto& [k, v] : cfg.CurrentConfig()) o.values += k + "=" + v.Value + ";" + v.Source + "\n";
  o.usage = cfg.UsageText(true) + printed;
  auto help = cfg.MarshalJSON();
  o.help = help.ok() ? *help : help.error().message();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteInput(data, size);
  const Outcome a = ParseOnce();
  const Outcome b = ParseOnce();
  Require(a.error == b.error && a.values == b.values, "the same file gave another outcome");

  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string mark = "S3NT1NEL";
  const bool secret = (text.rfind("{\"api-token\":\"" + mark, 0) == 0 || text.rfind("{\"secret-n\":\"" + mark, 0) == 0) &&
                      Occurrences(text, mark) == 1;
  if (secret) {
    Require(a.error.find(mark) == std::string::npos, "a sensitive value is in the error");
    Require(a.usage.find(mark) == std::string::npos, "a sensitive value is in the usage text");
    Require(a.help.find(mark) == std::string::npos, "a sensitive value is in the JSON help");
  }
  return 0;
}
