// Databases: one data file <name>.dt and one to five index files
// <name>.nx0 .. <name>.nx4, kept in step: every data record has exactly one
// entry in every index, made of the record's key for that index and the
// record's number. Up to 10 databases are open at once, addressed by
// handles 1..10.
//
// Record 1 of the data file holds the key directory; data records proper
// are the records from 2 on. Integers are 16-bit little-endian, signed:
//
//   BYTES        FIELD            MEANING
//   0-1          nKeys            number of indexes, 1..5
//   2+4i..3+4i   defs[i].offset   key offset of index i (file <name>.nx<i>)
//   4+4i..5+4i   defs[i].length   key length of index i, 1..20
//
// The rest of record 1 is zero and never read. A key is the byte string of
// its field, ended early by a NUL; keys compare without regard to case.
//
// Results: 1 done, 0 refused / not found / failed, -1 invalid handle.
// The header is the engine's public interface (installed as <dbmove/db.h>)
// and compiles as C11 and as C++17 or later; the operations have C linkage.
// One guard for both copies: db/db.h in the tree, <dbmove/db.h> installed.
#ifndef DBMOVE_DB_H
#define DBMOVE_DB_H

#include <stdint.h>

// keyDirSize has internal linkage in both languages: no symbol of that name
// is ever exported.
#ifdef __cplusplus
#define DB_CONSTEXPR static constexpr
extern "C" {
#else
#define DB_CONSTEXPR static inline
#endif
// A result that must be looked at. C before C23 gets nothing: the GNU
// attribute of the same meaning cannot be silenced with a (void) cast.
#if (defined(__cplusplus) && __cplusplus >= 201703L) || \
    (!defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 202311L)
#define DB_NODISCARD [[nodiscard]]
#else
#define DB_NODISCARD
#endif

enum {
  MAX_DBS = 10,
  MAX_INDEXES = 5,
  MAX_BASE_NAME = 60,   // leaves room for ".nx4" and the NUL
  KEY_BUFFER = 21,
  SCRATCH_SIZE = 80,
  KEYDIR_NKEYS = 0,
  KEYDIR_DEFS = 2,
  KEYDIR_DEF_SIZE = 4
};
DB_CONSTEXPR int keyDirSize(int nKeys) { return KEYDIR_DEFS + KEYDIR_DEF_SIZE * nKeys; }

// Navigation status, as btStatus reports it.
enum {
  NAV_NONE = 0,
  NAV_LAST = -1,
  NAV_FIRST = -2,
  NAV_MOVED = -3
};

typedef struct KeyDef {
  int16_t offset;
  int16_t length;
} KeyDef;

typedef struct KeyDir {
  int16_t nKeys;
  KeyDef defs[MAX_INDEXES];
} KeyDir;

typedef struct DbSlot {
  uint8_t used;
  char baseName[MAX_BASE_NAME + 1];
  int16_t indexSlot[MAX_INDEXES];
  int16_t dataSlot;
  int16_t curIndex;
  KeyDir keyDir;
  uint8_t* recBuf;   // copy of the current record, zeros when there is none
  int32_t curRec;    // 0 = no current record
} DbSlot;

// Decodes the key directory at the start of record 1 (recLen bytes) and
// tells why it cannot be trusted (count, lengths, a key outside the
// record), or returns a null pointer. btOpen and the tools share this check.
DB_NODISCARD const char* btDecodeKeyDir(const uint8_t* rec, int recLen, KeyDir* dir);

// ---- Lifecycle ----------------------------------------------------------------
// keys: KeyDefs ended by one with a negative offset. Returns 1; any failure
// (key count outside 1..5, record too short for the directory, a key
// outside 1..20 bytes or beyond the record, a base name over 60
// characters, an existing or uncreatable file) ends the program with
// status 1 and no message.
int btCreate(const char* name, int16_t recLen, const KeyDef* keys, int16_t dups);
DB_NODISCARD int btOpen(const char* name);     // handle 1..10, or 0
// Why the last btOpen that returned 0 refused, and at which file (empty
// when it refused before naming one), so that a program can tell its user.
enum {
  BT_REFUSED_TABLE_FULL = 1,  // MAX_DBS databases open
  BT_REFUSED_NAME,            // base name over MAX_BASE_NAME characters
  BT_REFUSED_FILE,            // filOpen refused the file: see fileWhy, err
  BT_REFUSED_NOT_DATA,        // not a data file, or its key directory is unreadable or damaged
  BT_REFUSED_NOT_INDEX,       // an index file that is not one
  BT_REFUSED_MEMORY           // no heap for the record buffer
};
typedef struct BtRefusal {
  int16_t why;       // one of BT_REFUSED_...
  int16_t fileWhy;   // the FilRefusal of recfile.h, for BT_REFUSED_FILE
  int err;           // the system's error number when fileWhy is FIL_REFUSED_SYSTEM
  char file[MAX_BASE_NAME + 5];  // "<name>.nx4" at the longest
} BtRefusal;
const BtRefusal* btOpenRefusal(void);
DB_NODISCARD int btClose(int handle);
// 1 once every file of the database is on the disk (see filFlush); 0 when
// a file could not be flushed.
DB_NODISCARD int btSync(int handle);
DB_NODISCARD int32_t btCount(int handle);      // data records; -1 when counts disagree
// What the files themselves say, without btCount's agreement check: the
// record length of the data file (0 for an invalid handle); the data
// records the data file counts (record 1, the key directory, not among
// them) and the entries index k counts (-1 for an invalid handle or index).
DB_NODISCARD int16_t btRecLen(int handle);
DB_NODISCARD int32_t btDataCount(int handle);
DB_NODISCARD int32_t btIndexCount(int handle, int16_t k);
// The free records of the data file, found from its free chain alone, for
// a caller that must tell free records from live ones without trusting
// the indexes. Only reads. With map a null pointer it fills in only
// chain->records, so that the caller can size the map, and returns 1.
// Otherwise map, zeroed by the caller, holds chain->records / 8 + 1 bytes,
// and bit n % 8 of map[n / 8] is set for each free record n. 1 when the
// chain is sound (chain->free counts it); 0 when it is not, chain->why and
// chain->at saying where; -1 for an invalid handle or a data file whose
// length cannot be had.
enum {
  BT_CHAIN_SOUND = 0,
  BT_CHAIN_OUTSIDE,     // record at links to record link, outside 2..records (at 0: the head)
  BT_CHAIN_TWICE,       // record at is met a second time: the chain has a cycle
  BT_CHAIN_UNREADABLE   // record at, on the chain, cannot be read
};
typedef struct BtFreeChain {
  int32_t records;   // whole records in the data file, record 1 included
  int32_t free;      // records on the chain (met before it broke)
  int32_t at;
  int32_t link;
  int16_t why;       // one of BT_CHAIN_...
} BtFreeChain;
DB_NODISCARD int btFreeMap(int handle, uint8_t* map, BtFreeChain* chain);

// ---- Record maintenance ----------------------------------------------------------
DB_NODISCARD int btAdd(int handle, const uint8_t* record);
DB_NODISCARD int btUpdate(int handle, const uint8_t* record);
DB_NODISCARD int btDelete(int handle);

// ---- Navigation and lookup ---------------------------------------------------------
DB_NODISCARD int btFirst(int handle, uint8_t* buf);
DB_NODISCARD int btNext(int handle, uint8_t* buf);
DB_NODISCARD int btPrev(int handle, uint8_t* buf);
DB_NODISCARD int btLast(int handle, uint8_t* buf);
int16_t btStatus(void);
DB_NODISCARD int btFind(int handle, uint8_t* record);
DB_NODISCARD int btSeek(int handle, uint8_t* record);
DB_NODISCARD int32_t btCurrent(int handle, uint8_t* buf);   // buf may be a null pointer
DB_NODISCARD int btGoto(int handle, int32_t n);
DB_NODISCARD int btSetInx(int handle, int16_t k);
DB_NODISCARD int32_t btFindInx(int handle, int16_t k, const uint8_t* key, int32_t n);
uint8_t* btKeyBuf(void);

// ---- Index administration ------------------------------------------------------------
DB_NODISCARD int btAddInx(int handle, int16_t offset, int16_t length, int16_t verbose);
DB_NODISCARD int btDelInx(int handle, int16_t k);

// The open database of a handle, for inspection; a null pointer when invalid.
const DbSlot* btSlotOf(int handle);

#ifdef __cplusplus
}  // extern "C"
#endif
#undef DB_CONSTEXPR
#undef DB_NODISCARD

#endif  // DBMOVE_DB_H
