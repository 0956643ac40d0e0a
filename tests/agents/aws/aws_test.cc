/*
 * Tests the conversion of CloudWatch namespaces and metric names to dotted snake-case names, and
 * the text that describes where AWS credentials would come from. FakeEnv backs EnvSeams with a map
 * of variables and a set of existing paths, so ExamineEnvVars, ForcedCredentialsFile and
 * ForcedConfigFile run without the real environment or file system. An empty variable counts as
 * unset.
 */
#include "agents/aws/aws.h"

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::aws {
namespace {

using ::testing::Not;
using ::testing::HasSubstr;

// Prefix, namespace and name are joined with dots and lower-cased. Camel case breaks into words,
// while a run of capitals stays one word (ReadIOPS and ReadIOPs both give read_iops, DBLoadCPU
// gives db_load_cpu). Other characters collapse into one underscore or drop at the ends
// ("--a..b--" gives a_b, "EBSIOBalance%" gives ebsio_balance). Empty parts are left out along with
// their dot.
TEST(CwToQZMetricName, ConvertsNamespacesAndNames) {
  struct Case {
    const char *prefix, *ns, *name, *want;
  } cases[] = {
      {"aws", "AWS/RDS", "CPUUtilization", "aws.aws_rds.cpu_utilization"},
      {"aws", "AWS/RDS", "ReadIOPS", "aws.aws_rds.read_iops"},
      {"aws", "AWS/RDS", "ReadIOPs", "aws.aws_rds.read_iops"},
      {"aws", "AWS/RDS", "DBLoadCPU", "aws.aws_rds.db_load_cpu"},
      {"aws", "AWS/RDS", "FreeStorageSpace", "aws.aws_rds.free_storage_space"},
      {"aws", "AWS/RDS", "DiskQueueDepth", "aws.aws_rds.disk_queue_depth"},
      {"aws", "AWS/RDS", "EBSIOBalance%", "aws.aws_rds.ebsio_balance"},
      {"aws.aws_rds_os.diskio", "", "readIOsPS", "aws.aws_rds_os.diskio.read_iosps"},
      {"aws.aws_rds_os.diskio", "", "avgQueueLen", "aws.aws_rds_os.diskio.avg_queue_len"},
      {"aws.aws_rds_os.memory", "", "hugePagesFree", "aws.aws_rds_os.memory.huge_pages_free"},
      {"aws.aws_rds_os.cpu", "", "idle", "aws.aws_rds_os.cpu.idle"},
      {"", "", "CPUUtilization", "cpu_utilization"},
      {"", "", "--a..b--", "a_b"},
      {"p", "", "x1Y2", "p.x1y2"},  // no word break after a digit
  };
  for (const auto& c : cases) EXPECT_EQ(CwToQZMetricName(c.prefix, c.ns, c.name), c.want) << c.name;
}

struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::set<std::string> files;
  EnvSeams Seams() {
    EnvSeams e;
    e.getenv = [this](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      // An empty value is treated like a missing variable, as the real lookup is expected to do.
      if (it == vars.end() || it->second.empty()) return std::nullopt;
      return it->second;
    };
    e.exists = [this](const std::string& p) { return files.count(p) > 0; };
    return e;
  }
};

// The text has a part about the key variables and a part about the credentials file. The file is
// looked for in this order: AWS_SHARED_CREDENTIALS_FILE, then HOME, then USERPROFILE. Root's file
// is forced only when none of the three is set and it exists. A named file or home that is missing
// yields no forced file even when root's file is there.
TEST(ExamineEnvVars, DescribesKeysAndCredentialsFileWithoutSecrets) {
  const std::map<std::string, std::string> keys = {{"AWS_ACCESS_KEY_ID", "AKIDSECRETID"},
                                                   {"AWS_SECRET_ACCESS_KEY", "s3cr3t-value"}};
  const std::string root = "/root/.aws/credentials";
  struct Case {
    std::map<std::string, std::string> vars;
    std::set<std::string> files;
    std::string want;
    std::string forced;  // the file handed to the credential chain
  } cases[] = {
      {{}, {}, "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found", ""},
      {{{"AWS_ACCESS_KEY", "AKIDSECRETID"}}, {}, "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set; creds file not found", ""},
      {keys, {}, "AWS_*_KEY set; creds file not found", ""},
      {{{"AWS_SHARED_CREDENTIALS_FILE", "/etc/aws/creds"}}, {root},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_SHARED_CREDENTIALS_FILE /etc/aws/creds does not exist", ""},
      {{{"AWS_SHARED_CREDENTIALS_FILE", "/etc/aws/creds"}}, {"/etc/aws/creds"},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using AWS_SHARED_CREDENTIALS_FILE = /etc/aws/creds", ""},
      {{{"HOME", "/home/qz"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"AWS_ROLE_ARN", "arn:r"}}, {root},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set; HOME is /home/qz but "
       "/home/qz/.aws/credentials does not exist",
       ""},
      {{{"HOME", "/home/qz"}}, {"/home/qz/.aws/credentials"},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using HOME for /home/qz/.aws/credentials", ""},
      {{{"USERPROFILE", "/u"}}, {"/u/.aws/credentials"},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using USERPROFILE for /u/.aws/credentials", ""},
      {{{"USERPROFILE", "/u"}}, {}, "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; USERPROFILE is /u but /u/.aws/credentials does not exist", ""},
      {{}, {root}, "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; forced AWS_SHARED_CREDENTIALS_FILE to /root/.aws/credentials", root},
      {keys, {root}, "AWS_*_KEY set; forced AWS_SHARED_CREDENTIALS_FILE to /root/.aws/credentials", root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeEnv env{c.vars, c.files};
    std::string got = ExamineEnvVars(env.Seams());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ForcedCredentialsFile(env.Seams()), c.forced);
    // Key values appear in no case: only the names of the variables are reported.
    EXPECT_THAT(got, Not(HasSubstr("AKIDSECRETID")));
    EXPECT_THAT(got, Not(HasSubstr("s3cr3t")));
  }
}

// Root's config file is handed to the session as root's credentials file is: only when the
// process names no config file and has no home, and the file is there.
TEST(ForcedConfigFile, RootsConfigFileForAServiceWithoutAHome) {
  const std::string root = "/root/.aws/config";
  struct Case {
    std::map<std::string, std::string> vars;
    std::set<std::string> files;
    std::string want;
  } cases[] = {
      {{}, {root}, root},
      {{}, {}, ""},
      {{{"HOME", "/home/qz"}}, {root}, ""},
      {{{"USERPROFILE", "/u"}}, {root}, ""},
      {{{"AWS_CONFIG_FILE", "/etc/aws/config"}}, {root}, ""},
      {{{"AWS_SHARED_CREDENTIALS_FILE", "/etc/aws/creds"}}, {root}, root},
  };
  for (const auto& c : cases) {
    FakeEnv env{c.vars, c.files};
    EXPECT_EQ(ForcedConfigFile(env.Seams()), c.want);
  }
}

}  // namespace
}  // namespace qz::aws
