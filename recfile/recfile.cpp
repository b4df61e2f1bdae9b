// The file table, direct record I/O and the in-use protection.
//
// What a power loss may leave: the system keeps writes that were not yet
// synced in any order, or not at all, and may tear one. So every change
// to a file waits behind a sync:
//   first write after an open or a flush: the mark (only byte 89 differs
//     from the header on disk), sync, then the record;
//   flush: the records and the header with the new counts, still marked,
//     sync, then the header unmarked (again only byte 89 differs), sync.
// A file therefore is, after any power loss, either marked in use or
// exactly as its last completed flush (or its creation) left it.
//
// A sync that fails may have cost writes that the system dropped and will
// not report again: from then on the file is never flushed clean while it
// is open (its slot's syncLost), and its mark is put back on the disk.
#include <cassert>
#include <cstring>

#include "platform/platform.h"
#include "recfile/recfile.h"
#include "recfile/recfile_int.h"

namespace {

FileSlot fileTable[MAX_FILES];
bool initDone = false;
// The one header working copy shared by create, open, flush and the in-use
// mark: none of them may interrupt another.
uint8_t hdrWork[HEADER_SIZE];

// The header fields that a flush replaces, as the file's header holds them
// since its open or last flush. A file whose slot still agrees with them and
// that nothing was written to has nothing to flush: a file that was only
// read is never written, not even its header.
struct OnDisk {
  int32_t freeHead, recCount, keyCount, root, seqNo;
};
OnDisk onDisk[MAX_FILES];
// Files whose state can no longer be flushed clean (filMarkDamaged).
bool damaged[MAX_FILES];
// Files opened with filOpenRead: nothing may be written to them.
bool readOnly[MAX_FILES];

// A header write that failed may still have reached the file (the mark
// written, its sync failed): until the next flush writes the header whole,
// it is not taken to be as last flushed.
bool headerUnsure[MAX_FILES];

// The files held marked in use (filHold), by the name they are created and
// opened under, and whether filCreate made each.
struct Held {
  char name[NAME_SIZE];
  bool held;
  bool created;
};
Held heldFiles[MAX_FILES];

Held* heldEntry(const char* name) {
  for (Held& h : heldFiles) {
    if (h.name[0] != '\0' && std::strcmp(h.name, name) == 0) return &h;
  }
  return nullptr;
}

bool isHeld(const char* name) {
  const Held* h = heldEntry(name);
  return h != nullptr && h->held;
}

void noteOnDisk(int slot) {
  const FileSlot& s = fileTable[slot];
  onDisk[slot] = OnDisk{s.freeHead, s.recCount, s.keyCount, s.root, s.seqNo};
  headerUnsure[slot] = false;
}

bool headerCurrent(int slot) {
  const FileSlot& s = fileTable[slot];
  const OnDisk& d = onDisk[slot];
  return s.busy == 0 && !headerUnsure[slot] && d.freeHead == s.freeHead && d.recCount == s.recCount && d.keyCount == s.keyCount &&
         d.root == s.root && d.seqNo == s.seqNo;
}

int fdOf(const FileSlot& s) { return s.handle - 1; }

// A file already open in a slot is in use as surely as one marked so on
// disk: two slots would keep their own counts and free chains, and records
// written through one would be overwritten through the other while both
// report success.
bool alreadyOpen(int fd) {
  for (const FileSlot& s : fileTable) {
    if (s.handle != 0 && plSameFile(fd, fdOf(s))) return true;
  }
  return false;
}

bool nameFits(const char* name) { return std::strlen(name) <= MAX_NAME_LEN; }

FilRefusal openRefusal = FIL_REFUSED_NONE;

int refuseOpen(FilRefusal why) {
  openRefusal = why;
  return -1;
}

bool readHeader(int fd) {
  return plSeek(fd, 0) == 0 && plRead(fd, hdrWork, HEADER_SIZE) == HEADER_SIZE;
}

bool writeHeader(int fd) {
  return plSeek(fd, 0) == 0 && plWrite(fd, hdrWork, HEADER_SIZE) == HEADER_SIZE;
}

// Syncs the file of a slot. A failure is remembered for as long as the
// file is open: what the system could not write it may have dropped, and a
// later sync that succeeds says nothing about it. The mark is then no
// longer known to be on the disk (busy cleared), so the next write or
// flush puts it there again first.
bool syncSlot(int slot) {
  FileSlot& s = fileTable[slot];
  if (plSync(fdOf(s)) == 0) return true;
  s.syncLost = 1;
  s.busy = 0;
  headerUnsure[slot] = true;
  return false;
}

// Writes the working copy and waits until it is on the disk.
bool writeHeaderDurably(int slot) { return writeHeader(fdOf(fileTable[slot])) && syncSlot(slot); }

// The slot's name and counts into the working copy, which holds the
// header as read from the file: every other field stays as it was.
void putCounts(const FileSlot& s) {
  FileHeader h;
  filDecodeHeader(hdrWork, &h);
  std::memcpy(h.name, s.name, NAME_SIZE);
  h.freeHead = s.freeHead;
  h.recCount = s.recCount;
  h.keyCount = s.keyCount;
  h.root = s.root;
  h.seqNo = s.seqNo;
  filEncodeHeader(&h, hdrWork);
}

// The in-use mark goes straight into its field of the working copy: a mark
// changes no other byte of the header, so that a torn write of it can only
// leave the old header or the marked one.
void putInUse(int16_t mark) { put16(hdrWork + HDR_INUSE, mark); }

void freeSlot(FileSlot& s) {
  s.keyLen = s.fileType = s.recLen = 0;
  s.recCount = s.keyCount = 0;
  s.handle = 0;
  s.busy = 0;  // the next file in this slot must mark itself again
  s.syncLost = 0;
}

bool ownsDirtyPage(int slot) {
  for (int i = 0; i < CACHE_PAGES && pagSlot(i)->page != 0; i++) {
    if (pagSlot(i)->owner == slot && pagSlot(i)->dirty) return true;
  }
  return false;
}

}  // namespace

FileSlot* filSlotRaw(int slot) {
  assert(slot >= 0 && slot < MAX_FILES);
  return &fileTable[slot];
}

// The table is static, so zero before filInit has run: filInit would only
// clear it again, and this is called at every step of every tree operation.
FileSlot* filSlot(int slot) { return filSlotRaw(slot); }

void filDecodeHeader(const uint8_t raw[HEADER_SIZE], FileHeader* h) {
  std::memcpy(h->name, raw + HDR_NAME, NAME_SIZE);
  h->name[NAME_SIZE - 1] = '\0';
  h->seven = get16(raw + HDR_SEVEN);
  h->fileType = get16(raw + HDR_FILETYPE);
  h->keyLen = get16(raw + HDR_KEYLEN);
  h->freeHead = get32(raw + HDR_FREEHEAD);
  h->recLen = get16(raw + HDR_RECLEN);
  h->root = get32(raw + HDR_ROOT);
  h->keyCount = get32(raw + HDR_KEYCOUNT);
  h->recCount = get32(raw + HDR_RECCOUNT);
  h->inUse = get16(raw + HDR_INUSE);
  std::memcpy(h->reserved, raw + HDR_RESERVED, HDR_RESERVED_LEN);
  h->dups = get16(raw + HDR_DUPS);
  h->seqNo = get32(raw + HDR_SEQNO);
}

void filEncodeHeader(const FileHeader* h, uint8_t raw[HEADER_SIZE]) {
  std::memset(raw + HDR_NAME, 0, NAME_SIZE);
  std::memcpy(raw + HDR_NAME, h->name, strnlen(h->name, MAX_NAME_LEN));
  put16(raw + HDR_SEVEN, h->seven);
  put16(raw + HDR_FILETYPE, h->fileType);
  put16(raw + HDR_KEYLEN, h->keyLen);
  put32(raw + HDR_FREEHEAD, h->freeHead);
  put16(raw + HDR_RECLEN, h->recLen);
  put32(raw + HDR_ROOT, h->root);
  put32(raw + HDR_KEYCOUNT, h->keyCount);
  put32(raw + HDR_RECCOUNT, h->recCount);
  put16(raw + HDR_INUSE, h->inUse);
  std::memcpy(raw + HDR_RESERVED, h->reserved, HDR_RESERVED_LEN);
  put16(raw + HDR_DUPS, h->dups);
  put32(raw + HDR_SEQNO, h->seqNo);
}

const char* filHeaderProblem(const FileHeader* h) {
  // Allocation counts on from recCount and freeing counts down; no
  // allocation can take it past 24 bits.
  if (h->recCount < 0 || h->recCount > MAX_3BYTE) return "record count outside 0..16,777,215";
  if (h->fileType == FILE_DATA) {
    if (h->recLen < 1) return "record length below 1";
    return nullptr;
  }
  if (h->fileType != FILE_INDEX) return "file type is neither 6 (data) nor 1 (index)";
  int minKey = h->dups ? SUFFIX_LEN + 1 : 1;
  if (h->keyLen < minKey || h->keyLen > MAX_KEY_LEN) return "index key length out of range";
  if (h->recLen != nodeRecLen(h->keyLen)) return "index record length is not 14 * keyLen + 89";
  // Insertion counts up from keyCount and deletion down.
  if (h->keyCount < 0 || h->keyCount > NODE_ITEMS * MAX_3BYTE) return "index key count out of range";
  return nullptr;
}

int64_t filRecOffset(int32_t n, int recLen) {
  if (n < 1 || recLen < 1) return -1;
  int64_t off = HEADER_SIZE + static_cast<int64_t>(n - 1) * recLen;
  return off > INT32_MAX ? -1 : off;
}

void filInit() {
  if (initDone) return;
  std::memset(fileTable, 0, sizeof fileTable);
  std::memset(damaged, 0, sizeof damaged);
  std::memset(heldFiles, 0, sizeof heldFiles);
  initDone = true;
}

int filCreate(const char* name, int16_t length, int16_t type, int16_t dups) {
  filInit();
  if (type == FILE_INDEX && dups != 0 && length >= MAX_DUPS_KEY + 1) return -1;
  if (type != FILE_INDEX && type != FILE_DATA) return -1;
  if (length < 1 || (type == FILE_INDEX && length > MAX_KEY_LEN)) return -1;
  if (!nameFits(name)) return -1;
  FileHeader h{};
  std::memcpy(h.name, name, std::strlen(name));
  h.seven = 7;
  h.fileType = type;
  h.keyLen = static_cast<int16_t>(type == FILE_INDEX && dups != 0 ? length + SUFFIX_LEN : length);
  h.recLen = static_cast<int16_t>(type == FILE_DATA ? length : nodeRecLen(h.keyLen));
  h.dups = dups;
  filEncodeHeader(&h, hdrWork);
  // The exclusive create refuses an existing file and leaves it untouched;
  // probing first with an open would add a call whose failure means
  // nothing.
  int fd = plCreate(name);
  if (fd < 0) return -1;
  Held* held = heldEntry(name);
  if (held != nullptr) held->created = true;
  // From here on the file is this create's own: a create that fails takes
  // it back, so that it never leaves a file that looks complete, or one
  // that a second try would be refused by. The file made by another
  // program meanwhile is never touched: the exclusive create refused it.
  bool made = plClose(fd) == 0;
  fd = made ? plOpenRW(name) : -1;
  made = fd >= 0 && plWrite(fd, hdrWork, HEADER_SIZE) == HEADER_SIZE;
  // A created file is durable with its folder entry before anyone relies
  // on it: a power loss never takes back a successful create.
  made = made && plSync(fd) == 0;
  if (fd >= 0 && plClose(fd) != 0) made = false;
  if (made && plSyncDir(name) == 0) return 0;
  // The create has failed whatever the removal gives.
  if (plRemove(name) == 0 && held != nullptr) held->created = false;
  return -1;
}

FilRefusal filOpenRefusal() { return openRefusal; }

namespace {

int openSlot(const char* name, bool writable) {
  filInit();
  openRefusal = FIL_REFUSED_NONE;
  if (!nameFits(name)) return refuseOpen(FIL_REFUSED_NAME);
  int slot = 0;
  while (slot < MAX_FILES && fileTable[slot].handle != 0) slot++;
  if (slot == MAX_FILES) return refuseOpen(FIL_REFUSED_TABLE_FULL);
  int fd = writable ? plOpenRW(name) : plOpenRead(name);
  if (fd < 0) return refuseOpen(FIL_REFUSED_SYSTEM);
  // Within this program a second slot is refused as such; only then is
  // the lock asked for, since this program's own first descriptor would
  // hold it against the second.
  if (alreadyOpen(fd)) {
    (void)plClose(fd);  // refused before anything was written
    return refuseOpen(FIL_REFUSED_OPEN);
  }
  // The lock comes before the in-use mark is judged: a file that another
  // program holds is marked because that program is writing it, not
  // because a crash left it so.
  if (plLock(fd, writable) != 0) {
    (void)plClose(fd);  // refused before anything was written
    return refuseOpen(FIL_REFUSED_LOCKED);
  }
  FileHeader h;
  if (!readHeader(fd)) {
    (void)plClose(fd);  // refused before anything was written
    return refuseOpen(FIL_REFUSED_HEADER);
  }
  filDecodeHeader(hdrWork, &h);
  const bool ours = writable && h.inUse != 0 && isHeld(name);
  if ((h.inUse != 0 && !ours) || filHeaderProblem(&h) != nullptr) {
    (void)plClose(fd);  // refused before anything was written
    return refuseOpen(filHeaderProblem(&h) != nullptr ? FIL_REFUSED_HEADER : FIL_REFUSED_IN_USE);
  }
  // Index nodes are read and written again and again: the platform may
  // keep them, one block per node. Uncached the file works the same, slower.
  // Records appended to a data file may wait in one buffer of the platform,
  // which reaches the file before its header is written and at every flush.
  if (h.fileType == FILE_INDEX) (void)plCacheFile(fd, HEADER_SIZE, h.recLen);
  if (h.fileType == FILE_DATA && writable) (void)plBufferAppends(fd, HEADER_SIZE);
  FileSlot& s = fileTable[slot];
  s.handle = fd + 1;
  std::memset(s.name, 0, NAME_SIZE);
  std::memcpy(s.name, name, std::strlen(name));
  s.freeHead = h.freeHead;
  s.recCount = h.recCount;
  s.keyCount = h.keyCount;
  s.keyLen = h.keyLen;
  s.fileType = h.fileType;
  s.recLen = h.recLen;
  s.root = h.root;
  s.dups = h.dups;
  s.seqNo = h.seqNo;
  s.busy = ours ? 1 : 0;  // its mark is on the disk already
  noteOnDisk(slot);
  readOnly[slot] = !writable;
  return slot;
}

}  // namespace

int filOpen(const char* name) { return openSlot(name, true); }

int filOpenRead(const char* name) { return openSlot(name, false); }

int filFlush(int slot) {
  filInit();
  FileSlot& s = fileTable[slot];
  if (damaged[slot]) return -1;
  if (s.syncLost != 0) {
    if (s.busy == 0 && filMarkBusy(slot) == 0) s.busy = 1;
    return -1;
  }
  // The cache is shared: a page of another file that cannot be written back
  // fails this flush only when this file has dirty pages of its own.
  if (s.fileType != FILE_DATA && pagFlushAll() != 0 && ownsDirtyPage(slot)) return -1;
  // Nothing reached the file and its counts are unchanged: its header stays
  // as it is, name field included, so that a file that was only read (a
  // copy whose header names the original, say) is never written.
  if (headerCurrent(slot)) return 0;
  // The new counts must never reach an unmarked header before the records
  // they count: a file that was not written since its last flush is
  // marked first.
  if (s.busy == 0) {
    if (filMarkBusy(slot) != 0) return -1;
    s.busy = 1;
  }
  if (!readHeader(fdOf(s))) return -1;
  putCounts(s);
  putInUse(1);
  if (!writeHeaderDurably(slot)) return -1;
  if (isHeld(s.name)) {
    // Saved, and still marked: busy stays set, so the next flush writes
    // the header again.
    noteOnDisk(slot);
    return 0;
  }
  putInUse(0);
  if (!writeHeaderDurably(slot)) {
    // The unmarked header may have reached the system without reaching
    // the disk: put the mark back, so that no later record can stand
    // behind a clean header. The failed sync left the file syncLost: no
    // flush succeeds again, and the next one syncs the mark.
    putInUse(1);
    (void)writeHeader(fdOf(s));  // the flush fails whatever this gives
    return -1;
  }
  s.busy = 0;
  noteOnDisk(slot);
  // The header and every record before it are synced: the file needs no
  // reopening to hand its writes to the system, and a close or open that
  // could fail after the flush succeeded would only blur its result.
  return 0;
}

int filClose(int slot) {
  filInit();
  int flushed = filFlush(slot);
  // Changes that did not reach the file leave it marked in use (if that
  // much can be written), and the slot is released all the same: a slot
  // kept for a retry would be lost with the database that owned it.
  if (flushed != 0 && filUnsaved(slot)) (void)filMarkDamaged(slot);  // the close fails either way
  pagDiscard(slot);
  FileSlot& s = fileTable[slot];
  // A failed close releases the descriptor all the same: keeping it in the
  // slot would let writes reach whatever file gets that number next.
  int closed = plClose(fdOf(s));
  freeSlot(s);
  damaged[slot] = false;
  readOnly[slot] = false;
  return flushed == 0 && closed == 0 ? 0 : -1;
}

int filMarkDamaged(int slot) {
  filInit();
  FileSlot& s = fileTable[slot];
  damaged[slot] = true;
  pagDiscard(slot);
  if (s.busy == 0 && filMarkBusy(slot) == 0) s.busy = 1;
  return s.busy != 0 ? 0 : -1;
}

int filUnsaved(int slot) {
  filInit();
  return !headerCurrent(slot) || ownsDirtyPage(slot) ? 1 : 0;
}

int filDamaged(int slot) {
  filInit();
  return damaged[slot] ? 1 : 0;
}

int filMarkBusy(int slot) {
  FileSlot& s = fileTable[slot];
  if (readOnly[slot]) return -1;  // no mark, and so no record, reaches it
  if (!readHeader(fdOf(s))) return -1;
  putInUse(1);
  if (writeHeaderDurably(slot)) return 0;
  headerUnsure[slot] = true;
  return -1;
}

int filHold(const char* name) {
  filInit();
  if (!nameFits(name)) return -1;
  // An entry released before is free again; whether filCreate made the
  // file is asked afresh.
  Held* h = heldEntry(name);
  for (int i = 0; h == nullptr && i < MAX_FILES; i++) {
    if (!heldFiles[i].held) h = &heldFiles[i];
  }
  if (h == nullptr) return -1;
  std::memset(h->name, 0, NAME_SIZE);
  std::memcpy(h->name, name, std::strlen(name));
  h->held = true;
  h->created = false;
  return 0;
}

void filRelease(const char* name) {
  filInit();
  Held* h = heldEntry(name);
  if (h != nullptr) h->held = false;
}

int filCreatedHere(const char* name) {
  filInit();
  const Held* h = heldEntry(name);
  return h != nullptr && h->held && h->created ? 1 : 0;
}

int filExists(const char* name) {
  int fd = plOpenRead(name);
  if (fd < 0) return 0;
  (void)plClose(fd);  // opened for reading only: nothing to lose
  return 1;
}

int filReadRec(int slot, int32_t n, void* buf) {
  filInit();
  const FileSlot& s = fileTable[slot];
  int64_t off = filRecOffset(n, s.recLen);
  if (off < 0 || plSeek(fdOf(s), static_cast<int32_t>(off)) != 0) return 0;
  return plRead(fdOf(s), buf, s.recLen) == s.recLen ? s.recLen : 0;
}

int filWriteRec(int slot, int32_t n, const void* buf) {
  filInit();
  FileSlot& s = fileTable[slot];
  if (s.busy == 0) {
    // Until the mark is on disk no record may follow it: a crash would
    // leave a file that looks cleanly closed with counts that do not match.
    // So a failed mark is tried again by the next write.
    if (filMarkBusy(slot) != 0) return 0;
    s.busy = 1;
  }
  int64_t off = filRecOffset(n, s.recLen);
  if (off < 0 || plSeek(fdOf(s), static_cast<int32_t>(off)) != 0) return 0;
  return plWrite(fdOf(s), buf, s.recLen) == s.recLen ? s.recLen : 0;
}

int32_t filCount(int slot) {
  filInit();
  const FileSlot& s = fileTable[slot];
  return s.fileType == FILE_DATA ? s.recCount : s.keyCount;
}

int16_t filRecLen(int slot) {
  filInit();
  return fileTable[slot].recLen;
}

int16_t filDups(int slot) {
  filInit();
  return fileTable[slot].dups;
}

int16_t filKeyLen(int slot) {
  const FileSlot& s = fileTable[slot];
  return static_cast<int16_t>(s.dups != 0 ? s.keyLen - SUFFIX_LEN : s.keyLen);
}

int filEmpty(int slot) {
  return filCount(slot) == 0 ? -1 : 0;
}
