// Fuzz target: a database of damaged files under the read-only commands of
// dbtool. The first byte picks the command and its options; the rest is
// f.dt, f.nx0 ... f.nx4 (see fzSplit), then a fault (see FzFault). Any
// crash or sanitizer report is a finding, and so is a single attempt to
// write: the commands run under the platform's read-only guard. So is a
// check that calls a database sound although one of its reads failed.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "tools/dbtool/commands.h"

namespace {

struct Choice {
  int (*entry)(int, char**);
  std::vector<std::string> args;
};

const Choice CHOICES[] = {
    {cmdInfo, {"info", "f"}},
    {cmdInfo, {"info", "f", "--json"}},
    {cmdCheck, {"check", "f"}},
    {cmdKeys, {"keys", "f"}},
    {cmdKeys, {"keys", "f", "--index", "1"}},
    {cmdKeys, {"keys", "f", "--index", "4"}},
    {cmdDump, {"dump", "f"}},
    {cmdDump, {"dump", "f", "--reverse", "--index", "2"}},
    {cmdDump, {"dump", "f", "--format", "json", "--index", "1"}},
    {cmdDump, {"dump", "f", "--format", "hex", "--reverse"}},
};
constexpr size_t CHOICE_COUNT = std::size(CHOICES);
const std::vector<const char*> FILES = {"f.dt", "f.nx0", "f.nx1", "f.nx2", "f.nx3", "f.nx4"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fzSetUp(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Choice& c = CHOICES[data[0] % CHOICE_COUNT];
  std::vector<std::vector<uint8_t>> store;
  size_t used = 0;
  fzPlant(data + 1, size - 1, FILES, &store, &used);
  const FzFault fault = fzFaultOf(data + 1 + used, size - 1 - used);
  fzArm(fault);
  int status = fzCallReadOnly(c.entry, c.args, "a read-only command tried to change a file");
  bool met = fzDisarm(fault);
  if (met && status == 0 && c.entry == cmdCheck && fzReadFault(fault)) fzBroken("check passed a database it could not read");
  fzCleanUp();
  return 0;
}
