// Fuzz target: a dbtool run script. The input is the script, read from
// standard input as the program reads it; every '/' becomes '_' so that
// the names a script creates stay inside the private folder. Crashes,
// sanitizer reports and an exit status other than 0..3 are findings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/harness.h"
#include "tools/dbtool/commands.h"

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
  int status = fzCall(cmdRun, {"run"});
  if (status < 0 || status > 3) fzBroken("exit status outside 0..3");
  fzCleanUp();
  return 0;
}
