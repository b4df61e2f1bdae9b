// Shared between the sources of the platform only. platform.cpp calls the
// layer beneath the file calls once the fault seam has let a call through;
// that layer is four files, one role each:
//   descriptors.cpp  the descriptor table (positions, whole transfers at
//                    them) and the table of files that the cache or the
//                    append buffer holds;
//   blockcache.cpp   the blocks of the files named cacheable;
//   appendbuf.cpp    the appends that wait in one buffer;
//   writeout.cpp     the write-out hints for runs written straight through.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// Built with AddressSanitizer: the platform then keeps no memory of its own
// for reuse (heap blocks), so that a use past the end of a block or after
// it was given back is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool PL_SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool PL_SANITIZED = true;
#else
constexpr bool PL_SANITIZED = false;
#endif
#else
constexpr bool PL_SANITIZED = false;
#endif

// In the project's namespace, so that no program linking the engine meets
// these names.
namespace dbmove::pio {

// A descriptor opened through the platform: position 0. When its file is
// cached already (opened again), it shares that file's blocks.
void opened(int fd, bool writable);
// Sets the position (no system call for a descriptor opened here).
// 0, or -1 with *err set.
int seek(int fd, int64_t offset, int* err);
// Transfer at the position, which then advances by what was transferred.
// The count, or -1 with *err set when nothing was transferred; a short
// count with *err set tells why the rest was not.
int32_t read(int fd, void* buf, int32_t n, int* err);
int32_t write(int fd, const void* buf, int32_t n, int* err);
// Writes back every dirty block of the descriptor's file; 0, or -1 with
// *err set (the blocks that failed stay dirty).
int writeBack(int fd, int* err);
// Before the descriptor is closed: writes back its file's dirty blocks and
// lets the file go when no other descriptor holds it. 0, or -1 with *err.
int closing(int fd, int* err);
// Cuts the descriptor's file back to size bytes when it is longer, its
// cached blocks with it. 0, or -1 with *err set (nothing changed).
int truncate(int fd, int64_t size, int* err);
// The file's length as this process sees it: the system's, or more where
// cached blocks that are not written back yet extend it.
int64_t size(int fd, int64_t systemSize);
// plAlloc for the platform's own memory (see plOwnAllocs); a failure that
// the test seam made is counted as worked around (plFaultsAbsorbed), for
// the caller copes with every failure of it.
void* ownAlloc(size_t n);
// Hands every heap block kept for reuse back to the C library.
void heapGiveBack();

// ---- Beneath the file calls ----

// A file that the block cache or the append buffer holds, known by its
// device and inode, so that every descriptor of it sees the same bytes.
struct CachedFile {
  dev_t dev;
  ino_t ino;
  int refs;        // descriptors that hold it; 0 = the entry is free
  int writer;      // one of them open for writing, which writes back; -1 = none
  int32_t base;
  int32_t unit;    // 0: no blocks, its appends wait in tail instead
  int64_t size;    // the file's length with its cached blocks and its tail
  long dirty;      // dirty blocks
  uint8_t* tail;   // appended bytes [tailAt, tailAt + tailLen) not yet written
  int64_t tailAt;
  int32_t tailLen;
  int64_t sizeLimit;  // the process's file-size limit: no tail reaches past it
};

struct Descriptor {
  bool known;  // opened through the platform: pread/pwrite at pos
  bool writable;
  int64_t pos;
  CachedFile* file;
  int64_t runStart;  // written straight through: the bytes [runStart, runEnd)
  int64_t runEnd;    // were written one after another and not yet sent out
};

// descriptors.cpp
// The entry of a descriptor opened through the platform, else nullptr.
Descriptor* descriptorOf(int fd);
// Lets d (descriptor fd, holding no file) hold the file that st names: its
// entry when one holds it with the same base and unit, else a free one.
// 0, or -1 (another base or unit, or no free entry: the file stays as it is).
int share(int fd, Descriptor& d, const struct stat& st, int32_t base, int32_t unit, int64_t sizeLimit);
// Whole transfers at byte off, or with off < 0 at the descriptor's own
// position (a descriptor not opened through the platform). The count, or
// -1 with *err set when nothing moved; a short count with *err set tells
// why the rest did not (a short read without *err: the file ended).
int32_t preadAll(int fd, uint8_t* buf, int32_t n, int64_t off, int* err);
int32_t pwriteAll(int fd, const uint8_t* buf, int32_t n, int64_t off, int* err);

// blockcache.cpp
// Whether the cache is on (a budget above 0).
bool cacheOn();
// Transfers of d's cached file at d's position, as pio::read and write.
int32_t cachedRead(int fd, Descriptor& d, uint8_t* buf, int32_t n, int* err);
int32_t cachedWrite(int fd, Descriptor& d, const uint8_t* buf, int32_t n, int* err);
// Writes back f's dirty blocks; 0, or -1 with *err (those stay dirty).
int writeBackFile(CachedFile* f, int* err);
// f now ends at size: its blocks past that go, the one it cuts is cut.
void clipFile(CachedFile* f, int64_t size);
// f is let go: its blocks go, dirty or not.
void dropFileBlocks(CachedFile* f);
// No cached file is left: all memory of the cache goes back.
void cacheGiveBack();

// appendbuf.cpp
// Transfers of d's file, whose appends wait, at d's position.
int32_t tailRead(int fd, Descriptor& d, uint8_t* buf, int32_t n, int* err);
int32_t tailWrite(int fd, Descriptor& d, const uint8_t* buf, int32_t n, int* err);
// Writes what waits; 0, or -1 with *err set (the rest keeps waiting).
int flushTail(CachedFile* f, int* err);
// f is let go: its buffer goes back.
void tailFree(CachedFile* f);

// writeout.cpp
// n bytes (n <= 0: none) were written straight through at off by d
// (descriptor fd): once a run has grown by a few MiB, the system is asked
// to start writing out its older part.
void wroteThrough(int fd, Descriptor& d, int64_t off, int32_t n);

}  // namespace dbmove::pio
namespace pio = dbmove::pio;
