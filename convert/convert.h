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
// Transfers every record of old index 0 and closes both databases; returns
// false when something was lost (each loss reported on standard error).
[[nodiscard]] bool mvRecords(int oldDb, int newDb, const char* oldName, const char* newName);
// The whole run; returns the exit status.
[[nodiscard]] int mvMain(int argc, char** argv);
