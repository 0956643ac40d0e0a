// envshim: preloaded into the agent by a test (LD_PRELOAD), it records every change of the
// process environment (setenv, unsetenv, putenv, clearenv) with the number of threads the
// process had at that moment, one line each ("setenv NAME threads=N"), in the file named by
// QZ_ENVSHIM_LOG. The C library's getenv is not safe against a concurrent change, so a
// change made while other threads run shows as a line with more than one thread.
//
// With QZ_ENVSHIM_WATCH set to names separated by commas, every getenv of one of those names
// is recorded as well, with what the caller was given ("getenv-set NAME" or "getenv-unset
// NAME"): what a library the agent loads (the SQL driver) asks of the environment. Each name
// of QZ_ENVSHIM_FORBID (the same form) that the environment holds at that moment adds a line
// "present NAME": what such a library could read there, whether it asks for it or not.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Threads() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

void Record(const char* what, const char* name) {
  static const char* path = [] {
    auto real = reinterpret_cast<char* (*)(const char*)>(::dlsym(RTLD_NEXT, "getenv"));
    return real ? real("QZ_ENVSHIM_LOG") : nullptr;
  }();
  if (!path) return;
  char line[512];
  const char* n = name ? name : "";
  size_t len = std::strcspn(n, "=");
  int k = std::snprintf(line, sizeof line, "%s %.*s threads=%d\n", what, static_cast<int>(len < 200 ? len : 200), n,
                        Threads());
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (k > 0) (void)!::write(fd, line, static_cast<size_t>(k));
  ::close(fd);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using Getenv = char* (*)(const char*);

Getenv RealGetenv() {
  static auto real = reinterpret_cast<Getenv>(::dlsym(RTLD_NEXT, "getenv"));
  return real;
}

const char* List(const char* variable) {
  Getenv real = RealGetenv();
  return real ? real(variable) : nullptr;
}

bool Listed(const char* list, const char* name) {
  if (!list || !name) return false;
  const size_t len = std::strlen(name);
  for (const char* p = list; *p;) {
    const size_t n = std::strcspn(p, ",");
    if (n == len && std::strncmp(p, name, n) == 0) return true;
    p += n;
    if (*p == ',') ++p;
  }
  return false;
}

// Records the names of `list` that the environment holds now.
void RecordPresent(const char* list) {
  char name[256];
  for (const char* p = list; p && *p;) {
    const size_t n = std::strcspn(p, ",");
    if (n > 0 && n < sizeof name) {
      std::memcpy(name, p, n);
      name[n] = '\0';
      if (RealGetenv()(name)) Record("present", name);
    }
    p += n;
    if (*p == ',') ++p;
  }
}

}  // namespace

extern "C" {

char* getenv(const char* name) {
  static const char* watch = List("QZ_ENVSHIM_WATCH");
  static const char* forbid = List("QZ_ENVSHIM_FORBID");
  char* v = RealGetenv()(name);
  if (Listed(watch, name)) {
    Record(v ? "getenv-set" : "getenv-unset", name);
    RecordPresent(forbid);
  }
  return v;
}

int setenv(const char* name, const char* value, int overwrite) {
  Record("setenv", name);
  static auto real = Next<int (*)(const char*, const char*, int)>("setenv");
  return real(name, value, overwrite);
}

int unsetenv(const char* name) {
  Record("unsetenv", name);
  static auto real = Next<int (*)(const char*)>("unsetenv");
  return real(name);
}

int putenv(char* string) {
  Record("putenv", string);
  static auto real = Next<int (*)(char*)>("putenv");
  return real(string);
}

int clearenv() {
  Record("clearenv", nullptr);
  static auto real = Next<int (*)()>("clearenv");
  return real();
}

}  // extern "C"
