// The run sequence of dbmove, the header transfer and the record transfer.
#include <cstdio>
#include <cstring>

#include "convert/convert.h"
#include "db/db.h"
#include "platform/platform.h"
#include "recfile/recfile.h"

namespace {

[[noreturn]] void failOut(const char* fmt, const char* arg) {
  plOut(fmt, arg);
  plExit(1);
}

[[noreturn]] void failErr(const char* fmt, const char* arg) {
  plErr(fmt, arg);
  plExit(1);
}

void hdrName(char* out, const char* sys) { std::snprintf(out, 16, "%s.hdr", sys); }

// The new files are synced as they are closed; what is left is the folder
// that holds their names, so that none of them is lost to a power loss.
bool mvDurable(const char* newName) {
  char dataFile[16];
  std::snprintf(dataFile, sizeof dataFile, "%s.dt", newName);
  if (plSyncDir(dataFile) == 0) return true;
  plErr("%s: can't sync the folder of %s: %s\n", PROGRAM_NAME, dataFile, plErrorText(plError()));
  return false;
}

}  // namespace

void mvOpen(const char* oldName, const char* newName, MvRun* run) {
  char oldHdr[16], newHdr[16];
  hdrName(oldHdr, oldName);
  hdrName(newHdr, newName);
  run->oldHdr = plOpenRW(oldHdr);
  if (run->oldHdr < 0) failOut("can't open %s - file corrupted, use backup data\n", oldHdr);
  uint8_t version[2];
  if (plRead(run->oldHdr, version, 2) != 2) failOut("can't read %s - file corrupted, use backup data\n", oldHdr);
  if (getU16(version) == HDR_VERSION3) failOut("wrong version %s\n", oldHdr);
  plSeek(run->oldHdr, 0);

  run->oldDb = btOpen(oldName);
  if (run->oldDb == 0) failErr("can't open %s - file corrupted use backup data\n", oldName);
  int oldLen = filRecLen(btSlotOf(run->oldDb)->dataSlot);
  if (oldLen != OLD_RECLEN) {
    plErr("%s: %s.dt holds records of %d bytes, not %d: not a version-2 database\n", PROGRAM_NAME,
          oldName, oldLen, OLD_RECLEN);
    plExit(1);
  }
  mvCreate(newName);

  run->newHdr = plOpenOrCreate(newHdr);
  if (run->newHdr < 0) {
    plErr("%s: couldn't create %s\n", PROGRAM_NAME, newHdr);
    plExit(1);
  }
  run->newDb = btOpen(newName);
  if (run->newDb == 0) failOut("can't open %s - file corrupted\n", newName);
}

void mvCreate(const char* newName) {
  btCreate(newName, NEW_RECLEN, MV_NEW_KEYS, MV_NEW_DUPS);
  plErr("%s: fs created %s\n", PROGRAM_NAME, newName);
}

void mvHeader(int oldHdr, int newHdr, const char* oldName, const char* newName) {
  uint8_t old[OLD_HDR_SIZE];
  if (plSeek(oldHdr, 0) != 0 || plRead(oldHdr, old, OLD_HDR_SIZE) != OLD_HDR_SIZE)
    failOut("can't read %s.hdr - file corrupted, use backup data\n", oldName);
  if (getU16(old) == HDR_VERSION3) failOut("bad version number of %s.hdr\n", oldName);
  uint8_t out[NEW_HDR_SIZE];
  mvBuildHeader(old, out);
  // A header that is not on the disk is not written.
  if (plSeek(newHdr, 0) != 0 || plWrite(newHdr, out, NEW_HDR_SIZE) != NEW_HDR_SIZE || plSync(newHdr) != 0)
    failOut("can't write %s.hdr\n", newName);
  plClose(oldHdr);
  plClose(newHdr);
}

bool mvRecords(int oldDb, int newDb, const char* oldName, const char* newName) {
  static uint8_t oldRec[OLD_RECLEN];
  static uint8_t newRec[NEW_RECLEN];
  const DbSlot* old = btSlotOf(oldDb);
  int32_t count = btCount(oldDb);
  // A sound walk meets each entry of index 0 once; more steps than entries
  // or records can only come from a damaged index going round in circles.
  int32_t bound = filCount(old->indexSlot[0]);
  if (filCount(old->dataSlot) - 1 > bound) bound = filCount(old->dataSlot) - 1;
  bool sound = true;
  int32_t visited = 0, lost = 0;
  int status = btFirst(oldDb, oldRec);
  bool ended = status != 1 && filCount(old->indexSlot[0]) == 0;
  while (status == 1 && visited < bound) {
    visited++;
    plOut("       transferring - %.16s\n", reinterpret_cast<const char*>(oldRec));
    mvBuildRecord(oldRec, newRec);
    if (btAdd(newDb, newRec) != 1) {
      lost++;
      plErr("%s: record %d of %s.dt (%.16s) could not be added to %s\n", PROGRAM_NAME,
            btCurrent(oldDb, nullptr), oldName, reinterpret_cast<const char*>(oldRec), newName);
    }
    status = btNext(oldDb, oldRec);
    if (status == 1 && btStatus() == NAV_LAST) {
      ended = true;
      break;
    }
  }
  // Navigation takes a step that lands on the same record for the end of
  // the index, so a damaged index naming one record twice in a row ends
  // the walk early; with consistent counts a complete walk met them all.
  if (ended && count >= 0 && visited < count) ended = false;
  if (!ended) {
    sound = false;
    plErr("%s: can't read %s after %d records: the rest of it was not transferred\n", PROGRAM_NAME,
          oldName, visited);
  }
  if (count < 0) {
    sound = false;
    plErr("%s: the data file and the indexes of %s disagree: records that index 0 does not reach "
          "were not transferred\n", PROGRAM_NAME, oldName);
  }
  if (lost > 0) sound = false;
  if (btSync(newDb) != 1) {
    sound = false;
    plErr("%s: can't write %s completely: the new database is incomplete\n", PROGRAM_NAME, newName);
  }
  btClose(oldDb);
  if (btClose(newDb) != 1) {
    sound = false;
    plErr("%s: can't close %s: the new database is incomplete\n", PROGRAM_NAME, newName);
  }
  if (!mvDurable(newName)) sound = false;
  return sound;
}

int mvMain(int argc, char** argv) {
  if (argc != 3) {
    plErr("usage: %s <oldsys> <newsys>\n", PROGRAM_NAME);
    return 1;
  }
  const char* oldName = argv[1];
  const char* newName = argv[2];
  if (std::strlen(oldName) > MAX_SYSNAME) failErr("%s must be less than 9 chars\n", oldName);
  if (std::strlen(newName) > MAX_SYSNAME) failErr("%s must be less than 9 chars\n", newName);
  MvRun run;
  mvOpen(oldName, newName, &run);
  plOut("Transferring header information\n");
  plOut("    %s.hdr => %s.hdr\n", oldName, newName);
  mvHeader(run.oldHdr, run.newHdr, oldName, newName);
  plOut("Done transferring header information\n");
  plOut("Transferring data information\n");
  plOut("    %s.dt => %s.dt\n", oldName, newName);
  plOut("    %s.nx0 => %s.nx0\n", oldName, newName);
  plOut("    %s.nx1 => %s.nx1\n", oldName, newName);
  plOut("    %s.nx2 => %s.nx2\n\n", oldName, newName);
  bool sound = mvRecords(run.oldDb, run.newDb, oldName, newName);
  plOut("Done transferring data information\n");
  return sound ? 0 : 1;
}
