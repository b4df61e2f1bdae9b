// The run sequence of dbmove, the header transfer and the record transfer.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "convert/convert.h"
#include "convert/shown.h"
#include "convert/driver.h"
#include "db/db.h"
#include "platform/coding.h"
#include "platform/platform.h"
#include "recfile/recfile.h"

namespace {

// Per-record failure lines stop after this many; one line counts the rest.
constexpr int LOSSES_SHOWN = 10;

void hdrName(char* out, const char* sys);

// The old header file cannot be opened (for reading: dbmove never writes
// the old system).
void explainOldHeaderOpen(const char* file, int err) {
  mvExplainSystemError(file, err);
  if (err == EACCES || err == EPERM) mvExplainUnreadable();
  // Two mistakes that look like a missing file: no name, and the name of
  // the header file in place of the system's.
  const size_t n = std::strlen(file);
  const size_t ext = std::strlen(".hdr");
  if (err == ENOENT && n == ext) {
    plErr("%s: the name of the old system is empty (an unset shell variable?)\n", PROGRAM_NAME);
  } else if (err == ENOENT && n > 2 * ext && std::strcmp(file + n - 2 * ext, ".hdr.hdr") == 0) {
    plErr("%s: give the old system's name without its extension: %.*s\n", PROGRAM_NAME,
          static_cast<int>(n - 2 * ext), mvShown(file));
  }
}

// Fewer header bytes than needed: a read error, or a file that is too short.
void explainShortHeader(const char* file, int32_t got, int32_t want) {
  if (got < 0) {
    mvExplainSystemError(file, plError());
    return;
  }
  plErr("%s: %s holds %d byte%s, a version-2 header %d: restore it from a backup\n", PROGRAM_NAME, mvShown(file), got,
        got == 1 ? "" : "s", want);
}

// The prescribed line is printed, the cause is added, the run ends.
[[noreturn]] void failOut(const char* fmt, const char* arg) {
  plOut(fmt, arg);
  mvFail();
}

void hdrName(char* out, const char* sys) { std::snprintf(out, 16, "%s.hdr", sys); }

// "       transferring - " and the first 16 bytes of the record up to a NUL:
// the line printf's "%.16s" makes, put together by hand because it is
// printed once for every record.
void showTransferring(const uint8_t* rec) {
  static constexpr char PREFIX[] = "       transferring - ";
  constexpr size_t PREFIX_LEN = sizeof PREFIX - 1;
  char line[PREFIX_LEN + 16 + 1];
  std::memcpy(line, PREFIX, PREFIX_LEN);
  size_t text = 0;
  while (text < 16 && rec[text] != 0) text++;
  std::memcpy(line + PREFIX_LEN, rec, text);
  line[PREFIX_LEN + text] = '\n';
  plOutBytes(line, PREFIX_LEN + text + 1);
}

// False, after a line naming the file and the system's reason, when the
// header file of system sys could not be closed.
bool closeHeader(int fd, const char* sys) {
  if (plClose(fd) == 0) return true;
  const int err = plError();
  char file[16];
  hdrName(file, sys);
  plErr("%s: can't close %s: %s\n", PROGRAM_NAME, mvShown(file), plErrorText(err));
  return false;
}

// The new files are synced as they are closed; what is left is the folder
// that holds their names, so that none of them is lost to a power loss.
bool mvDurable(const char* newName) {
  char dataFile[16];
  std::snprintf(dataFile, sizeof dataFile, "%s.dt", newName);
  if (plSyncDir(dataFile) == 0) return true;
  plErr("%s: can't sync the folder of %s: %s\n", PROGRAM_NAME, mvShown(dataFile), plErrorText(plError()));
  return false;
}

// The files of the new database are held marked in use from before their
// creation until the conversion is complete: a run that is killed or
// loses power at any point leaves a database that is refused as in use
// (or is missing files), never one that passes for a finished conversion.
void holdNewDatabase(const char* newName, bool hold) {
  for (const char* ext : {".dt", ".nx0", ".nx1", ".nx2"}) {
    char file[16];
    std::snprintf(file, sizeof file, "%s%s", newName, ext);
    if (!hold) {
      filRelease(file);
    } else if (filHold(file) != 0) {
      plErr("%s: %s cannot be kept marked in use while it is built: too many files are held\n", PROGRAM_NAME,
            mvShown(file));
      mvFail();
    }
  }
}

}  // namespace

void mvOpen(const char* oldName, const char* newName, MvRun* run) {
  char oldHdr[16], newHdr[16];
  hdrName(oldHdr, oldName);
  hdrName(newHdr, newName);
  run->oldHdr = plOpenRead(oldHdr);
  if (run->oldHdr < 0) {
    const int err = plError();
    plOut("can't open %s - file corrupted, use backup data\n", oldHdr);
    explainOldHeaderOpen(oldHdr, err);
    mvFail();
  }
  uint8_t version[2];
  int32_t got = plRead(run->oldHdr, version, 2);
  if (got != 2) {
    plOut("can't read %s - file corrupted, use backup data\n", oldHdr);
    explainShortHeader(oldHdr, got, OLD_HDR_SIZE);
    mvFail();
  }
  if (getU16(version) == HDR_VERSION3) {
    plOut("wrong version %s\n", oldHdr);
    plErr("%s: %s is a version-3 header already (it begins with AB 2A): %s needs no conversion\n", PROGRAM_NAME,
          mvShown(oldHdr), mvShown(oldName));
    mvFail();
  }
  // Back to the start, where the header transfer reads the whole header.
  if (plSeek(run->oldHdr, 0) != 0) {
    const int err = plError();
    plOut("can't read %s - file corrupted, use backup data\n", oldHdr);
    mvExplainSystemError(oldHdr, err);
    mvFail();
  }

  run->oldDb = btOpenRead(oldName);
  if (run->oldDb == 0) {
    plErr("can't open %s - file corrupted use backup data\n", oldName);
    mvExplainOpenRefusal(oldName);
    mvFail();
  }
  int oldLen = btRecLen(run->oldDb);
  if (oldLen != OLD_RECLEN) {
    plErr("%s: %s.dt holds records of %d bytes, not %d: not a version-2 database\n", PROGRAM_NAME,
          mvShown(oldName), oldLen, OLD_RECLEN);
    mvFail();
  }
  mvPreflight(oldName, newName, std::max(btDataCount(run->oldDb), btIndexCount(run->oldDb, 0)));
  mvCreate(newName);

  // Created only when absent, as the exclusive create ensures: a header
  // file that another program made since the run looked for it is opened
  // for reading only and left as it is, and the header transfer then
  // refuses to write it. The run knows which of the two it was.
  run->newHdr = plCreate(newHdr);
  const bool created = run->newHdr >= 0;
  if (!created && plError() == EEXIST) run->newHdr = plOpenRead(newHdr);
  if (run->newHdr < 0) {
    const int err = plError();
    plErr("%s: couldn't create %s\n", PROGRAM_NAME, newHdr);
    mvExplainSystemError(newHdr, err);
    mvFail();
  }
  mvHeaderOpened(created);
  run->newDb = btOpen(newName);
  if (run->newDb == 0) {
    plOut("can't open %s - file corrupted\n", newName);
    mvExplainOpenRefusal(newName);
    mvFail();
  }
  mvCreationDone(newName);
}

void mvCreate(const char* newName) {
  // btCreate ends the process on any failure; the report's exit hook then
  // says why.
  holdNewDatabase(newName, true);
  mvCreating(true);
  btCreate(newName, NEW_RECLEN, MV_NEW_KEYS, MV_NEW_DUPS);
  mvCreating(false);
  plErr("%s: fs created %s\n", PROGRAM_NAME, newName);
}

void mvHeader(int oldHdr, int newHdr, const char* oldName, const char* newName) {
  uint8_t old[OLD_HDR_SIZE];
  char file[16];
  int32_t got = plSeek(oldHdr, 0) == 0 ? plRead(oldHdr, old, OLD_HDR_SIZE) : -1;
  if (got != OLD_HDR_SIZE) {
    plOut("can't read %s.hdr - file corrupted, use backup data\n", oldName);
    hdrName(file, oldName);
    explainShortHeader(file, got, OLD_HDR_SIZE);
    mvFail();
  }
  if (getU16(old) == HDR_VERSION3) failOut("bad version number of %s.hdr\n", oldName);
  uint8_t out[NEW_HDR_SIZE];
  mvBuildHeader(old, out);
  // A header that is not on the disk is not written.
  if (plSeek(newHdr, 0) != 0 || plWrite(newHdr, out, NEW_HDR_SIZE) != NEW_HDR_SIZE || plSync(newHdr) != 0) {
    const int err = plError();
    plOut("can't write %s.hdr\n", newName);
    hdrName(file, newName);
    if (!mvHeaderCreated()) {
      plErr("%s: %s was made by another program while this run was starting and was left as it was: choose "
            "another name for the new system\n",
            PROGRAM_NAME, mvShown(file));
    } else {
      mvExplainSystemError(file, err);
    }
    mvFail();
  }
  // The old header was only read and the new one is synced above, so a
  // failed close loses no byte; the run ends all the same, as after any
  // failure it meets.
  const bool oldClosed = closeHeader(oldHdr, oldName);
  const bool newClosed = closeHeader(newHdr, newName);
  if (!oldClosed || !newClosed) mvFail();
}

bool mvRecords(int oldDb, int newDb, const char* oldName, const char* newName) {
  static uint8_t oldRec[OLD_RECLEN];
  static uint8_t newRec[NEW_RECLEN];
  int32_t count = btCount(oldDb);
  const int32_t indexed = btIndexCount(oldDb, 0);
  const int32_t held = btDataCount(oldDb);
  // A sound walk meets each entry of index 0 once; more steps than entries
  // or records can only come from a damaged index going round in circles.
  const int32_t bound = std::max(indexed, held);
  // When the counts disagree, the larger one: no record is left out of the
  // "of how many".
  MvTally* tally = mvTransferStarted(count >= 0 ? count : bound);
  bool sound = true;
  int32_t& visited = tally->visited;
  int32_t& lost = tally->lost;
  // A record that index 0 names but that is free, named again, or no data
  // record is skipped: the new system gets no free bytes and no record twice.
  MvRecordMap map;
  const bool mapped = mvRecordMapStart(oldDb, oldName, &map);
  int status = mapped ? btFirst(oldDb, oldRec) : 0;
  int walkWhy = status == 1 ? BT_OK : btError();
  bool ended = !mapped || (status != 1 && indexed == 0);
  int32_t steps = 0;
  while (status == 1 && steps < bound) {
    steps++;
    if (mvRecordMapReach(&map, btCurrent(oldDb, nullptr))) {
      visited++;
      showTransferring(oldRec);
      mvBuildRecord(oldRec, newRec);
      if (btAdd(newDb, newRec) != 1) {
        if (lost++ == 0) tally->lostWhy = mvBtReason();
        if (lost <= LOSSES_SHOWN) {
          plErr("%s: record %d of %s.dt (%.16s) could not be added to %s\n", PROGRAM_NAME,
                btCurrent(oldDb, nullptr), mvShown(oldName), reinterpret_cast<const char*>(oldRec), mvShown(newName));
        }
      }
    }
    status = btNext(oldDb, oldRec);
    if (status != 1) walkWhy = btError();
    if (status == 1 && btStatus() == NAV_LAST) {
      ended = true;
      break;
    }
  }
  // Navigation takes a step that lands on the same record for the end of
  // the index, so a damaged index naming one record twice in a row ends
  // the walk early; with consistent counts a complete walk met them all.
  if (mapped && ended && count >= 0 && steps < count) ended = false;
  mvRecordMapEnd(&map, mapped && ended);
  if (map.failed) sound = false;
  if (lost > LOSSES_SHOWN) {
    plErr("%s: and %d more records could not be added to %s\n", PROGRAM_NAME, lost - LOSSES_SHOWN, mvShown(newName));
  }
  if (!ended) {
    tally->unreached = true;
    sound = false;
    if (walkWhy == BT_ERR_NO_SPACE || walkWhy == BT_ERR_FILE_SIZE) {
      tally->walkFull = btErrorText(walkWhy);
      plErr("%s: reading %s stopped after %d records: %s (pages of %s that could not be written out kept the room "
            "that reading needs); the rest was not converted\n",
            PROGRAM_NAME, mvShown(oldName), visited, tally->walkFull, mvShown(newName));
    } else {
      plErr("%s: index 0 of %s ended after %d records (a node of %s.nx0 or a record of %s.dt could not be read): "
            "records that it does not reach were not converted\n",
            PROGRAM_NAME, mvShown(oldName), visited, mvShown(oldName), mvShown(oldName));
    }
  }
  if (count < 0 || map.disagree) {
    tally->disagree = true;
    sound = false;
    plErr("%s: the data file and the indexes of %s disagree: records that index 0 does not reach "
          "were not transferred\n", PROGRAM_NAME, mvShown(oldName));
  }
  // The way out of a damaged old system; a full disk damages nothing there.
  if ((tally->unreached && tally->walkFull == nullptr) || tally->disagree) mvAdviseRecover();
  if (lost > 0) sound = false;
  // The new header is synced already; with the folder synced too, its name
  // is on the disk before the final sync clears the marks. A run that
  // lost records ends here too, and says so: its new database is sound
  // and holds what could be moved, for dbtool audit to compare.
  if (!mvDurable(newName)) {
    tally->notDurable = true;
    tally->syncWhy = plErrorText(plError());
    sound = false;
  }
  holdNewDatabase(newName, false);
  if (btSync(newDb) != 1) {
    tally->unsynced = true;
    tally->syncWhy = mvBtReason();
    sound = false;
    plErr("%s: can't write %s completely: the new database is incomplete\n", PROGRAM_NAME, mvShown(newName));
  }
  // Only read: a failed close changes none of its bytes, but it is a
  // failure the run met, and the run says so.
  if (btClose(oldDb) != 1) {
    tally->oldUnclosed = true;
    tally->closeWhy = mvBtReason();
    sound = false;
    plErr("%s: can't close %s.dt and its indexes: %s (they were only read and are unchanged)\n", PROGRAM_NAME,
          mvShown(oldName), tally->closeWhy);
  }
  if (btClose(newDb) != 1) {
    if (!tally->unsynced) tally->syncWhy = mvBtReason();
    tally->unsynced = true;
    sound = false;
    plErr("%s: can't close %s: the new database is incomplete\n", PROGRAM_NAME, mvShown(newName));
  }
  return sound;
}

int mvMain(int argc, char** argv) {
  if (argc != 3) {
    plErr("usage: %s <oldsys> <newsys>\n", PROGRAM_NAME);
    return 1;
  }
  const char* oldName = argv[1];
  const char* newName = argv[2];
  for (const char* name : {oldName, newName}) {
    if (std::strlen(name) > MAX_SYSNAME) {
      plErr("%s must be less than 9 chars\n", name);
      mvExplainNameTooLong(name, name == newName, oldName);
      return 1;
    }
  }
  if (!mvNewNameUsable(oldName, newName)) return 1;
  mvReportStart(oldName, newName);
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
  const int status = sound ? 0 : 1;
  mvFinish(status);
  return status;
}
