// Record files: a 157-byte FileHeader followed by numbered records of one
// fixed length. A data file (type 6, ".dt") holds application records; an
// index file (type 1, ".nx0" ...) holds one B-tree node per record.
//
// FileHeader, bytes 0..156 of every record file; integers little-endian:
//
//   OFFSET SIZE FIELD     CONTENTS
//      0    65  name      name the file was last opened (created) under,
//                         NUL-terminated; never examined
//     65     2  (seven)   constant 7, written at creation, never examined
//     67     2  fileType  6 = FILE_DATA, 1 = FILE_INDEX
//     69     2  keyLen    index: key length incl. the 3-byte suffix when
//                         duplicates are allowed; data file: record length
//     71     4  freeHead  first record of the free chain; 0 = empty
//     75     2  recLen    data: as created; index: 14 * keyLen + 89
//     77     4  root      root node of an index; 0 = no node; 0 in data
//     81     4  keyCount  keys held by an index; 0 in a data file
//     85     4  recCount  records in use (allocated and not freed)
//     89     2  inUse     1 from the first record written after an open or
//                         a flush until the next flush
//     91    60  reserved  zero
//    151     2  dups      duplicates flag given at creation
//    153     4  seqNo     last sequence number handed out (duplicates)
//
// Record n (n >= 1) lies at byte 157 + (n - 1) * recLen. A record whose
// offset does not fit a signed 32-bit value can be neither read nor written.
//
// Free chain: a freed record holds the number of the next free record in
// its first 4 bytes (little-endian, 0 ends the chain) and zeros after it.
// The chain is last-in, first-out; it is reused before the file grows.
//
// Index records pass through a five-page write-back cache shared by all
// open index files; data records are read and written directly.
#pragma once

#include <cstdint>

#include "platform/coding.h"

constexpr int HEADER_SIZE = 157;
constexpr int MAX_FILES = 10;
constexpr int16_t FILE_DATA = 6;
constexpr int16_t FILE_INDEX = 1;
constexpr int MAX_DEPTH = 10;          // cursor path entries
constexpr int MAX_KEY_LEN = 20;        // an index key with its suffix
constexpr int SUFFIX_LEN = 3;          // sequence suffix of duplicate keys
constexpr int MAX_DUPS_KEY = 17;       // key text of an index with duplicates
constexpr int NAME_SIZE = 65;          // header and slot name fields
constexpr int MAX_NAME_LEN = NAME_SIZE - 1;
constexpr int NODE_ITEMS = 14;         // items in a full node
constexpr int NODE_FIXED = 89;         // recLen = 14 * keyLen + 89
constexpr int DBMOVE_PAGE_SIZE = NODE_ITEMS * MAX_KEY_LEN + NODE_FIXED;
constexpr int CACHE_PAGES = 5;
static_assert(DBMOVE_PAGE_SIZE == 369);
// A free record begins with the number of the next free record (the free
// chain's link), 32 bits little-endian; the rest of it is zero. A record
// shorter than its link can never be freed.
constexpr int FREE_LINK_SIZE = 4;

static constexpr int nodeRecLen(int keyLen) { return NODE_ITEMS * keyLen + NODE_FIXED; }

// FileHeader field offsets.
constexpr int HDR_NAME = 0;
constexpr int HDR_SEVEN = HDR_NAME + NAME_SIZE;      // 65
constexpr int HDR_FILETYPE = HDR_SEVEN + 2;          // 67
constexpr int HDR_KEYLEN = HDR_FILETYPE + 2;         // 69
constexpr int HDR_FREEHEAD = HDR_KEYLEN + 2;         // 71
constexpr int HDR_RECLEN = HDR_FREEHEAD + 4;         // 75
constexpr int HDR_ROOT = HDR_RECLEN + 2;             // 77
constexpr int HDR_KEYCOUNT = HDR_ROOT + 4;           // 81
constexpr int HDR_RECCOUNT = HDR_KEYCOUNT + 4;       // 85
constexpr int HDR_INUSE = HDR_RECCOUNT + 4;          // 89
constexpr int HDR_RESERVED = HDR_INUSE + 2;          // 91
constexpr int HDR_RESERVED_LEN = 60;
constexpr int HDR_DUPS = HDR_RESERVED + HDR_RESERVED_LEN;  // 151
constexpr int HDR_SEQNO = HDR_DUPS + 2;                    // 153
static_assert(HDR_SEQNO + 4 == HEADER_SIZE);

// A decoded FileHeader.
struct FileHeader {
  char name[NAME_SIZE];
  int16_t seven;
  int16_t fileType;
  int16_t keyLen;
  int32_t freeHead;
  int16_t recLen;
  int32_t root;
  int32_t keyCount;
  int32_t recCount;
  int16_t inUse;
  uint8_t reserved[HDR_RESERVED_LEN];  // as found: a rewritten header keeps them
  int16_t dups;
  int32_t seqNo;
};

// The two directions of the table above. The name is written up to its
// NUL (at most MAX_NAME_LEN bytes) and zero-filled; decoding always ends it
// with a NUL.
void filDecodeHeader(const uint8_t raw[HEADER_SIZE], FileHeader* h);
void filEncodeHeader(const FileHeader* h, uint8_t raw[HEADER_SIZE]);
// The reason a header cannot be trusted (type, lengths, a record count
// outside 0..16,777,215, an index key count outside 0..14 * 16,777,215),
// or nullptr.
// filOpen refuses such a file; the in-use flag is not judged here.
[[nodiscard]] const char* filHeaderProblem(const FileHeader* h);
// Byte offset of record n, or -1 when it has none in a 32-bit file.
[[nodiscard]] int64_t filRecOffset(int32_t n, int recLen);

// One open record file. While it is open, the slot (not the header on
// disk) holds the current freeHead, recCount, keyCount, root and seqNo.
struct FileSlot {
  int16_t keyLen;
  int16_t fileType;
  int16_t recLen;
  int32_t handle;    // platform file handle + 1; 0 = the slot is free
  int16_t busy;      // the in-use mark was written (or tried) since open/flush
  int32_t recCount;
  int32_t keyCount;
  int32_t freeHead;
  int32_t root;
  int16_t depth;     // cursor: valid entries of path
  int32_t path[MAX_DEPTH];
  uint8_t curKey[MAX_KEY_LEN + 1];
  int16_t dups;
  int32_t seqNo;
  char name[NAME_SIZE];
  // A sync of the file failed: the system may have dropped writes it could
  // not make and will not say so again. The file is never flushed clean
  // again while it is open; it stays marked in use.
  int16_t syncLost;
};

void filInit();
// 0, or -1 when refused (existing file, bad length or type, name too long)
// or failed. length: record length of a data file, key length of an index
// without the suffix. The file is closed again afterwards, and on success
// it is on the disk with its folder entry (synced); a file whose header
// could not be synced is removed again.
[[nodiscard]] int filCreate(const char* name, int16_t length, int16_t type, int16_t dups);
// File slot number 0..9, or -1 (table full, missing, damaged header,
// marked in use, already open in a slot, under whatever name, or open in
// another program). The open file holds an exclusive lock until it is
// closed, so that no other program opens it meanwhile.
[[nodiscard]] int filOpen(const char* name);
// filOpen for reading only, under a shared lock that any number of readers
// may hold at once and that keeps writers out: every write to the file
// fails, and its close writes nothing.
[[nodiscard]] int filOpenRead(const char* name);
// Why the last filOpen returned -1, so that a program can tell its user;
// FIL_REFUSED_SYSTEM leaves the system's reason in plError().
enum FilRefusal {
  FIL_REFUSED_NONE,
  FIL_REFUSED_NAME,        // longer than MAX_NAME_LEN
  FIL_REFUSED_TABLE_FULL,  // MAX_FILES files open
  FIL_REFUSED_SYSTEM,      // cannot be opened for reading and writing
  FIL_REFUSED_HEADER,      // header short, unreadable or not a record file's
  FIL_REFUSED_IN_USE,      // marked in use: written and not closed
  FIL_REFUSED_OPEN,        // already open in a slot of this program
  FIL_REFUSED_LOCKED,      // another program holds it open (its lock conflicts)
};
FilRefusal filOpenRefusal();
// 0 once every record and the header with the current counts are on the
// disk (synced) and the in-use mark is cleared; -1 otherwise, the file then
// staying marked in use. A file that nothing reached, with unchanged
// counts, is not written at all. Once a sync of the file has failed, every
// flush fails (syncLost) and only puts the mark on the disk again.
[[nodiscard]] int filFlush(int slot);
// Always releases the slot (and drops the file's pages from the cache);
// -1 when the flush or the close failed. A file whose changes could not be
// flushed is left marked in use on disk, so that its stale counts are
// refused at the next open rather than trusted.
[[nodiscard]] int filClose(int slot);
// From now on the file is never flushed clean: what its slot and pages hold
// no longer describes a sound file (a change failed half-way). Its in-use
// mark is written now if it is not on disk yet, and its pages leave the
// cache. 0 when the mark is on disk. A caller whose change fails either
// way may ignore the result: a mark that cannot be written means that
// nothing reached the file since its last flush (every record write puts
// the mark first), so the disk still holds that flush's sound state.
[[nodiscard]] int filMarkDamaged(int slot);
int filDamaged(int slot);     // 1 after filMarkDamaged until the slot is freed
// 1 when the file holds changes that no flush has saved yet (a record
// written, counts changed, dirty pages in the cache).
int filUnsaved(int slot);
// Writes the in-use mark into the header and syncs it; 0 once it is on the
// disk. filWriteRec calls it before the first record after an open or a
// flush, so that no record reaches a file whose header looks clean.
[[nodiscard]] int filMarkBusy(int slot);
// Files that this process keeps marked in use on the disk while it builds
// them, named as they are created and opened: every flush of a held file
// saves its records and counts but leaves the mark, and filOpen accepts it
// although it is marked (the mark is this process's own). A program that
// fills a new database over a long run holds its files from before their
// creation, so that an interrupted run never leaves files that pass for
// finished ones. -1 when MAX_FILES names are held or the name is too long.
[[nodiscard]] int filHold(const char* name);
// The next flush of the file clears its mark as usual.
void filRelease(const char* name);
// 1 when this process created the held file (filCreate made it and did not
// take it back), so that it may call the file its own.
int filCreatedHere(const char* name);
// recLen on success, 0 on failure.
[[nodiscard]] int filReadRec(int slot, int32_t n, void* buf);
[[nodiscard]] int filWriteRec(int slot, int32_t n, const void* buf);
int32_t filCount(int slot);   // recCount of a data file, keyCount of an index
int16_t filRecLen(int slot);
int16_t filDups(int slot);
int16_t filKeyLen(int slot);  // without the suffix
int filEmpty(int slot);       // -1 when filCount is 0, else 0
int filExists(const char* name);
// The live slot of an open file, for the layers above (B-tree fields and
// cursor). Slot numbers outside 0..9 are a programming error.
FileSlot* filSlot(int slot);

// Record allocation. filAlloc takes the head of the free chain, else the
// record after the last; it never hands out a number above 16,777,215 and
// takes back its count on failure.
[[nodiscard]] int32_t filAlloc(int slot);
[[nodiscard]] int filFree(int slot, int32_t n);
// Takes back the last filAlloc of the file when it took record n from the
// end and nothing was allocated or freed since: the count drops again and
// the file is cut back to end before record n, dropping any part of it
// that a short write left (a cut needs no room, so this works on a full
// disk, where filFree cannot write the link). -1, nothing changed, when
// the cut fails, and for any other record: one taken from the free chain
// has lost its link, so only filFree can put it back.
[[nodiscard]] int filUnalloc(int slot, int32_t n);
// The whole records the file holds on disk, record 1 included, from its
// length (a partial record at its end does not count); -1 when the length
// cannot be had.
[[nodiscard]] int32_t filRecords(int slot);
// How the walk of a free chain ended.
enum FilChainFault {
  FIL_CHAIN_SOUND,       // the chain ended with the link 0
  FIL_CHAIN_OUTSIDE,     // a link names a record outside the file (for a data
                         // file, record 1, the key directory, is outside)
  FIL_CHAIN_TWICE,       // a record was met a second time: the chain has a cycle
  FIL_CHAIN_UNREADABLE,  // a record on the chain could not be read
};
// Where and why a free chain walk stopped.
struct FilChainWalk {
  int32_t free;   // records met on the chain before it ended or broke
  int32_t at;     // the record whose link is bad (0: the head), met twice, or unreadable
  int32_t link;   // for FIL_CHAIN_OUTSIDE, the record the bad link names
  FilChainFault fault;
};
// Reads the link of free record n (its first FREE_LINK_SIZE bytes) into
// *link; false when the record cannot be read.
struct FilLinkReader {
  bool (*read)(void* ctx, int32_t n, int32_t* link);
  void* ctx;
};
// The one walk of a free chain, for an open file and for the tools that
// read files as they lie on disk alike: from head through the records
// lowest..records, reading each record's link and setting bit n % 8 of
// map[n / 8] (zeroed by the caller, records / 8 + 1 bytes) for each record
// n read. It ends at the link 0 (0), or at a link outside lowest..records,
// a record met twice (a cycle) or one that cannot be read (-1, walk saying
// where), and so takes at most records steps.
[[nodiscard]] int filWalkChain(int32_t head, int32_t lowest, int32_t records, const FilLinkReader& reader,
                               uint8_t* map, FilChainWalk* walk);
// Walks the file's free chain from its head, only reading, and sets bit
// n % 8 of map[n / 8] for each record n on it. map is zeroed by the caller
// and covers records 0..records (records / 8 + 1 bytes), records being at
// most filRecords: a link beyond it lies outside the file. The walk takes at
// most records steps, since it stops at the first record met twice.
// 0 when the chain is sound; -1 with walk saying where it broke.
[[nodiscard]] int filFreeMap(int slot, uint8_t* map, int32_t records, FilChainWalk* walk);
// Set by every filAlloc; B-tree insertion clears it to learn whether a node
// was allocated.
int16_t filAllocFlag();
void filAllocFlagClear();

// Page cache over index records.
struct CacheSlot {
  int16_t owner;  // file slot number
  int32_t page;   // record number; 0 = empty
  int16_t dirty;
  uint16_t stamp; // use clock at last use
  uint8_t data[DBMOVE_PAGE_SIZE];
};
// The buffer of record n of file f (valid until the next cache call), or
// nullptr when it cannot be had. Both refuse n < 1.
[[nodiscard]] uint8_t* pagRead(int f, int32_t n);
// The buffer of record n of file f when the cache holds it, else nullptr;
// reads nothing and leaves the use clock alone, so that looking does not
// change what is evicted next.
[[nodiscard]] const uint8_t* pagPeek(int f, int32_t n);
// A dirty buffer for record n of file f whose contents the caller replaces;
// nothing is read from disk. nullptr when no slot can be freed.
[[nodiscard]] uint8_t* pagWrite(int f, int32_t n);
// Writes back every dirty page and empties the cache; -1 when a write-back
// failed (the cache is then left as it was).
[[nodiscard]] int pagFlushAll();
// Drops every page of file f from the cache, dirty or not, writing nothing:
// the file is released or its pages are no longer to be trusted.
void pagDiscard(int f);
// Inspection for tests and tools.
const CacheSlot* pagSlot(int i);
uint16_t pagClock();
