// A private Config with injected environment, standard output and exit, and a scratch
// directory for configuration files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"

namespace qz::config::testing {

struct Exited {
  int status;
};

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "qz-config-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string cmd = "rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    cfg.name = "prog";
    cfg.version = Version("1.2.3");
    cfg.env_prefix = "QZ";
    cfg.config_file = Path("missing1.conf") + "," + Path("missing2.conf");
    cfg.SetEnvironment({});
    cfg.SetStdout([this](std::string_view s) { stdout_text += s; });
    cfg.SetExit([](int status) { throw Exited{status}; });
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }
  // Parses and returns the exit status, or -1 when the parse returned.
  int ParseExits(std::vector<std::string> args, kit::Error* err = nullptr) {
    try {
      kit::Error e = cfg.Parse(std::move(args));
      if (err) *err = e;
      return -1;
    } catch (const Exited& x) {
      return x.status;
    }
  }

  Config cfg;
  std::string stdout_text;
  std::string dir_;
};

}  // namespace qz::config::testing
