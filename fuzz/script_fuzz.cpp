// Fuzz target: a dbtool run script. The input is the script, read from
// standard input as the program reads it; every '/' becomes '_' so that
// the names a script creates stay inside the private folder. A script
// that begins with "#!" (a comment) takes the four bytes after it as a
// fault (see FzFault). Crashes, sanitizer reports and an exit status other
// than 0..3 are findings, and so is a database that dbtool check rejects
// after a run that closed every database (the end of the script, status
// 0, or a malformed line, status 2): without a failed call, the interface
// keeps every database sound; after one, a database is sound or refused
// as marked in use, never silently damaged.
#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "tools/dbtool/commands.h"

namespace {

// The base names of the data files in the private folder.
std::vector<std::string> databases() {
  std::vector<std::string> names;
  DIR* d = opendir(".");
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    size_t n = std::strlen(e->d_name);
    if (n > 3 && std::strcmp(e->d_name + n - 3, ".dt") == 0) names.emplace_back(e->d_name, n - 3);
  }
  closedir(d);
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fzSetUp(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> script(data, data + size);
  for (uint8_t& b : script) {
    if (b == '/') b = '_';
  }
  fzWrite("script.in", &script);
  if (std::freopen("script.in", "rb", stdin) == nullptr) fzBroken("cannot read the script back");
  const FzFault fault = size >= 2 && data[0] == '#' && data[1] == '!' ? fzFaultOf(data + 2, size - 2) : FzFault{};
  fzArm(fault);
  int status = fzCall(cmdRun, {"run"});
  const bool met = fzDisarm(fault);
  if (status < 0 || status > 3) fzBroken("exit status outside 0..3");
  if (status == 0 || status == 2) {
    for (const std::string& base : databases()) {
      // "./" keeps a name such as "-x" from reading as an option.
      if (fzCall(cmdCheck, {"check", "./" + base, "--quiet"}) == 0) continue;
      if (!met) fzBroken("a closed database is not sound");
      if (!fzRefusedInUse("./" + base)) fzBroken("a database is damaged, not marked in use, after a failed call");
    }
  }
  fzCleanUp();
  return 0;
}
