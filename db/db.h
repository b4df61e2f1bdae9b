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

// Decodes the key directory at the start of record 1 (recLen bytes) and
// tells why it cannot be trusted (count, lengths, a key outside the
// record), or returns a null pointer. btOpen and the tools share this check.
DB_NODISCARD const char* btDecodeKeyDir(const uint8_t* rec, int recLen, KeyDir* dir);

// ---- Reasons -------------------------------------------------------------------
// Why the last bt* call failed: every call but btStatus, btKeyBuf and the
// three below sets it, to BT_OK when it succeeded. A record, key or index
// that is not there is a failure like the others (BT_ERR_NOT_FOUND).
enum {
  BT_OK = 0,
  BT_ERR_DUPLICATE,   // the key is in an index that allows no duplicates already
  BT_ERR_LOCKED,      // the database is open in another program
  BT_ERR_IN_USE,      // a file is marked in use: it was not closed properly
  BT_ERR_DAMAGED,     // a file is damaged, or not a file of a database
  BT_ERR_NOT_FOUND,   // no such key, record or index
  BT_ERR_NO_FILE,     // a file of the database does not exist
  BT_ERR_EXISTS,      // a file to be created exists already
  BT_ERR_NO_SPACE,    // no space left on the device
  BT_ERR_FILE_SIZE,   // the file-size limit was reached
  BT_ERR_IO,          // another input/output failure: btSystemError tells which
  BT_ERR_MEMORY,      // no memory could be had
  BT_ERR_ARGUMENT,    // a bad argument or handle
  BT_ERR_LIMIT,       // MAX_DBS databases (or the files they need) are open
  BT_ERR_READ_ONLY    // a change asked of a database opened with btOpenRead
};
// The reason of the last failed call, one of BT_OK and BT_ERR_...
int btError(void);
// The system's error number behind that failure (errno), 0 when none.
int btSystemError(void);
// Words for a reason ("No space left on device"), never a null pointer.
const char* btErrorText(int code);

// ---- Lifecycle ----------------------------------------------------------------
// Creates the database: keys are KeyDefs ended by one with a negative
// offset, dups not 0 lets every index hold duplicate keys. 1 when created
// (closed, on the disk); 0 when refused or failed (btError says why: a key
// count outside 1..5, a record too short for the directory, a key outside
// 1..20 bytes or beyond the record, a base name over 60 characters, an
// existing file, a failed write), every file it made removed again and no
// file it did not make touched.
DB_NODISCARD int btTryCreate(const char* name, int16_t recLen, const KeyDef* keys, int16_t dups);
// btTryCreate that ends the program with status 1 and no message when it
// returns 0; returns 1 otherwise.
int btCreate(const char* name, int16_t recLen, const KeyDef* keys, int16_t dups);
// Opens the database for reading and writing: its handle 1..10, or 0
// (btOpenRefusal and btError say why). Its files are locked until
// btClose, so that no other program opens the database meanwhile.
DB_NODISCARD int btOpen(const char* name);
// Opens the database for reading only, beside any number of other readers
// and no writer: every change fails with BT_ERR_READ_ONLY, and btClose
// writes nothing. Handle or 0, as btOpen.
DB_NODISCARD int btOpenRead(const char* name);
// Why the last btOpen or btOpenRead that returned 0 refused, and at which
// file (empty when it refused before naming one), so that a program can
// tell its user.
enum {
  BT_REFUSED_TABLE_FULL = 1,  // MAX_DBS databases open
  BT_REFUSED_NAME,            // base name over MAX_BASE_NAME characters
  BT_REFUSED_FILE,            // the file could not be opened: see fileWhy, err
  BT_REFUSED_NOT_DATA,        // not a data file, or its key directory is unreadable or damaged
  BT_REFUSED_NOT_INDEX,       // an index file that is not one
  BT_REFUSED_MEMORY,          // no heap for the record buffer
  BT_REFUSED_LOCKED           // another program has the database open
};
// Why a file was refused, for BT_REFUSED_FILE.
enum {
  BT_FILE_NONE = 0,
  BT_FILE_NAME,        // the file name is too long
  BT_FILE_TABLE_FULL,  // too many files open
  BT_FILE_SYSTEM,      // the system refused to open it: see err
  BT_FILE_HEADER,      // its header is short, unreadable or not a record file's
  BT_FILE_IN_USE,      // marked in use: written and not closed properly
  BT_FILE_OPEN,        // open in this program already, under whatever name
  BT_FILE_LOCKED       // another program holds it open
};
typedef struct BtRefusal {
  int16_t why;       // one of BT_REFUSED_...
  int16_t fileWhy;   // one of BT_FILE_..., for BT_REFUSED_FILE
  int err;           // the system's error number when fileWhy is BT_FILE_SYSTEM
  char file[MAX_BASE_NAME + 5];  // "<name>.nx4" at the longest
} BtRefusal;
// The last refusal of btOpen or btOpenRead; never a null pointer.
const BtRefusal* btOpenRefusal(void);
// The most memory the cached index nodes of all open databases may take
// together, in bytes (8 MiB unless set): returns the budget it replaces.
// A smaller one takes effect at once; 0 turns the cache off for files
// opened from then on (they are read and written straight through). A
// negative one changes nothing and fails (BT_ERR_ARGUMENT), still returning
// the budget.
int64_t btSetCacheSize(int64_t bytes);
// Flushes and closes every file of the database: 1 when all of it is on
// the disk, 0 when a part could not be saved (the handle is released all
// the same), -1 for an invalid handle.
DB_NODISCARD int btClose(int handle);
// 1 once every file of the database is on the disk, records and counts
// synced and the in-use marks cleared; 0 when a file could not be saved.
DB_NODISCARD int btSync(int handle);
// The data records; -1 when the data file and the indexes disagree.
DB_NODISCARD int32_t btCount(int handle);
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
// Copies the key directory of an open database into dir: 1, or 0 for an
// invalid handle.
DB_NODISCARD int btKeyDirOf(int handle, KeyDir* dir);

// ---- Record maintenance ----------------------------------------------------------
// Adds a record (record length bytes) with its key in every index; it
// becomes the current record. 1, or 0 with nothing changed.
DB_NODISCARD int btAdd(int handle, const uint8_t* record);
// Replaces the current record and its keys. 1, or 0 with nothing changed.
DB_NODISCARD int btUpdate(int handle, const uint8_t* record);
// Deletes the current record and its keys; the next record in the order of
// the current index becomes current (none after the last). 1, or 0.
DB_NODISCARD int btDelete(int handle);

// ---- Navigation and lookup ---------------------------------------------------------
// Reads into buf the record of the smallest (btFirst) or largest (btLast)
// key of the current index, or of the key after (btNext) or before
// (btPrev) the current one; it becomes current. At either end the record
// at the end is read again and btStatus says NAV_LAST or NAV_FIRST.
DB_NODISCARD int btFirst(int handle, uint8_t* buf);
DB_NODISCARD int btNext(int handle, uint8_t* buf);
DB_NODISCARD int btPrev(int handle, uint8_t* buf);
DB_NODISCARD int btLast(int handle, uint8_t* buf);
// How the last navigation ended, one of NAV_..., shared by all databases.
int16_t btStatus(void);
// Reads into record the first record whose key in the current index equals
// the key cut from record (btFind), or the first at or after it (btSeek).
DB_NODISCARD int btFind(int handle, uint8_t* record);
DB_NODISCARD int btSeek(int handle, uint8_t* record);
// The current record's number (0 for none), its bytes into buf unless buf
// is a null pointer.
DB_NODISCARD int32_t btCurrent(int handle, uint8_t* buf);
// Makes record n current.
DB_NODISCARD int btGoto(int handle, int32_t n);
// Makes index k the current index; the current record stays current.
DB_NODISCARD int btSetInx(int handle, int16_t k);
// With n 0, the first record whose key in index k equals key; with another
// n, n when record n has that key, else 0.
DB_NODISCARD int32_t btFindInx(int handle, int16_t k, const uint8_t* key, int32_t n);
// The engine's key buffer (KEY_BUFFER bytes), shared by all databases.
uint8_t* btKeyBuf(void);

// ---- Index administration ------------------------------------------------------------
// Adds an index over the field at offset (length 1..17 bytes), always
// allowing duplicates, built from every record; progress messages when
// verbose is not 0.
DB_NODISCARD int btAddInx(int handle, int16_t offset, int16_t length, int16_t verbose);
// Removes index k and its file; the indexes after it move down one.
DB_NODISCARD int btDelInx(int handle, int16_t k);
#ifdef __cplusplus
}  // extern "C"
#endif
#undef DB_CONSTEXPR
#undef DB_NODISCARD

#endif  // DBMOVE_DB_H
