// A simulator on an ephemeral loopback port per test, plus the FreeTDS
// configuration file the tests own (FREETDSCONF), so that neither
// /etc/freetds/freetds.conf nor ~/.freetds.conf changes what the tests see.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "odbc_client.h"
#include "tdssim/server.h"

namespace qz::tdssim::testing {

// A private temp directory, removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tdssim-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { use_freetds_conf(""); }
  void TearDown() override {
    if (server_) server_->stop();
  }

  Server& start(ServerOptions o = {}) {
    server_ = std::make_unique<Server>(std::move(o));
    server_->start();
    return *server_;
  }
  std::string cs(const std::string& user = "u", const std::string& pwd = "p",
                 const std::string& extra = "Encryption=off;") const {
    return conn_str(server_->host(), server_->port(), user, pwd, extra);
  }
  // Points FreeTDS at a configuration of our own. With a running server it also
  // holds a section [tdssim] for it with these extra lines: FreeTDS's ODBC driver
  // reads the file only for a connection by SERVERNAME=<section>, never for
  // SERVER=<host>, so that is the only way to give it a CA file.
  void use_freetds_conf(const std::string& lines) {
    std::string path = dir_.file("freetds.conf");
    FILE* f = fopen(path.c_str(), "w");
    fprintf(f, "[global]\n\ttds version = 7.4\n");
    if (server_)
      fprintf(f, "[tdssim]\n\thost = %s\n\tport = %u\n\ttds version = 7.4\n%s\n", server_->host().c_str(),
              unsigned(server_->port()), lines.c_str());
    fclose(f);
    setenv("FREETDSCONF", path.c_str(), 1);
  }
  // A connection string naming the [tdssim] section of use_freetds_conf.
  std::string section_cs(const std::string& user, const std::string& pwd, const std::string& extra = "") const {
    return std::string("DRIVER={") + kDriver + "};SERVERNAME=tdssim;UID={" + user + "};PWD={" + pwd +
           "};DATABASE=master;ClientCharset=UTF-8;" + extra;
  }

  TempDir dir_;
  std::unique_ptr<Server> server_;
};

}  // namespace qz::tdssim::testing
