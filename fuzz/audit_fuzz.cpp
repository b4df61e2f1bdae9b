// Fuzz target: an old system and its conversion, either damaged, under
// dbtool audit. The first byte's low bit asks for --json; the rest is
// old.hdr, old.dt, old.nx0 .. old.nx2, new.hdr, new.dt, new.nx0 .. new.nx2
// (see fzSplit). Any crash or sanitizer report is a finding, and so is a
// single attempt to write: audit runs under the platform's read-only guard.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "platform/platform.h"
#include "tools/dbtool/commands.h"

namespace {

const char* const FILES[] = {"old.hdr", "old.dt", "old.nx0", "old.nx1", "old.nx2",
                             "new.hdr", "new.dt", "new.nx0", "new.nx1", "new.nx2"};
constexpr size_t FILE_COUNT = std::size(FILES);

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
  auto files = fzSplit(data + 1, size - 1, FILE_COUNT, &store);
  for (size_t i = 0; i < FILE_COUNT; i++) fzWrite(FILES[i], files[i]);
  plReadOnlyGuard(true);
  int status = fzCall(cmdAudit, args);
  long attempts = plWriteAttempts();
  plReadOnlyGuard(false);
  if (attempts != 0) fzBroken("audit tried to change a file");
  if (status < 0 || status > 2) fzBroken("exit status outside 0..2");
  fzCleanUp();
  return 0;
}
