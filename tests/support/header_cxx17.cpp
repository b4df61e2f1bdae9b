// The public header compiled as C++17 (-pedantic-errors), and the interface
// called from it: see header_langs.h.
#include <dbmove/db.h>
#include <dbmove/version.h>

#include <cstddef>
#include <cstring>

#include "tests/support/header_langs.h"

static_assert(__cplusplus == 201703L, "this file checks the header under C++17");

void cxx17Layout(size_t out[LAYOUT_FIELDS]) {
  out[0] = sizeof(KeyDef);
  out[1] = sizeof(KeyDir);
  out[2] = sizeof(BtFreeChain);
  out[3] = offsetof(BtFreeChain, why);
  out[4] = offsetof(BtRefusal, fileWhy);
  out[5] = offsetof(BtRefusal, err);
  out[6] = sizeof(BtRefusal);
  out[7] = offsetof(BtRefusal, file);
}

int32_t cxx17FindInx(int h, int16_t k, const char* text) {
  uint8_t key[KEY_BUFFER] = {};
  std::strncpy(reinterpret_cast<char*>(key), text, KEY_BUFFER - 1);
  return btFindInx(h, k, key, 0);
}

// Functions a C++ program may well define for itself, with the signatures
// the engine once exported under these names: the engine's own carry its
// prefixes now, or have internal linkage, so these link beside it.
int keyCompare(int, const uint8_t*, const uint8_t*) { return 0; }
int fileExists(const char*) { return 0; }
int16_t allocFlag() { return 0; }
void put16(uint8_t*, int32_t) {}
int32_t get32(const uint8_t*) { return 0; }
