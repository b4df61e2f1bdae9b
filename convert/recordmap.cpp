// The map of the old data file's records, free or reached: whether the
// walk of old index 0 converts every live record once and no free one. Damaged indexes can agree in every count
// and still name a free record, or one record twice and another never; so
// the free records are taken from the data file's own free chain, and one
// bit per record marks what the walk has converted. Two bits per record in
// all, whatever the indexes say: 4 MiB at the largest file of 16,777,215
// records.
#include <cstdio>
#include <cstring>

#include "convert/driver.h"
#include "convert/shown.h"
#include "db/db.h"
#include "platform/platform.h"

namespace {

bool isSet(const uint8_t* map, int32_t n) { return (map[n / 8] & (1u << (n % 8))) != 0; }
void set(uint8_t* map, int32_t n) { map[n / 8] = static_cast<uint8_t>(map[n / 8] | (1u << (n % 8))); }

// Why the chain is not to be trusted, for the line that says so.
void explainChain(const BtFreeChain& c, const char* oldName) {
  char where[120];
  if (c.why == BT_CHAIN_OUTSIDE) {
    const char* what = c.link == 1 ? "the key directory" : "outside the file";
    if (c.at == 0) std::snprintf(where, sizeof where, "its head names record %d, %s", c.link, what);
    else std::snprintf(where, sizeof where, "free record %d links to record %d, %s", c.at, c.link, what);
  } else if (c.why == BT_CHAIN_TWICE) {
    std::snprintf(where, sizeof where, "record %d is on it twice", c.at);
  } else {
    std::snprintf(where, sizeof where, "free record %d cannot be read: %s", c.at, mvBtReason());
  }
  plErr("%s: the free chain of %s.dt is damaged (%s), so its free records are not known: no record was "
        "transferred\n", PROGRAM_NAME, mvShown(oldName), where);
}

}  // namespace

bool mvRecordMapStart(int oldDb, const char* oldName, MvRecordMap* map) {
  *map = MvRecordMap{oldName, 0, nullptr, nullptr, false, false};
  BtFreeChain chain;
  if (btFreeMap(oldDb, nullptr, &chain) != 1) {
    map->failed = true;
    plErr("%s: can't tell the length of %s.dt: %s\n", PROGRAM_NAME, mvShown(oldName), mvBtReason());
    return false;
  }
  map->records = chain.records;
  const size_t bytes = static_cast<size_t>(chain.records) / 8 + 1;
  map->free = static_cast<uint8_t*>(plAlloc(bytes));
  map->reached = static_cast<uint8_t*>(plAlloc(bytes));
  if (map->free == nullptr || map->reached == nullptr) {
    map->failed = true;
    plErr("%s: out of memory for the map of the %d records of %s.dt\n", PROGRAM_NAME, chain.records, mvShown(oldName));
    return false;
  }
  std::memset(map->free, 0, bytes);
  std::memset(map->reached, 0, bytes);
  const int walked = btFreeMap(oldDb, map->free, &chain);
  if (walked == 1) return true;
  if (walked == 0) {
    explainChain(chain, oldName);
    map->disagree = true;
  } else {
    map->failed = true;
    plErr("%s: can't tell the length of %s.dt: %s\n", PROGRAM_NAME, mvShown(oldName), mvBtReason());
  }
  return false;
}

bool mvRecordMapReach(MvRecordMap* map, int32_t n) {
  const char* why = nullptr;
  if (n < 2) why = n == 1 ? ", the key directory" : ", no record";
  else if (n > map->records) why = ", beyond its end";
  else if (isSet(map->free, n)) why = ", which is free";
  else if (isSet(map->reached, n)) why = " twice";
  if (why == nullptr) {
    set(map->reached, n);
    return true;
  }
  // Only the first disagreement is named; the run's report says the rest.
  if (!map->disagree) {
    plErr("%s: old index 0 names record %d of %s.dt%s\n", PROGRAM_NAME, n, mvShown(map->oldName), why);
  }
  map->disagree = true;
  return false;
}

void mvRecordMapEnd(MvRecordMap* map, bool walkComplete) {
  if (walkComplete && map->reached != nullptr) {
    for (int32_t n = 2; n <= map->records; n++) {
      if (isSet(map->free, n) || isSet(map->reached, n)) continue;
      if (!map->disagree) {
        plErr("%s: old index 0 does not reach record %d of %s.dt\n", PROGRAM_NAME, n, mvShown(map->oldName));
      }
      map->disagree = true;
      break;
    }
  }
  plFree(map->free);
  plFree(map->reached);
  map->free = map->reached = nullptr;
}
