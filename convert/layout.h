// The two layouts a conversion maps: the system header (version 2, 329
// bytes -> version 3, 330 bytes) and the data record (version 2, 833 bytes
// -> version 3, 1388 bytes). One table per layout says where every field of
// the old layout goes; dbmove builds with it, dbtool audit proves with it,
// mksample and the tests make old records by it. Numbers are copied byte
// for byte; a text field is copied up to and including its NUL and the rest
// of its width is 0 (a text without a NUL is copied whole within its
// width). Every byte of a new layout that no field reaches is 0.
//
// Header (old -> new):
//
//   OLD OFFSET SIZE  CONTENTS               NEW
//     0         2    version word           0: 0x2AAB (AB 2A)
//     2         4    number                 2
//     6         4    number                 6
//    10         1    byte                   10
//    11         1    byte                   dropped (11: 0)
//    12         4    text                   12
//    16         2    number                 16
//    18         2    number                 18
//    20         2    number                 20
//    22         4    four bytes             22
//    26         8    text                   26
//    34         1    byte                   34
//    35       136    block                  35
//   171       156    block                  171
//   327         2    two bytes              dropped (327: 0; 328: 0x2AAB)
//
// Record (old -> new):
//
//   OLD OFFSET SIZE  CONTENTS               NEW
//     0..213    214  twelve text fields     same offsets and widths:
//                    0(16) 16(11) 27(16) 43(16) 59(31) 90(31) 121(16)
//                    137(3) 140(11) 151(16) 167(16) 183(31)
//   214         2    number                 214
//   216         2    number                 216
//   218       200    block                  218
//   418         1    byte                   dropped (418: 0)
//   419         2    number                 419
//   421       200    block                  421
//   621         1    byte                   dropped (621: 0)
//   622         2    number                 622
//   624       200    block                  624
//   824         1    byte                   dropped (824: 0)
//   825         4    number                 1380
//   829         4    number                 1384
//                                           825..1379: 0
//
// The new database indexes the text fields at 0, 27 and 183 by their
// first 16 bytes, duplicates allowed.
// One guard for both copies: convert/layout.h in the tree, <dbmove/layout.h>
// installed.
#ifndef DBMOVE_LAYOUT_H
#define DBMOVE_LAYOUT_H

#include <cstdint>

#include "db/db.h"

constexpr int OLD_HDR_SIZE = 329;
constexpr int NEW_HDR_SIZE = 330;
constexpr int HDR_VERSION3 = 0x2AAB;
constexpr int OLD_RECLEN = 833;
constexpr int NEW_RECLEN = 1388;

enum MvFieldKind { MV_TEXT, MV_NUMBER, MV_BYTES, MV_BLOCK };

// One field of an old layout and the place it takes in the new one.
struct MvField {
  int16_t from;
  int16_t to;
  int16_t size;
  MvFieldKind kind;
};

struct MvLayout {
  const MvField* fields;
  int count;
  int oldSize;
  int newSize;
};

extern const MvLayout MV_HEADER;
extern const MvLayout MV_RECORD;
// The key definitions of the new database, ended by {-1, 0}, and its
// duplicates setting.
extern const KeyDef MV_NEW_KEYS[];
constexpr int MV_NEW_NKEYS = 3;
constexpr int16_t MV_NEW_DUPS = 1;

// "text", "number", "bytes" or "block".
const char* mvKindName(MvFieldKind kind);
// The field of layout whose new place holds byte off of the new layout, or
// nullptr for a byte no field reaches (it must be 0).
const MvField* mvFieldAtNew(const MvLayout& layout, int off);

// Builds the new header from the first 329 bytes of the old one.
void mvBuildHeader(const uint8_t* oldHdr, uint8_t* newHdr);
// Builds a 1388-byte new record from an 833-byte old one.
void mvBuildRecord(const uint8_t* oldRec, uint8_t* newRec);

#endif  // DBMOVE_LAYOUT_H
