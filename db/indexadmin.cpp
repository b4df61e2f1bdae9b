// Adding an index to an open database (built from its records, with
// progress messages) and removing one, renumbering the index files above
// it so that the numbers stay without gaps.
#include <cstdio>
#include <cstring>

#include "btree/btree.h"
#include "db/db_int.h"
#include "platform/platform.h"

namespace {

void indexName(char* out, const char* base, int k) {
  std::snprintf(out, NAME_SIZE, "%s.nx%d", base, k);
}

// Builds the new index k from the records in the order of the current
// index; false when a record could not be read or inserted. No record is
// inserted twice: the walk ends early if the index runs out of entries.
bool fillIndex(int i, int k, int32_t count, bool verbose) {
  DbSlot& d = dbTable[i];
  int handle = i + 1;
  if (count > 0 && btFirst(handle, d.recBuf) != 1) return false;
  for (int32_t done = 0; done < count; done++) {
    btMakeKey(i, k, d.recBuf);
    if (verbose) plOut("2: Inserting key '%s'...\r", reinterpret_cast<const char*>(keyBuffer));
    if (ixInsert(d.indexSlot[k], keyBuffer, d.curRec) != d.curRec) return false;
    if (btNext(handle, d.recBuf) != 1) return false;
    if (btStatus() == NAV_LAST && done + 1 < count) return false;
  }
  return true;
}

}  // namespace

int btAddInx(int handle, int16_t offset, int16_t length, int16_t verbose) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  DbSlot& d = dbTable[i];
  int nKeys = d.keyDir.nKeys;
  if (nKeys >= MAX_INDEXES || offset < 0 || length < 1) return 0;
  if (offset + length > filRecLen(d.dataSlot)) return 0;
  if (keyDirSize(nKeys + 1) > filRecLen(d.dataSlot)) return 0;
  d.keyDir.defs[nKeys] = KeyDef{offset, length};
  char file[NAME_SIZE];
  indexName(file, d.baseName, nKeys);
  if (verbose) plOut("1: Creating and opening index file '%s'\n", file);
  if (filCreate(file, length, FILE_INDEX, 1) != 0) return 0;
  int slot = filOpen(file);
  if (slot < 0) {
    plRemove(file);
    return 0;
  }
  d.indexSlot[nKeys] = static_cast<int16_t>(slot);
  int32_t saved = d.curRec;
  int32_t count = filCount(d.indexSlot[d.curIndex]);
  d.keyDir.nKeys++;
  if (!fillIndex(i, nKeys, count, verbose != 0)) {
    d.keyDir.nKeys--;
    filClose(slot);
    plRemove(file);
    // The record the walk reached stays current; a failed read may have
    // left the cursor one entry further on, so stand on its entry again.
    btGoto(handle, d.curRec);
    return 0;
  }
  bool recorded = btWriteKeyDir(d.dataSlot, d.keyDir.nKeys, d.keyDir.defs) == 1;
  if (!recorded) {
    // An index that record 1 does not list would be a stale file at the
    // next open: take it back, and put the old directory back in case a
    // short write damaged it.
    d.keyDir.nKeys--;
    filClose(slot);
    plRemove(file);
    btWriteKeyDir(d.dataSlot, d.keyDir.nKeys, d.keyDir.defs);
  } else if (verbose) {
    plOut("\n3: All done!\n\n");
  }
  btGoto(handle, saved);
  return recorded ? 1 : 0;
}

namespace {

// Index files 0..nKeys-1 of the directory are the ones in place; from the
// first file that could not be renamed or reopened on, the directory is cut
// short so that no slot refused by filOpen is ever used as an index.
int renumber(int i, int k) {
  DbSlot& d = dbTable[i];
  char from[NAME_SIZE], to[NAME_SIZE];
  for (int j = k; j < d.keyDir.nKeys; j++) {
    d.keyDir.defs[j] = d.keyDir.defs[j + 1];
    filClose(d.indexSlot[j + 1]);
    indexName(from, d.baseName, j + 1);
    indexName(to, d.baseName, j);
    int slot = plRename(from, to) == 0 ? filOpen(to) : -1;
    if (slot < 0) {
      for (int rest = j + 2; rest <= d.keyDir.nKeys; rest++) filClose(d.indexSlot[rest]);
      return j;
    }
    d.indexSlot[j] = static_cast<int16_t>(slot);
  }
  return d.keyDir.nKeys;
}

}  // namespace

int btDelInx(int handle, int16_t k) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  DbSlot& d = dbTable[i];
  if (k < 0 || k >= d.keyDir.nKeys || d.keyDir.nKeys == 1) return 0;
  // The data file is marked in use before the first index file goes (the
  // directory written again as it is): a crash or power loss from here
  // until the database is closed leaves it refused, never open with index
  // files that its directory does not describe.
  if (btWriteKeyDir(d.dataSlot, d.keyDir.nKeys, d.keyDir.defs) != 1) return 0;
  char file[NAME_SIZE];
  filClose(d.indexSlot[k]);
  indexName(file, d.baseName, k);
  plRemove(file);
  d.keyDir.nKeys--;
  int inPlace = renumber(i, k);
  // The removal and the new names are durable before the close can clear
  // the mark.
  bool complete = inPlace == d.keyDir.nKeys && plSyncDir(file) == 0;
  if (inPlace == 0) {
    // Not one index is left in place: the database cannot stay open.
    filClose(d.dataSlot);
    plFree(d.recBuf);
    d.recBuf = nullptr;
    d.used = 0;
    return 0;
  }
  d.keyDir.nKeys = static_cast<int16_t>(inPlace);
  // Record 1 not rewritten leaves the files renumbered under a directory
  // that still lists the old ones: report it.
  if (btWriteKeyDir(d.dataSlot, d.keyDir.nKeys, d.keyDir.defs) != 1) complete = false;
  if (d.curIndex >= d.keyDir.nKeys) {
    d.curIndex = 0;
    btClearCurrent(i);
  } else if (d.curRec != 0 && d.curIndex >= k) {
    btGoto(handle, d.curRec);  // the reopened file's cursor has no position
  }
  return complete ? 1 : 0;
}
