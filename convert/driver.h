// Inside the dbmove driver: how its parts call each other. convert.h is
// what the driver offers its callers (the program, tests, the fuzzer);
// this header is for its own files, one section per file.
//
// The preflight (convert/preflight.cpp): the names of the two systems and
// the checks made before anything of the new system is created, the lock
// of its folder, and the probes of the new system's files that the report
// makes again when a run fails.
//
// The record map (convert/recordmap.cpp): which records of the old data
// file are free and which the walk of old index 0 has converted, so that
// the new system gets every live record once and no free one.
//
// The report (convert/report.cpp): what a run tells its user beyond the
// prescribed lines. Everything goes to standard error, each line beginning
// with "dbmove: ": the cause of a failure with what to do about it, the
// files a failed or interrupted run created with the one command that
// removes them, and the closing count of the record transfer. The run's
// ending is reported once, either by mvFinish at the end of mvMain or,
// when a lower layer ends the process on its own (btCreate, nodAlloc), by
// an exit hook.
#pragma once

#include <cstdint>

#include "convert/convert.h"
#include "convert/refusal.h"

// ---- The preflight -----------------------------------------------------------

constexpr int MV_FILE_NAME = MAX_SYSNAME + 5;  // "<name>.nx4" and the NUL
constexpr int MV_FILE_LIST = 8 * (4 * MV_FILE_NAME + 4);  // seven names, each as a quoted shell word
// The files of a system, in the order they are named; the first is the
// header file, the next four the database dbmove creates.
constexpr const char* MV_SYSTEM_FILES[] = {".hdr", ".dt", ".nx0", ".nx1", ".nx2", ".nx3", ".nx4"};
constexpr int MV_FIRST_DB_FILE = 1;
constexpr int MV_DB_FILES_MADE = 4;  // .dt and the three indexes

// "<sys><ext>" into out, which holds MV_FILE_NAME bytes.
void mvFileName(char* out, const char* sys, const char* ext);
// Adds " <sys><ext>" to a list of files that a command will name (of
// MV_FILE_LIST bytes), as a word the shell takes for that name.
void mvAppendFile(char* list, const char* sys, const char* ext);
enum MvPresence { MV_ABSENT, MV_PRESENT, MV_UNKNOWN };
// Whether file i of MV_SYSTEM_FILES of the new system sys is there, asked
// by opening it for reading; file receives its name. Only "no such file"
// (or a name whose folder part is no folder) means absent: an open that
// fails otherwise tells nothing, and plError() keeps its reason. Taking
// such a file for absent would let the run count it as its own.
MvPresence mvNewFilePresence(const char* sys, int i, char* file);
// The first file of the new database sys that another program has open,
// written into file, or nullptr: another run is making or filling it.
const char* mvHeldNewFile(const char* sys, char* file);

// The name of the new system, refused before anything is created when it
// cannot be one (empty, a folder, a file name with its extension): false
// after the line that says what to give instead.
[[nodiscard]] bool mvNewNameUsable(const char* oldName, const char* newName);
// Why a name of more than 8 characters cannot be used, and what to do.
void mvExplainNameTooLong(const char* name, bool isNew, const char* oldName);
// The checks that come before anything of the new system is created: the
// same system under two names, files of the new system that exist, too
// little room for it, a folder that cannot be written. Returns only when
// none of them applies, holding the lock of the new system's folder.
// oldRecords: what the old database holds, for the room the new one needs.
void mvPreflight(const char* oldName, const char* newName, int32_t oldRecords);
// The most bytes a conversion of that many records writes: the new data
// file, its three indexes (every node but a root at least half full), the
// header file, the scratch file, and a block of rounding for each.
int64_t mvRoomNeeded(int32_t records);
// The budget of the engine's block cache for a conversion of that many
// records. Insertions keep coming back to the last leaf of every key text
// and the nodes above it, a set that grows with the system: an eighth of
// what the new indexes may take, from the engine's own 8 MiB up to 12 MiB.
// A conversion of a million records then makes a tenth fewer calls to the
// system and takes about 6% less time, in a peak of 19 MiB; 16 MiB would
// buy 2% more for 4 MiB more.
constexpr int64_t MV_CACHE_LEAST = int64_t{8} << 20;
constexpr int64_t MV_CACHE_MOST = int64_t{12} << 20;
int64_t mvCacheBudget(int32_t records);
// The new database is open under its own locks: the run no longer holds
// its folder against other runs.
void mvCreationDone(const char* newName);
// The run is over, whatever its ending: the lock of the folder, if it is
// still held, ends with it.
void mvUnlockFolder();

// ---- The record map ----------------------------------------------------------

// What the walk of old index 0 has converted, against the free records of
// the old data file.
struct MvRecordMap {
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
[[nodiscard]] bool mvRecordMapStart(int oldDb, const char* oldName, MvRecordMap* map);
// True when record n, which the walk has just read, is to be converted:
// a live record met for the first time. Otherwise disagree is set and the
// first such record named on standard error.
[[nodiscard]] bool mvRecordMapReach(MvRecordMap* map, int32_t n);
// After the walk: when it came to the end of the index, a live record it
// did not reach sets disagree (the first named). Frees the maps.
void mvRecordMapEnd(MvRecordMap* map, bool walkComplete);

// ---- The report --------------------------------------------------------------

// What the record transfer did, for the closing count.
struct MvTally {
  int32_t total;     // records the old database holds
  int32_t visited;   // records read from it and offered to the new one
  int32_t lost;      // of those, records that could not be added
  const char* lostWhy;   // the engine's reason for the first loss, nullptr when none
  bool unreached;    // the walk ended before the last record
  // ... because no room was left: the cache of index pages, which the old
  // and the new database share, could not write a new page out to read an
  // old one. The old system is then not damaged.
  const char* walkFull;
  bool disagree;     // the data file and the indexes of old disagree
  bool unsynced;     // the new database could not be written completely
  bool notDurable;   // its folder could not be synced
  const char* syncWhy;   // the reason for either
  bool oldUnclosed;  // the old database could not be closed
  const char* closeWhy;  // the reason for that
};

// Starts the report of a run: installs the exit hook and the interrupt
// text, and has a file-size limit fail a write instead of ending dbmove.
void mvReportStart(const char* oldName, const char* newName);
// The preflight has passed: no file of the new system was there, so any
// that this run creates from now on is its own to name.
void mvPreflightPassed();
// The way from a damaged or incomplete old database to a converted one.
// missingIndex: an index file is missing, whose header held whether its
// keys may repeat; recover is then told (the new system lets them repeat).
void mvAdviseRecover(const char* missingIndex = nullptr);
// Around btCreate: a failure inside it ends the process, and the hook then
// names the cause.
void mvCreating(bool inside);
// The new header file has been opened or created (created tells which).
void mvHeaderOpened(bool created);
// True when this run created new.hdr.
bool mvHeaderCreated();
// The record transfer has begun; tally is kept up to date by it.
MvTally* mvTransferStarted(int32_t total);
// The last lines of a run ending with this status; idempotent.
void mvFinish(int status);
// Fails the run: the prescribed line has been printed, the lines given here
// add the cause, and the ending follows.
[[noreturn]] void mvFail();

// One line naming every file of the old system that is there and cannot
// be read, with the chmod that lets dbmove read them.
void mvExplainUnreadable();
// Why the system refused to open or create a file, with what to do.
void mvExplainSystemError(const char* file, int err);
// Why btOpen refused the database `name` (it has just returned 0).
void mvExplainOpenRefusal(const char* name);
