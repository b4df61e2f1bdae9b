// Platform services: byte-stream files, the two console channels, the heap
// and process exit. Everything above this layer reaches the operating system
// only through these functions, so tests can make any one call fail or come
// up short, or let the disk run full, without touching the code above.
//
// Files are raw bytes (no line-end translation) and are named by int
// handles; -1 reports a failure.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens an existing file for reading and writing.
[[nodiscard]] int plOpenRW(const char* name);
// Opens an existing file for reading only.
[[nodiscard]] int plOpenRead(const char* name);
// Absent: creates it empty (permission to read and write, 0666 less the
// umask) and opens it for reading and writing. Present: opens it for reading
// only and leaves its contents alone.
[[nodiscard]] int plOpenOrCreate(const char* name);
// Creates a file that must not exist yet (never truncates one that appears
// meanwhile) and opens it for reading and writing.
[[nodiscard]] int plCreate(const char* name);
// Sets the position to an absolute byte offset; a negative one fails.
[[nodiscard]] int plSeek(int fd, int32_t offset);
// Reads or writes up to n bytes; returns the number transferred, -1 on
// error. A count below n is a short transfer, which callers treat as failure.
[[nodiscard]] int32_t plRead(int fd, void* buf, int32_t n);
[[nodiscard]] int32_t plWrite(int fd, const void* buf, int32_t n);
// Length of an open file in bytes, or -1.
[[nodiscard]] int64_t plSize(int fd);
// Whether two open descriptors name one and the same file (whatever names
// they were opened under); false also when either cannot be examined.
[[nodiscard]] bool plSameFile(int fd, int other);
// Cuts the file back to its first `size` bytes, for every descriptor of
// it (cached blocks past the new end go, dirty or not); a file that is no
// longer than size stays as it is. Needs no room on the disk.
[[nodiscard]] int plTruncate(int fd, int64_t size);
[[nodiscard]] int plClose(int fd);
[[nodiscard]] int plRemove(const char* name);
[[nodiscard]] int plRename(const char* from, const char* to);
// Makes what was written to fd durable (fsync). plSyncDir does the same for
// the folder that holds `name`, so that a file created or renamed there
// survives a power loss.
[[nodiscard]] int plSync(int fd);
[[nodiscard]] int plSyncDir(const char* name);
// The bytes that may still be written in the folder that holds `name`
// (what statvfs gives an unprivileged user), or -1 when the system cannot
// tell; the test seam can have it report another figure (plReportSpace).
[[nodiscard]] int64_t plFreeSpace(const char* name);

// The system's error number of the most recent failed file call (an injected
// fault reports EIO, a simulated full disk ENOSPC, a heap that has none
// left ENOMEM), and its text. plErrorClear sets it back to 0, so that a
// caller can tell whether the calls it makes next fail.
int plError();
const char* plErrorText(int err);
void plErrorClear();

// Takes an advisory lock on fd's open file, held until the descriptor is
// closed (and dropped by the system when the process ends): shared by any
// number of readers, or exclusive. It belongs to the open file, not to the
// process, so that closing another descriptor of the same file anywhere in
// the process leaves it alone. Never waits: 0 when taken, -1 when another
// open file holds a lock that conflicts (plError EWOULDBLOCK) or locks are
// not to be had. Locks bind only programs that take them, and do not hold
// across a network file system or between a process and a child that
// inherited the descriptor.
[[nodiscard]] int plLock(int fd, bool exclusive);

// Console output with printf formatting. Standard output is flushed before
// anything goes to standard error, so both channels keep their order in one
// pipe.
void plOut(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void plErr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Raw bytes to standard output (no formatting).
void plOutBytes(const void* p, size_t n);
// Flushes standard output; the system's error number when anything written
// to it since the start could not be written (a full disk, /dev/full), -1
// when the reason is not known any more, 0 when all of it was written.
[[nodiscard]] int plOutFailed();
// Flushes standard output and ends the process.
[[noreturn]] void plExit(int status);

// From now on SIGINT, SIGTERM and SIGHUP write the text last given to
// plInterruptText to standard error (nothing before the first, or after an
// empty one) and then end the process as the signal would have. Standard
// output is not flushed on that way out.
void plCatchInterrupts();
// Copies the text (at most 1024 bytes) for the next interrupt.
void plInterruptText(const char* text);
// While deferred, SIGINT, SIGTERM and SIGHUP wait; one that came meanwhile
// takes effect when they are no longer deferred, with the text of then.
// For a step whose outcome the interrupt text could not yet tell.
void plDeferInterrupts(bool defer);
// Each byte PL_INTERRUPT_COUNT in the interrupt text is written as the
// decimal value *count holds when the signal comes (nullptr: 0), so that
// the text can tell how far a long step got without being prepared again
// at every step.
constexpr char PL_INTERRUPT_COUNT = '\x01';
void plInterruptCount(const volatile int32_t* count);
// A write beyond the file-size limit then fails (EFBIG) instead of ending
// the process.
void plIgnoreFileSizeSignal();

// Heap storage; plAlloc returns nullptr when none can be had.
[[nodiscard]] void* plAlloc(size_t n);
void plFree(void* p);

// ---- Block cache -------------------------------------------------------------
// Lets the platform keep the bytes of fd's file from offset `base` on in a
// bounded write-back cache of `unit`-byte blocks (a record file: base its
// header, unit its record length), shared by every descriptor of the file.
// The bytes before base are always written straight through, after the
// blocks written before them. Every dirty block reaches the system's file
// at the latest when a descriptor of the file is synced (plSync writes them
// back, then syncs) or closed; a block that cannot be written back makes
// that plSync or plClose fail. Files not named here are read and written
// straight through. 0, or -1 when the file stays uncached.
[[nodiscard]] int plCacheFile(int fd, int32_t base, int32_t unit);
// Lets the writes that append to fd's file (open for writing) at its end,
// from offset `base` on, wait in one buffer of at most 1 MiB: it goes to
// the file in one call when full, before any other write of the file,
// before a read of its bytes, and at every plSync and plClose of it (which
// fail when it cannot be written). A kill loses what waits. Nothing waits
// past the process's file-size limit. 0, or -1 when appends go straight
// through (also while the cache's budget is 0).
[[nodiscard]] int plBufferAppends(int fd, int32_t base);
// Sets the most the blocks of all files may take, bookkeeping included
// (8 MiB unless set; 0 turns the cache off for files named from then on; a
// negative budget changes nothing), and returns the budget it replaces.
// When the last cached file is closed, all memory of the cache (and the
// heap blocks kept for reuse) goes back to the system. plCacheBytes: what
// the blocks take now.
int64_t plCacheBudget(int64_t bytes);
int64_t plCacheBytes();

// ---- Test seam -------------------------------------------------------------
// Everything from here on exists only in test builds: the engine that the
// tests and the fuzz targets link (dbmove-engine-testing) is compiled with
// DBMOVE_TEST_SEAM; the installed engine and the programs have none of it.
enum PlOp {
  PL_OPEN,
  PL_READ,
  PL_WRITE,
  PL_SEEK,
  PL_CLOSE,
  PL_REMOVE,
  PL_RENAME,
  PL_ALLOC,
  PL_SYNC,
  PL_TRUNCATE,
  PL_OPS
};
enum PlFault {
  PL_FAIL,   // the call does nothing and reports an error
  PL_SHORT,  // a read or write transfers only half the bytes asked for
};
#ifdef DBMOVE_TEST_SEAM
// Makes `count` calls of op fail, starting with the nth from now (1 = the
// next one); count -1 makes every call from the nth on fail.
void plFaultAt(PlOp op, long nth, PlFault how, long count = 1);
// Lets only `bytes` more bytes be written, as on a disk that runs full: a
// write that does not fit transfers what fits. -1 lifts the limit.
void plDiskSpace(long long bytes);
// Has plFreeSpace report `bytes` free in every folder; -1 lets it ask the
// system again. plFaultReset leaves it alone.
void plReportSpace(long long bytes);
// Clears every fault and the call counters.
void plFaultReset();
// Calls of op since the last reset.
long plCalls(PlOp op);
// Since the last reset: the allocations the platform made for itself (the
// block cache's blocks, ring and table), counted among PL_ALLOC's calls
// too; and the faults made to happen that the platform worked around (an
// allocation of the cache that failed, whose bytes then went straight to
// the system), after which the operation succeeds as without the fault.
long plOwnAllocs();
long plFaultsAbsorbed();

// ---- Recording seam (tests only) ---------------------------------------------
// Reports, in call order, every change that reaches a file through this
// layer, so that a test can rebuild the files as a power loss could leave
// them: each file created, each write (the file by the name it was opened
// under, the byte offset, the bytes transferred), each successful sync of a
// file or a folder, each remove and rename. Failed or faulted calls change
// nothing and are not reported. A truncation is not reported either: only
// a write cut short by a full disk leads to one, and no recorded run meets
// a full disk.
enum PlEventKind { PL_EV_CREATE, PL_EV_WRITE, PL_EV_SYNC, PL_EV_SYNCDIR, PL_EV_REMOVE, PL_EV_RENAME };
struct PlEvent {
  PlEventKind kind;
  const char* name;   // the file; SYNCDIR: the folder ("." for none); RENAME: the old name
  const char* to;     // RENAME: the new name
  int64_t offset;     // WRITE
  const void* bytes;  // WRITE
  int32_t size;       // WRITE
};
using PlRecorder = void (*)(void* ctx, const PlEvent& e);
// Starts recording into recorder (nullptr stops it). Only files opened
// while recording are followed.
void plRecord(PlRecorder recorder, void* ctx);

// ---- Read-only guard ---------------------------------------------------------
// While on, every call that could change a file fails (error EROFS) before
// it reaches the system, and is counted: an open for writing (plOpenRW,
// plCreate, plOpenOrCreate when the file is absent), plWrite, plTruncate,
// plRemove and plRename. Turning it on or off clears the count. It proves that a command
// only reads; plFaultReset leaves it alone.
void plReadOnlyGuard(bool on);
long plWriteAttempts();

// ---- Exit hook -----------------------------------------------------------------
// When set, plExit flushes both channels and then calls the hook, which is
// meant to leave by throwing, so that a program's entry can run inside a
// longer-lived process (the fuzz targets). A hook that returns lets the
// process end as usual. nullptr removes it.
using PlExitHook = void (*)(int status);
void plSetExitHook(PlExitHook hook);
#endif  // DBMOVE_TEST_SEAM
