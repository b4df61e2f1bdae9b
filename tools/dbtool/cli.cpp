// Option parsing and usage errors of the inspecting commands.
#include "tools/dbtool/cli.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

bool cliIsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

int cliUsage(const char* usage, const char* fmt, ...) {
  char msg[300];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  plErr("dbtool: %s\n%s(dbtool --help lists every command)\n", msg, usage);
  return 2;
}

bool cliNumber(const char* s, long max, long* value) {
  // strtol would skip leading blanks and accept a sign, so the first character must be a digit;
  // this also refuses an empty string.
  if (*s < '0' || *s > '9') return false;
  char* end;
  // strtol sets errno on overflow but does not clear it on success, so an old error would make a
  // good number fail.
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (*end != '\0' || errno != 0 || v > max) return false;
  *value = v;
  return true;
}

int cliOption(int argc, char** argv, int* a, const char* opt, const char** value) {
  const char* arg = argv[*a];
  size_t n = std::strlen(opt);
  if (std::strncmp(arg, opt, n) != 0) return 0;
  if (arg[n] == '=') {
    *value = arg + n + 1;
    return 1;
  }
  // Only a prefix matched so far: with opt "--key", the argument "--keys" is a different one.
  if (arg[n] != '\0') return 0;
  if (*a + 1 >= argc) return -1;
  *value = argv[++*a];
  return 1;
}

int cliName(const char* usage, const char* command, const char* arg, std::initializer_list<const char**> names) {
  if (arg[0] == '-') return cliUsage(usage, "%s: unknown option '%s'", command, arg);
  // Names fill in the order listed, so the caller must set each to nullptr before the first
  // argument.
  for (const char** name : names) {
    if (*name == nullptr) {
      *name = arg;
      return 0;
    }
  }
  return cliUsage(usage, "%s: unexpected argument '%s'", command, arg);
}

bool cliIsFolder(int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

bool cliIsFolder(const std::string& name) {
  // stat follows symbolic links, so a link to a folder counts as a folder.
  struct stat st;
  return stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
