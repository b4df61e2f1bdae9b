// Adding, replacing and deleting records with all their keys. The current
// index is always updated last.
#include <cstring>

#include "btree/btree.h"
#include "db/db_int.h"

namespace {

int ixOf(int i, int k) { return dbTable[i].indexSlot[k]; }

// Removes the entry of record n under key from index k, not another entry
// with an equal key. Used to undo a change: an entry that cannot be taken
// out leaves the index marked damaged rather than silently larger.
void removeEntry(int i, int k, const uint8_t* key, int32_t n) {
  if (ixFindExact(ixOf(i, k), key, n) != n || ixDelete(ixOf(i, k), nullptr) != n) {
    (void)filMarkDamaged(ixOf(i, k));  // the undo fails either way (see filMarkDamaged)
  }
}

bool keysEqual(const uint8_t* a, const uint8_t* b) {
  return std::strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b), KEY_BUFFER) == 0;
}

// Inserts key with record n into index k; the current index's cursor is
// left on the new entry, so that navigation continues from it.
int32_t insertKey(int i, int k, const uint8_t* key, int32_t n) {
  int slot = ixOf(i, k);
  int32_t r = k == dbTable[i].curIndex ? ixInsertCurrent(slot, key, n) : ixInsert(slot, key, n);
  // Another record's number: the index allows no duplicates and holds the key.
  if (r >= 0 && r != n) btHint(BT_ERR_DUPLICATE);
  return r;
}

}  // namespace

void btUpdateOrder(int i) {
  const DbSlot& d = dbTable[i];
  int s = 0;
  for (int k = 0; k < d.keyDir.nKeys; k++) {
    if (k != d.curIndex) updateOrder[s++] = static_cast<int16_t>(k);
  }
  updateOrder[s] = d.curIndex;
}

namespace {

int addRecord(int handle, const uint8_t* record) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  DbSlot& d = dbTable[i];
  int32_t prev = d.curRec;
  int32_t n = filAlloc(d.dataSlot);
  if (n < 0) return 0;
  int len = filRecLen(d.dataSlot);
  if (filWriteRec(d.dataSlot, n, record) != len) {
    // A new record at the end that could not be written (a full disk)
    // usually cannot be freed either: take the allocation back, or the count
    // would claim a record that is neither in use nor on the free chain. A
    // record taken from the free chain may have lost its link to a short
    // write: the chain cannot be trusted any more.
    if (filFree(d.dataSlot, n) != 0 && filUnalloc(d.dataSlot, n) != 0) {
      (void)filMarkDamaged(d.dataSlot);  // the add fails either way (see filMarkDamaged)
    }
    return 0;
  }
  btUpdateOrder(i);
  for (int s = 0; s < d.keyDir.nKeys; s++) {
    int k = updateOrder[s];
    btMakeKey(i, k, record);
    if (insertKey(i, k, keyBuffer, n) == n) continue;
    for (int u = 0; u < s; u++) {
      btMakeKey(i, updateOrder[u], record);
      removeEntry(i, updateOrder[u], keyBuffer, n);
    }
    // The record stays counted unless it goes back on the free chain.
    if (filFree(d.dataSlot, n) != 0) (void)filMarkDamaged(d.dataSlot);  // the add fails either way
    // The add fails either way; a previous record that cannot be found
    // again leaves none current.
    (void)btGoto(handle, prev);
    return 0;
  }
  std::memcpy(d.recBuf, record, static_cast<size_t>(len));
  d.curRec = n;
  return 1;
}

}  // namespace

int btAdd(int handle, const uint8_t* record) {
  BtCall call;
  if (btReadOnly(handle)) return call.done(0, BT_ERR_READ_ONLY);
  return call.done(addRecord(handle, record), BT_ERR_DAMAGED);
}

namespace {

// What btUpdate changed so far, so that a failure can put it back.
struct UpdateUndo {
  uint8_t oldKeys[MAX_INDEXES][KEY_BUFFER];
  uint8_t newKeys[MAX_INDEXES][KEY_BUFFER];
  bool deleted[MAX_INDEXES];
  bool inserted[MAX_INDEXES];
};

int failUpdate(int i, UpdateUndo& u, int32_t n) {
  DbSlot& d = dbTable[i];
  for (int k = 0; k < d.keyDir.nKeys; k++) {
    if (u.inserted[k]) removeEntry(i, k, u.newKeys[k], n);
  }
  for (int k = 0; k < d.keyDir.nKeys; k++) {
    // The update fails either way (see filMarkDamaged).
    if (u.deleted[k] && insertKey(i, k, u.oldKeys[k], n) != n) (void)filMarkDamaged(ixOf(i, k));
  }
  // recBuf still holds the record as it was: stand on its entry again.
  if (!btCursorOn(i, d.recBuf, n)) btClearCurrent(i);
  return 0;
}


int updateRecord(int handle, const uint8_t* record) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  DbSlot& d = dbTable[i];
  int32_t n = d.curRec;
  if (n == 0) return 0;
  btUpdateOrder(i);
  UpdateUndo u{};
  for (int s = 0; s < d.keyDir.nKeys; s++) {
    int k = updateOrder[s];
    btMakeKey(i, k, record);
    std::memcpy(u.newKeys[k], keyBuffer, KEY_BUFFER);
    btMakeKey(i, k, d.recBuf);
    std::memcpy(u.oldKeys[k], keyBuffer, KEY_BUFFER);
    if (keysEqual(u.newKeys[k], u.oldKeys[k])) {
      updateOrder[s] = -1;
      continue;
    }
    if (btFindInx(handle, static_cast<int16_t>(k), u.oldKeys[k], n) != n) return failUpdate(i, u, n);
    if (ixDelete(ixOf(i, k), nullptr) == -1) return failUpdate(i, u, n);
    u.deleted[k] = true;
  }
  for (int s = 0; s < d.keyDir.nKeys; s++) {
    int k = updateOrder[s];
    if (k < 0) continue;
    if (insertKey(i, k, u.newKeys[k], n) != n) return failUpdate(i, u, n);
    u.inserted[k] = true;
  }
  // The indexes now describe the new record: a record that did not reach
  // the disk would leave them pointing at keys it does not hold.
  int len = filRecLen(d.dataSlot);
  if (filWriteRec(d.dataSlot, n, record) != len) {
    // A short write may have left half of it: put the old record back.
    if (filWriteRec(d.dataSlot, n, d.recBuf) != len) (void)filMarkDamaged(d.dataSlot);  // fails either way
    return failUpdate(i, u, n);
  }
  std::memcpy(d.recBuf, record, static_cast<size_t>(len));
  return 1;
}

}  // namespace

int btUpdate(int handle, const uint8_t* record) {
  BtCall call;
  if (btReadOnly(handle)) return call.done(0, BT_ERR_READ_ONLY);
  return call.done(updateRecord(handle, record), BT_ERR_DAMAGED);
}

namespace {

// Puts record n's entries back into indexes 0..upTo-1 after a failed
// delete; an index that cannot take its entry back is marked damaged.
void reinsertKeys(int i, int upTo, int32_t n) {
  for (int k = 0; k < upTo; k++) {
    btMakeKey(i, k, dbTable[i].recBuf);
    if (insertKey(i, k, keyBuffer, n) != n) (void)filMarkDamaged(ixOf(i, k));  // the delete fails either way
  }
}


int deleteRecord(int handle) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  DbSlot& d = dbTable[i];
  int32_t n = d.curRec;
  if (n == 0) return 0;
  bool all = true;
  for (int k = 0; k < d.keyDir.nKeys; k++) {
    btMakeKey(i, k, d.recBuf);
    if (btFindInx(handle, static_cast<int16_t>(k), keyBuffer, n) != n) all = false;
  }
  if (!all) return 0;
  for (int k = 0; k < d.keyDir.nKeys; k++) {
    if (ixDelete(ixOf(i, k), nullptr) == n) continue;
    reinsertKeys(i, k, n);
    if (!btCursorOn(i, d.recBuf, n)) btClearCurrent(i);
    return 0;
  }
  if (filFree(d.dataSlot, n) != 0) {
    // A short write of the free link may have cut into the record: write
    // it back whole, then give it its entries again.
    int len = filRecLen(d.dataSlot);
    if (filWriteRec(d.dataSlot, n, d.recBuf) != len) (void)filMarkDamaged(d.dataSlot);  // fails either way
    reinsertKeys(i, d.keyDir.nKeys, n);
    if (!btCursorOn(i, d.recBuf, n)) btClearCurrent(i);
    return 0;
  }
  // The record after the deleted one becomes current (none past the end).
  // The deletion is complete either way, but a next record that could not
  // be found is a part of the operation that failed: report it.
  btMakeKey(i, d.curIndex, d.recBuf);
  btClearCurrent(i);
  uint8_t text[KEY_BUFFER];
  int32_t next = ixSeek(ixOf(i, d.curIndex), keyBuffer, text);
  if (next < 0) return 0;
  return next == 0 || btLoad(i, next, d.recBuf) == 1 ? 1 : 0;
}

}  // namespace

int btDelete(int handle) {
  BtCall call;
  if (btReadOnly(handle)) return call.done(0, BT_ERR_READ_ONLY);
  return call.done(deleteRecord(handle), BT_ERR_DAMAGED);
}
