// Navigation in the key order of the current index, lookup by key, and
// the navigation status shared by all databases. After every successful
// operation here the current index's cursor stands on the entry of the
// current record.
#include <cstring>

#include "btree/btree.h"
#include "db/db_int.h"

namespace {

// One buffer shared by all databases, handed out by btKeyBuf. The lookups here build their keys in
// keyBuffer instead, so they leave a key that a caller has put here intact.
uint8_t scratchBuffer[SCRATCH_SIZE];

int curIx(int i) { return dbTable[i].indexSlot[dbTable[i].curIndex]; }

// Text of the key an index operation hands back; unused by navigation.
uint8_t keyOut[KEY_BUFFER];

// With no current record there is no place to step from, so both directions load the first entry,
// even a step backwards.
int step(int handle, uint8_t* buf, bool forward) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  DbSlot& d = dbTable[i];
  if (d.curRec == 0) {
    navStatus = NAV_FIRST;
    return btLoad(i, ixFirst(curIx(i), keyOut), buf);
  }
  int32_t r = forward ? ixNext(curIx(i), keyOut) : ixPrev(curIx(i), keyOut);
  // At an end the index hands back the entry it already stands on, so an unchanged record number
  // means the cursor could not move. If record 7 is last, stepping forward from it yields 7 again
  // and NAV_LAST. btLoad still reads that record, so a walk must stop on the status, not on the
  // result.
  navStatus = r == d.curRec ? (forward ? NAV_LAST : NAV_FIRST) : NAV_MOVED;
  return btLoad(i, r, buf);
}

}  // namespace

// Makes the current index's key from record and moves that index's cursor to the entry with number
// n, so equal keys of other records do not match. Overwrites keyBuffer. n must not be 0, which
// btFindInx takes to mean an entry of any record.
bool btCursorOn(int i, const uint8_t* record, int32_t n) {
  DbSlot& d = dbTable[i];
  btMakeKey(i, d.curIndex, record);
  return btFindInx(i + 1, d.curIndex, keyBuffer, n) == n;
}

namespace {

// btFirst and btLast: the record at one end of the current index.
int toEnd(int handle, uint8_t* buf, bool first) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  int32_t r = first ? ixFirst(curIx(i), keyOut) : ixLast(curIx(i), keyOut);
  navStatus = first ? NAV_FIRST : NAV_LAST;
  return btLoad(i, r, buf);
}

}  // namespace

int btFirst(int handle, uint8_t* buf) {
  BtCall call;
  return call.done(toEnd(handle, buf, true), BT_ERR_NOT_FOUND);
}

int btLast(int handle, uint8_t* buf) {
  BtCall call;
  return call.done(toEnd(handle, buf, false), BT_ERR_NOT_FOUND);
}

int btNext(int handle, uint8_t* buf) {
  BtCall call;
  return call.done(step(handle, buf, true), BT_ERR_NOT_FOUND);
}

int btPrev(int handle, uint8_t* buf) {
  BtCall call;
  return call.done(step(handle, buf, false), BT_ERR_NOT_FOUND);
}

int16_t btStatus() { return navStatus; }

namespace {

// record is both input and output: the key is made from its fields for the current index, and a
// hit then overwrites it with the record found.
int find(int handle, uint8_t* record) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  DbSlot& d = dbTable[i];
  int32_t prev = d.curRec;
  btMakeKey(i, d.curIndex, record);
  int32_t r = ixFind(curIx(i), keyBuffer);
  if (r == 0) {
    // Not found either way; a previous record that cannot be found again
    // leaves none current.
    (void)btGoto(handle, prev);
    return 0;
  }
  return btLoad(i, r, record);
}

}  // namespace

int btFind(int handle, uint8_t* record) {
  BtCall call;
  return call.done(find(handle, record), BT_ERR_NOT_FOUND);
}

namespace {

int seek(int handle, uint8_t* record) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  DbSlot& d = dbTable[i];
  btMakeKey(i, d.curIndex, record);
  // Unlike find, a seek that fails does not go back to the previous record: none is current
  // afterwards.
  btClearCurrent(i);
  return btLoad(i, ixSeek(curIx(i), keyBuffer, keyOut), record);
}

}  // namespace

int btSeek(int handle, uint8_t* record) {
  BtCall call;
  return call.done(seek(handle, record), BT_ERR_NOT_FOUND);
}

namespace {

int32_t current(int handle, uint8_t* buf) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  const DbSlot& d = dbTable[i];
  if (d.curRec == 0) return 0;
  if (buf != nullptr) std::memcpy(buf, d.recBuf, static_cast<size_t>(filRecLen(d.dataSlot)));
  return d.curRec;
}

}  // namespace

int32_t btCurrent(int handle, uint8_t* buf) {
  BtCall call;
  const int32_t n = current(handle, buf);
  // A found record number may be any positive value, so success is passed explicitly instead of
  // being judged from the result.
  return call.done(n, n > 0, n < 0, BT_ERR_NOT_FOUND);
}

namespace {

int goTo(int handle, int32_t n) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  DbSlot& d = dbTable[i];
  if (n == 0) {
    btClearCurrent(i);
    return 0;
  }
  // recBuf already holds the current record, so the read is skipped. The cursor is still placed
  // again below, which setInx and the undo in addRecord rely on.
  if (n != d.curRec) {
    if (filReadRec(d.dataSlot, n, d.recBuf) != filRecLen(d.dataSlot)) {
      // The read went straight into recBuf, so after a short one the former record is gone from it
      // too and cannot stay current.
      btClearCurrent(i);
      return 0;
    }
    d.curRec = n;
  }
  if (btCursorOn(i, d.recBuf, n)) return 1;
  btClearCurrent(i);
  return 0;
}

}  // namespace

int btGoto(int handle, int32_t n) {
  BtCall call;
  return call.done(goTo(handle, n), BT_ERR_NOT_FOUND);
}

namespace {

int setInx(int handle, int16_t k) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  DbSlot& d = dbTable[i];
  if (k < 0 || k >= d.keyDir.nKeys) return 0;
  // Switched before btGoto, which then places the cursor in the new index on the same record. With
  // no current record the result is 0 although the switch was made, so callers test for -1.
  d.curIndex = k;
  return btGoto(handle, d.curRec);
}

}  // namespace

int btSetInx(int handle, int16_t k) {
  BtCall call;
  return call.done(setInx(handle, k), BT_ERR_NOT_FOUND);
}

namespace {

int32_t findInx(int handle, int16_t k, const uint8_t* key, int32_t n) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  const DbSlot& d = dbTable[i];
  if (k < 0 || k >= d.keyDir.nKeys) return 0;
  // Any record with this key will do. With n given, only its own entry counts: if records 3 and 8
  // share a key, asking for 8 gives 8 or 0, not 3.
  if (n == 0) return ixFind(d.indexSlot[k], key);
  return ixFindExact(d.indexSlot[k], key, n) == n ? n : 0;
}

}  // namespace

int32_t btFindInx(int handle, int16_t k, const uint8_t* key, int32_t n) {
  BtCall call;
  const int32_t r = findInx(handle, k, key, n);
  // The handle is checked again, so that a negative result from the index lookup is not reported
  // as a bad handle.
  return call.done(r, r > 0, !btValid(handle - 1), BT_ERR_NOT_FOUND);
}

uint8_t* btKeyBuf() { return scratchBuffer; }
