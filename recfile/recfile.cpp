// The file table, direct record I/O and the in-use protection.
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

int fdOf(const FileSlot& s) { return s.handle - 1; }

bool nameFits(const char* name) { return std::strlen(name) <= MAX_NAME_LEN; }

void setName(uint8_t* field, const char* name) {
  std::memset(field, 0, NAME_SIZE);
  std::memcpy(field, name, std::strlen(name));
}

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

void freeSlot(FileSlot& s) {
  s.keyLen = s.fileType = s.recLen = 0;
  s.recCount = s.keyCount = 0;
  s.handle = 0;
}

}  // namespace

FileSlot* filSlotRaw(int slot) {
  assert(slot >= 0 && slot < MAX_FILES);
  return &fileTable[slot];
}

FileSlot* filSlot(int slot) {
  filInit();
  return filSlotRaw(slot);
}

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
  h->dups = get16(raw + HDR_DUPS);
  h->seqNo = get32(raw + HDR_SEQNO);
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
  initDone = true;
}

int filCreate(const char* name, int16_t length, int16_t type, int16_t dups) {
  filInit();
  if (type == FILE_INDEX && dups != 0 && length >= MAX_DUPS_KEY + 1) return -1;
  if (type != FILE_INDEX && type != FILE_DATA) return -1;
  if (length < 1 || (type == FILE_INDEX && length > MAX_KEY_LEN)) return -1;
  if (!nameFits(name)) return -1;
  std::memset(hdrWork, 0, HEADER_SIZE);
  setName(hdrWork + HDR_NAME, name);
  if (fileExists(name)) return -1;
  int fd = plCreate(name);
  if (fd < 0) return -1;
  if (plClose(fd) != 0) return -1;
  fd = plOpenRW(name);
  if (fd < 0) return -1;
  put16(hdrWork + HDR_SEVEN, 7);
  if (type == FILE_INDEX && dups != 0) length += SUFFIX_LEN;
  put16(hdrWork + HDR_KEYLEN, length);
  put16(hdrWork + HDR_FILETYPE, type);
  put16(hdrWork + HDR_DUPS, dups);
  put16(hdrWork + HDR_RECLEN, type == FILE_DATA ? length : nodeRecLen(length));
  if (plWrite(fd, hdrWork, HEADER_SIZE) != HEADER_SIZE) {
    plClose(fd);
    return -1;
  }
  return plClose(fd) == 0 ? 0 : -1;
}

FilRefusal filOpenRefusal() { return openRefusal; }

int filOpen(const char* name) {
  filInit();
  openRefusal = FIL_REFUSED_NONE;
  if (!nameFits(name)) return refuseOpen(FIL_REFUSED_NAME);
  int slot = 0;
  while (slot < MAX_FILES && fileTable[slot].handle != 0) slot++;
  if (slot == MAX_FILES) return refuseOpen(FIL_REFUSED_TABLE_FULL);
  int fd = plOpenRW(name);
  if (fd < 0) return refuseOpen(FIL_REFUSED_SYSTEM);
  FileHeader h;
  if (!readHeader(fd)) {
    plClose(fd);
    return refuseOpen(FIL_REFUSED_HEADER);
  }
  filDecodeHeader(hdrWork, &h);
  if (h.inUse != 0 || filHeaderProblem(&h) != nullptr) {
    plClose(fd);
    return refuseOpen(filHeaderProblem(&h) != nullptr ? FIL_REFUSED_HEADER : FIL_REFUSED_IN_USE);
  }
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
  return slot;
}

int filFlush(int slot) {
  filInit();
  FileSlot& s = fileTable[slot];
  if (s.fileType != FILE_DATA && pagFlushAll() != 0) return -1;
  if (!readHeader(fdOf(s))) return -1;
  setName(hdrWork + HDR_NAME, s.name);
  put32(hdrWork + HDR_FREEHEAD, s.freeHead);
  put32(hdrWork + HDR_RECCOUNT, s.recCount);
  put32(hdrWork + HDR_KEYCOUNT, s.keyCount);
  put32(hdrWork + HDR_ROOT, s.root);
  put32(hdrWork + HDR_SEQNO, s.seqNo);
  put16(hdrWork + HDR_INUSE, 0);
  s.busy = 0;
  if (!writeHeader(fdOf(s))) return -1;
  // Reopen so that everything written so far is handed to the system
  // under a fresh handle. Open the new one first: if that fails the old
  // handle stays, and the file stays usable under the same slot.
  int fd = plOpenRW(s.name);
  if (fd >= 0) {
    plClose(fdOf(s));
    s.handle = fd + 1;
  }
  return 0;
}

int filClose(int slot) {
  filInit();
  if (filFlush(slot) != 0) return -1;
  FileSlot& s = fileTable[slot];
  // A failed close releases the descriptor all the same: keeping it in the
  // slot would let writes reach whatever file gets that number next.
  int closed = plClose(fdOf(s));
  freeSlot(s);
  return closed == 0 ? 0 : -1;
}

int filMarkBusy(int slot) {
  FileSlot& s = fileTable[slot];
  if (!readHeader(fdOf(s))) return -1;
  put16(hdrWork + HDR_INUSE, 1);
  return writeHeader(fdOf(s)) ? 0 : -1;
}

int fileExists(const char* name) {
  int fd = plOpenRead(name);
  if (fd < 0) return 0;
  plClose(fd);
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
