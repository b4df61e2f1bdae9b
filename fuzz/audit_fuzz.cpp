// Fuzz target: an old system and its conversion, either damaged, under
// dbtool audit. The first byte's low bit asks for --json; the rest is
// old.hdr, old.dt, old.nx0 .. old.nx2, new.hdr, new.dt, new.nx0 .. new.nx2
// (see fzSplit), then a fault (see FzFault). Any crash or sanitizer report
// is a finding, and so is a single attempt to write: audit runs under the
// platform's read-only guard. So is a conversion proven faithful although
// one of the reads of the proof failed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "tools/dbtool/commands.h"

namespace {

const std::vector<const char*> FILES = {"old.hdr", "old.dt", "old.nx0", "old.nx1", "old.nx2",
                                         "new.hdr", "new.dt", "new.nx0", "new.nx1", "new.nx2"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fzSetUp(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<std::string> args = {"audit", "old", "new"};
  if (data[0] & 1) args.push_back("--json");
  std::vector<std::vector<uint8_t>> store;
  size_t used = 0;
  fzPlant(data + 1, size - 1, FILES, &store, &used);
  const FzFault fault = fzFaultOf(data + 1 + used, size - 1 - used);
  fzArm(fault);
  int status = fzCallReadOnly(cmdAudit, args, "audit tried to change a file");
  if (fzDisarm(fault) && status == 0 && fzReadFault(fault)) fzBroken("audit proved a conversion it could not read");
  fzCleanUp();
  return 0;
}
