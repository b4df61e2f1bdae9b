// What a run of dbmove tells its user beyond the prescribed lines: causes,
// the command that clears the way for the next run, and the closing count.
#include "convert/driver.h"
#include "convert/refusal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "convert/shown.h"
#include "db/db.h"
#include "platform/platform.h"
#include "recfile/recfile.h"

namespace {

struct MvReport {
  char oldName[MAX_SYSNAME + 1];
  char newName[MAX_SYSNAME + 1];
  bool cleared;      // the preflight passed: no file of the new database existed
  bool creating;     // inside btCreate
  bool dbCreated;    // btCreate has returned: the four files are this run's
  bool hdrCreated;   // this run created it
  bool transfer;     // the record transfer has begun
  bool finished;     // the ending has been reported
  MvTally tally;
};
MvReport rep;

// " new.hdr new.dt ..." for the files this run created, or "". Inside
// btCreate, the record files say which of them they created (with an
// exclusive create, so never one that another run made meanwhile), and
// the disk whether it is still there. Returns whether the list names a
// file that may be absent, which the rm then needs -f for.
bool createdFiles(char* list) {
  list[0] = '\0';
  if (!rep.cleared) return false;
  bool unsure = false;
  if (rep.hdrCreated) mvAppendFile(list, rep.newName, MV_SYSTEM_FILES[0]);
  for (int i = MV_FIRST_DB_FILE; i < MV_FIRST_DB_FILE + MV_DB_FILES_MADE; i++) {
    char file[MV_FILE_NAME];
    mvFileName(file, rep.newName, MV_SYSTEM_FILES[i]);
    if (!rep.dbCreated && !(rep.creating && filCreatedHere(file))) continue;
    const MvPresence presence = rep.dbCreated ? MV_PRESENT : mvNewFilePresence(rep.newName, i, file);
    if (presence != MV_ABSENT) mvAppendFile(list, rep.newName, MV_SYSTEM_FILES[i]);
    if (presence == MV_UNKNOWN) unsure = true;
  }
  return unsure;
}

void retryLine(char* out, size_t size, const char* rmFlag, const char* list) {
  std::snprintf(out, size, "%s: to try again, first remove the files this run created: rm%s%s\n", PROGRAM_NAME,
                rmFlag, list);
}

// What an interrupt says at this stage of the run.
void prepareInterrupt() {
  char text[2 * MV_FILE_LIST + 200];
  char list[MV_FILE_LIST] = "";
  const char* newName = mvShown(rep.newName);
  if (!rep.cleared) {
    std::snprintf(text, sizeof text, "%s: interrupted; nothing of %s was created\n", PROGRAM_NAME, newName);
  } else if (rep.creating) {
    // Interrupts wait while the database is created (mvCreating), so this
    // is never shown: which files the run made is known only afterwards.
    std::snprintf(text, sizeof text, "%s: interrupted while %s was created\n", PROGRAM_NAME, newName);
  } else {
    (void)createdFiles(list);  // outside btCreate the list is certain
    // The count is filled in when the signal comes (plInterruptCount).
    int n = rep.transfer ? std::snprintf(text, sizeof text, "%s: interrupted after %c of %d records; %s is "
                                         "incomplete\n", PROGRAM_NAME, PL_INTERRUPT_COUNT, rep.tally.total, newName)
                         : std::snprintf(text, sizeof text, "%s: interrupted before the first record; %s is "
                                         "incomplete\n", PROGRAM_NAME, newName);
    retryLine(text + n, sizeof text - static_cast<size_t>(n), "", list);
  }
  plInterruptText(text);
}

const char* reasonText(const char* why) { return why != nullptr ? why : "the database refused them"; }

// "; part" added to the summary's tail.
void addPart(char* tail, size_t size, const char* part) {
  size_t n = std::strlen(tail);
  std::snprintf(tail + n, size - n, "; %s", part);
}

void printSummary(int status) {
  const MvTally& t = rep.tally;
  const int32_t moved = t.visited - t.lost;
  if (status == 0) {
    plErr("%s: %d records moved from %s to %s\n", PROGRAM_NAME, moved, mvShown(rep.oldName), mvShown(rep.newName));
    return;
  }
  char tail[600] = "", part[200];
  if (t.lost > 0) {
    std::snprintf(part, sizeof part, "%d could not be added: %s", t.lost, reasonText(t.lostWhy));
    addPart(tail, sizeof tail, part);
  }
  if (t.unreached) {
    if (t.walkFull != nullptr) {
      std::snprintf(part, sizeof part, "%d were not read from %s: %s", t.total - t.visited, mvShown(rep.oldName),
                    t.walkFull);
    } else if (t.total > t.visited) {
      std::snprintf(part, sizeof part, "%d were not reached through index 0 of %s", t.total - t.visited,
                    mvShown(rep.oldName));
    } else {
      std::snprintf(part, sizeof part, "index 0 of %s ended early", mvShown(rep.oldName));
    }
    addPart(tail, sizeof tail, part);
  }
  if (t.disagree) {
    std::snprintf(part, sizeof part, "the data file and the indexes of %s disagree (dbtool check %s)",
                  mvShown(rep.oldName), mvShellWord(rep.oldName));
    addPart(tail, sizeof tail, part);
  }
  if (t.unsynced) {
    std::snprintf(part, sizeof part, "%s could not be written completely: %s", mvShown(rep.newName),
                  t.syncWhy != nullptr ? t.syncWhy : "a file could not be written");
    addPart(tail, sizeof tail, part);
  }
  if (t.oldUnclosed) {
    std::snprintf(part, sizeof part, "%s could not be closed: %s", mvShown(rep.oldName), reasonText(t.closeWhy));
    addPart(tail, sizeof tail, part);
  }
  if (t.notDurable && !t.unsynced) {
    std::snprintf(part, sizeof part, "%s is not safely on the disk: %s", mvShown(rep.newName),
                  t.syncWhy != nullptr ? t.syncWhy : "its folder could not be synced");
    addPart(tail, sizeof tail, part);
  }
  if (tail[0] == '\0') addPart(tail, sizeof tail, "the run failed: see the lines above");
  plErr("%s: %d of %d records moved%s\n", PROGRAM_NAME, moved, t.total, tail);
}

// The creation met a file of the new database that was not there when the
// run looked: another program (most likely another dbmove into the same
// name) is making it. Its files are not this run's to name.
bool explainRace() {
  if (btError() != BT_ERR_EXISTS) return false;
  char file[MV_FILE_NAME];
  if (mvHeldNewFile(rep.newName, file) != nullptr) {
    plErr("%s: another run is creating the new system %s (%s is open in another program): this run made "
          "nothing of it and leaves its files alone; wait for that run to end, or choose another name\n",
          PROGRAM_NAME, mvShown(rep.newName), mvShown(file));
    return true;
  }
  for (int i = MV_FIRST_DB_FILE; i < MV_FIRST_DB_FILE + MV_DB_FILES_MADE; i++) {
    if (mvNewFilePresence(rep.newName, i, file) != MV_PRESENT || filCreatedHere(file)) continue;
    plErr("%s: %s appeared while this run was creating %s: another program (another dbmove into %s?) is "
          "making it; this run leaves its files alone: wait for it, or choose another name\n",
          PROGRAM_NAME, mvShown(file), mvShown(rep.newName), mvShown(rep.newName));
    return true;
  }
  return false;
}

void explainCreateFailure() {
  if (explainRace()) return;
  const int why = btError();
  const char* cause = why == BT_ERR_FILE_SIZE  ? " (the file-size limit stopped it: raise it with ulimit -f)"
                      : why == BT_ERR_NO_SPACE ? " (the disk is full: make room)"
                                               : "";
  plErr("%s: %s could not be created: %s%s\n", PROGRAM_NAME, mvShown(rep.newName), mvBtReason(), cause);
}

void atExit() {
  if (rep.finished) return;
  if (rep.creating) explainCreateFailure();
  // The process ends without mvMain having reported a result: a lower layer
  // ended it, which it does only on failure.
  mvFinish(1);
}

}  // namespace

void mvReportStart(const char* oldName, const char* newName) {
  std::memset(&rep, 0, sizeof rep);
  std::snprintf(rep.oldName, sizeof rep.oldName, "%s", oldName);
  std::snprintf(rep.newName, sizeof rep.newName, "%s", newName);
  std::atexit(atExit);
  plIgnoreFileSizeSignal();
  prepareInterrupt();
  plCatchInterrupts();
}

void mvAdviseRecover(const char* missingIndex) {
  // A name for the recovered copy that is neither of the two systems.
  const char* fixed = std::strcmp(rep.oldName, "fixed") != 0 && std::strcmp(rep.newName, "fixed") != 0 ? "fixed"
                                                                                                       : "fixed2";
  // The commands as the shell takes them, whatever bytes the names hold.
  char oldHdr[MV_FILE_NAME];
  mvFileName(oldHdr, rep.oldName, ".hdr");
  const char* old = mvShellWord(rep.oldName);
  const char* now = mvShellWord(rep.newName);
  plErr("%s: to convert every record that %s holds: dbtool recover %s %s%s; cp %s %s.hdr; dbmove %s %s; "
        "dbtool audit %s %s\n",
        PROGRAM_NAME, mvShown(rep.oldName), old, fixed, missingIndex != nullptr ? " --dups 1" : "",
        mvShellWord(oldHdr), fixed, fixed, now, fixed, now);
  if (missingIndex != nullptr) {
    plErr("%s: (--dups 1 lets keys repeat in the recovered indexes, as they may in the new system: %s, whose "
          "header said so for its index, is missing)\n",
          PROGRAM_NAME, mvShown(missingIndex));
  }
}

void mvPreflightPassed() { rep.cleared = true; }

void mvCreating(bool inside) {
  rep.creating = inside;
  rep.dbCreated = !inside;
  prepareInterrupt();
  plDeferInterrupts(inside);
}

void mvHeaderOpened(bool created) {
  rep.hdrCreated = created;
  prepareInterrupt();
}

bool mvHeaderCreated() { return rep.hdrCreated; }

MvTally* mvTransferStarted(int32_t total) {
  rep.transfer = true;
  rep.tally.total = total;
  plInterruptCount(&rep.tally.visited);
  prepareInterrupt();
  return &rep.tally;
}

void mvFinish(int status) {
  if (rep.finished) return;
  rep.finished = true;
  // The prescribed lines keep their status; that they were lost is said.
  const int outErr = plOutFailed();
  if (outErr != 0) {
    plErr("%s: standard output could not be written: %s\n", PROGRAM_NAME,
          outErr > 0 ? plErrorText(outErr) : "a write failed");
  }
  if (status != 0) {
    char list[MV_FILE_LIST];
    const bool unsure = createdFiles(list);
    if (list[0] != '\0') {
      char line[MV_FILE_LIST + 100];
      retryLine(line, sizeof line, unsure ? " -f" : "", list);
      plErr("%s", line);
    }
  }
  if (rep.transfer) printSummary(status);
  // The run is over: its hold on the folder and on the marks of the new
  // files ends with it (a program that runs dbmove inside a longer process
  // goes on without them; the marks stay on the disk).
  mvUnlockFolder();
  for (int i = MV_FIRST_DB_FILE; i < MV_FIRST_DB_FILE + MV_DB_FILES_MADE; i++) {
    char file[MV_FILE_NAME];
    mvFileName(file, rep.newName, MV_SYSTEM_FILES[i]);
    filRelease(file);
  }
}

void mvFail() {
  mvFinish(1);
  plExit(1);
}

void mvExplainUnreadable() {
  // The header file and every file the database may have: those that are
  // there and cannot be read are named together, so that one command
  // makes the whole system readable.
  char list[MV_FILE_LIST] = "";
  for (const char* ext : MV_SYSTEM_FILES) {
    char file[MV_FILE_NAME];
    mvFileName(file, rep.oldName, ext);
    const int fd = plOpenRead(file);
    if (fd >= 0) {
      (void)plClose(fd);  // opened for reading only: nothing to lose
      continue;
    }
    if (plError() == EACCES || plError() == EPERM) mvAppendFile(list, rep.oldName, ext);
  }
  if (list[0] == '\0') return;
  plErr("%s: these files of %s cannot be read:%s; dbmove only reads them: make them readable (chmod u+r%s; if "
        "they are not yours, their owner must), then run dbmove again\n",
        PROGRAM_NAME, mvShown(rep.oldName), list, list);
}

void mvExplainSystemError(const char* file, int err) {
  plErr("%s: %s: %s\n", PROGRAM_NAME, mvShown(file), plErrorText(err));
  // A file of the old system that is not there: most likely the wrong
  // folder, or a name given with a folder that does not hold it.
  char oldHdr[MV_FILE_NAME];
  mvFileName(oldHdr, rep.oldName, ".hdr");
  if (err == ENOENT && !rep.cleared && std::strcmp(file, oldHdr) == 0) {
    plErr("%s: names are taken in the current folder: change to the folder of the system and give its bare name\n",
          PROGRAM_NAME);
  }
}

void mvExplainOpenRefusal(const char* name) {
  const BtRefusal* r = btOpenRefusal();
  const bool old = std::strcmp(name, rep.oldName) == 0 && !rep.cleared;
  const char* file = r->file[0] != '\0' ? r->file : name;
  bool damaged = false;
  if (r->why == BT_REFUSED_LOCKED || (r->why == BT_REFUSED_FILE && r->fileWhy == BT_FILE_LOCKED)) {
    // Held by a program that has it open: its mark, if any, is that
    // program's, and a copy now would miss what it writes next.
    plErr("%s: a program has %s open (%s is locked): stop it (or let it close the database), then run dbmove "
          "again\n", PROGRAM_NAME, mvShown(name), mvShown(file));
  } else if (r->why == BT_REFUSED_FILE && r->fileWhy == BT_FILE_SYSTEM && old && r->err == ENOENT) {
    // The header file was found, so this is the right folder: the
    // database is incomplete.
    char dataFile[MV_FILE_NAME];
    mvFileName(dataFile, name, ".dt");
    if (std::strcmp(file, dataFile) == 0) {
      plErr("%s: %s is missing beside %s.hdr: restore it from a backup\n", PROGRAM_NAME, mvShown(file), mvShown(name));
    } else {
      plErr("%s: %s is missing: the key directory of %s lists it\n", PROGRAM_NAME, mvShown(file), mvShown(dataFile));
      plErr("%s: dbtool check %s shows its state\n", PROGRAM_NAME, mvShellWord(name));
      mvAdviseRecover(file);
    }
  } else if (r->why == BT_REFUSED_FILE && r->fileWhy == BT_FILE_SYSTEM) {
    mvExplainSystemError(file, r->err);
    if (old && (r->err == EACCES || r->err == EPERM)) mvExplainUnreadable();
  } else if (mvDamageWords(r) != nullptr) {
    plErr("%s: %s%s\n", PROGRAM_NAME, mvShown(file), mvDamageWords(r));
    damaged = true;
  } else if (r->why == BT_REFUSED_FILE && r->fileWhy == BT_FILE_OPEN) {
    // Only the old system can meet this: the new files are this run's own.
    // Two of its names are links to one file.
    plErr("%s: %s is the same file as one of %s opened before it (a link to it): each file of a database must be "
          "a file of its own\n", PROGRAM_NAME, mvShown(file), mvShown(name));
  } else if (r->why == BT_REFUSED_MEMORY) {
    plErr("%s: out of memory while opening %s\n", PROGRAM_NAME, mvShown(name));
  } else {
    plErr("%s: %s cannot be opened: too many files are open\n", PROGRAM_NAME, mvShown(file));
  }
  if (damaged && old) {
    plErr("%s: dbtool check %s shows its state\n", PROGRAM_NAME, mvShellWord(name));
    mvAdviseRecover();
  } else if (damaged) {
    plErr("%s: dbtool check %s shows its state\n", PROGRAM_NAME, mvShellWord(name));
  }
}
