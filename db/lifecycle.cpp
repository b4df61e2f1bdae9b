// The table of open databases, the key directory, and create, open, sync,
// close and count.
#include <cstdio>
#include <cstring>

#include "btree/btree.h"
#include "db/db_int.h"
#include "platform/platform.h"

namespace dbmove::db {
DbSlot dbTable[MAX_DBS];
uint8_t keyBuffer[KEY_BUFFER];
int16_t navStatus = NAV_NONE;
int16_t updateOrder[MAX_INDEXES];
}  // namespace dbmove::db

void btIndexName(char* out, const char* base, int k) { std::snprintf(out, NAME_SIZE, "%s.nx%d", base, k); }

void btDataName(char* out, const char* base) { std::snprintf(out, NAME_SIZE, "%s.dt", base); }

namespace {

int countKeys(const KeyDef* keys) {
  int n = 0;
  while (n <= MAX_INDEXES && keys[n].offset >= 0) n++;
  return n;
}

BtRefusal openRefusal;

// The file layer's refusals are the public ones, number for number.
constexpr bool sameRefusal(int pub, FilRefusal file) { return pub == static_cast<int>(file); }
static_assert(sameRefusal(BT_FILE_NONE, FIL_REFUSED_NONE) && sameRefusal(BT_FILE_NAME, FIL_REFUSED_NAME) &&
              sameRefusal(BT_FILE_TABLE_FULL, FIL_REFUSED_TABLE_FULL) &&
              sameRefusal(BT_FILE_SYSTEM, FIL_REFUSED_SYSTEM) && sameRefusal(BT_FILE_HEADER, FIL_REFUSED_HEADER) &&
              sameRefusal(BT_FILE_IN_USE, FIL_REFUSED_IN_USE) && sameRefusal(BT_FILE_OPEN, FIL_REFUSED_OPEN) &&
              sameRefusal(BT_FILE_LOCKED, FIL_REFUSED_LOCKED));

// The reason btError gives for a refusal of btOpen.
int refusalReason(const BtRefusal& r) {
  // A header or key directory that could not be read because the system
  // failed is no damage: the system's error says what it was.
  const int damaged = plError() != 0 ? BT_OK : BT_ERR_DAMAGED;
  switch (r.why) {
    case BT_REFUSED_TABLE_FULL: return BT_ERR_LIMIT;
    case BT_REFUSED_NAME: return BT_ERR_ARGUMENT;
    case BT_REFUSED_NOT_DATA:
    case BT_REFUSED_NOT_INDEX: return damaged;
    case BT_REFUSED_MEMORY: return BT_ERR_MEMORY;
    case BT_REFUSED_LOCKED: return BT_ERR_LOCKED;
    default: break;
  }
  switch (r.fileWhy) {
    case BT_FILE_NAME: return BT_ERR_ARGUMENT;
    case BT_FILE_TABLE_FULL: return BT_ERR_LIMIT;
    case BT_FILE_HEADER: return damaged;
    case BT_FILE_IN_USE: return BT_ERR_IN_USE;
    case BT_FILE_OPEN: return BT_ERR_ARGUMENT;  // a second handle on one database
    case BT_FILE_LOCKED: return BT_ERR_LOCKED;
    default: return BT_OK;                       // the system's error says it
  }
}

// Remembers why btOpen refuses, at the file it stopped at. A file held by
// another program is a refusal of the database as a whole.
int refuseOpen(int16_t why, const char* file) {
  const FilRefusal fileWhy = why == BT_REFUSED_FILE ? filOpenRefusal() : FIL_REFUSED_NONE;
  openRefusal.why = fileWhy == FIL_REFUSED_LOCKED ? static_cast<int16_t>(BT_REFUSED_LOCKED) : why;
  openRefusal.fileWhy = static_cast<int16_t>(fileWhy);
  openRefusal.err = fileWhy == FIL_REFUSED_SYSTEM ? plError() : 0;
  std::snprintf(openRefusal.file, sizeof openRefusal.file, "%s", file);
  const int code = refusalReason(openRefusal);
  if (code != BT_OK) btHint(code);
  return 0;
}

}  // namespace

// The largest directory, five keys, takes 22 bytes of record 1; a key's
// text with its terminator fits the key buffer.
static_assert(keyDirSize(MAX_INDEXES) == 22);
static_assert(KEY_BUFFER == MAX_KEY_LEN + 1);

const char* btDecodeKeyDir(const uint8_t* rec, int recLen, KeyDir* dir) {
  if (recLen < keyDirSize(0)) return "record 1 is too short for a key directory";
  dir->nKeys = get16(rec + KEYDIR_NKEYS);
  if (dir->nKeys < 1 || dir->nKeys > MAX_INDEXES) return "key count is not 1..5";
  if (keyDirSize(dir->nKeys) > recLen) return "key directory does not fit record 1";
  for (int k = 0; k < dir->nKeys; k++) {
    const uint8_t* p = rec + KEYDIR_DEFS + KEYDIR_DEF_SIZE * k;
    KeyDef& d = dir->defs[k];
    d.offset = get16(p);
    d.length = get16(p + 2);
    if (d.length < 1 || d.length > MAX_KEY_LEN) return "a key length is not 1..20";
    if (d.offset < 0 || d.offset + d.length > recLen) return "a key lies outside the record";
  }
  return nullptr;
}

namespace {

// The counterpart of btDecodeKeyDir: the count and the definitions into
// the first keyDirSize(nKeys) bytes of rec.
void encodeKeyDir(int nKeys, const KeyDef* defs, uint8_t* rec) {
  put16(rec + KEYDIR_NKEYS, nKeys);
  for (int k = 0; k < nKeys; k++) {
    uint8_t* p = rec + KEYDIR_DEFS + KEYDIR_DEF_SIZE * k;
    put16(p, defs[k].offset);
    put16(p + 2, defs[k].length);
  }
}

}  // namespace

int btValid(int i) { return i >= 0 && i < MAX_DBS && dbTable[i].used ? 1 : 0; }

bool btReadOnly(int handle) { return btValid(handle - 1) && dbTable[handle - 1].readOnly != 0; }

const DbSlot* btSlotOf(int handle) { return btValid(handle - 1) ? &dbTable[handle - 1] : nullptr; }

int btKeyDirOf(int handle, KeyDir* dir) {
  BtCall call;
  if (!btValid(handle - 1)) return call.done(-1, BT_ERR_ARGUMENT) == 1;
  *dir = dbTable[handle - 1].keyDir;
  return call.done(1, BT_OK);
}

int btMakeKey(int i, int k, const uint8_t* record) {
  const DbSlot& d = dbTable[i];
  if (k >= d.keyDir.nKeys) return 0;
  const KeyDef& def = d.keyDir.defs[k];
  std::memset(keyBuffer, 0, MAX_KEY_LEN);
  std::memcpy(keyBuffer, record + def.offset, static_cast<size_t>(def.length));
  keyBuffer[def.length] = 0;
  return 1;
}

void btClearCurrent(int i) {
  DbSlot& d = dbTable[i];
  d.curRec = 0;
  std::memset(d.recBuf, 0, static_cast<size_t>(filRecLen(d.dataSlot)));
}

int btLoad(int i, int32_t n, uint8_t* buf) {
  DbSlot& d = dbTable[i];
  if (n <= 0) return 0;
  int len = filRecLen(d.dataSlot);
  if (filReadRec(d.dataSlot, n, buf) != len) return 0;
  d.curRec = n;
  if (buf != d.recBuf) std::memcpy(d.recBuf, buf, static_cast<size_t>(len));  // callers may pass recBuf
  return 1;
}

int btWriteKeyDir(int dataSlot, int nKeys, const KeyDef* defs) {
  int len = filRecLen(dataSlot);
  if (keyDirSize(nKeys) > len) return 0;  // never write a truncated directory
  auto* rec = static_cast<uint8_t*>(plAlloc(static_cast<size_t>(len)));
  if (rec == nullptr) return 0;
  std::memset(rec, 0, static_cast<size_t>(len));
  encodeKeyDir(nKeys, defs, rec);
  int ok = filWriteRec(dataSlot, 1, rec) == len ? 1 : 0;
  plFree(rec);
  return ok;
}

namespace {

// What a create made so far, so that a failed one can take it back: only
// files it created itself (an exclusive create refuses one that exists).
struct Made {
  char files[MAX_INDEXES + 1][NAME_SIZE];
  int count = 0;
};

bool makeFile(Made& made, const char* file, int16_t length, int16_t type, int16_t dups) {
  if (filCreate(file, length, type, dups) != 0) return false;
  std::snprintf(made.files[made.count++], NAME_SIZE, "%s", file);
  return true;
}

int createFailed(const Made& made, int reason) {
  if (reason != BT_OK) btHint(reason);
  // The create fails either way; a file that cannot be removed is named
  // by no key directory and is refused by the next create of its name.
  for (int f = made.count; f-- > 0;) (void)plRemove(made.files[f]);
  return 0;
}

bool keysFit(const KeyDef* keys, int nKeys, int16_t recLen, int16_t dups) {
  for (int k = 0; k < nKeys; k++) {
    if (keys[k].length < 1 || keys[k].length > (dups != 0 ? MAX_DUPS_KEY : MAX_KEY_LEN)) return false;
    if (keys[k].offset + keys[k].length > recLen) return false;
  }
  return true;
}

int tryCreate(const char* name, int16_t recLen, const KeyDef* keys, int16_t dups) {
  Made made;
  int nKeys = countKeys(keys);
  if (nKeys < 1 || nKeys > MAX_INDEXES || recLen < keyDirSize(nKeys) || std::strlen(name) > MAX_BASE_NAME ||
      !keysFit(keys, nKeys, recLen, dups))
    return createFailed(made, BT_ERR_ARGUMENT);
  char file[NAME_SIZE];
  btDataName(file, name);
  if (!makeFile(made, file, recLen, FILE_DATA, 0)) return createFailed(made, BT_OK);
  for (int k = 0; k < nKeys; k++) {
    btIndexName(file, name, k);
    if (!makeFile(made, file, keys[k].length, FILE_INDEX, dups)) return createFailed(made, BT_OK);
  }
  btDataName(file, name);
  int slot = filOpen(file);
  if (slot < 0) return createFailed(made, filOpenRefusal() == FIL_REFUSED_LOCKED ? BT_ERR_LOCKED : BT_OK);
  // A data file without its key directory can never be opened: that is a
  // failure like any other. Its close cannot make it pass for a database:
  // a file that could not be saved stays marked in use until it is removed.
  bool written = filAlloc(slot) == 1 && btWriteKeyDir(slot, nKeys, keys) == 1;
  if (filClose(slot) != 0) written = false;
  return written ? 1 : createFailed(made, BT_OK);
}

}  // namespace

int btTryCreate(const char* name, int16_t recLen, const KeyDef* keys, int16_t dups) {
  BtCall call;
  return call.done(tryCreate(name, recLen, keys, dups), BT_ERR_IO);
}

int btCreate(const char* name, int16_t recLen, const KeyDef* keys, int16_t dups) {
  if (btTryCreate(name, recLen, keys, dups) != 1) plExit(1);
  return 1;
}

const BtRefusal* btOpenRefusal() { return &openRefusal; }

namespace {

int openDatabase(const char* name, bool writable) {
  int i = 0;
  while (i < MAX_DBS && dbTable[i].used) i++;
  char file[NAME_SIZE] = "";
  if (i == MAX_DBS) return refuseOpen(BT_REFUSED_TABLE_FULL, file);
  if (std::strlen(name) > MAX_BASE_NAME) return refuseOpen(BT_REFUSED_NAME, file);
  DbSlot& d = dbTable[i];
  btDataName(file, name);
  int data = writable ? filOpen(file) : filOpenRead(file);
  if (data < 0) return refuseOpen(BT_REFUSED_FILE, file);
  int len = filRecLen(data);
  auto* rec = static_cast<uint8_t*>(plAlloc(static_cast<size_t>(len)));
  KeyDir dir{};
  bool ok = rec != nullptr && filSlot(data)->fileType == FILE_DATA &&
            filReadRec(data, 1, rec) == len && btDecodeKeyDir(rec, len, &dir) == nullptr;
  const bool noHeap = rec == nullptr;
  plFree(rec);
  if (!ok) refuseOpen(noHeap ? BT_REFUSED_MEMORY : BT_REFUSED_NOT_DATA, file);
  int opened = 0;
  while (ok && opened < dir.nKeys) {
    btIndexName(file, name, opened);
    int ix = writable ? filOpen(file) : filOpenRead(file);
    if (ix < 0) {
      refuseOpen(BT_REFUSED_FILE, file);
      break;
    }
    d.indexSlot[opened++] = static_cast<int16_t>(ix);
    ok = filSlot(ix)->fileType == FILE_INDEX;
    if (!ok) refuseOpen(BT_REFUSED_NOT_INDEX, file);
  }
  uint8_t* recBuf = ok && opened == dir.nKeys ? static_cast<uint8_t*>(plAlloc(static_cast<size_t>(len))) : nullptr;
  if (recBuf == nullptr && ok && opened == dir.nKeys) refuseOpen(BT_REFUSED_MEMORY, file);
  if (recBuf == nullptr) {
    // Refused before anything was written: the closes have nothing to lose.
    for (int k = 0; k < opened; k++) (void)filClose(d.indexSlot[k]);
    (void)filClose(data);
    return 0;
  }
  d.dataSlot = static_cast<int16_t>(data);
  d.keyDir = dir;
  std::memset(d.baseName, 0, sizeof d.baseName);
  std::memcpy(d.baseName, name, std::strlen(name));
  d.curIndex = 0;
  d.used = 1;
  d.readOnly = writable ? 0 : 1;
  d.recBuf = recBuf;
  btClearCurrent(i);
  return i + 1;
}

int openCall(const char* name, bool writable) {
  BtCall call;
  const int h = openDatabase(name, writable);
  return call.done(h, h > 0, false, BT_ERR_IO);
}

}  // namespace

int btOpen(const char* name) { return openCall(name, true); }

int btOpenRead(const char* name) { return openCall(name, false); }

namespace {

// The data file is flushed last, and only when every index was: until
// then it keeps its in-use mark (it was written by every change), so that a
// database whose indexes could not all be saved is refused at the next open
// instead of opening with counts that its trees do not back.
bool flushIndexes(const DbSlot& d) {
  bool all = true;
  for (int k = 0; k < d.keyDir.nKeys; k++) {
    if (filFlush(d.indexSlot[k]) != 0) all = false;
  }
  return all;
}

}  // namespace

namespace {

int closeDatabase(int handle) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  DbSlot& d = dbTable[i];
  // A flush that fails is tried once more, so that a passing fault does not
  // leave the files marked; the close reports the failure all the same.
  bool ok = flushIndexes(d);
  bool saved = ok || flushIndexes(d);
  if (saved && filFlush(d.dataSlot) != 0) ok = false;  // filClose tries it again
  // A data file with nothing unsaved is left alone: its header on disk is
  // current, and marking it would write to a database that was only read.
  if (!saved && filUnsaved(d.dataSlot)) (void)filMarkDamaged(d.dataSlot);  // the close fails either way
  for (int k = 0; k < d.keyDir.nKeys; k++) {
    if (filClose(d.indexSlot[k]) != 0) ok = false;
  }
  if (filClose(d.dataSlot) != 0) ok = false;
  plFree(d.recBuf);
  d.recBuf = nullptr;
  d.used = 0;
  return ok ? 1 : 0;
}

int syncDatabase(int handle) {
  int i = handle - 1;
  if (!btValid(i)) return -1;
  DbSlot& d = dbTable[i];
  if (!flushIndexes(d)) return 0;
  return filFlush(d.dataSlot) == 0 ? 1 : 0;
}

}  // namespace

int btClose(int handle) {
  BtCall call;
  return call.done(closeDatabase(handle), BT_ERR_IO);
}

int btSync(int handle) {
  BtCall call;
  return call.done(syncDatabase(handle), BT_ERR_IO);
}

int16_t btRecLen(int handle) {
  BtCall call;
  const bool valid = btValid(handle - 1);
  return static_cast<int16_t>(call.done(valid ? filRecLen(dbTable[handle - 1].dataSlot) : 0, valid, !valid, BT_OK));
}

int32_t btDataCount(int handle) {
  BtCall call;
  const bool valid = btValid(handle - 1);
  return call.done(valid ? filCount(dbTable[handle - 1].dataSlot) - 1 : -1, valid, !valid, BT_OK);
}

namespace {

int freeMap(int handle, uint8_t* map, BtFreeChain* chain) {
  if (!btValid(handle - 1)) return -1;
  const int slot = dbTable[handle - 1].dataSlot;
  *chain = BtFreeChain{filRecords(slot), 0, 0, 0, BT_CHAIN_SOUND};
  if (chain->records < 0) return -1;
  if (map == nullptr) return 1;
  FilChainWalk walk;
  const bool sound = filFreeMap(slot, map, chain->records, &walk) == 0;
  static constexpr int16_t WHY[] = {BT_CHAIN_SOUND, BT_CHAIN_OUTSIDE, BT_CHAIN_TWICE, BT_CHAIN_UNREADABLE};
  chain->free = walk.free;
  chain->at = walk.at;
  chain->link = walk.link;
  chain->why = WHY[walk.fault];
  return sound ? 1 : 0;
}

int32_t count(const DbSlot& d) {
  int32_t n = filCount(d.indexSlot[0]);
  for (int k = 1; k < d.keyDir.nKeys; k++) {
    if (filCount(d.indexSlot[k]) != n) return -1;
  }
  return filCount(d.dataSlot) == n + 1 ? n : -1;
}

}  // namespace

int btFreeMap(int handle, uint8_t* map, BtFreeChain* chain) {
  BtCall call;
  const int r = freeMap(handle, map, chain);
  return call.done(r, r == 1, !btValid(handle - 1), r == 0 ? BT_ERR_DAMAGED : BT_ERR_IO);
}

int32_t btIndexCount(int handle, int16_t k) {
  BtCall call;
  if (!btValid(handle - 1)) return call.done(-1, false, true, BT_OK);
  const DbSlot& d = dbTable[handle - 1];
  const bool known = k >= 0 && k < d.keyDir.nKeys;
  return call.done(known ? filCount(d.indexSlot[k]) : -1, known, false, BT_ERR_NOT_FOUND);
}

int32_t btCount(int handle) {
  BtCall call;
  if (!btValid(handle - 1)) return call.done(-1, false, true, BT_OK);
  const int32_t n = count(dbTable[handle - 1]);
  return call.done(n, n >= 0, false, BT_ERR_DAMAGED);
}

int32_t btReserveRecord(int handle) {
  BtCall call;
  if (!btValid(handle - 1)) return call.done(-1, false, true, BT_OK);
  const DbSlot& d = dbTable[handle - 1];
  if (d.readOnly) btHint(BT_ERR_READ_ONLY);
  const int32_t n = d.readOnly ? -1 : filAlloc(d.dataSlot);
  return call.done(n, n > 0, false, BT_ERR_IO);
}

int btReleaseRecord(int handle, int32_t n) {
  BtCall call;
  if (!btValid(handle - 1)) return call.done(-1, BT_OK);
  const DbSlot& d = dbTable[handle - 1];
  if (d.readOnly) btHint(BT_ERR_READ_ONLY);
  const bool valid = n >= 2 && n <= MAX_3BYTE;  // record 1 is the key directory
  const bool freed = !d.readOnly && valid && filFree(d.dataSlot, n) == 0;
  return call.done(freed ? 1 : 0, valid ? BT_ERR_IO : BT_ERR_ARGUMENT);
}
