// Helpers compiled in other languages than the suite: header_c.c as C11,
// header_cxx17.cpp as C++17. Each includes the public header as a user
// would (<dbmove/db.h>) and calls the interface from its language.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// sizeof and offsetof of the public structs as one language sees them:
// KeyDef, KeyDir, BtFreeChain, BtFreeChain.why, BtRefusal.fileWhy,
// BtRefusal.err, BtRefusal, BtRefusal.file.
enum { LAYOUT_FIELDS = 8 };
void cLayout(size_t out[LAYOUT_FIELDS]);
void cxx17Layout(size_t out[LAYOUT_FIELDS]);

// Creates and opens NAME (16-byte records: name at 0, city at 8; both
// indexes allow duplicates) and adds the n records "name/city"; returns
// the handle, or 0 when a step failed.
int cMakeTowns(const char* name, const char* const* names, const char* const* cities, int n);
// The walk idiom in C: from btFirst with btNext until btStatus() is
// NAV_LAST, or from btLast with btPrev until NAV_FIRST. Record numbers go
// to seen (room for max); returns how many, or -1 when a move failed.
int cWalk(int h, int backwards, int32_t* seen, int max);

// btFindInx from C++17 with the key text in a KEY_BUFFER-byte buffer.
int32_t cxx17FindInx(int h, int16_t k, const char* text);

#ifdef __cplusplus
}
#endif
