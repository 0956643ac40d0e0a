#include "platform/sql/conf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "kit/exit.h"

namespace qz::sql {

namespace {

struct State {
  std::mutex mu;
  bool initialised = false;
  kit::Error init_error;
  std::string dir;
  std::string path;
  std::map<std::string, std::string> sections;  // body -> name
  std::string text;                              // the whole file
  std::string odbc_path;
  std::map<std::string, std::string> dsns;  // body -> name
  std::string odbc_text;
};

State& S() {
  static State* s = new State;  // outlives every thread; never destroyed
  return *s;
}

kit::Error WriteAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kit::Error(fmt::format("cannot write {}: {}", tmp, std::strerror(errno)));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return kit::Error(fmt::format("cannot write {}: {}", tmp, std::strerror(e)));
    }
    done += size_t(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return kit::Error(fmt::format("cannot replace {}: {}", path, std::strerror(errno)));
  }
  return kit::Error();
}

}  // namespace

kit::Error InitFreeTDSConfig() {
  auto& s = S();
  std::lock_guard lock(s.mu);
  if (s.initialised) return s.init_error;
  s.initialised = true;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string templ = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/qz-freetds-XXXXXX";
  if (!::mkdtemp(templ.data())) {
    s.init_error = kit::Error(fmt::format("cannot create a directory for the FreeTDS configuration: {}", std::strerror(errno)));
    return s.init_error;
  }
  s.dir = templ;
  s.path = s.dir + "/freetds.conf";
  s.text = "# Written by qz-mssql-metrics for its own connections.\n[global]\n\ttds version = 7.4\n";
  if ((s.init_error = WriteAtomically(s.path, s.text))) return s.init_error;
  // unixODBC reads the data sources from the user file (ODBCINI) and the system directory
  // (ODBCSYSINI, also home of odbcinst.ini); both point here, so neither ~/.odbc.ini nor
  // /etc/odbc.ini can add to or change a data source of ours.
  s.odbc_path = s.dir + "/odbc.ini";
  s.odbc_text = "# Written by qz-mssql-metrics for its own connections.\n";
  if ((s.init_error = WriteAtomically(s.odbc_path, s.odbc_text))) return s.init_error;
  if ((s.init_error = WriteAtomically(s.dir + "/odbcinst.ini", ""))) return s.init_error;
  ::setenv("FREETDSCONF", s.path.c_str(), 1);
  ::setenv("ODBCINI", s.odbc_path.c_str(), 1);
  ::setenv("ODBCSYSINI", s.dir.c_str(), 1);
  ::unsetenv("ODBCINSTINI");
  // The file holds no secret, but it is ours to remove on the way out.
  static const auto cleanup = [] {
    auto& st = S();
    ::unlink(st.path.c_str());
    ::unlink(st.odbc_path.c_str());
    ::unlink((st.dir + "/odbcinst.ini").c_str());
    ::rmdir(st.dir.c_str());
  };
  kit::on_exit_flush(cleanup);
  std::atexit(cleanup);
  for (const char* v : {"TDSHOST", "TDSPORT", "TDSVER", "TDSQUERY", "FREETDS"}) ::unsetenv(v);
  return kit::Error();
}

kit::Result<std::string> FreeTDSSection(const std::string& body) {
  if (auto err = InitFreeTDSConfig()) return err;
  auto& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.sections.find(body);
  if (it != s.sections.end()) return it->second;
  std::string name = fmt::format("qz_conn_{}", s.sections.size() + 1);
  std::string text = s.text + "[" + name + "]\n" + body;
  if (auto err = WriteAtomically(s.path, text)) return err;
  s.text = std::move(text);
  s.sections[body] = name;
  return name;
}

kit::Result<std::string> OdbcDataSource(const std::string& body) {
  if (auto err = InitFreeTDSConfig()) return err;
  auto& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.dsns.find(body);
  if (it != s.dsns.end()) return it->second;
  // Named after the process as well, should two agents ever share a configuration.
  std::string name = fmt::format("qz_dsn_{}_{}", ::getpid(), s.dsns.size() + 1);
  std::string text = s.odbc_text + "[" + name + "]\n" + body;
  if (auto err = WriteAtomically(s.odbc_path, text)) return err;
  s.odbc_text = std::move(text);
  s.dsns[body] = name;
  return name;
}

std::string FreeTDSConfigPath() {
  auto& s = S();
  std::lock_guard lock(s.mu);
  return s.init_error ? std::string() : s.path;
}

}  // namespace qz::sql
