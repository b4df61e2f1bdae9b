// dbmove: upgrades a system (header file <name>.hdr and database <name>.dt,
// <name>.nx0 ...) from format version 2 to version 3.
//
// The header and record layouts and their field tables are in
// convert/layout.h.
#pragma once

#include <cstdint>

#include "convert/layout.h"

constexpr const char* PROGRAM_NAME = "dbmove";
constexpr int MAX_SYSNAME = 8;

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
// What the walk of old index 0 has converted, against the free records of
// the old data file (convert/reach.cpp).
struct MvReach {
  const char* oldName;
  int32_t records;   // whole records of OLD.dt, record 1 included
  uint8_t* free;     // a bit per record: on its free chain
  uint8_t* reached;  // a bit per record: converted by the walk
  bool disagree;     // index 0 and the data file disagree (the first case was named)
  bool failed;       // the check could not be made (no memory, no file length)
};
// Maps the free chain of OLD.dt; false, after a line naming the cause, when
// it is damaged (disagree) or the check cannot be made (failed): then no
// record is to be transferred.
[[nodiscard]] bool mvReachStart(int oldDb, const char* oldName, MvReach* reach);
// True when record n, which the walk has just read, is to be converted:
// a live record met for the first time. Otherwise disagree is set and the
// first such record named on standard error.
[[nodiscard]] bool mvReachRecord(MvReach* reach, int32_t n);
// After the walk: when it came to the end of the index, a live record it
// did not reach sets disagree (the first named). Frees the maps.
void mvReachEnd(MvReach* reach, bool walkComplete);
// Transfers every record of old index 0 and closes both databases; returns
// false when something was lost (each loss reported on standard error).
[[nodiscard]] bool mvRecords(int oldDb, int newDb, const char* oldName, const char* newName);
// The whole run; returns the exit status.
[[nodiscard]] int mvMain(int argc, char** argv);
