#include "platform/sql/conf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "kit/exit.h"
#include "platform/sql/driver_log.h"

namespace qz::sql {

namespace {

struct State {
  std::mutex mu;
  bool initialised = false;
  kit::Error init_error;
  std::string dir;
  std::string path;
  // Held shared by logins whose host section holds their settings, exclusively by one
  // that has to change them.
  std::shared_mutex sections_rw;
  std::map<std::string, std::pair<std::string, std::string>> sections;  // lower-case host -> (host, body)
  std::string odbc_path;
  std::map<std::string, std::string> dsns;  // body -> name
  std::string odbc_text;
  std::string dump_path;  // where the driver writes its own log (driver_log.h)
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

// The whole file; the caller holds sections_rw exclusively (or is the only thread).
std::string ConfText(const State& s) {
  std::string text = "# Written by qz-mssql-metrics for its own connections.\n[global]\n\ttds version = 7.4\n";
  // The driver's log at error level (4) with each line's source position (0x4000): the
  // reasons of failed logins, which its diagnostic records leave out.
  if (!s.dump_path.empty()) text += "\tdump file = " + s.dump_path + "\n\tdebug flags = 0x4004\n";
  for (const auto& [key, section] : s.sections) text += "[" + section.first + "]\n" + section.second;
  return text;
}

std::string Lower(std::string_view v) {
  std::string out(v);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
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
  // unixODBC reads the data sources from the user file (ODBCINI) and the system directory
  // (ODBCSYSINI, also home of odbcinst.ini); both point here, so neither ~/.odbc.ini nor
  // /etc/odbc.ini can add to or change a data source of ours.
  s.odbc_path = s.dir + "/odbc.ini";
  // The environment first, before the driver log's reader thread starts: getenv is not safe
  // against a concurrent change, so the program runs this before any thread of its own.
  ::setenv("FREETDSCONF", s.path.c_str(), 1);
  ::setenv("ODBCINI", s.odbc_path.c_str(), 1);
  ::setenv("ODBCSYSINI", s.dir.c_str(), 1);
  ::unsetenv("ODBCINSTINI");
  // TDSDUMP and TDSDUMPCONFIG would make the driver write its log, connection strings and
  // passwords included, to a file of anyone's choosing; SSLKEYLOGFILE would make its TLS
  // library write the secrets of every session, with which a recording of a login reads as
  // clear text, the password in it.
  for (const char* v :
       {"TDSHOST", "TDSPORT", "TDSVER", "TDSQUERY", "FREETDS", "TDSDUMP", "TDSDUMPCONFIG", "SSLKEYLOGFILE"}) {
    ::unsetenv(v);
  }
  s.dump_path = driverlog::DumpPath();
  if ((s.init_error = WriteAtomically(s.path, ConfText(s)))) return s.init_error;
  s.odbc_text = "# Written by qz-mssql-metrics for its own connections.\n";
  if ((s.init_error = WriteAtomically(s.odbc_path, s.odbc_text))) return s.init_error;
  if ((s.init_error = WriteAtomically(s.dir + "/odbcinst.ini", ""))) return s.init_error;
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
  return kit::Error();
}

kit::Result<SectionLease> LeaseSection(const std::string& host, const std::string& body) {
  if (auto err = InitFreeTDSConfig()) return err;
  // FreeTDS matches section names without regard to case, and reads [global] always.
  const std::string key = Lower(host);
  if (key == "global") return kit::Error("host name \"global\" cannot be used: FreeTDS reserves it");
  auto& s = S();
  SectionLease lease;
  lease.shared_ = std::shared_lock(s.sections_rw);
  {
    std::lock_guard lock(s.mu);
    auto it = s.sections.find(key);
    if (it != s.sections.end() && it->second == std::pair(host, body)) return lease;
  }
  lease.shared_.unlock();
  lease.exclusive_ = std::unique_lock(s.sections_rw);
  std::lock_guard lock(s.mu);
  auto old = s.sections;
  s.sections[key] = {host, body};
  if (auto err = WriteAtomically(s.path, ConfText(s))) {
    s.sections = std::move(old);
    return err;
  }
  return lease;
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
