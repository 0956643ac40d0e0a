// AWS naming and diagnostics for the CloudWatch collector: CwToQZMetricName turns CloudWatch
// namespaces and metric names, and the keys of RDS enhanced-monitoring figures, into the
// agent's dotted metric names; ExamineEnvVars describes the AWS credential settings of the
// process in one line for reachability reports, showing only whether a key is set, never
// its value.
//
// Both are safe from any thread: neither changes the process environment. Where the process
// names no credentials or config file and has no home directory, the files the AWS session is
// to read instead are handed to it (ForcedCredentialsFile, ForcedConfigFile).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qz::aws {

// The class of the previous byte in the name conversion.
enum charType : int {
  charOther = 0,  // or the start of a part
  charUpper = 1,
  charLower = 2,
  charDigit = 3,
};

// prefix (as it is), then namespace and name (or name alone when namespace is empty), each
// converted and joined with '.': ("aws", "AWS/RDS", "CPUUtilization") gives
// "aws.aws_rds.cpu_utilization", "ReadIOPS" gives "read_iops".
std::string CwToQZMetricName(std::string_view prefix, std::string_view cw_namespace, std::string_view name);

// What ExamineEnvVars reads; the process's own by default.
struct EnvSeams {
  // The value, or nullopt when the variable is not set (an empty value counts as not set).
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Whether the path can be examined (stat succeeds).
  std::function<bool(const std::string&)> exists;
};
EnvSeams ProcessEnv();

// "/root/.aws/credentials" when none of AWS_SHARED_CREDENTIALS_FILE, HOME and USERPROFILE is
// set and that file exists (the case of a service run as root without a home); else "".
std::string ForcedCredentialsFile(const EnvSeams& env);
// The same for the shared config file (the region): "/root/.aws/config" when none of
// AWS_CONFIG_FILE, HOME and USERPROFILE is set and that file exists; else "".
std::string ForcedConfigFile(const EnvSeams& env);

// One line: a finding about the key variables, then one about the credentials file; a
// forced file reads "forced AWS_SHARED_CREDENTIALS_FILE to /root/.aws/credentials".
std::string ExamineEnvVars();
std::string ExamineEnvVars(const EnvSeams& env);

}  // namespace qz::aws
