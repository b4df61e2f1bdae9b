// dbmove: upgrades a system (header file <name>.hdr and database <name>.dt,
// <name>.nx0 ...) from format version 2 to version 3.
//
// OldHeader (329 bytes; further bytes ignored) -> NewHeader (330 bytes):
//
//   OLD OFFSET SIZE  CONTENTS               NEW
//     0         2    version word           0: 0x2AAB (AB 2A)
//     2         9    numbers and a byte     2, unchanged
//    11         1    byte                   11: 0
//    12         4    text field             12, text up to its NUL, then 0
//    16        10    numbers and bytes      16, unchanged
//    26         8    text field             26, text up to its NUL, then 0
//    34       293    byte and two blocks    34, unchanged
//   327         2    two bytes              327: 0; 328: 0x2AAB (AB 2A)
//
// OldRecord (833 bytes) -> NewRecord (1388 bytes): the twelve text fields
// at 0..213 keep their places (text up to its NUL, then 0); the numbers and
// the three 200-byte blocks at 214..823 keep theirs, but bytes 418, 621 and
// 824 become 0; the 32-bit numbers at 825 and 829 move to 1380 and 1384;
// bytes 825..1379 are 0. A text field without a NUL is copied whole within
// its width. The new database indexes the fields at 0, 27 and 183 (16
// bytes each, duplicates allowed).
#pragma once

#include <cstdint>

constexpr const char* PROGRAM_NAME = "dbmove";
constexpr int MAX_SYSNAME = 8;
constexpr int OLD_HDR_SIZE = 329;
constexpr int NEW_HDR_SIZE = 330;
constexpr int HDR_VERSION3 = 0x2AAB;
constexpr int OLD_RECLEN = 833;
constexpr int NEW_RECLEN = 1388;

// Where a field of the old layout goes in the new one.
enum MvFieldKind { MV_TEXT, MV_BYTES };
struct MvField {
  int16_t from;
  int16_t to;
  int16_t size;
  MvFieldKind kind;
};

// Builds the new header from the first 329 bytes of the old one.
void mvBuildHeader(const uint8_t* oldHdr, uint8_t* newHdr);
// Builds a 1388-byte new record from an 833-byte old one.
void mvBuildRecord(const uint8_t* oldRec, uint8_t* newRec);

// The run state: both header files and both databases.
struct MvRun {
  int oldHdr;
  int newHdr;
  int oldDb;
  int newDb;
};

// Each of these ends the run with status 1 after its message on failure.
void mvOpen(const char* oldName, const char* newName, MvRun* run);
void mvHeader(int oldHdr, int newHdr, const char* oldName, const char* newName);
void mvCreate(const char* newName);
// Transfers every record of old index 0 and closes both databases; returns
// false when something was lost (each loss reported on standard error).
bool mvRecords(int oldDb, int newDb, const char* oldName, const char* newName);
// The whole run; returns the exit status.
int mvMain(int argc, char** argv);
