// Whether the walk of old index 0 converts every live record of the old
// data file once and no free one. Damaged indexes can agree in every count
// and still name a free record, or one record twice and another never; so
// the free records are taken from the data file's own free chain, and one
// bit per record marks what the walk has converted. Two bits per record in
// all, whatever the indexes say: 4 MiB at the largest file of 16,777,215
// records.
#include <cstdio>
#include <cstring>

#include "convert/convert.h"
#include "convert/shown.h"
#include "convert/driver.h"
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

bool mvReachStart(int oldDb, const char* oldName, MvReach* reach) {
  *reach = MvReach{oldName, 0, nullptr, nullptr, false, false};
  BtFreeChain chain;
  if (btFreeMap(oldDb, nullptr, &chain) != 1) {
    reach->failed = true;
    plErr("%s: can't tell the length of %s.dt: %s\n", PROGRAM_NAME, mvShown(oldName), mvBtReason());
    return false;
  }
  reach->records = chain.records;
  const size_t bytes = static_cast<size_t>(chain.records) / 8 + 1;
  reach->free = static_cast<uint8_t*>(plAlloc(bytes));
  reach->reached = static_cast<uint8_t*>(plAlloc(bytes));
  if (reach->free == nullptr || reach->reached == nullptr) {
    reach->failed = true;
    plErr("%s: out of memory for the map of the %d records of %s.dt\n", PROGRAM_NAME, chain.records, mvShown(oldName));
    return false;
  }
  std::memset(reach->free, 0, bytes);
  std::memset(reach->reached, 0, bytes);
  const int walked = btFreeMap(oldDb, reach->free, &chain);
  if (walked == 1) return true;
  if (walked == 0) {
    explainChain(chain, oldName);
    reach->disagree = true;
  } else {
    reach->failed = true;
    plErr("%s: can't tell the length of %s.dt: %s\n", PROGRAM_NAME, mvShown(oldName), mvBtReason());
  }
  return false;
}

bool mvReachRecord(MvReach* reach, int32_t n) {
  const char* why = nullptr;
  if (n < 2) why = n == 1 ? ", the key directory" : ", no record";
  else if (n > reach->records) why = ", beyond its end";
  else if (isSet(reach->free, n)) why = ", which is free";
  else if (isSet(reach->reached, n)) why = " twice";
  if (why == nullptr) {
    set(reach->reached, n);
    return true;
  }
  // Only the first disagreement is named; the run's report says the rest.
  if (!reach->disagree) {
    plErr("%s: old index 0 names record %d of %s.dt%s\n", PROGRAM_NAME, n, mvShown(reach->oldName), why);
  }
  reach->disagree = true;
  return false;
}

void mvReachEnd(MvReach* reach, bool walkComplete) {
  if (walkComplete && reach->reached != nullptr) {
    for (int32_t n = 2; n <= reach->records; n++) {
      if (isSet(reach->free, n) || isSet(reach->reached, n)) continue;
      if (!reach->disagree) {
        plErr("%s: old index 0 does not reach record %d of %s.dt\n", PROGRAM_NAME, n, mvShown(reach->oldName));
      }
      reach->disagree = true;
      break;
    }
  }
  plFree(reach->free);
  plFree(reach->reached);
  reach->free = reach->reached = nullptr;
}
