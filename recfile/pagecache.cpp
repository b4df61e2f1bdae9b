// The five-page write-back cache through which index records are read and
// written. Used slots always form a prefix of the table; the victim of a
// miss is the slot with the smallest stamp below the use clock (the least
// recently used while the clock has not wrapped), the first empty slot
// while the cache is not full.
#include <cstring>

#include "recfile/recfile.h"
#include "recfile/recfile_int.h"

namespace {

CacheSlot cache[CACHE_PAGES];
uint16_t useClock = 1;

void touch(CacheSlot& c) { c.stamp = useClock++; }

// Returns the hit slot, or -1 with *victim set to the slot to replace.
int search(int f, int32_t n, int* victim) {
  uint16_t min = useClock;
  int v = 0;  // kept local: through the pointer every step would reload it
  for (int i = 0; i < CACHE_PAGES; i++) {
    const CacheSlot& c = cache[i];
    if (c.page == n && c.owner == f) return i;
    // Stamps come in no order, so a branch here would be guessed wrong half
    // the time: the choice is made with conditional moves instead.
    const int older = c.stamp < min;
    min = older ? c.stamp : min;
    v += (i - v) & -older;
    // Used slots are a prefix and empty ones have stamp 0: from the first
    // empty slot on, nothing changes the choice.
    if (c.page == 0) break;
  }
  *victim = v;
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
}

}  // namespace

uint8_t* pagRead(int f, int32_t n) {
  if (n < 1) return nullptr;  // an empty slot would "hold" page 0
  int v;
  int hit = search(f, n, &v);
  if (hit >= 0) {
    touch(cache[hit]);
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
  touch(c);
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
  touch(c);
  c.page = n;
  c.owner = static_cast<int16_t>(f);
  c.dirty = 1;
  return c.data;
}

int pagFlushAll() {
  for (int i = 0; i < CACHE_PAGES && cache[i].page != 0; i++) {
    if (cache[i].dirty && filWriteRec(cache[i].owner, cache[i].page, cache[i].data) == 0) return -1;
  }
  std::memset(cache, 0, sizeof cache);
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
