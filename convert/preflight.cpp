// What dbmove checks before it creates anything of the new system: that
// the two names can be systems and are not one, that no file of the new
// system is there, that its disk has room and its folder takes a file;
// and the lock of that folder, which keeps a second run into the same
// name from starting while this one creates. A run refused here has
// made nothing, and says so.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

#include "convert/driver.h"
#include "convert/shown.h"
#include "db/db.h"
#include "platform/platform.h"
#include "recfile/recfile.h"

namespace {

// The new system's folder, locked while this run creates in it; -1 when not.
int folderFd = -1;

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
    std::snprintf(out, MV_FILE_NAME, ".");
  } else if (slash == sys) {
    std::snprintf(out, MV_FILE_NAME, "/");
  } else {
    std::snprintf(out, MV_FILE_NAME, "%.*s", static_cast<int>(slash - sys), sys);
  }
}

// The name with its last part, the one after the last '/'.
const char* baseOf(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

// The extension of a file of a system that the name ends in, or nullptr.
const char* systemExtension(const char* name) {
  const size_t n = std::strlen(name);
  for (const char* ext : MV_SYSTEM_FILES) {
    const size_t e = std::strlen(ext);
    if (n > e && std::strcmp(name + n - e, ext) == 0) return ext;
  }
  return nullptr;
}

bool isPermission(int err) { return err == EACCES || err == EPERM || err == EROFS; }
bool isNoRoom(int err) { return err == ENOSPC || err == EDQUOT; }

void refuseSameSystem(const char* oldName, const char* newName) {
  if (!sameSystem(oldName, newName)) return;
  plErr("%s: %s and %s name the same system: give the new system a name of its own\n", PROGRAM_NAME, mvShown(oldName),
        mvShown(newName));
  mvFail();
}

// Runs that create a system take the lock of its folder, one at a time,
// from before their look for the new files until the new database is open
// under its own locks (mvCreationDone): so another run into the same name
// finds either no file of it, or files that a run holds open. The wait is
// that of a creation, a few syncs; a folder that cannot be locked (no
// such support) goes without.
void lockFolder(const char* newName) {
  char folder[MV_FILE_NAME];
  folderOf(newName, folder);
  folderFd = plOpenRead(folder);
  if (folderFd < 0) {
    plErr("%s: can't open the folder %s to keep other runs out while %s is created: %s; nothing of %s was "
          "created\n", PROGRAM_NAME, mvShown(folder), mvShown(newName), plErrorText(plError()), mvShown(newName));
    mvFail();
  }
  for (int tries = 0; plLock(folderFd, true) != 0; tries++) {
    if (plError() != EWOULDBLOCK || tries == 3000) {
      (void)plClose(folderFd);  // not locked: the run goes on without
      folderFd = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A file of the new system that is there, or cannot be told to be absent,
// refuses the run: the new system is made from nothing or not at all.
void refuseNewSystemThere(const char* newName) {
  char present[MV_FILE_LIST] = "";
  bool inTheWay = false;
  for (int i = 0; i < static_cast<int>(std::size(MV_SYSTEM_FILES)); i++) {
    char file[MV_FILE_NAME];
    const MvPresence presence = mvNewFilePresence(newName, i, file);
    if (presence == MV_UNKNOWN) {
      plErr("%s: can't tell whether %s exists: %s; nothing of %s was created\n", PROGRAM_NAME, mvShown(file),
            plErrorText(plError()), mvShown(newName));
      mvFail();
    }
    if (presence == MV_ABSENT) continue;
    mvAppendFile(present, newName, MV_SYSTEM_FILES[i]);
    // The header file is in the way as much as the database: the header
    // transfer would refuse to write it after the database was made.
    if (i < MV_FIRST_DB_FILE + MV_DB_FILES_MADE) inTheWay = true;
  }
  if (!inTheWay) return;
  char held[MV_FILE_NAME];
  if (mvHeldNewFile(newName, held) != nullptr) {
    plErr("%s: another run is creating the new system %s (%s is open in another program): nothing of it was "
          "created by this run; wait for that run to end, or choose another name\n",
          PROGRAM_NAME, mvShown(newName), mvShown(held));
    mvFail();
  }
  plErr("%s: the new system %s exists already:%s; remove those files or choose another name\n", PROGRAM_NAME,
        mvShown(newName), present);
  mvFail();
}

// The sizes are known before the first byte: a disk that cannot hold them
// refuses the run now rather than halfway.
void refuseTooLittleRoom(const char* oldName, const char* newName, int32_t oldRecords) {
  char dataFile[MV_FILE_NAME];
  mvFileName(dataFile, newName, ".dt");
  const int64_t needed = mvRoomNeeded(oldRecords), room = plFreeSpace(dataFile);
  if (room < 0 || room >= needed) return;
  char folder[MV_FILE_NAME];
  folderOf(newName, folder);
  plErr("%s: %s needs up to %lld bytes and the folder %s has %lld free: nothing was created; make room, or put "
        "the new system on another disk (its name may hold a folder within %d characters, or a short link to "
        "one: ln -s /big o; dbmove %s o/new)\n",
        PROGRAM_NAME, mvShown(newName), static_cast<long long>(needed), mvShown(folder),
        static_cast<long long>(room), MAX_SYSNAME, mvShellWord(oldName));
  mvFail();
}

// Why no file of the new system can be made in its folder (err, from the
// probe); the run ends.
[[noreturn]] void refuseFolder(const char* newName, int err) {
  char folder[MV_FILE_NAME];
  folderOf(newName, folder);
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

// Whether a file of the new system could be created and its header
// written, tried on a file of its own that is removed again at once.
void probeFolder(const char* newName) {
  char probe[MV_FILE_NAME + 8];
  std::snprintf(probe, sizeof probe, "%s.dbmove", newName);
  const int fd = plCreate(probe);
  if (fd < 0) {
    const int err = plError();
    if (err == EEXIST) return;  // someone's file of that name: the creation will tell
    refuseFolder(newName, err);
  }
  int err = 0;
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
  refuseFolder(newName, err);
}

}  // namespace

void mvFileName(char* out, const char* sys, const char* ext) { std::snprintf(out, MV_FILE_NAME, "%s%s", sys, ext); }

void mvAppendFile(char* list, const char* sys, const char* ext) {
  char file[MV_FILE_NAME];
  mvFileName(file, sys, ext);
  size_t n = std::strlen(list);
  std::snprintf(list + n, MV_FILE_LIST - n, " %s", mvShellWord(file));
}

MvPresence mvNewFilePresence(const char* sys, int i, char* file) {
  mvFileName(file, sys, MV_SYSTEM_FILES[i]);
  const int fd = plOpenRead(file);
  if (fd >= 0) {
    // Opened for reading only: whether its close succeeds changes nothing
    // on the disk, and the answer stands either way.
    (void)plClose(fd);
    return MV_PRESENT;
  }
  const int err = plError();
  return err == ENOENT || err == ENOTDIR ? MV_ABSENT : MV_UNKNOWN;
}

const char* mvHeldNewFile(const char* sys, char* file) {
  for (int i = MV_FIRST_DB_FILE; i < MV_FIRST_DB_FILE + MV_DB_FILES_MADE; i++) {
    mvFileName(file, sys, MV_SYSTEM_FILES[i]);
    if (heldByAnother(file)) return file;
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
    char bare[MV_FILE_NAME];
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

void mvPreflight(const char* oldName, const char* newName, int32_t oldRecords) {
  refuseSameSystem(oldName, newName);
  lockFolder(newName);
  refuseNewSystemThere(newName);
  refuseTooLittleRoom(oldName, newName, oldRecords);
  probeFolder(newName);
  mvPreflightPassed();
}

namespace {

// The most bytes the three new indexes of that many records take: an
// index of n keys has at most n / 7 leaves and a seventh of that on each
// level above, so fewer than n / 6 nodes, and a root per level.
int64_t newIndexBytes(int32_t records) {
  const int64_t n = records < 0 ? 0 : records;
  constexpr int64_t BLOCK = 4096;
  int64_t bytes = 0;
  for (int k = 0; MV_NEW_KEYS[k].offset >= 0; k++) {
    const int keyLen = MV_NEW_KEYS[k].length + (MV_NEW_DUPS != 0 ? SUFFIX_LEN : 0);
    bytes += HEADER_SIZE + (n / 6 + MAX_DEPTH) * nodeRecLen(keyLen) + BLOCK;
  }
  return bytes;
}

}  // namespace

int64_t mvRoomNeeded(int32_t records) {
  const int64_t n = records < 0 ? 0 : records;
  constexpr int64_t BLOCK = 4096;
  const int64_t bytes = HEADER_SIZE + (n + 1) * NEW_RECLEN + BLOCK + newIndexBytes(records);
  return bytes + NEW_HDR_SIZE + BLOCK + HEADER_SIZE + BLOCK;
}

int64_t mvCacheBudget(int32_t records) {
  return std::clamp(newIndexBytes(records) / 8, MV_CACHE_LEAST, MV_CACHE_MOST);
}

void mvCreationDone(const char* newName) {
  if (folderFd < 0) return;
  // Opened for reading, a close loses nothing; but it failed, and the run
  // says so and ends as after every failure.
  const int closed = plClose(folderFd);
  folderFd = -1;
  if (closed == 0) return;
  char folder[MV_FILE_NAME];
  folderOf(newName, folder);
  plErr("%s: can't close the folder %s: %s\n", PROGRAM_NAME, mvShown(folder), plErrorText(plError()));
  mvFail();
}

void mvUnlockFolder() {
  if (folderFd >= 0) (void)plClose(folderFd);  // the ending is decided already
  folderFd = -1;
}
