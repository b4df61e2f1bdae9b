// The public header compiled as C11 (-pedantic-errors), and the interface
// called from C: see header_langs.h.
#include <dbmove/db.h>
#include <dbmove/version.h>

#include <stddef.h>

#include "tests/support/header_langs.h"

void cLayout(size_t out[LAYOUT_FIELDS]) {
  out[0] = sizeof(KeyDef);
  out[1] = sizeof(KeyDir);
  out[2] = sizeof(BtFreeChain);
  out[3] = offsetof(BtFreeChain, why);
  out[4] = offsetof(BtRefusal, fileWhy);
  out[5] = offsetof(BtRefusal, err);
  out[6] = sizeof(BtRefusal);
  out[7] = offsetof(BtRefusal, file);
}

enum { TOWN_LEN = 16, TOWN_CITY = 8, TOWN_FIELD = 8 };

// A field holds up to 8 bytes of text, without a NUL when it is full.
static void putField(uint8_t* at, const char* text) {
  for (int i = 0; i < TOWN_FIELD && text[i] != 0; i++) at[i] = (uint8_t)text[i];
}

int cMakeTowns(const char* name, const char* const* names, const char* const* cities, int n) {
  const KeyDef keys[] = {{0, TOWN_FIELD}, {TOWN_CITY, TOWN_FIELD}, {-1, 0}};
  btCreate(name, TOWN_LEN, keys, 1);
  int h = btOpen(name);
  if (h <= 0) return 0;
  for (int i = 0; i < n; i++) {
    uint8_t rec[TOWN_LEN] = {0};
    putField(rec, names[i]);
    putField(rec + TOWN_CITY, cities[i]);
    if (btAdd(h, rec) != 1) return 0;
  }
  return h;
}

int cWalk(int h, int backwards, int32_t* seen, int max) {
  uint8_t rec[TOWN_LEN];
  int end = backwards ? NAV_FIRST : NAV_LAST;
  int n = 0;
  if ((backwards ? btLast(h, rec) : btFirst(h, rec)) != 1) return 0;
  do {
    if (n == max) return -1;
    seen[n++] = btCurrent(h, NULL);
  } while ((backwards ? btPrev(h, rec) : btNext(h, rec)) == 1 && btStatus() != end);
  return btStatus() == end ? n : -1;
}

// Names a C program may well use for its own globals. The engine keeps its
// working state in a namespace, so these link beside it; were one of them
// still exported by the engine, this test program would not link.
int dbTable[10] = {0};
unsigned char keyBuffer[21] = {0};
short navStatus = 0;
short updateOrder[5] = {0};
int ixResult = 0;
int ixPending = 0;
int ixSearchKey = 0;
