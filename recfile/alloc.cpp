// Record allocation: the free chain inside each record file.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "recfile/recfile.h"
#include "recfile/recfile_int.h"

namespace {

int16_t allocFlagValue = 0;
// The record each file's last filAlloc took from its end; 0 when it took
// one from the free chain (or none).
int32_t lastFromEnd[MAX_FILES];

// Reads the chain link of free record n; false when it cannot be read.
bool readLink(int slot, const FileSlot& s, int32_t n, int32_t* link) {
  if (s.fileType != FILE_DATA) {
    const uint8_t* page = pagRead(slot, n);
    if (page == nullptr) return false;
    *link = get32(page);
    return true;
  }
  if (s.recLen < FREE_LINK_SIZE) return false;
  auto* buf = static_cast<uint8_t*>(plAlloc(static_cast<size_t>(s.recLen)));
  if (buf == nullptr) return false;
  bool ok = filReadRec(slot, n, buf) == s.recLen;
  if (ok) *link = get32(buf);
  plFree(buf);
  return ok;
}

}  // namespace

int16_t filAllocFlag() { return allocFlagValue; }
void filAllocFlagClear() { allocFlagValue = 0; }

int32_t filAlloc(int slot) {
  filInit();
  FileSlot& s = *filSlotRaw(slot);
  s.recCount++;
  allocFlagValue = 1;
  lastFromEnd[slot] = 0;
  if (s.freeHead == 0) {
    // A node can store record numbers of 24 bits only.
    if (s.recCount > MAX_3BYTE) {
      s.recCount--;
      return -1;
    }
    lastFromEnd[slot] = s.recCount;
    return s.recCount;
  }
  int32_t n = s.freeHead;
  int32_t link = 0;
  // Only a damaged chain names such a record.
  if (n > MAX_3BYTE || !readLink(slot, s, n, &link)) {
    s.recCount--;
    return -1;
  }
  s.freeHead = link;
  return n;
}

int filFree(int slot, int32_t n) {
  filInit();
  FileSlot& s = *filSlotRaw(slot);
  if (s.recLen < FREE_LINK_SIZE) return -1;
  auto* buf = static_cast<uint8_t*>(plAlloc(static_cast<size_t>(s.recLen)));
  if (buf == nullptr) return -1;
  std::memset(buf, 0, static_cast<size_t>(s.recLen));
  put32(buf, s.freeHead);
  bool ok;
  if (s.fileType != FILE_DATA) {
    uint8_t* page = pagWrite(slot, n);
    ok = page != nullptr;
    if (ok) std::memcpy(page, buf, static_cast<size_t>(s.recLen));
  } else {
    ok = filWriteRec(slot, n, buf) == s.recLen;
  }
  plFree(buf);
  if (!ok) return -1;
  s.recCount--;
  s.freeHead = n;
  return 0;
}

int filUnalloc(int slot, int32_t n) {
  filInit();
  FileSlot& s = *filSlotRaw(slot);
  // Still the last record of a file whose chain is empty: records 1..count
  // are in use, so dropping the count frees exactly n.
  if (n < 1 || lastFromEnd[slot] != n || s.recCount != n || s.freeHead != 0) return -1;
  // What reached the file of record n (a write cut short by a full disk)
  // goes with it, so that the file ends with whole records again. A record
  // beyond the 32-bit offsets was never written.
  const int64_t end = filRecOffset(n, s.recLen);
  if (end >= 0 && plTruncate(s.handle - 1, end) != 0) return -1;
  s.recCount--;
  lastFromEnd[slot] = 0;
  return 0;
}

int32_t filRecords(int slot) {
  filInit();
  const FileSlot& s = *filSlotRaw(slot);
  const int64_t size = plSize(s.handle - 1);
  if (size < 0 || s.recLen <= 0) return -1;
  if (size <= HEADER_SIZE) return 0;
  return static_cast<int32_t>(std::min<int64_t>((size - HEADER_SIZE) / s.recLen, INT32_MAX));
}

int filWalkChain(int32_t head, int32_t lowest, int32_t records, const FilLinkReader& reader, uint8_t* map,
                 FilChainWalk* walk) {
  *walk = FilChainWalk{0, 0, 0, FIL_CHAIN_SOUND};
  int32_t prev = 0;
  for (int32_t n = head; n != 0;) {
    if (n < lowest || n > records) {
      *walk = FilChainWalk{walk->free, prev, n, FIL_CHAIN_OUTSIDE};
      return -1;
    }
    const uint8_t bit = static_cast<uint8_t>(1u << (n % 8));
    if ((map[n / 8] & bit) != 0) {
      *walk = FilChainWalk{walk->free, n, 0, FIL_CHAIN_TWICE};
      return -1;
    }
    int32_t link = 0;
    if (!reader.read(reader.ctx, n, &link)) {
      *walk = FilChainWalk{walk->free, n, 0, FIL_CHAIN_UNREADABLE};
      return -1;
    }
    map[n / 8] = static_cast<uint8_t>(map[n / 8] | bit);
    walk->free++;
    prev = n;
    n = link;
  }
  return 0;
}

namespace {

struct SlotLink {
  int slot;
  const FileSlot* s;
};

bool readSlotLink(void* ctx, int32_t n, int32_t* link) {
  const auto* l = static_cast<const SlotLink*>(ctx);
  return readLink(l->slot, *l->s, n, link);
}

}  // namespace

int filFreeMap(int slot, uint8_t* map, int32_t records, FilChainWalk* walk) {
  filInit();
  const FileSlot& s = *filSlotRaw(slot);
  SlotLink l{slot, &s};
  // Record 1 of a data file is its key directory, never a free record.
  const int32_t lowest = s.fileType == FILE_DATA ? 2 : 1;
  return filWalkChain(s.freeHead, lowest, records, FilLinkReader{readSlotLink, &l}, map, walk);
}
