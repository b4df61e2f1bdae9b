// The run sequence of dbmove, the header transfer and the record transfer.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "convert/driver.h"
#include "convert/shown.h"
#include "db/db.h"
#include "platform/coding.h"
#include "platform/platform.h"
#include "recfile/recfile.h"

namespace {

// Per-record failure lines stop after this many; one line counts the rest.
constexpr int LOSSES_SHOWN = 10;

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
  char file[MV_FILE_NAME];
  mvFileName(file, sys, ".hdr");
  plErr("%s: can't close %s: %s\n", PROGRAM_NAME, mvShown(file), plErrorText(err));
  return false;
}

// The new files are synced as they are closed; what is left is the folder
// that holds their names, so that none of them is lost to a power loss.
bool mvDurable(const char* newName) {
  char dataFile[MV_FILE_NAME];
  mvFileName(dataFile, newName, ".dt");
  if (plSyncDir(dataFile) == 0) return true;
  plErr("%s: can't sync the folder of %s: %s\n", PROGRAM_NAME, mvShown(dataFile), plErrorText(plError()));
  return false;
}

// The files of the new database are held marked in use from before their
// creation until the conversion is complete: a run that is killed or
// loses power at any point leaves a database that is refused as in use
// (or is missing files), never one that passes for a finished conversion.
void holdNewDatabase(const char* newName, bool hold) {
  for (int i = MV_FIRST_DB_FILE; i < MV_FIRST_DB_FILE + MV_DB_FILES_MADE; i++) {
    char file[MV_FILE_NAME];
    mvFileName(file, newName, MV_SYSTEM_FILES[i]);
    if (!hold) {
      filRelease(file);
    } else if (filHold(file) != 0) {
      plErr("%s: %s cannot be kept marked in use while it is built: too many files are held\n", PROGRAM_NAME,
            mvShown(file));
      mvFail();
    }
  }
}

// One record transfer: the two databases, the counts of the old one, and
// what the transfer has done so far.
struct Transfer {
  int oldDb;
  int newDb;
  const char* oldName;
  const char* newName;
  int32_t count;    // records of the old database, negative when its counts disagree
  int32_t indexed;  // entries of its index 0
  int32_t bound;    // the most steps a walk of index 0 can take
  MvTally* tally;
  // A record that index 0 names but that is free, named again, or no data
  // record is skipped: the new system gets no free bytes and no record twice.
  MvRecordMap map;
  int walkWhy;  // why the walk's last step failed; BT_OK while none has
};

// Converts a record that the walk has read and adds it to the new
// database; a loss is counted, and the first few named.
void addRecord(Transfer* t, const uint8_t* oldRec) {
  static uint8_t newRec[NEW_RECLEN];
  MvTally* tally = t->tally;
  tally->visited++;
  showTransferring(oldRec);
  mvBuildRecord(oldRec, newRec);
  if (btAdd(t->newDb, newRec) == 1) return;
  if (tally->lost++ == 0) tally->lostWhy = mvBtReason();
  if (tally->lost <= LOSSES_SHOWN) {
    plErr("%s: record %d of %s.dt (%.16s) could not be added to %s\n", PROGRAM_NAME, btCurrent(t->oldDb, nullptr),
          mvShown(t->oldName), reinterpret_cast<const char*>(oldRec), mvShown(t->newName));
  }
}

// Walks old index 0 from its first entry and adds every record that the
// map lets through; true when the walk came to the end of the index.
bool walkIndex0(Transfer* t) {
  static uint8_t oldRec[OLD_RECLEN];
  const bool mapped = mvRecordMapStart(t->oldDb, t->oldName, &t->map);
  int status = mapped ? btFirst(t->oldDb, oldRec) : 0;
  t->walkWhy = status == 1 ? BT_OK : btError();
  bool ended = !mapped || (status != 1 && t->indexed == 0);
  int32_t steps = 0;
  while (status == 1 && steps < t->bound) {
    steps++;
    if (mvRecordMapReach(&t->map, btCurrent(t->oldDb, nullptr))) addRecord(t, oldRec);
    status = btNext(t->oldDb, oldRec);
    if (status != 1) t->walkWhy = btError();
    if (status == 1 && btStatus() == NAV_LAST) {
      ended = true;
      break;
    }
  }
  // Navigation takes a step that lands on the same record for the end of
  // the index, so a damaged index naming one record twice in a row ends
  // the walk early; with consistent counts a complete walk met them all.
  if (mapped && ended && t->count >= 0 && steps < t->count) ended = false;
  mvRecordMapEnd(&t->map, mapped && ended);
  return ended;
}

// Why the walk stopped before the end of old index 0.
void explainUnreached(Transfer* t) {
  MvTally* tally = t->tally;
  if (t->walkWhy == BT_ERR_NO_SPACE || t->walkWhy == BT_ERR_FILE_SIZE) {
    tally->walkFull = btErrorText(t->walkWhy);
    plErr("%s: reading %s stopped after %d records: %s (pages of %s that could not be written out kept the room "
          "that reading needs); the rest was not converted\n",
          PROGRAM_NAME, mvShown(t->oldName), tally->visited, tally->walkFull, mvShown(t->newName));
  } else {
    plErr("%s: index 0 of %s ended after %d records (a node of %s.nx0 or a record of %s.dt could not be read): "
          "records that it does not reach were not converted\n",
          PROGRAM_NAME, mvShown(t->oldName), tally->visited, mvShown(t->oldName), mvShown(t->oldName));
  }
}

// What the walk left out, each on a line of its own, and the way out of a
// damaged old system; false when it left out anything.
bool reportWalk(Transfer* t, bool ended) {
  MvTally* tally = t->tally;
  bool sound = !t->map.failed;
  if (tally->lost > LOSSES_SHOWN) {
    plErr("%s: and %d more records could not be added to %s\n", PROGRAM_NAME, tally->lost - LOSSES_SHOWN,
          mvShown(t->newName));
  }
  if (!ended) {
    tally->unreached = true;
    sound = false;
    explainUnreached(t);
  }
  if (t->count < 0 || t->map.disagree) {
    tally->disagree = true;
    sound = false;
    plErr("%s: the data file and the indexes of %s disagree: records that index 0 does not reach "
          "were not transferred\n", PROGRAM_NAME, mvShown(t->oldName));
  }
  // The way out of a damaged old system; a full disk damages nothing there.
  if ((tally->unreached && tally->walkFull == nullptr) || tally->disagree) mvAdviseRecover();
  return sound && tally->lost == 0;
}

// The new header is synced already; with the folder synced too, its name
// is on the disk before the final sync clears the marks. A run that lost
// records ends here too, and says so: its new database is sound and holds
// what could be moved, for dbtool audit to compare.
bool writeNew(Transfer* t) {
  MvTally* tally = t->tally;
  bool sound = true;
  if (!mvDurable(t->newName)) {
    tally->notDurable = true;
    tally->syncWhy = plErrorText(plError());
    sound = false;
  }
  holdNewDatabase(t->newName, false);
  if (btSync(t->newDb) != 1) {
    tally->unsynced = true;
    tally->syncWhy = mvBtReason();
    sound = false;
    plErr("%s: can't write %s completely: the new database is incomplete\n", PROGRAM_NAME, mvShown(t->newName));
  }
  return sound;
}

bool closeBoth(Transfer* t) {
  MvTally* tally = t->tally;
  bool sound = true;
  // Only read: a failed close changes none of its bytes, but it is a
  // failure the run met, and the run says so.
  if (btClose(t->oldDb) != 1) {
    tally->oldUnclosed = true;
    tally->closeWhy = mvBtReason();
    sound = false;
    plErr("%s: can't close %s.dt and its indexes: %s (they were only read and are unchanged)\n", PROGRAM_NAME,
          mvShown(t->oldName), tally->closeWhy);
  }
  if (btClose(t->newDb) != 1) {
    if (!tally->unsynced) tally->syncWhy = mvBtReason();
    tally->unsynced = true;
    sound = false;
    plErr("%s: can't close %s: the new database is incomplete\n", PROGRAM_NAME, mvShown(t->newName));
  }
  return sound;
}

// The old header file, open for reading (dbmove never writes the old
// system) and at its start, where the header transfer reads it whole;
// one that is a version-3 header already is refused.
int openOldHeader(const char* oldName) {
  char oldHdr[MV_FILE_NAME];
  mvFileName(oldHdr, oldName, ".hdr");
  const int fd = plOpenRead(oldHdr);
  if (fd < 0) {
    const int err = plError();
    plOut("can't open %s - file corrupted, use backup data\n", oldHdr);
    explainOldHeaderOpen(oldHdr, err);
    mvFail();
  }
  uint8_t version[2];
  int32_t got = plRead(fd, version, 2);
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
  if (plSeek(fd, 0) != 0) {
    const int err = plError();
    plOut("can't read %s - file corrupted, use backup data\n", oldHdr);
    mvExplainSystemError(oldHdr, err);
    mvFail();
  }
  return fd;
}

// The old database, open for reading only, with records of the old length.
int openOldDb(const char* oldName) {
  const int db = btOpenRead(oldName);
  if (db == 0) {
    plErr("can't open %s - file corrupted use backup data\n", oldName);
    mvExplainOpenRefusal(oldName);
    mvFail();
  }
  int oldLen = btRecLen(db);
  if (oldLen != OLD_RECLEN) {
    plErr("%s: %s.dt holds records of %d bytes, not %d: not a version-2 database\n", PROGRAM_NAME,
          mvShown(oldName), oldLen, OLD_RECLEN);
    mvFail();
  }
  return db;
}

// Created only when absent, as the exclusive create ensures: a header
// file that another program made since the run looked for it is opened
// for reading only and left as it is, and the header transfer then
// refuses to write it. The run knows which of the two it was.
int openNewHeader(const char* newName) {
  char newHdr[MV_FILE_NAME];
  mvFileName(newHdr, newName, ".hdr");
  int fd = plCreate(newHdr);
  const bool created = fd >= 0;
  if (!created && plError() == EEXIST) fd = plOpenRead(newHdr);
  if (fd < 0) {
    const int err = plError();
    plErr("%s: couldn't create %s\n", PROGRAM_NAME, newHdr);
    mvExplainSystemError(newHdr, err);
    mvFail();
  }
  mvHeaderOpened(created);
  return fd;
}

int openNewDb(const char* newName) {
  const int db = btOpen(newName);
  if (db == 0) {
    plOut("can't open %s - file corrupted\n", newName);
    mvExplainOpenRefusal(newName);
    mvFail();
  }
  return db;
}

}  // namespace

void mvOpen(const char* oldName, const char* newName, MvRun* run) {
  run->oldHdr = openOldHeader(oldName);
  run->oldDb = openOldDb(oldName);
  const int32_t oldRecords = std::max(btDataCount(run->oldDb), btIndexCount(run->oldDb, 0));
  // Only ever raised from the engine's default, which the old database
  // was opened under; a budget that cannot be set leaves that one.
  (void)btSetCacheSize(mvCacheBudget(oldRecords));
  mvPreflight(oldName, newName, oldRecords);
  mvCreate(newName);
  run->newHdr = openNewHeader(newName);
  run->newDb = openNewDb(newName);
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
  char file[MV_FILE_NAME];
  int32_t got = plSeek(oldHdr, 0) == 0 ? plRead(oldHdr, old, OLD_HDR_SIZE) : -1;
  if (got != OLD_HDR_SIZE) {
    plOut("can't read %s.hdr - file corrupted, use backup data\n", oldName);
    mvFileName(file, oldName, ".hdr");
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
    mvFileName(file, newName, ".hdr");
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
  Transfer t{oldDb, newDb, oldName, newName, btCount(oldDb), btIndexCount(oldDb, 0), 0, nullptr, {}, BT_OK};
  // A sound walk meets each entry of index 0 once; more steps than entries
  // or records can only come from a damaged index going round in circles.
  t.bound = std::max(t.indexed, btDataCount(oldDb));
  // When the counts disagree, the larger one: no record is left out of the
  // "of how many".
  t.tally = mvTransferStarted(t.count >= 0 ? t.count : t.bound);
  const bool walked = reportWalk(&t, walkIndex0(&t));
  const bool written = writeNew(&t);
  const bool closed = closeBoth(&t);
  return walked && written && closed;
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
