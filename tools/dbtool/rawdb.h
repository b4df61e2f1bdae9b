// Read-only access to the files of a database as they lie on disk, for the
// inspecting commands. Files are opened for reading only and read at record
// offsets; nothing is ever written, so files marked in use can be read as
// well. Each file is read under a shared lock, so that no program opens it
// for writing meanwhile; a file that a program holds open for writing
// already is read all the same, and said to be. Every number taken from a file is checked before it addresses a
// record: a record can be read only when the file's length holds it whole.
// The layouts themselves are decoded by the engine's own helpers
// (filDecodeHeader, nodDecode through ixCheckTree, btDecodeKeyDir).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "db/db_tools.h"
#include "recfile/recfile.h"

// One record file opened for reading.
struct RawFile {
  std::string name;
  int fd = -1;
  int64_t length = 0;        // bytes in the file
  bool whole = false;        // the file holds a whole 157-byte header
  uint8_t raw[HEADER_SIZE] = {};
  FileHeader h{};
  int32_t records = 0;       // whole records after the header (0 unless usable)
  int32_t partial = 0;       // bytes of a partial record at the end
  bool held = false;         // another program has it open for writing
  int headerErr = 0;         // a header there could not be read: the system's reason
};
// Why a file holds no usable header: it is shorter than one, or the header
// could not be read (with the system's reason).
std::string rawNoHeader(const RawFile& f);

// Opens name for reading and decodes its header; false when the file cannot
// be opened. A file shorter than a header opens with whole = false. A file
// that another program holds open for writing opens with held = true, and
// is named once on standard error: what is read may be changing.
bool rawOpen(const std::string& name, RawFile* f);
// True once any file that rawOpen opened was held by another program.
bool rawHeldSeen();
void rawClose(RawFile* f);
// "cannot be opened for reading: REASON", the system's reason for a file
// that rawOpen could not open (found by trying once more, read-only).
std::string rawOpenFailure(const std::string& name);
// Why the file's records cannot be addressed with its header (short file,
// wrong type, lengths out of range), or nullptr. expectType: FILE_DATA or
// FILE_INDEX.
const char* rawUnusable(const RawFile& f, int16_t expectType);
// Reads record n (1..records) into buf, which holds recLen bytes.
bool rawRead(const RawFile& f, int32_t n, uint8_t* buf);
// Reads the len bytes at offset off of record n into buf (off + len within
// the record).
bool rawReadPart(const RawFile& f, int32_t n, int off, int len, uint8_t* buf);

// Reads the records of a file in rising number order through a window of
// about 64 KB, one system call per window instead of one per record.
struct RawWindow {
  const RawFile* f = nullptr;
  int32_t first = 0;  // first record in buf
  int32_t count = 0;  // records in buf
  std::vector<uint8_t> buf;
};
// Record n (1..records) through the window; nullptr when it cannot be read.
// The bytes stay valid until the next call.
const uint8_t* rawWindowRead(RawWindow* w, int32_t n);

// "<base>.dt" and "<base>.nx<k>".
std::string rawDataName(const std::string& base);
std::string rawIndexName(const std::string& base, int k);
// Names on standard error, with why, each file of database base (data file
// and every possible index) that exists; true when any does.
bool rawAnyExists(const std::string& base, const char* why);

// Reads record 1 of a usable data file and decodes the key directory into
// dir; returns why it cannot be trusted, or nullptr.
const char* rawKeyDir(const RawFile& data, KeyDir* dir);

// The key an index holds for a record: the field's bytes, ended early by a
// NUL, in a zeroed buffer with a NUL after them (as the engine builds it).
void rawMakeKey(const uint8_t* rec, const KeyDef& def, uint8_t key[KEY_BUFFER]);

// One entry of an index in key order.
struct RawEntry {
  uint8_t key[MAX_KEY_LEN + 1];  // key text, NUL-terminated
  int32_t suffix;                // sequence suffix; 0 without duplicates
  int32_t recNo;
};

// The tree of a usable index file as ixCheckTree reads it: from the disk,
// read-only, within the file's length.
TreeView rawTreeView(const RawFile& ix);

// Checks the tree and free chain of a usable index file with ixCheckTree,
// reporting each problem to report (may be nullptr); fills stats and, when
// entries is given, every entry reached in key order. Returns the number of
// problems.
int rawWalkIndex(const RawFile& ix, TreeReport report, void* ctx, TreeStats* stats,
                 std::vector<RawEntry>* entries);

// Walks the free chain of a usable data file. freeMap (records + 1 flags)
// marks every record met on it. Reports each problem (record concerned,
// what is wrong) and returns the number of problems; *freeCount receives
// the records on the chain.
int rawDataFreeChain(const RawFile& data, TreeReport report, void* ctx, std::vector<uint8_t>* freeMap,
                     int32_t* freeCount);

// A database opened for reading by the commands that print its contents:
// the data file, its key directory and the index files asked for.
struct RawDb {
  std::string base;
  RawFile data;
  KeyDir dir{};
  RawFile index[MAX_INDEXES];
};

// Opens the data file and decodes the key directory; on failure prints
// "dbtool: FILE: problem" on standard error and returns false. With warn, a
// file marked in use is mentioned on standard error.
bool rawOpenData(const std::string& base, RawDb* db, bool warn);
// Opens index k of an open database (k < dir.nKeys), with the same manners.
bool rawOpenIndex(RawDb* db, int k, bool warn);
void rawCloseDb(RawDb* db);
