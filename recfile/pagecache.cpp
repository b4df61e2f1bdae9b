// The five-page write-back cache through which index records are read and
// written. Used slots always form a prefix of the table; the victim of a
// miss is the slot with the smallest stamp below the use clock (the least
// recently used while the clock has not wrapped), the first empty slot
// while the cache is not full.
#include <algorithm>
#include <cstring>

#include "recfile/recfile.h"
#include "recfile/recfile_int.h"

namespace {

CacheSlot cache[CACHE_PAGES];
uint16_t useClock = 1;

// What a lookup compares, beside the slots (a page apart): each slot's
// owner and page in one word (0 while empty, which no page n >= 1 has),
// and its stamp. Kept equal to the slots by every change of them.
uint64_t tags[CACHE_PAGES];
uint16_t stamps[CACHE_PAGES];

uint64_t tagOf(int f, int32_t n) {
  return (static_cast<uint64_t>(static_cast<uint16_t>(f)) << 32) | static_cast<uint32_t>(n);
}

// Slot i took (or left) its page.
void retag(int i) {
  tags[i] = cache[i].page == 0 ? 0 : tagOf(cache[i].owner, cache[i].page);
  stamps[i] = cache[i].stamp;
}

void touch(int i) {
  cache[i].stamp = useClock++;
  stamps[i] = cache[i].stamp;
}

// Returns the hit slot, or -1 with *victim set to the slot to replace.
int search(int f, int32_t n, int* victim) {
  const uint64_t want = tagOf(f, n);
  for (int i = 0; i < CACHE_PAGES; i++)
    if (tags[i] == want) return i;
  // The smallest stamp below the use clock, the first slot among equal
  // ones: each slot as stamp * 8 + slot, so that one minimum (made with
  // conditional moves: stamps come in no order a guess could follow)
  // chooses both. None below the clock leaves slot 0, as the clock * 8
  // names it. Empty slots have stamp 0, and past the first of them nothing
  // is smaller: looking at all slots chooses as stopping there would.
  static_assert(CACHE_PAGES <= 8, "a slot number fits three bits");
  uint32_t least = static_cast<uint32_t>(useClock) << 3;
  for (int i = 0; i < CACHE_PAGES; i++)
    least = std::min(least, (static_cast<uint32_t>(stamps[i]) << 3) | static_cast<uint32_t>(i));
  *victim = static_cast<int>(least & 7);
  return -1;
}

bool writeBack(CacheSlot& c) {
  if (!c.dirty) return true;
  if (filWriteRec(c.owner, c.page, c.data) == 0) return false;
  c.dirty = 0;
  return true;
}

// Empties slot i and keeps the used slots a prefix by moving the last used
// one into the hole.
void dropSlot(int i) {
  int last = i;
  while (last + 1 < CACHE_PAGES && cache[last + 1].page != 0) last++;
  if (last != i) cache[i] = cache[last];
  std::memset(&cache[last], 0, sizeof cache[last]);
  retag(i);
  retag(last);
}

}  // namespace

uint8_t* pagRead(int f, int32_t n) {
  if (n < 1) return nullptr;  // an empty slot would "hold" page 0
  int v;
  int hit = search(f, n, &v);
  if (hit >= 0) {
    touch(hit);
    return cache[hit].data;
  }
  CacheSlot& c = cache[v];
  if (!writeBack(c)) return nullptr;
  if (filReadRec(f, n, c.data) == 0) {
    dropSlot(v);
    return nullptr;
  }
  c.owner = static_cast<int16_t>(f);
  c.page = n;
  c.dirty = 0;
  touch(v);
  retag(v);
  return c.data;
}

const uint8_t* pagPeek(int f, int32_t n) {
  if (n < 1) return nullptr;
  int v;
  int hit = search(f, n, &v);
  return hit >= 0 ? cache[hit].data : nullptr;
}

uint8_t* pagWrite(int f, int32_t n) {
  if (n < 1) return nullptr;  // a dirty page 0 could never be written back
  int v;
  int hit = search(f, n, &v);
  if (hit >= 0) {
    v = hit;
    cache[v].dirty = 0;
  }
  CacheSlot& c = cache[v];
  if (!writeBack(c)) return nullptr;
  touch(v);
  c.page = n;
  c.owner = static_cast<int16_t>(f);
  c.dirty = 1;
  retag(v);
  return c.data;
}

int pagFlushAll() {
  for (int i = 0; i < CACHE_PAGES && cache[i].page != 0; i++) {
    if (cache[i].dirty && filWriteRec(cache[i].owner, cache[i].page, cache[i].data) == 0) return -1;
  }
  std::memset(cache, 0, sizeof cache);
  std::memset(tags, 0, sizeof tags);
  std::memset(stamps, 0, sizeof stamps);
  useClock = 1;
  return 0;
}

void pagDiscard(int f) {
  for (int i = 0; i < CACHE_PAGES && cache[i].page != 0;) {
    if (cache[i].owner == f) {
      dropSlot(i);  // moves the last used slot here: look at i again
    } else {
      i++;
    }
  }
}

const CacheSlot* pagSlot(int i) { return &cache[i]; }
uint16_t pagClock() { return useClock; }
