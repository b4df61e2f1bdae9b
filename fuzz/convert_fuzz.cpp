// Fuzz target: an old system of damaged files under a whole conversion.
// The input is old.hdr, old.dt, old.nx0 ... old.nx4 (see fzSplit), then a
// fault (see FzFault); dbmove converts it to "new" in-process. Besides
// crashes and sanitizer reports, these promises are findings: the old
// system keeps every byte, whatever failed; a run that exits 0 leaves a
// new database that dbtool check calls sound and, when the old system is
// sound, that dbtool audit proves its faithful conversion; and a run in
// which a write or a sync failed does not exit 0.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "fuzz/harness.h"
#include "tools/dbtool/commands.h"

namespace {

const std::vector<const char*> FILES = {"old.hdr", "old.dt", "old.nx0", "old.nx1", "old.nx2", "old.nx3", "old.nx4"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fzSetUp(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> store;
  size_t used = 0;
  auto files = fzPlant(data, size, FILES, &store, &used);
  const FzFault fault = fzFaultOf(data + used, size - used);
  fzArm(fault);
  int status = fzCall(mvMain, {"dbmove", "old", "new"});
  if (fzDisarm(fault) && status == 0 && fzWriteFault(fault)) fzBroken("exit 0 after a write that failed");
  for (size_t i = 0; i < FILES.size(); i++) {
    bool present = files[i] != nullptr;
    std::vector<uint8_t> now = fzRead(FILES[i]);
    if (present && now != *files[i]) fzBroken("the conversion changed the old system");
  }
  if (status != 0 && status != 1) fzBroken("exit status outside 0..1");
  if (status == 0) {
    if (fzRead("new.hdr").size() != NEW_HDR_SIZE) fzBroken("exit 0 without a whole new.hdr");
    if (fzCall(cmdCheck, {"check", "new", "--quiet"}) != 0) fzBroken("exit 0 but the new database is not sound");
    // The run converts each live record of the old data file once and no
    // free one, or fails. Audit judges more than the records: the old index
    // 0's tree itself (its node count, the keys its entries hold), which
    // the walk neither needs nor checks; so audit judges only the
    // conversions of old systems that check calls sound.
    if (fzCall(cmdCheck, {"check", "old", "--quiet"}) == 0 && fzCall(cmdAudit, {"audit", "old", "new"}) != 0)
      fzBroken("exit 0 but audit finds the conversion of a sound system unfaithful");
  }
  fzCleanUp();
  return 0;
}
