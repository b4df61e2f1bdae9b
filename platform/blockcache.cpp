// A bounded write-back cache of blocks, beneath the descriptor table, for
// the files that the layer above names cacheable (plCacheFile).
//
// How the cache keeps a file sound:
//  - A cached file is known by its device and inode, so every descriptor of
//    it (opened before or after) sees the same blocks. Its blocks are `unit`
//    bytes each from `base` on; the bytes before base (a record file's
//    header) are never cached. A write there first writes back every dirty
//    block of the file and then goes straight to the system: the header
//    reaches the file after every record written before it and before any
//    record written after it, as without the cache.
//  - Dirty blocks reach the system when a descriptor of the file is synced
//    or closed (in file order, adjacent blocks in one call) or when the
//    block is evicted (with the dirty blocks that follow it, in one call).
//    Eviction goes round the blocks like a clock hand and takes the first
//    one not used since the hand last passed it. A block whose write-back
//    fails stays dirty, and the sync or close that tries it again reports
//    the failure.
//  - All blocks together cost at most the budget (their bytes and their
//    bookkeeping). A transfer that cannot have a block (budget, memory, a
//    write-back that keeps failing) goes straight to the system.
//  - A truncation drops the blocks past the new end, dirty or not, and
//    cuts the one it ends in, so that no write-back lengthens the file.
//  - The file's length counts the blocks not written back yet. A block read
//    in is the system's bytes, and zeros where the system's file is shorter
//    than that length: those bytes are a hole that a block further on
//    opened, and read as zeros once it is written back.
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>  // malloc_trim
#endif

#include "platform/platform.h"
#include "platform/platform_int.h"

namespace dbmove::pio {

namespace {

constexpr int32_t MAX_UNIT = 65536;
constexpr int32_t READ_AHEAD = 8192;  // bytes a read that misses may bring in
constexpr int EVICT_TRIES = 8;       // dirty victims whose write-back may fail per block wanted
// The default budget: within a few percent of six times as much for a
// conversion of 200,000 records (whose indexes take 29 MiB), and a peak
// of 11 MiB for the whole program instead of 54.
constexpr int64_t DEFAULT_BUDGET = int64_t{8} << 20;
// The table that finds a block by file and number has a size fixed when
// the first file is cached (from the budget then), so that memory stays
// bounded whatever the length of the files.
constexpr int HASH_MAX_BITS = 20;

struct Block {
  Block* hashNext;  // the next block of its bucket
  CachedFile* file;
  size_t ringPos;   // its place in ring
  bool used;        // since the clock hand last passed
  int64_t index;    // the block holds bytes base + index * unit on
  int32_t len;      // bytes of the block that the file holds
  int32_t dirtyLo;  // dirty byte range [dirtyLo, dirtyHi); empty when equal
  int32_t dirtyHi;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  bool isDirty() const { return dirtyLo < dirtyHi; }
};

Block** buckets = nullptr;
int hashBits = 0;
Block** ring = nullptr;         // every block held, in the clock's order
Block** ringScratch = nullptr;  // as long as the ring: where a write-back sorts
size_t ringSize = 0;
size_t ringCap = 0;
size_t hand = 0;
int64_t budget = DEFAULT_BUDGET;
int64_t used = 0;

// What a block of `unit` bytes takes of memory, its bookkeeping with it.
size_t blockBytes(int32_t unit) { return (sizeof(Block) + static_cast<size_t>(unit) + 15) & ~size_t{15}; }
int64_t blockCost(int32_t unit) { return static_cast<int64_t>(blockBytes(unit)); }

// ---- Memory for blocks ----
// Every block, the ring and the bucket table come from the heap through
// plAlloc, so that a test can make any one of them fail: a block that
// cannot be had leaves its bytes to go straight to the system, and a file
// that gets no table stays uncached. When the last cached file lets go,
// all of it goes back (cacheGiveBack).

Block* newBlock(int32_t unit) { return static_cast<Block*>(ownAlloc(blockBytes(unit))); }
void freeBlock(Block* b) { plFree(b); }

// Room in the ring (and in the scratch list of the same length that a
// write-back sorts in) for one block more; false when none can be had.
bool ringRoom() {
  if (ringSize < ringCap) return true;
  const size_t cap = ringCap == 0 ? 256 : 2 * ringCap;
  auto* at = static_cast<Block**>(ownAlloc(cap * sizeof(Block*)));
  auto* scratch = at != nullptr ? static_cast<Block**>(ownAlloc(cap * sizeof(Block*))) : nullptr;
  if (at == nullptr || scratch == nullptr) {
    plFree(at);
    plFree(scratch);
    return false;
  }
  if (ringSize > 0) std::memcpy(at, ring, ringSize * sizeof(Block*));
  plFree(ring);
  plFree(ringScratch);
  ring = at;
  ringScratch = scratch;
  ringCap = cap;
  return true;
}

// The bucket table, for the first cached file: one bucket for every 128
// bytes of the budget (about three for each block of a conversion's
// indexes), at most 2^HASH_MAX_BITS. With one bucket a block, a lookup
// that missed walked a chain of blocks scattered over the memory; the
// larger table made a conversion of 200,000 records 3% faster.
bool haveBuckets() {
  if (buckets != nullptr) return true;
  int bits = 10;
  while (bits < HASH_MAX_BITS && (int64_t{1} << bits) * 128 < budget) bits++;
  const size_t count = size_t{1} << bits;
  buckets = static_cast<Block**>(ownAlloc(count * sizeof(Block*)));
  if (buckets == nullptr) return false;
  std::memset(buckets, 0, count * sizeof(Block*));
  hashBits = bits;
  return true;
}

int64_t blockStart(const Block* b) { return b->file->base + b->index * b->file->unit; }

// The block that holds byte off (at or after base) and the byte's place in
// it. A record file's offsets fit 32 bits, where the division is cheaper.
int64_t blockOf(const CachedFile* f, int64_t off, int32_t* in) {
  const uint64_t rel = static_cast<uint64_t>(off - f->base);
  const uint64_t unit = static_cast<uint64_t>(f->unit);
  const uint64_t index = rel <= UINT32_MAX ? static_cast<uint32_t>(rel) / static_cast<uint32_t>(unit) : rel / unit;
  *in = static_cast<int32_t>(rel - index * unit);
  return static_cast<int64_t>(index);
}

// ---- Blocks: lookup, the clock, write-back ----

Block*& bucketOf(const CachedFile* f, int64_t index) {
  uint64_t h = (static_cast<uint64_t>(index) ^ (reinterpret_cast<uintptr_t>(f) << 40)) * 0x9E3779B97F4A7C15ULL;
  return buckets[h >> (64 - hashBits)];
}

// A found block's bytes are copied next: their cache lines are asked for
// while the header is compared, so that both misses overlap instead of
// following one another.
constexpr size_t PREFETCH_BYTES = 512;

Block* find(CachedFile* f, int64_t index) {
  const size_t span = std::min(sizeof(Block) + static_cast<size_t>(f->unit), PREFETCH_BYTES);
  for (Block* b = bucketOf(f, index); b != nullptr; b = b->hashNext) {
    for (size_t off = 64; off < span; off += 64) __builtin_prefetch(reinterpret_cast<const char*>(b) + off);
    if (b->index == index && b->file == f) return b;
  }
  return nullptr;
}

void unhash(Block* b) {
  Block** p = &bucketOf(b->file, b->index);
  while (*p != b) p = &(*p)->hashNext;
  *p = b->hashNext;
}

void touch(Block* b) { b->used = true; }

// Enters b as block `index` of f.
void enter(Block* b, CachedFile* f, int64_t index) {
  b->file = f;
  b->index = index;
  b->used = true;
  b->len = 0;
  b->dirtyLo = b->dirtyHi = 0;
  Block*& head = bucketOf(f, index);
  b->hashNext = head;
  head = b;
}

// Bytes [lo, hi) of b now differ from the system's file.
void markDirty(Block* b, int32_t lo, int32_t hi) {
  if (!b->isDirty()) {
    b->file->dirty++;
    b->dirtyLo = lo;
    b->dirtyHi = hi;
  } else {
    b->dirtyLo = std::min(b->dirtyLo, lo);
    b->dirtyHi = std::max(b->dirtyHi, hi);
  }
}

void markClean(Block* b) {
  if (!b->isDirty()) return;
  b->dirtyLo = b->dirtyHi = 0;
  b->file->dirty--;
}

bool writeBackBlock(Block* b, int* err) {
  if (!b->isDirty()) return true;
  int fd = b->file->writer;
  if (fd < 0) {
    *err = EBADF;
    return false;
  }
  int32_t n = b->dirtyHi - b->dirtyLo;
  if (pwriteAll(fd, b->data() + b->dirtyLo, n, blockStart(b) + b->dirtyLo, err) != n) return false;
  markClean(b);
  return true;
}

// Whether dirty block next follows prev in their file with no clean byte
// between, so that one write can take both.
bool continuesRun(const Block* prev, const Block* next) {
  return next->isDirty() && next->index == prev->index + 1 && prev->dirtyHi == prev->file->unit && next->dirtyLo == 0;
}

// Writes n dirty blocks of one file that follow one another with no clean
// byte between in one call; true, all of them clean, when the system took
// all of it. A run that is not written whole is for the caller to try
// block by block, so that a failure is met and kept as without the run.
bool writeRun(Block* const* run, size_t n) {
  iovec iov[IOV_MAX];
  ssize_t total = 0;
  for (size_t k = 0; k < n; k++) {
    iov[k].iov_base = run[k]->data() + run[k]->dirtyLo;
    iov[k].iov_len = static_cast<size_t>(run[k]->dirtyHi - run[k]->dirtyLo);
    total += static_cast<ssize_t>(iov[k].iov_len);
  }
  ssize_t w;
  do w = ::pwritev(run[0]->file->writer, iov, static_cast<int>(n), blockStart(run[0]) + run[0]->dirtyLo);
  while (w < 0 && errno == EINTR);
  if (w != total) return false;
  for (size_t k = 0; k < n; k++) markClean(run[k]);
  return true;
}

// Writes back a dirty victim of the clock and, in the same call, the dirty
// blocks that follow it in the file without a clean byte between (nodes
// made one after another at the end of an index lie side by side, and go
// cold together): one system call for the run instead of one a block.
// Those stay held, clean.
constexpr size_t RUN_MOST = 16;
static_assert(RUN_MOST <= IOV_MAX);

bool writeBackRun(Block* b, int* err) {
  if (!b->isDirty()) return true;
  CachedFile* f = b->file;
  Block* run[RUN_MOST];
  size_t n = 1;
  run[0] = b;
  while (n < RUN_MOST) {
    Block* next = find(f, b->index + static_cast<int64_t>(n));
    if (next == nullptr || !continuesRun(run[n - 1], next)) break;
    run[n++] = next;
  }
  if (n > 1 && f->writer >= 0 && writeRun(run, n)) return true;
  return writeBackBlock(b, err);
}

// Takes b out of the table and out of the ring, and frees it.
void dropBlock(Block* b) {
  unhash(b);
  markClean(b);
  used -= blockCost(b->file->unit);
  Block* last = ring[--ringSize];
  ring[b->ringPos] = last;
  last->ringPos = b->ringPos;
  if (hand >= ringSize) hand = 0;
  freeBlock(b);
}

// A fresh block for (f, index), or nullptr when none can be had. While the
// budget is spent the clock hand evicts: it passes blocks used since its
// last round (clearing their mark) and takes the first one that is not.
Block* take(CachedFile* f, int64_t index) {
  const int64_t cost = blockCost(f->unit);
  int failures = 0;
  size_t passed = 0;
  while (used + cost > budget && ringSize > 0) {
    if (hand >= ringSize) hand = 0;
    Block* victim = ring[hand];
    if (victim->used && passed++ < 2 * ringSize) {
      victim->used = false;
      hand++;
      continue;
    }
    int err = 0;
    if (!writeBackRun(victim, &err)) {
      // Kept, dirty, for the sync or close of its file to try again.
      hand++;
      if (++failures >= EVICT_TRIES) return nullptr;
      continue;
    }
    if (blockCost(victim->file->unit) == cost) {
      unhash(victim);
      enter(victim, f, index);
      hand = victim->ringPos + 1;
      return victim;
    }
    dropBlock(victim);
  }
  if (used + cost > budget || !ringRoom()) return nullptr;
  Block* b = newBlock(f->unit);
  if (b == nullptr) return nullptr;
  enter(b, f, index);
  b->ringPos = ringSize;
  ring[ringSize++] = b;
  used += cost;
  return b;
}

}  // namespace

// Writes back the dirty blocks of f in file order, runs of adjacent whole
// blocks in one call each. Every block is tried; 0 when all reached the
// system.
int writeBackFile(CachedFile* f, int* err) {
  if (f->dirty == 0) return 0;
  Block** dirty = ringScratch;
  size_t count = 0;
  for (size_t i = 0; i < ringSize; i++)
    if (ring[i]->file == f && ring[i]->isDirty()) dirty[count++] = ring[i];
  std::sort(dirty, dirty + count, [](const Block* a, const Block* b) { return a->index < b->index; });
  bool ok = f->writer >= 0;
  if (!ok) *err = EBADF;
  size_t i = 0;
  while (ok && i < count) {
    // A run: blocks that follow one another with no clean bytes between.
    size_t j = i + 1;
    while (j < count && j - i < IOV_MAX && continuesRun(dirty[j - 1], dirty[j])) j++;
    if (j - i > 1 && writeRun(dirty + i, j - i)) {
      i = j;
      continue;
    }
    // One block, or a run not written whole: each block on its own.
    for (size_t k = i; k < j; k++)
      if (!writeBackBlock(dirty[k], err)) ok = false;
    i = j;
  }
  return ok && f->dirty == 0 ? 0 : -1;
}

void dropFileBlocks(CachedFile* f) {
  for (size_t i = ringSize; i-- > 0;)
    if (i < ringSize && ring[i]->file == f) dropBlock(ring[i]);
}

// No cached file is left: the table and the ring go back, and the C
// library is asked to hand its free memory to the system (blocks are
// small, and it would keep them for the next requests of the process).
void cacheGiveBack() {
  plFree(buckets);
  plFree(ring);
  plFree(ringScratch);
  buckets = nullptr;
  ring = ringScratch = nullptr;
  ringSize = ringCap = 0;
  hand = 0;
  heapGiveBack();
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

// ---- Transfers ----

namespace {

// A block holds what the system gave it and then zeros up to the file's
// present length: bytes between its end and a block further on form a hole
// that no write reached, or the write would have gone into this block. So a
// block read in short, or held short while a write further on grew the
// file, reads as the system's file does.
void reachFileEnd(Block* b) {
  const int32_t reach = static_cast<int32_t>(std::clamp<int64_t>(b->file->size - blockStart(b), 0, b->file->unit));
  if (b->len >= reach) return;
  std::memset(b->data() + b->len, 0, static_cast<size_t>(reach - b->len));
  b->len = reach;
}

// The length of block b read in with r bytes from the system.
void setLength(Block* b, int32_t r) {
  b->len = r;
  reachFileEnd(b);
}

// Reads block b in: the system's bytes, then zeros up to the file's length.
bool fill(int fd, Block* b, int* err) {
  const int32_t unit = b->file->unit;
  int64_t start = blockStart(b);
  int32_t r = preadAll(fd, b->data(), unit, start, err);
  if (r < 0) return false;
  setLength(b, r);
  return true;
}

// Reads block b in, for a read that missed it, and in the same call the
// blocks after it that are not held, as far as READ_AHEAD bytes reach and
// the budget has room without evicting: a walk over a file meets them soon.
// Those come in unused, so that the clock takes them first if it does not.
bool fillAhead(int fd, Block* b, int* err) {
  CachedFile* f = b->file;
  const int32_t unit = f->unit;
  const int64_t start = blockStart(b);
  int32_t blocks = 1;
  while (blocks < READ_AHEAD / unit && start + static_cast<int64_t>(blocks + 1) * unit <= f->size &&
         used + static_cast<int64_t>(blocks) * blockCost(unit) <= budget && find(f, b->index + blocks) == nullptr)
    blocks++;
  if (blocks == 1) return fill(fd, b, err);
  static uint8_t buf[READ_AHEAD];
  int32_t r = preadAll(fd, buf, blocks * unit, start, err);
  if (r < 0) return false;
  std::memcpy(b->data(), buf, static_cast<size_t>(std::min(r, unit)));
  setLength(b, std::min(r, unit));
  // Only whole blocks that the system's file holds: what they hold is
  // current, for no write of theirs waits in the cache.
  for (int32_t k = 1; k < blocks && (k + 1) * unit <= r; k++) {
    if (used + blockCost(unit) > budget) break;
    Block* next = take(f, b->index + k);
    if (next == nullptr) break;
    std::memcpy(next->data(), buf + k * unit, static_cast<size_t>(unit));
    next->len = unit;
    next->used = false;
  }
  return true;
}

// A node read or written whole: one block that holds it, found at once.
Block* heldWhole(CachedFile* f, int64_t off, int32_t n, int32_t* in) {
  if (off < f->base || n <= 0) return nullptr;
  const int64_t index = blockOf(f, off, in);
  if (*in + n > f->unit) return nullptr;
  return find(f, index);
}

// One step of a transfer at off with `left` bytes to go: the bytes before
// base up to it (no block), or those in the block that holds off.
struct Piece {
  Block* block;  // nullptr: the bytes go straight to the system
  bool fresh;    // taken just now, for the caller to fill
  int32_t in;    // off's place in the block
  int32_t part;  // bytes of the transfer in this piece
};

// The block is held already (and touched now), or taken fresh, or none
// when none can be had.
Piece pieceAt(CachedFile* f, int64_t off, int32_t left) {
  if (off < f->base) return Piece{nullptr, false, 0, static_cast<int32_t>(std::min<int64_t>(left, f->base - off))};
  Piece p{nullptr, false, 0, 0};
  const int64_t index = blockOf(f, off, &p.in);
  p.part = std::min(left, f->unit - p.in);
  if ((p.block = find(f, index)) != nullptr) {
    touch(p.block);
  } else {
    p.block = take(f, index);
    p.fresh = p.block != nullptr;
  }
  return p;
}

}  // namespace

int32_t cachedRead(int fd, Descriptor& d, uint8_t* buf, int32_t n, int* err) {
  CachedFile* f = d.file;
  int32_t in;
  if (Block* b = heldWhole(f, d.pos, n, &in); b != nullptr && in + n <= b->len) {
    touch(b);
    std::memcpy(buf, b->data() + in, static_cast<size_t>(n));
    return n;
  }
  int32_t done = 0;
  while (done < n) {
    const int64_t off = d.pos + done;
    const Piece p = pieceAt(f, off, n - done);
    const int32_t in = p.in, part = p.part;
    Block* b = p.block;
    if (p.fresh) {
      if (!fillAhead(fd, b, err)) {
        dropBlock(b);
        return done > 0 ? done : -1;
      }
      if (b->len == 0) {
        dropBlock(b);
        break;
      }
    }
    if (b == nullptr) {  // the bytes before the blocks, or a block that cannot be held
      int32_t r = preadAll(fd, buf + done, part, off, err);
      if (r < 0) return done > 0 ? done : -1;
      done += r;
      if (r < part) break;
      continue;
    }
    reachFileEnd(b);
    if (in >= b->len) break;
    int32_t got = std::min(part, b->len - in);
    std::memcpy(buf + done, b->data() + in, static_cast<size_t>(got));
    done += got;
    if (got < part) break;
  }
  return done;
}

int32_t cachedWrite(int fd, Descriptor& d, const uint8_t* buf, int32_t n, int* err) {
  CachedFile* f = d.file;
  int32_t in;
  if (Block* b = heldWhole(f, d.pos, n, &in); b != nullptr && in <= b->len) {
    touch(b);
    std::memcpy(b->data() + in, buf, static_cast<size_t>(n));
    b->len = std::max(b->len, in + n);
    markDirty(b, in, in + n);
    f->size = std::max(f->size, d.pos + n);
    return n;
  }
  int32_t done = 0;
  while (done < n) {
    const int64_t off = d.pos + done;
    // The header: what was written before it reaches the file first.
    if (off < f->base && writeBackFile(f, err) != 0) return done > 0 ? done : -1;
    const Piece p = pieceAt(f, off, n - done);
    const int32_t in = p.in, part = p.part;
    Block* b = p.block;
    if (p.fresh && (in != 0 || part != f->unit) && !fill(fd, b, err)) {
      dropBlock(b);
      b = nullptr;
    }
    if (b == nullptr) {  // the header, or a block that cannot be held
      int32_t w = pwriteAll(fd, buf + done, part, off, err);
      if (w < 0) return done > 0 ? done : -1;
      done += w;
      f->size = std::max(f->size, off + w);
      if (w < part) break;
      continue;
    }
    if (in > b->len) std::memset(b->data() + b->len, 0, static_cast<size_t>(in - b->len));  // a hole
    std::memcpy(b->data() + in, buf + done, static_cast<size_t>(part));
    b->len = std::max(b->len, in + part);
    markDirty(b, in, in + part);
    done += part;
    f->size = std::max(f->size, off + part);
  }
  return done;
}

// The file now ends at size: its blocks wholly past that go, dirty or
// not, and the block that the end cuts keeps only the bytes before it, so
// that no write-back can lengthen the file again.
void clipFile(CachedFile* f, int64_t size) {
  for (size_t i = ringSize; i-- > 0;) {
    if (i >= ringSize || ring[i]->file != f) continue;
    Block* b = ring[i];
    const int64_t start = blockStart(b);
    if (start >= size) {
      dropBlock(b);
      continue;
    }
    const int32_t keep = static_cast<int32_t>(std::min<int64_t>(f->unit, size - start));
    b->len = std::min(b->len, keep);
    if (b->isDirty() && b->dirtyLo >= keep) {
      markClean(b);
    } else if (b->isDirty()) {
      b->dirtyHi = std::min(b->dirtyHi, keep);
    }
  }
  f->size = size;
}

bool cacheOn() { return budget != 0; }

}  // namespace dbmove::pio

int plCacheFile(int fd, int32_t base, int32_t unit) {
  pio::Descriptor* d = pio::descriptorOf(fd);
  if (d == nullptr || base < 0 || unit < 1 || unit > pio::MAX_UNIT) return -1;
  if (d->file != nullptr) return d->file->base == base && d->file->unit == unit ? 0 : -1;
  if (pio::budget < pio::blockCost(unit)) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (!pio::haveBuckets()) return -1;
  return pio::share(fd, *d, st, base, unit, 0);
}

int64_t plCacheBudget(int64_t bytes) {
  int64_t was = pio::budget;
  if (bytes >= 0) pio::budget = bytes;
  return was;
}

int64_t plCacheBytes() { return pio::used; }
