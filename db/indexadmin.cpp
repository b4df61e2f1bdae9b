// Adding an index to an open database (built from its records, with
// progress messages) and removing one, renumbering the index files above
// it so that the numbers stay without gaps.
#include <cstdio>
#include <cstring>

#include "btree/btree.h"
#include "db/db_int.h"
#include "platform/platform.h"

namespace {

// Builds the new index k from the records in the order of the current
// index; false when a record could not be read or inserted. No record is
// inserted twice: the walk ends early if the index runs out of entries.
bool fillIndex(int i, int k, int32_t count, bool verbose) {
  DbSlot& d = dbTable[i];
  int handle = i + 1;
  // The walk starts with btFirst even over no records, so that the
  // navigation status is the one the walk leaves (NAV_FIRST when empty).
  int first = btFirst(handle, d.recBuf);
  if (count > 0 && first != 1) return false;
  for (int32_t done = 0; done < count; done++) {
    btMakeKey(i, k, d.recBuf);
    if (verbose) plOut("2: Inserting key '%s'...\r", reinterpret_cast<const char*>(keyBuffer));
    if (ixInsert(d.indexSlot[k], keyBuffer, d.curRec) != d.curRec) return false;
    if (btNext(handle, d.recBuf) != 1) return false;
    if (btStatus() == NAV_LAST && done + 1 < count) return false;
  }
  return true;
}


int addInx(int handle, int16_t offset, int16_t length, int16_t verbose) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  DbSlot& d = dbTable[i];
  int nKeys = d.keyDir.nKeys;
  if (nKeys >= MAX_INDEXES || offset < 0 || length < 1) return 0;
  if (offset + length > filRecLen(d.dataSlot)) return 0;
  if (keyDirSize(nKeys + 1) > filRecLen(d.dataSlot)) return 0;
  d.keyDir.defs[nKeys] = KeyDef{offset, length};
  char file[NAME_SIZE];
  btIndexName(file, d.baseName, nKeys);
  if (verbose) plOut("1: Creating and opening index file '%s'\n", file);
  if (filCreate(file, length, FILE_INDEX, 1) != 0) return 0;
  int slot = filOpen(file);
  if (slot < 0) {
    // The add fails either way; a file left behind is in no directory, and
    // the next add of this index refuses to create over it.
    (void)plRemove(file);
    return 0;
  }
  d.indexSlot[nKeys] = static_cast<int16_t>(slot);
  int32_t saved = d.curRec;
  int32_t count = filCount(d.indexSlot[d.curIndex]);
  d.keyDir.nKeys++;
  if (!fillIndex(i, nKeys, count, verbose != 0)) {
    d.keyDir.nKeys--;
    // The add fails either way; the half-built index is in no directory
    // (a file left behind is refused by the next create of this index).
    (void)filClose(slot);
    (void)plRemove(file);
    // The record the walk reached stays current; a failed read may have
    // left the cursor one entry further on, so stand on its entry again
    // (none is current when it cannot).
    (void)btGoto(handle, d.curRec);
    return 0;
  }
  bool recorded = btWriteKeyDir(d.dataSlot, d.keyDir.nKeys, d.keyDir.defs) == 1;
  if (!recorded) {
    // An index that record 1 does not list would be a stale file at the
    // next open: take it back, and put the old directory back in case a
    // short write damaged it.
    d.keyDir.nKeys--;
    (void)filClose(slot);  // as above: the add fails either way
    (void)plRemove(file);
    // A directory that cannot be put back may list the file just removed:
    // the data file then stays marked in use.
    if (btWriteKeyDir(d.dataSlot, d.keyDir.nKeys, d.keyDir.defs) != 1) {
      (void)filMarkDamaged(d.dataSlot);  // the add fails either way (see filMarkDamaged)
    }
  } else if (verbose) {
    plOut("\n3: All done!\n\n");
  }
  // The index is complete once recorded; a record that could not be made
  // current again is reported all the same.
  bool placed = btGoto(handle, saved) == 1 || saved == 0;
  return recorded && placed ? 1 : 0;
}

}  // namespace

int btAddInx(int handle, int16_t offset, int16_t length, int16_t verbose) {
  BtCall call;
  if (btReadOnly(handle)) return call.done(0, BT_ERR_READ_ONLY);
  return call.done(addInx(handle, offset, length, verbose), BT_ERR_IO);
}

namespace {

// While an index is deleted its file is moved aside to the number no index
// ever has, so that it can be put back until the new directory is written.
void asideName(char* out, const char* base) { btIndexName(out, base, MAX_INDEXES); }

// The renames of a deletion of index k from n indexes: step 0 moves nx<k>
// aside, step s (1..n-1-k) moves nx<k+s> down to nx<k+s-1>.
int renameStep(const char* base, int k, int step, bool back) {
  char a[NAME_SIZE], b[NAME_SIZE];
  if (step == 0) {
    btIndexName(a, base, k);
    asideName(b, base);
  } else {
    btIndexName(a, base, k + step);
    btIndexName(b, base, k + step - 1);
  }
  return back ? plRename(b, a) : plRename(a, b);
}

// Opens index files from..to-1 into the slot table (under the current
// directory's numbering); false when one fails, the ones opened closed again.
bool openIndexes(int i, int from, int to) {
  DbSlot& d = dbTable[i];
  char file[NAME_SIZE];
  for (int j = from; j < to; j++) {
    btIndexName(file, d.baseName, j);
    int slot = filOpen(file);
    if (slot < 0) {
      for (int u = from; u < j; u++) (void)filClose(d.indexSlot[u]);  // opened just now, unwritten
      return false;
    }
    d.indexSlot[j] = static_cast<int16_t>(slot);
  }
  return true;
}

// Takes database i out of the table without flushing anything more.
void dropDatabase(int i) {
  DbSlot& d = dbTable[i];
  // The deletion has failed and says so; the data file was synced at its
  // start, or is left marked in use by the caller.
  (void)filClose(d.dataSlot);
  plFree(d.recBuf);
  d.recBuf = nullptr;
  d.used = 0;
}

// Puts every rename of the first `done` steps back, newest first, and the
// old directory too when the new one may have reached record 1. False when
// the files could not be put back.
bool undoDeletion(int i, int k, int done, bool dirTried) {
  DbSlot& d = dbTable[i];
  bool back = true;
  for (int step = done - 1; step >= 0; step--) {
    if (renameStep(d.baseName, k, step, true) != 0) back = false;
  }
  if (back && dirTried && btWriteKeyDir(d.dataSlot, d.keyDir.nKeys, d.keyDir.defs) != 1) back = false;
  return back;
}


// Closes index files k..n-1 and moves them down one number, nx<k> aside;
// *done counts the renames that were made. True when every file moved and
// the new names are durable, so that record 1 may describe them.
bool renumberIndexes(DbSlot& d, int k, int n, int* done) {
  bool closed = true;
  for (int j = k; j < n; j++) {
    if (filClose(d.indexSlot[j]) != 0) closed = false;
  }
  *done = 0;
  while (closed && *done < n - k && renameStep(d.baseName, k, *done, false) == 0) ++*done;
  char file[NAME_SIZE];
  btIndexName(file, d.baseName, k);
  return closed && *done == n - k && plSyncDir(file) == 0;
}

// The deletion failed after `done` renames: every file is put back and
// opened again, or, when that cannot be done, the database is closed and
// (when its files no longer match record 1) left marked in use.
int rollBackDeletion(int i, int k, int n, int done, bool opened) {
  DbSlot& d = dbTable[i];
  if (opened) {
    for (int j = k; j < n - 1; j++) (void)filClose(d.indexSlot[j]);  // opened just now, unwritten
  }
  bool restored = undoDeletion(i, k, done, opened);
  if (restored && openIndexes(i, k, n)) {
    // Reopened cursors have no position; the deletion fails either way,
    // and a record that cannot be found again leaves none current.
    if (d.curRec != 0 && d.curIndex >= k) (void)btGoto(i + 1, d.curRec);
    return 0;
  }
  // Files that could not be put back under the directory that lists them
  // leave the database marked in use, to be refused at the next open;
  // files put back but not reopened leave it as it was, only closed.
  if (!restored) (void)filMarkDamaged(d.dataSlot);  // fails either way (see filMarkDamaged)
  // Synced at the start of the deletion and unchanged since.
  for (int j = 0; j < k; j++) (void)filClose(d.indexSlot[j]);
  dropDatabase(i);
  return 0;
}

// The new directory is recorded: the file left aside goes, and the
// current record stands on its entry of the reopened cursor again.
int finishDeletion(int i, int k) {
  DbSlot& d = dbTable[i];
  char aside[NAME_SIZE];
  asideName(aside, d.baseName);
  // A file left aside that could not be removed is no index of the
  // database any more; the deletion is complete all the same.
  bool removed = plRemove(aside) == 0;
  if (d.curIndex >= d.keyDir.nKeys) {
    d.curIndex = 0;
    btClearCurrent(i);
  } else if (d.curRec != 0 && d.curIndex >= k) {
    // The reopened file's cursor has no position; the deletion is complete
    // even when it cannot be given one, but that is reported.
    if (btGoto(i + 1, d.curRec) != 1) removed = false;
  }
  return removed ? 1 : 0;
}

int delInx(int handle, int16_t k) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  DbSlot& d = dbTable[i];
  int n = d.keyDir.nKeys;
  if (k < 0 || k >= n || n == 1) return 0;
  // Everything reaches the files first, so that the index files can be
  // closed, renamed and opened again without losing a page.
  if (btSync(handle) != 1) return 0;
  // The data file is marked in use before the first index file moves (the
  // directory written again as it is): a crash or power loss from here
  // until the database is closed leaves it refused, never open with index
  // files that its directory does not describe.
  if (btWriteKeyDir(d.dataSlot, n, d.keyDir.defs) != 1) return 0;
  int done = 0;
  const bool moved = renumberIndexes(d, k, n, &done);
  KeyDir dir = d.keyDir;
  for (int j = k; j < n - 1; j++) dir.defs[j] = dir.defs[j + 1];
  dir.nKeys = static_cast<int16_t>(n - 1);
  // The files renumbered, open them under their new numbers, then record
  // the new directory: once record 1 holds it the deletion is complete.
  const bool opened = moved && openIndexes(i, k, n - 1);
  if (!opened || btWriteKeyDir(d.dataSlot, dir.nKeys, dir.defs) != 1) return rollBackDeletion(i, k, n, done, opened);
  d.keyDir = dir;
  return finishDeletion(i, k);
}

}  // namespace

int btDelInx(int handle, int16_t k) {
  BtCall call;
  if (btReadOnly(handle)) return call.done(0, BT_ERR_READ_ONLY);
  return call.done(delInx(handle, k), BT_ERR_IO);
}
