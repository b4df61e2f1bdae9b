// What a run of dbmove tells its user beyond the prescribed lines: causes,
// the command that clears the way for the next run, and the closing count.
#include "convert/report.h"
#include "convert/refusal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <chrono>
#include <thread>

#include "convert/convert.h"
#include "convert/shown.h"
#include "db/db.h"
#include "platform/platform.h"
#include "recfile/recfile.h"

namespace {

constexpr int FILE_NAME = MAX_SYSNAME + 5;  // "<name>.nx4" and the NUL
constexpr int LIST_SIZE = 8 * (4 * FILE_NAME + 4);  // seven names, each as a quoted shell word
// The files of a new system, in the order they are named; the first is
// the header file, the next four the database dbmove creates.
constexpr const char* NEW_FILES[] = {".hdr", ".dt", ".nx0", ".nx1", ".nx2", ".nx3", ".nx4"};
constexpr int FIRST_DB_FILE = 1;
constexpr int DB_FILES_MADE = 4;  // .dt and the three indexes

struct MvReport {
  char oldName[MAX_SYSNAME + 1];
  char newName[MAX_SYSNAME + 1];
  bool cleared;      // the preflight passed: no file of the new database existed
  bool creating;     // inside btCreate
  bool dbCreated;    // btCreate has returned: the four files are this run's
  bool hdrCreated;   // this run created it
  bool transfer;     // the record transfer has begun
  int folderFd;      // the new system's folder, locked while this run creates in it; -1 when not
  bool finished;     // the ending has been reported
  MvTally tally;
};
MvReport rep;

void fileName(char* out, const char* sys, const char* ext) { std::snprintf(out, FILE_NAME, "%s%s", sys, ext); }

enum Presence { ABSENT, PRESENT, UNKNOWN };

// Whether file i of the new system is there, asked by opening it for
// reading; file receives its name. Only "no such file" (or a name whose
// folder part is no folder) means absent: an open that fails otherwise
// tells nothing, and plError() keeps its reason. Taking such a file for
// absent would let the run count it as its own.
Presence newFilePresence(int i, char* file) {
  fileName(file, rep.newName, NEW_FILES[i]);
  const int fd = plOpenRead(file);
  if (fd >= 0) {
    // Opened for reading only: whether its close succeeds changes nothing
    // on the disk, and the answer stands either way.
    (void)plClose(fd);
    return PRESENT;
  }
  const int err = plError();
  return err == ENOENT || err == ENOTDIR ? ABSENT : UNKNOWN;
}

// Whether another program has the file open under a lock that excludes
// this one's reading (the engine's exclusive lock of a database it has
// open, or of a folder that a run is creating in).
bool heldByAnother(const char* file) {
  const int fd = plOpenRead(file);
  if (fd < 0) return false;
  const bool held = plLock(fd, false) != 0 && plError() == EWOULDBLOCK;
  (void)plClose(fd);  // opened for reading only: nothing to lose
  return held;
}

// The first file of the new database that another program has open, or
// nullptr: another run is making or filling the new system.
const char* heldNewFile(char* file) {
  for (int i = FIRST_DB_FILE; i < FIRST_DB_FILE + DB_FILES_MADE; i++) {
    fileName(file, rep.newName, NEW_FILES[i]);
    if (heldByAnother(file)) return file;
  }
  return nullptr;
}

// Adds " <sys><ext>" to a list of files that a command will name, as a
// word the shell takes for that name.
void append(char* list, const char* sys, const char* ext) {
  char file[FILE_NAME];
  fileName(file, sys, ext);
  size_t n = std::strlen(list);
  std::snprintf(list + n, LIST_SIZE - n, " %s", mvShellWord(file));
}

// " new.hdr new.dt ..." for the files this run created, or "". Inside
// btCreate, the record files say which of them they created (with an
// exclusive create, so never one that another run made meanwhile), and
// the disk whether it is still there. Returns whether the list names a
// file that may be absent, which the rm then needs -f for.
bool createdFiles(char* list) {
  list[0] = '\0';
  if (!rep.cleared) return false;
  bool unsure = false;
  if (rep.hdrCreated) append(list, rep.newName, NEW_FILES[0]);
  for (int i = FIRST_DB_FILE; i < FIRST_DB_FILE + DB_FILES_MADE; i++) {
    char file[FILE_NAME];
    fileName(file, rep.newName, NEW_FILES[i]);
    if (!rep.dbCreated && !(rep.creating && filCreatedHere(file))) continue;
    const Presence presence = rep.dbCreated ? PRESENT : newFilePresence(i, file);
    if (presence != ABSENT) append(list, rep.newName, NEW_FILES[i]);
    if (presence == UNKNOWN) unsure = true;
  }
  return unsure;
}

void retryLine(char* out, size_t size, const char* rmFlag, const char* list) {
  std::snprintf(out, size, "%s: to try again, first remove the files this run created: rm%s%s\n", PROGRAM_NAME,
                rmFlag, list);
}

// What an interrupt says at this stage of the run.
void prepareInterrupt() {
  char text[2 * LIST_SIZE + 200];
  char list[LIST_SIZE] = "";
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
  char file[FILE_NAME];
  if (heldNewFile(file) != nullptr) {
    plErr("%s: another run is creating the new system %s (%s is open in another program): this run made "
          "nothing of it and leaves its files alone; wait for that run to end, or choose another name\n",
          PROGRAM_NAME, mvShown(rep.newName), mvShown(file));
    return true;
  }
  for (int i = FIRST_DB_FILE; i < FIRST_DB_FILE + DB_FILES_MADE; i++) {
    if (newFilePresence(i, file) != PRESENT || filCreatedHere(file)) continue;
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

// Lexically the same path: "./x", ".//x" and "x" name one file. The name
// is rebuilt from its parts without the empty ones and ".".
void normalPath(const char* in, char* out) {
  size_t n = 0;
  if (*in == '/') out[n++] = '/';
  while (*in != '\0') {
    while (*in == '/') in++;
    const char* end = in;
    while (*end != '\0' && *end != '/') end++;
    const size_t len = static_cast<size_t>(end - in);
    if (len > 0 && !(len == 1 && *in == '.')) {
      if (n > 0 && out[n - 1] != '/') out[n++] = '/';
      std::memcpy(out + n, in, len);
      n += len;
    }
    in = end;
  }
  out[n] = '\0';
}

bool sameSystem(const char* a, const char* b) {
  char na[MAX_SYSNAME + 1], nb[MAX_SYSNAME + 1];
  normalPath(a, na);
  normalPath(b, nb);
  return std::strcmp(na, nb) == 0;
}

// The folder of a system name: everything before its last '/', or ".".
void folderOf(const char* sys, char* out) {
  const char* slash = std::strrchr(sys, '/');
  if (slash == nullptr) {
    std::snprintf(out, FILE_NAME, ".");
  } else if (slash == sys) {
    std::snprintf(out, FILE_NAME, "/");
  } else {
    std::snprintf(out, FILE_NAME, "%.*s", static_cast<int>(slash - sys), sys);
  }
}

bool isPermission(int err) { return err == EACCES || err == EPERM || err == EROFS; }
bool isNoRoom(int err) { return err == ENOSPC || err == EDQUOT; }

// Runs that create a system take the lock of its folder, one at a time,
// from before their look for the new files until the new database is open
// under its own locks (mvCreationDone): so another run into the same name
// finds either no file of it, or files that a run holds open. The wait is
// that of a creation, a few syncs; a folder that cannot be locked (no
// such support) goes without.
void lockFolder(const char* newName) {
  char folder[FILE_NAME];
  folderOf(newName, folder);
  rep.folderFd = plOpenRead(folder);
  if (rep.folderFd < 0) {
    plErr("%s: can't open the folder %s to keep other runs out while %s is created: %s; nothing of %s was "
          "created\n", PROGRAM_NAME, mvShown(folder), mvShown(newName), plErrorText(plError()), mvShown(newName));
    mvFail();
  }
  for (int tries = 0; plLock(rep.folderFd, true) != 0; tries++) {
    if (plError() != EWOULDBLOCK || tries == 3000) {
      (void)plClose(rep.folderFd);  // not locked: the run goes on without
      rep.folderFd = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Whether a file of the new system could be created and its header
// written, tried on a file of its own that is removed again at once.
void probeFolder(const char* newName) {
  char probe[FILE_NAME + 8], folder[FILE_NAME];
  std::snprintf(probe, sizeof probe, "%s.dbmove", newName);
  folderOf(newName, folder);
  int fd = plCreate(probe);
  int err = 0;
  if (fd >= 0) {
    static const uint8_t header[HEADER_SIZE] = {};
    if (plWrite(fd, header, HEADER_SIZE) != HEADER_SIZE) err = plError();
    // A close can be where a write is found to have failed: it counts
    // towards the folder's verdict like the write.
    if (plClose(fd) != 0 && err == 0) err = plError();
    const bool removed = plRemove(probe) == 0;
    if (!removed) {
      plErr("%s: can't remove %s, a scratch file of this run: %s; nothing of %s was created: remove it (rm %s), "
            "then run dbmove again\n",
            PROGRAM_NAME, mvShown(probe), plErrorText(plError()), mvShown(newName), mvShellWord(probe));
    }
    if (err == 0 && removed) return;
    if (err == 0) mvFail();
  } else {
    err = plError();
    if (err == EEXIST) return;  // someone's file of that name: the creation will tell
  }
  if (err == EFBIG) {
    plErr("%s: the file-size limit lets no file of %s be written (%s): nothing was created; raise it (ulimit -f "
          "unlimited), then run dbmove again\n",
          PROGRAM_NAME, mvShown(newName), plErrorText(err));
  } else if (isPermission(err)) {
    plErr("%s: the folder %s cannot be written (%s): nothing of %s was created; run dbmove in a folder where you "
          "may create files (it makes the new system in the current folder)\n",
          PROGRAM_NAME, mvShown(folder), plErrorText(err), mvShown(newName));
  } else if (isNoRoom(err)) {
    plErr("%s: no room for %s in the folder %s (%s): nothing was created; make room, then run dbmove again\n",
          PROGRAM_NAME, mvShown(newName), mvShown(folder), plErrorText(err));
  } else {
    plErr("%s: no file can be created in the folder %s: %s\n", PROGRAM_NAME, mvShown(folder), plErrorText(err));
  }
  mvFail();
}

}  // namespace

void mvReportStart(const char* oldName, const char* newName) {
  std::memset(&rep, 0, sizeof rep);
  rep.folderFd = -1;
  std::snprintf(rep.oldName, sizeof rep.oldName, "%s", oldName);
  std::snprintf(rep.newName, sizeof rep.newName, "%s", newName);
  std::atexit(atExit);
  plIgnoreFileSizeSignal();
  prepareInterrupt();
  plCatchInterrupts();
}

int64_t mvRoomNeeded(int32_t records) {
  const int64_t n = records < 0 ? 0 : records;
  constexpr int64_t BLOCK = 4096;
  int64_t bytes = HEADER_SIZE + (n + 1) * NEW_RECLEN + BLOCK;
  // An index of n keys has at most n / 7 leaves and a seventh of that on
  // each level above, so fewer than n / 6 nodes, and a root per level.
  for (int k = 0; MV_NEW_KEYS[k].offset >= 0; k++) {
    const int keyLen = MV_NEW_KEYS[k].length + (MV_NEW_DUPS != 0 ? SUFFIX_LEN : 0);
    bytes += HEADER_SIZE + (n / 6 + MAX_DEPTH) * nodeRecLen(keyLen) + BLOCK;
  }
  return bytes + NEW_HDR_SIZE + BLOCK + HEADER_SIZE + BLOCK;
}

// The name with its last part, the one after the last '/'.
static const char* baseOf(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

// The extension of a file of a system that the name ends in, or nullptr.
static const char* systemExtension(const char* name) {
  const size_t n = std::strlen(name);
  for (const char* ext : NEW_FILES) {
    const size_t e = std::strlen(ext);
    if (n > e && std::strcmp(name + n - e, ext) == 0) return ext;
  }
  return nullptr;
}

bool mvNewNameUsable(const char* oldName, const char* newName) {
  const char* ext = systemExtension(newName);
  if (newName[0] == '\0') {
    plErr("%s: the name of the new system is empty (an unset shell variable?): nothing was created; give it a name "
          "of 1 to %d characters\n", PROGRAM_NAME, MAX_SYSNAME);
  } else if (baseOf(newName)[0] == '\0') {
    plErr("%s: %s names a folder, not the new system: nothing was created; add the system's name to it (%snew), "
          "within %d characters in all\n", PROGRAM_NAME, mvShown(newName), mvShown(newName), MAX_SYSNAME);
  } else if (ext != nullptr) {
    char bare[FILE_NAME];
    std::snprintf(bare, sizeof bare, "%.*s", static_cast<int>(std::strlen(newName) - std::strlen(ext)), newName);
    plErr("%s: %s ends in %s, the extension of a file of a system: nothing was created; give the system's name "
          "without it (dbmove %s %s)\n", PROGRAM_NAME, mvShown(newName), ext, mvShellWord(oldName),
          mvShellWord(bare));
  } else {
    return true;
  }
  return false;
}

void mvExplainNameTooLong(const char* name, bool isNew, const char* oldName) {
  const size_t len = std::strlen(name);
  if (isNew) {
    plErr("%s: %s has %zu characters; a system name has at most %d, a folder in it included: choose a new name of "
          "at most %d characters (for another folder or disk, a short link to it: ln -s /big o; dbmove %s o/new)\n",
          PROGRAM_NAME, mvShown(name), len, MAX_SYSNAME, MAX_SYSNAME, mvShellWord(oldName));
  } else if (std::strlen(baseOf(name)) <= static_cast<size_t>(MAX_SYSNAME)) {
    plErr("%s: %s has %zu characters; a system name has at most %d, a folder in it included: dbmove works in the "
          "current folder, so change to the folder of the system and give its bare name\n",
          PROGRAM_NAME, mvShown(name), len, MAX_SYSNAME);
  } else {
    plErr("%s: %s has %zu characters; a system name has at most %d: give its files a short name as links (for f "
          "in %s.*; do ln -s \"$f\" \"s.${f##*.}\"; done), then run dbmove s NEWNAME\n",
          PROGRAM_NAME, mvShown(name), len, MAX_SYSNAME, mvShellWord(name));
  }
}

void mvAdviseRecover(const char* missingIndex) {
  // A name for the recovered copy that is neither of the two systems.
  const char* fixed = std::strcmp(rep.oldName, "fixed") != 0 && std::strcmp(rep.newName, "fixed") != 0 ? "fixed"
                                                                                                       : "fixed2";
  // The commands as the shell takes them, whatever bytes the names hold.
  char oldHdr[FILE_NAME];
  fileName(oldHdr, rep.oldName, ".hdr");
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

void mvPreflight(const char* oldName, const char* newName, int32_t oldRecords) {
  if (sameSystem(oldName, newName)) {
    plErr("%s: %s and %s name the same system: give the new system a name of its own\n", PROGRAM_NAME, mvShown(oldName),
          mvShown(newName));
    mvFail();
  }
  lockFolder(newName);
  char present[LIST_SIZE] = "";
  bool inTheWay = false;
  for (int i = 0; i < static_cast<int>(std::size(NEW_FILES)); i++) {
    char file[FILE_NAME];
    const Presence presence = newFilePresence(i, file);
    if (presence == UNKNOWN) {
      plErr("%s: can't tell whether %s exists: %s; nothing of %s was created\n", PROGRAM_NAME, mvShown(file),
            plErrorText(plError()), mvShown(newName));
      mvFail();
    }
    if (presence == ABSENT) continue;
    append(present, newName, NEW_FILES[i]);
    // The header file is in the way as much as the database: the header
    // transfer would refuse to write it after the database was made.
    if (i < FIRST_DB_FILE + DB_FILES_MADE) inTheWay = true;
  }
  char held[FILE_NAME];
  if (inTheWay && heldNewFile(held) != nullptr) {
    plErr("%s: another run is creating the new system %s (%s is open in another program): nothing of it was "
          "created by this run; wait for that run to end, or choose another name\n",
          PROGRAM_NAME, mvShown(newName), mvShown(held));
    mvFail();
  }
  if (inTheWay) {
    plErr("%s: the new system %s exists already:%s; remove those files or choose another name\n", PROGRAM_NAME,
          mvShown(newName), present);
    mvFail();
  }
  // The sizes are known before the first byte: a disk that cannot hold
  // them refuses the run now rather than halfway.
  char dataFile[FILE_NAME];
  fileName(dataFile, newName, ".dt");
  const int64_t needed = mvRoomNeeded(oldRecords), room = plFreeSpace(dataFile);
  if (room >= 0 && room < needed) {
    char folder[FILE_NAME];
    folderOf(newName, folder);
    plErr("%s: %s needs up to %lld bytes and the folder %s has %lld free: nothing was created; make room, or put "
          "the new system on another disk (its name may hold a folder within %d characters, or a short link to "
          "one: ln -s /big o; dbmove %s o/new)\n",
          PROGRAM_NAME, mvShown(newName), static_cast<long long>(needed), mvShown(folder),
          static_cast<long long>(room), MAX_SYSNAME, mvShellWord(oldName));
    mvFail();
  }
  probeFolder(newName);
  rep.cleared = true;
}

void mvCreationDone() {
  if (rep.folderFd < 0) return;
  // Opened for reading, a close loses nothing; but it failed, and the run
  // says so and ends as after every failure.
  const int closed = plClose(rep.folderFd);
  rep.folderFd = -1;
  if (closed == 0) return;
  char folder[FILE_NAME];
  folderOf(rep.newName, folder);
  plErr("%s: can't close the folder %s: %s\n", PROGRAM_NAME, mvShown(folder), plErrorText(plError()));
  mvFail();
}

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
    char list[LIST_SIZE];
    const bool unsure = createdFiles(list);
    if (list[0] != '\0') {
      char line[LIST_SIZE + 100];
      retryLine(line, sizeof line, unsure ? " -f" : "", list);
      plErr("%s", line);
    }
  }
  if (rep.transfer) printSummary(status);
  // The run is over: its hold on the folder and on the marks of the new
  // files ends with it (a program that runs dbmove inside a longer process
  // goes on without them; the marks stay on the disk).
  if (rep.folderFd >= 0) (void)plClose(rep.folderFd);  // the ending is decided already
  rep.folderFd = -1;
  for (int i = FIRST_DB_FILE; i < FIRST_DB_FILE + DB_FILES_MADE; i++) {
    char file[FILE_NAME];
    fileName(file, rep.newName, NEW_FILES[i]);
    filRelease(file);
  }
}

void mvFail() {
  mvFinish(1);
  plExit(1);
}

const char* mvBtReason() {
  const int why = btError();
  if (why == BT_ERR_IO && btSystemError() != 0) return plErrorText(btSystemError());
  return btErrorText(why);
}

void mvExplainUnreadable() {
  // The header file and every file the database may have: those that are
  // there and cannot be read are named together, so that one command
  // makes the whole system readable.
  char list[LIST_SIZE] = "";
  for (const char* ext : {".hdr", ".dt", ".nx0", ".nx1", ".nx2", ".nx3", ".nx4"}) {
    char file[FILE_NAME];
    fileName(file, rep.oldName, ext);
    const int fd = plOpenRead(file);
    if (fd >= 0) {
      (void)plClose(fd);  // opened for reading only: nothing to lose
      continue;
    }
    if (plError() == EACCES || plError() == EPERM) append(list, rep.oldName, ext);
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
  char oldHdr[FILE_NAME];
  fileName(oldHdr, rep.oldName, ".hdr");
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
    char dataFile[FILE_NAME];
    fileName(dataFile, name, ".dt");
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
