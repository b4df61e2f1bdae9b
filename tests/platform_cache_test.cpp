// The platform's block cache beneath the record files: what reaches the
// system's file and when (write-through of uncached files and of the bytes
// before the blocks, dirty blocks at sync and close), bounded memory, a
// failed write-back reported by the sync or close that meets it, and that
// the layers above see the same calls and leave the same bytes with the
// cache as without it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "platform/platform.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"

namespace {

constexpr int32_t BASE = 10;  // bytes before the first block
constexpr int32_t UNIT = 100;

class BlockCache : public TempDirTest {
 protected:
  int64_t savedBudget = 0;

  void SetUp() override {
    TempDirTest::SetUp();
    savedBudget = plCacheBudget(0);
    plCacheBudget(savedBudget);
  }
  void TearDown() override {
    plCacheBudget(savedBudget);
    TempDirTest::TearDown();
  }

  // A file of `size` bytes, byte i = i % 251, opened for writing and
  // cached in UNIT-byte blocks after BASE bytes.
  int cachedFile(const std::string& name, size_t size) {
    writeFile(name, pattern(size));
    int fd = plOpenRW(name.c_str());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(plCacheFile(fd, BASE, UNIT), 0);
    return fd;
  }

  static Bytes pattern(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(i % 251);
    return b;
  }

  static void put(int fd, int64_t at, const Bytes& bytes) {
    ASSERT_EQ(plSeek(fd, static_cast<int32_t>(at)), 0);
    ASSERT_EQ(plWrite(fd, bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
  }

  static Bytes get(int fd, int64_t at, int32_t n) {
    Bytes b(static_cast<size_t>(n));
    EXPECT_EQ(plSeek(fd, static_cast<int32_t>(at)), 0);
    int32_t got = plRead(fd, b.data(), n);
    b.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return b;
  }

  static Bytes slice(const Bytes& b, size_t at, size_t n) {
    if (at >= b.size()) return {};
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(std::min(b.size(), at + n)));
  }
};

TEST_F(BlockCache, AnUncachedFileIsWrittenThroughAtOnce) {
  writeFile("plain", pattern(500));
  int fd = plOpenRW("plain");
  ASSERT_GE(fd, 0);
  put(fd, 150, Bytes(30, 0xEE));
  EXPECT_EQ(slice(readFile("plain"), 150, 30), Bytes(30, 0xEE));
  EXPECT_EQ(plCacheBytes(), 0);
  EXPECT_EQ(plClose(fd), 0);
}

// A long run of records written straight through is handed to the system
// to write out while it grows: every byte still reads as written, at once,
// also where the program writes again over bytes handed out already.
TEST_F(BlockCache, ALongRunWrittenThroughReadsAsWrittenAndTakesLaterWritesOverIt) {
  constexpr int32_t HEADER = 157;
  constexpr int32_t RECORD = 833;
  constexpr int RECORDS = 20000;  // about 16 MiB: several hand-outs
  writeFile("long", {});
  int fd = plOpenRW("long");
  ASSERT_GE(fd, 0);
  Bytes expected = pattern(HEADER + static_cast<size_t>(RECORD) * RECORDS);
  put(fd, 0, slice(expected, 0, HEADER));
  for (int r = 0; r < RECORDS; r++) {
    const size_t at = HEADER + static_cast<size_t>(r) * RECORD;
    ASSERT_EQ(plWrite(fd, expected.data() + at, RECORD), RECORD);
  }
  EXPECT_EQ(readFile("long"), expected);
  const Bytes again(RECORD, 0x5A);
  const size_t early = HEADER + size_t{100} * RECORD;  // long since handed out
  put(fd, static_cast<int64_t>(early), again);
  std::copy(again.begin(), again.end(), expected.begin() + static_cast<long>(early));
  put(fd, 0, Bytes(HEADER, 0xC3));
  std::fill(expected.begin(), expected.begin() + HEADER, uint8_t{0xC3});
  EXPECT_EQ(plSync(fd), 0);
  EXPECT_EQ(plClose(fd), 0);
  EXPECT_EQ(readFile("long"), expected);
}

// The hand-outs come from a thread of the platform's own. A child forked
// while the parent's requests are still under way must start afresh: write
// its own long run, read it back and end, never wait on the parent's thread.
TEST_F(BlockCache, AChildForkedAmidALongRunWritesALongRunOfItsOwn) {
  constexpr int32_t RECORD = 1388;
  constexpr int RECORDS = 16000;  // about 21 MiB: several hand-outs each
  const Bytes record = pattern(RECORD);
  auto longRun = [&](const char* name) {
    writeFile(name, {});
    int fd = plOpenRW(name);
    if (fd < 0) return false;
    for (int r = 0; r < RECORDS; r++)
      if (plWrite(fd, record.data(), RECORD) != RECORD) return false;
    return plClose(fd) == 0;
  };
  ASSERT_TRUE(longRun("parent"));
  for (int child = 0; child < 3; child++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);  // a child stuck on the parent's thread ends here instead
      bool ok = longRun("child") && readFile("child").size() == size_t{RECORD} * RECORDS;
      _exit(ok ? 0 : 1);
    }
    ASSERT_TRUE(longRun("parent"));  // the parent's thread goes on meanwhile
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child << " status " << status;
  }
  Bytes want;
  for (int r = 0; r < RECORDS; r++) want.insert(want.end(), record.begin(), record.end());
  EXPECT_EQ(readFile("parent"), want);
  EXPECT_EQ(readFile("child"), want);
}

TEST_F(BlockCache, DirtyBlocksReachTheFileAtSyncAndAtClose) {
  int fd = cachedFile("f", 1000);
  put(fd, BASE + 2 * UNIT + 5, Bytes(40, 0xAA));
  EXPECT_EQ(get(fd, BASE + 2 * UNIT + 5, 40), Bytes(40, 0xAA));  // this process sees it at once
  EXPECT_EQ(slice(readFile("f"), BASE + 2 * UNIT + 5, 40), slice(pattern(1000), BASE + 2 * UNIT + 5, 40))
      << "the block is held, not written through";
  ASSERT_EQ(plSync(fd), 0);
  EXPECT_EQ(slice(readFile("f"), BASE + 2 * UNIT + 5, 40), Bytes(40, 0xAA));

  // Several adjacent blocks, one of them extending the file, and a close.
  put(fd, BASE + 7 * UNIT, Bytes(3 * UNIT + 50, 0xBB));
  EXPECT_EQ(plSize(fd), BASE + 10 * UNIT + 50);
  ASSERT_EQ(plClose(fd), 0);
  Bytes want = pattern(1000);
  std::fill(want.begin() + BASE + 2 * UNIT + 5, want.begin() + BASE + 2 * UNIT + 45, 0xAA);
  want.resize(BASE + 10 * UNIT + 50);
  std::fill(want.begin() + BASE + 7 * UNIT, want.end(), 0xBB);
  EXPECT_EQ(readFile("f"), want);
}

TEST_F(BlockCache, TheBytesBeforeTheBlocksGoThroughAfterTheBlocksWrittenBeforeThem) {
  int fd = cachedFile("f", 600);
  put(fd, BASE + UNIT, Bytes(UNIT, 0x11));
  put(fd, 0, Bytes(BASE, 0x22));  // a header
  Bytes disk = readFile("f");
  EXPECT_EQ(slice(disk, 0, BASE), Bytes(BASE, 0x22));
  EXPECT_EQ(slice(disk, BASE + UNIT, UNIT), Bytes(UNIT, 0x11));
  put(fd, BASE + 3 * UNIT, Bytes(UNIT, 0x33));  // after the header: held again
  EXPECT_EQ(slice(readFile("f"), BASE + 3 * UNIT, UNIT), slice(pattern(600), BASE + 3 * UNIT, UNIT));
  EXPECT_EQ(plClose(fd), 0);
  EXPECT_EQ(slice(readFile("f"), BASE + 3 * UNIT, UNIT), Bytes(UNIT, 0x33));
}

TEST_F(BlockCache, ReadsEndAtTheEndOfTheFileAndAHoleReadsAsZeros) {
  int fd = cachedFile("f", BASE + 2 * UNIT + 30);
  EXPECT_EQ(get(fd, BASE + 2 * UNIT + 10, 50), slice(pattern(BASE + 2 * UNIT + 30), BASE + 2 * UNIT + 10, 20));
  EXPECT_EQ(get(fd, BASE + 5 * UNIT, 10), Bytes());
  // A write past the end leaves a hole, which reads as zeros.
  put(fd, BASE + 6 * UNIT + 1, Bytes(5, 0x77));
  EXPECT_EQ(get(fd, BASE + 4 * UNIT, 10), Bytes(10, 0));
  EXPECT_EQ(get(fd, BASE + 6 * UNIT, 7), (Bytes{0, 0x77, 0x77, 0x77, 0x77, 0x77}));
  EXPECT_EQ(plClose(fd), 0);
  EXPECT_EQ(readFile("f").size(), static_cast<size_t>(BASE + 6 * UNIT + 6));
}

TEST_F(BlockCache, ABlockHeldShortReadsZerosOnceTheFileGrowsPastIt) {
  const int32_t end = BASE + 2 * UNIT + 30;  // the file ends 30 bytes into block 2
  int fd = cachedFile("f", end);
  const Bytes before = pattern(end);
  EXPECT_EQ(get(fd, BASE + 2 * UNIT, UNIT), slice(before, BASE + 2 * UNIT, 30)) << "block 2 is held short";
  put(fd, BASE + 4 * UNIT, Bytes(UNIT, 0x55));  // the file grows past it
  Bytes expect = slice(before, BASE + 2 * UNIT, 30);
  expect.resize(UNIT, 0);
  EXPECT_EQ(get(fd, BASE + 2 * UNIT, UNIT), expect);
  EXPECT_EQ(get(fd, BASE + 3 * UNIT, UNIT), Bytes(UNIT, 0));
  EXPECT_EQ(plClose(fd), 0);
  const Bytes onDisk = readFile("f");
  ASSERT_EQ(onDisk.size(), static_cast<size_t>(BASE + 5 * UNIT));
  EXPECT_EQ(slice(onDisk, BASE + 2 * UNIT, UNIT), expect);
}

TEST_F(BlockCache, ATruncationDropsTheBlocksPastTheEndAndCutsTheOneItEndsIn) {
  int fd = cachedFile("f", 1000);
  const int64_t end = BASE + 2 * UNIT + 30;
  put(fd, BASE + 2 * UNIT + 10, Bytes(40, 0xAA));  // dirty on both sides of the cut
  put(fd, BASE + 5 * UNIT, Bytes(UNIT, 0xBB));     // dirty, wholly past it
  put(fd, BASE + 11 * UNIT, Bytes(7, 0xCC));       // dirty, lengthening the file
  const int64_t heldBefore = plCacheBytes();
  ASSERT_EQ(plTruncate(fd, end), 0);
  EXPECT_LT(plCacheBytes(), heldBefore) << "blocks past the end are still held";
  EXPECT_EQ(plSize(fd), end);
  Bytes cutBlock = slice(pattern(1000), BASE + 2 * UNIT, 10);
  cutBlock.insert(cutBlock.end(), 20, 0xAA);
  EXPECT_EQ(get(fd, BASE + 2 * UNIT, UNIT), cutBlock) << "the read does not end at the new end";
  EXPECT_EQ(get(fd, BASE + 5 * UNIT, 10), Bytes());
  ASSERT_EQ(plClose(fd), 0);
  Bytes want = pattern(1000);
  want.resize(static_cast<size_t>(end));
  std::fill(want.begin() + BASE + 2 * UNIT + 10, want.end(), 0xAA);
  EXPECT_EQ(readFile("f"), want) << "a write-back lengthened the file again, or lost a byte before the cut";
}

TEST_F(BlockCache, AReadThatMissesBringsInTheBlocksAfterItAsTheyAre) {
  const Bytes file = pattern(BASE + 40 * UNIT);
  int fd = cachedFile("f", file.size());
  put(fd, BASE + 3 * UNIT + 7, Bytes(5, 0xCC));  // held, not yet on disk
  int64_t held = plCacheBytes();
  EXPECT_EQ(get(fd, BASE + UNIT, UNIT), slice(file, BASE + UNIT, UNIT));
  EXPECT_GT(plCacheBytes(), 2 * held) << "block 2 came with block 1";
  Bytes want = file;
  std::fill(want.begin() + BASE + 3 * UNIT + 7, want.begin() + BASE + 3 * UNIT + 12, 0xCC);
  long reads = plCalls(PL_READ);
  for (int b = 0; b < 40; b++) EXPECT_EQ(get(fd, BASE + b * UNIT, UNIT), slice(want, BASE + b * UNIT, UNIT)) << b;
  EXPECT_EQ(plCalls(PL_READ) - reads, 40) << "one platform read per call, whatever the cache does beneath";
  EXPECT_EQ(plClose(fd), 0);
  EXPECT_EQ(readFile("f"), want);
}

TEST_F(BlockCache, EveryDescriptorOfTheFileSeesTheSameBlocks) {
  int w = cachedFile("f", 800);
  put(w, BASE + UNIT + 1, Bytes(10, 0x55));
  int r = plOpenRead("f");  // opened after the write, never named cacheable
  ASSERT_GE(r, 0);
  EXPECT_EQ(get(r, BASE + UNIT + 1, 10), Bytes(10, 0x55));
  EXPECT_EQ(plClose(r), 0);
  EXPECT_EQ(get(w, BASE + UNIT + 1, 10), Bytes(10, 0x55));  // closing the reader dropped nothing
  EXPECT_EQ(plClose(w), 0);
  EXPECT_EQ(slice(readFile("f"), BASE + UNIT + 1, 10), Bytes(10, 0x55));
}

TEST_F(BlockCache, MemoryStaysWithinTheBudgetAndEvictedBlocksAreWrittenBack) {
  const int64_t budget = 8 * 1024;
  plCacheBudget(budget);
  // Blocks written in a scattered order, and in file order (where an
  // evicted block goes out with the dirty ones after it, in one call, and
  // those stay held), each read back later, many times more than the
  // budget holds.
  for (int step : {37, 1}) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::remove("f");
    int fd = cachedFile("f", BASE + 400 * UNIT);
    Bytes want = pattern(BASE + 400 * UNIT);
    for (int round = 0; round < 2; round++) {
      for (int i = 0; i < 400; i++) {
        int b = (i * step) % 400;
        Bytes rec(UNIT, static_cast<uint8_t>(b + round));
        put(fd, BASE + b * UNIT, rec);
        std::copy(rec.begin(), rec.end(), want.begin() + BASE + b * UNIT);
        ASSERT_LE(plCacheBytes(), budget);
        ASSERT_GT(plCacheBytes(), 0);
      }
    }
    for (int b = 0; b < 400; b += 13) EXPECT_EQ(get(fd, BASE + b * UNIT, UNIT), slice(want, BASE + b * UNIT, UNIT));
    EXPECT_LE(plCacheBytes(), budget);
    EXPECT_EQ(plClose(fd), 0);
    EXPECT_EQ(plCacheBytes(), 0);  // the last descriptor took the file's blocks with it
    EXPECT_EQ(readFile("f"), want);
  }
}

// Blocks of two sizes take each other's memory in turn: a block given back
// is handed out again only for a block of its own size, never overlapping
// one in use, and a file closed and opened again starts from its bytes.
TEST_F(BlockCache, FilesOfTwoBlockSizesShareTheBudgetWithoutTouchingEachOthersBlocks) {
  constexpr int32_t BIG = 3 * UNIT + 7;
  const int64_t budget = 12 * 1024;
  plCacheBudget(budget);
  const size_t smallSize = BASE + 300 * UNIT, bigSize = BASE + 100 * static_cast<size_t>(BIG);
  writeFile("small", pattern(smallSize));
  writeFile("big", pattern(bigSize));
  Bytes wantSmall = pattern(smallSize), wantBig = pattern(bigSize);
  int small = plOpenRW("small"), big = plOpenRW("big");
  ASSERT_GE(small, 0);
  ASSERT_GE(big, 0);
  ASSERT_EQ(plCacheFile(small, BASE, UNIT), 0);
  ASSERT_EQ(plCacheFile(big, BASE, BIG), 0);
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 300; i++) {
      const int a = (i * 41 + round) % 300, b = (i * 17 + round) % 100;
      Bytes recA(UNIT, static_cast<uint8_t>(i + round)), recB(BIG, static_cast<uint8_t>(3 * i + round));
      put(small, BASE + a * UNIT, recA);
      put(big, BASE + b * BIG, recB);
      std::copy(recA.begin(), recA.end(), wantSmall.begin() + BASE + a * UNIT);
      std::copy(recB.begin(), recB.end(), wantBig.begin() + BASE + b * BIG);
      ASSERT_EQ(get(small, BASE + a * UNIT, UNIT), recA);
      ASSERT_EQ(get(big, BASE + b * BIG, BIG), recB);
      ASSERT_LE(plCacheBytes(), budget);
    }
    if (round == 1) {  // its blocks go back; it comes again with its bytes from the file
      ASSERT_EQ(plClose(big), 0);
      big = plOpenRW("big");
      ASSERT_GE(big, 0);
      ASSERT_EQ(plCacheFile(big, BASE, BIG), 0);
    }
  }
  for (int a = 0; a < 300; a++) ASSERT_EQ(get(small, BASE + a * UNIT, UNIT), slice(wantSmall, BASE + a * UNIT, UNIT));
  for (int b = 0; b < 100; b++) ASSERT_EQ(get(big, BASE + b * BIG, BIG), slice(wantBig, BASE + b * BIG, BIG));
  EXPECT_EQ(plClose(small), 0);
  EXPECT_EQ(plClose(big), 0);
  EXPECT_EQ(readFile("small"), wantSmall);
  EXPECT_EQ(readFile("big"), wantBig);
}

// A budget above the default: the cache holds more blocks than the default
// would (its ring grows many times meanwhile), never more than the budget,
// and every block keeps its bytes.
TEST_F(BlockCache, ABudgetAboveTheDefaultHoldsMoreBlocksAndEachKeepsItsBytes) {
  constexpr int32_t NODE = 369;
  const int64_t budget = savedBudget + savedBudget / 2;
  const int blocks = static_cast<int>(savedBudget / NODE) + 2000;  // more than the default holds
  plCacheBudget(budget);
  const size_t size = BASE + static_cast<size_t>(NODE) * static_cast<size_t>(blocks);
  writeFile("many", pattern(size));
  Bytes want = pattern(size);
  int fd = plOpenRW("many");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(plCacheFile(fd, BASE, NODE), 0);
  for (int i = 0; i < blocks; i++) {
    const int b = static_cast<int>((static_cast<int64_t>(i) * 7919) % blocks);
    Bytes rec(NODE, static_cast<uint8_t>(b * 13 + 5));
    put(fd, BASE + static_cast<int64_t>(b) * NODE, rec);
    std::copy(rec.begin(), rec.end(), want.begin() + BASE + static_cast<long>(b) * NODE);
    if (i % 97 == 0) {  // one written earlier, read back at once
      const int c = static_cast<int>((static_cast<int64_t>(i / 2) * 7919) % blocks);
      ASSERT_EQ(get(fd, BASE + static_cast<int64_t>(c) * NODE, NODE), slice(want, BASE + static_cast<size_t>(c) * NODE, NODE));
    }
  }
  EXPECT_GT(plCacheBytes(), savedBudget);
  EXPECT_LE(plCacheBytes(), budget);
  for (int b = 0; b < blocks; b++)
    ASSERT_EQ(get(fd, BASE + static_cast<int64_t>(b) * NODE, NODE), slice(want, BASE + static_cast<size_t>(b) * NODE, NODE)) << b;
  EXPECT_EQ(plClose(fd), 0);
  EXPECT_EQ(plCacheBytes(), 0);
  EXPECT_EQ(readFile("many"), want);
}

// Every allocation the cache makes (its table, its ring, each block) fails
// in turn, once and from then on: the file is left uncached or the bytes
// go straight to the system, every transfer succeeds as without the fault,
// and the file ends up with the same bytes.
TEST_F(BlockCache, AFailedAllocationOfTheCacheSendsTheBytesStraightThrough) {
  constexpr int BLOCKS = 300;
  plCacheBudget(16 * 1024);  // about a hundred blocks: the clock takes them over after that
  const size_t size = BASE + BLOCKS * UNIT;
  long runs = 0, uncached = 0;
  for (long count : {1L, -1L}) {
    for (long nth = 1;; nth++) {
      SCOPED_TRACE("allocation " + std::to_string(nth) + (count == 1 ? " fails once" : " fails from then on"));
      writeFile("f", pattern(size));
      Bytes want = pattern(size);
      plFaultReset();
      plFaultAt(PL_ALLOC, nth, PL_FAIL, count);
      int fd = plOpenRW("f");
      ASSERT_GE(fd, 0);
      if (plCacheFile(fd, BASE, UNIT) != 0) uncached++;
      for (int i = 0; i < 2 * BLOCKS; i++) {
        const int b = (i * 37) % BLOCKS;
        Bytes rec(UNIT / 2, static_cast<uint8_t>(i));  // half a block: the rest must come from the file
        put(fd, BASE + b * UNIT + 7, rec);
        std::copy(rec.begin(), rec.end(), want.begin() + BASE + b * UNIT + 7);
        const int c = (i * 53) % BLOCKS;
        ASSERT_EQ(get(fd, BASE + c * UNIT, UNIT), slice(want, BASE + c * UNIT, UNIT));
      }
      ASSERT_EQ(plClose(fd), 0);
      EXPECT_EQ(readFile("f"), want);
      EXPECT_EQ(plCacheBytes(), 0);
      const long calls = plCalls(PL_ALLOC);
      if (calls < nth) break;
      runs++;
      EXPECT_EQ(plFaultsAbsorbed(), count == 1 ? 1 : calls - nth + 1) << "every failed allocation was worked around";
      EXPECT_EQ(plOwnAllocs(), calls);
    }
  }
  plFaultReset();
  EXPECT_GT(runs, 100) << "each block's allocation failed once";
  EXPECT_EQ(uncached, 2) << "the table's allocation, the first, leaves the file uncached";
}

// /dev/full takes no byte: every write-back of a block fails with ENOSPC.
TEST_F(BlockCache, AFailedWriteBackFailsTheSyncAndTheCloseThatMeetIt) {
  int fd = plOpenRW("/dev/full");
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(plCacheFile(fd, 0, UNIT), 0);
  Bytes rec(UNIT, 0x42);
  ASSERT_EQ(plWrite(fd, rec.data(), UNIT), UNIT);  // held
  // A budget of a few blocks: blocks written in file order are evicted
  // with the dirty run after them, which fails; each stays dirty, and the
  // writes go on (straight through, failing, once no block can be had).
  const int64_t was = plCacheBudget(4 * (UNIT + 128));
  for (int b = 1; b < 12; b++) {
    ASSERT_EQ(plSeek(fd, b * UNIT), 0);
    (void)plWrite(fd, rec.data(), UNIT);  // fails once the blocks are spent: what is asked next is the sync
  }
  plCacheBudget(was);
  EXPECT_EQ(plSync(fd), -1);
  EXPECT_EQ(plError(), ENOSPC);
  EXPECT_EQ(plSync(fd), -1) << "the block stays dirty for the next try";
  EXPECT_EQ(plClose(fd), -1);
  EXPECT_EQ(plError(), ENOSPC);
  EXPECT_EQ(plCacheBytes(), 0);
}

TEST_F(BlockCache, AWriteThatFindsNoBlockGoesThroughAndReportsItsFailure) {
  int fd = plOpenRW("/dev/full");
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  plCacheBudget(4 * 1024);
  ASSERT_EQ(plCacheFile(fd, 0, UNIT), 0);
  // The dirty blocks that fill the budget can never be written back, so a
  // later write finds no block and meets the full disk itself.
  Bytes rec(UNIT, 0x42);
  int32_t result = UNIT;
  for (int i = 0; i < 200 && result == UNIT; i++) {
    ASSERT_EQ(plSeek(fd, i * UNIT), 0);
    result = plWrite(fd, rec.data(), UNIT);
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(plError(), ENOSPC);
  EXPECT_LE(plCacheBytes(), 4 * 1024);
  EXPECT_EQ(plClose(fd), -1);
}

// ---- Appends that wait ----

// A file of BASE bytes whose appends may wait, with three records
// appended after its first bytes.
int appendedFile(Bytes* want) {
  writeFile("a", Bytes(BASE, 0x07));
  int fd = plOpenRW("a");
  EXPECT_GE(fd, 0);
  EXPECT_EQ(plBufferAppends(fd, BASE), 0);
  *want = Bytes(BASE, 0x07);
  for (int i = 0; i < 3; i++) {
    Bytes rec(UNIT, static_cast<uint8_t>(0x40 + i));
    EXPECT_EQ(plSeek(fd, BASE + i * UNIT), 0);
    EXPECT_EQ(plWrite(fd, rec.data(), UNIT), UNIT);
    want->insert(want->end(), rec.begin(), rec.end());
  }
  return fd;
}

TEST_F(BlockCache, AppendsWaitUntilASyncCloseOtherWriteOrReadOfThemComes) {
  struct Case {
    const char* what;
    std::function<void(int fd, Bytes* want)> act;
  };
  const std::vector<Case> cases = {
      {"a sync", [](int fd, Bytes*) { ASSERT_EQ(plSync(fd), 0); }},
      {"a close", [](int fd, Bytes*) { ASSERT_EQ(plClose(fd), 0); }},
      {"a write of the bytes before them",
       [](int fd, Bytes* want) {
         put(fd, 2, Bytes(3, 0x99));
         std::fill(want->begin() + 2, want->begin() + 5, 0x99);
       }},
      {"a write over one of them",
       [](int fd, Bytes* want) {
         put(fd, BASE + UNIT + 1, Bytes(2, 0x98));
         std::fill(want->begin() + BASE + UNIT + 1, want->begin() + BASE + UNIT + 3, 0x98);
       }},
      {"a read of one of them", [](int fd, Bytes* want) { ASSERT_EQ(get(fd, BASE + UNIT, UNIT), slice(*want, BASE + UNIT, UNIT)); }},
      {"a read through another descriptor",
       [](int, Bytes* want) {
         int r = plOpenRead("a");
         ASSERT_GE(r, 0);
         ASSERT_EQ(get(r, BASE + 2 * UNIT, UNIT), slice(*want, BASE + 2 * UNIT, UNIT));
         ASSERT_EQ(plClose(r), 0);
       }},
      {"a truncation",
       [](int fd, Bytes* want) {
         ASSERT_EQ(plTruncate(fd, BASE + UNIT + 5), 0);
         want->resize(BASE + UNIT + 5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes want;
    int fd = appendedFile(&want);
    // Reading bytes that do not wait leaves them waiting.
    EXPECT_EQ(get(fd, 0, BASE), Bytes(BASE, 0x07));
    EXPECT_EQ(readFile("a").size(), static_cast<size_t>(BASE)) << "the appends went out at once";
    EXPECT_EQ(plSize(fd), BASE + 3 * UNIT) << "the length counts what waits";
    c.act(fd, &want);
    EXPECT_EQ(readFile("a"), want);
    if (std::string(c.what) != "a close") {
      EXPECT_EQ(plClose(fd), 0);
    }
    EXPECT_EQ(readFile("a"), want);
  }
}

TEST_F(BlockCache, AFullAppendBufferGoesOutInOneWrite) {
  constexpr int32_t BIG = 64 * 1024;
  writeFile("a", Bytes(BASE, 0));
  int fd = plOpenRW("a");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(plBufferAppends(fd, BASE), 0);
  Bytes want(BASE, 0);
  for (int i = 0; i < 17; i++) {  // 1 MiB waits; the seventeenth does not fit
    Bytes rec(BIG, static_cast<uint8_t>(i));
    ASSERT_EQ(plSeek(fd, BASE + i * BIG), 0);
    ASSERT_EQ(plWrite(fd, rec.data(), BIG), BIG);
    want.insert(want.end(), rec.begin(), rec.end());
  }
  EXPECT_EQ(readFile("a"), slice(want, 0, BASE + 16 * BIG));
  EXPECT_EQ(plClose(fd), 0);
  EXPECT_EQ(readFile("a"), want);
}

TEST_F(BlockCache, NoAppendWaitsPastTheFileSizeLimitOrWithTheCacheOff) {
  plCacheBudget(0);
  writeFile("off", Bytes(BASE, 0));
  int fd = plOpenRW("off");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plBufferAppends(fd, BASE), -1);
  EXPECT_EQ(plClose(fd), 0);
  plCacheBudget(savedBudget);
  // In a child: the limit holds for the whole process.
  writeFile("a", Bytes(BASE, 0));
  pid_t pid = fork();
  if (pid == 0) {
    plIgnoreFileSizeSignal();
    struct rlimit limit = {BASE + 2 * UNIT, BASE + 2 * UNIT};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    int c = plOpenRW("a");
    if (c < 0 || plBufferAppends(c, BASE) != 0) _exit(3);
    Bytes rec(UNIT, 0x5A);
    for (int i = 0; i < 2; i++)
      if (plSeek(c, BASE + i * UNIT) != 0 || plWrite(c, rec.data(), UNIT) != UNIT) _exit(4);
    // The third meets the limit at once, not when the buffer goes out.
    if (plSeek(c, BASE + 2 * UNIT) != 0 || plWrite(c, rec.data(), UNIT) != -1 || plError() != EFBIG) _exit(5);
    _exit(plClose(c) == 0 ? 0 : 6);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Bytes want(BASE, 0);
  want.insert(want.end(), 2 * UNIT, 0x5A);
  EXPECT_EQ(readFile("a"), want);
}

// Blocks written in file order leave the cache in runs, one call for a
// block and the dirty ones after it. A run that the system takes only in
// part (here the file-size limit) loses nothing: what was not written
// stays dirty, and once the system takes writes again the sync writes
// every block that a write was told it holds.
TEST_F(BlockCache, ARunThatGoesOutOnlyInPartLosesNoBlock) {
  constexpr int BLOCKS = 12;
  writeFile("f", pattern(BASE + BLOCKS * UNIT));
  Bytes want = pattern(BASE + BLOCKS * UNIT);
  pid_t pid = fork();
  if (pid == 0) {
    plIgnoreFileSizeSignal();
    plCacheBudget(4 * (UNIT + 128));  // a few blocks
    int fd = plOpenRW("f");
    if (fd < 0 || plCacheFile(fd, BASE, UNIT) != 0) _exit(2);
    struct rlimit was;
    if (getrlimit(RLIMIT_FSIZE, &was) != 0) _exit(3);
    struct rlimit low = {BASE + 2 * UNIT, was.rlim_max};
    if (setrlimit(RLIMIT_FSIZE, &low) != 0) _exit(3);
    Bytes accepted(BLOCKS, 0);
    for (int b = 0; b < BLOCKS; b++) {
      Bytes rec(UNIT, static_cast<uint8_t>(0xA0 + b));
      if (plSeek(fd, BASE + b * UNIT) != 0) _exit(4);
      accepted[static_cast<size_t>(b)] = plWrite(fd, rec.data(), UNIT) == UNIT;
    }
    if (setrlimit(RLIMIT_FSIZE, &was) != 0) _exit(5);
    if (plSync(fd) != 0 || plClose(fd) != 0) _exit(6);
    // Tell the parent which writes were taken: one byte a block.
    FILE* out = std::fopen("accepted", "wb");
    if (out == nullptr || std::fwrite(accepted.data(), 1, accepted.size(), out) != accepted.size()) _exit(7);
    _exit(std::fclose(out) == 0 ? 0 : 7);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Bytes accepted = readFile("accepted");
  ASSERT_EQ(accepted.size(), static_cast<size_t>(BLOCKS));
  int taken = 0;
  for (int b = 0; b < BLOCKS; b++) {
    if (accepted[static_cast<size_t>(b)] == 0) continue;
    taken++;
    std::fill_n(want.begin() + BASE + b * UNIT, UNIT, static_cast<uint8_t>(0xA0 + b));
  }
  EXPECT_GT(taken, 4) << "more blocks were held than the limit let out at first";
  EXPECT_EQ(readFile("f"), want);
}

// ---- The engine above the cache ----

// One workload of the engine: a database of three indexes with duplicate
// keys, records added, updated and deleted (splits, merges, a free chain),
// synced, then closed. Returns the files as the sync left them on disk.
struct Outcome {
  std::vector<Bytes> afterSync;
  std::vector<Bytes> afterClose;
  long calls[PL_OPS];  // allocations: the engine's, without the platform's own
};

const char* const FILES[] = {"w.dt", "w.nx0", "w.nx1", "w.nx2"};

Outcome workload() {
  Outcome o{};
  plFaultReset();
  const KeyDef keys[] = {{0, 8}, {8, 6}, {20, 4}, {-1, 0}};
  btCreate("w", 40, keys, 1);
  int db = btOpen("w");
  EXPECT_NE(db, 0);
  uint8_t rec[40];
  for (int i = 0; i < 1500; i++) {
    std::memset(rec, 0, sizeof rec);
    std::snprintf(reinterpret_cast<char*>(rec), 8, "k%05d", (i * 7919) % 1000);
    std::snprintf(reinterpret_cast<char*>(rec + 8), 6, "%c%03d", 'a' + i % 26, i % 97);
    std::snprintf(reinterpret_cast<char*>(rec + 20), 4, "%02d", i % 13);
    EXPECT_EQ(btAdd(db, rec), 1);
    if (i % 5 == 4) {
      rec[30] = static_cast<uint8_t>(i + 1);
      rec[9] ^= 0x20;  // a key that changes case: the same place in index 1
      EXPECT_EQ(btUpdate(db, rec), 1);
    }
    if (i % 3 == 2) {
      EXPECT_EQ(btDelete(db), 1);
    }
  }
  EXPECT_EQ(btSync(db), 1);
  for (const char* f : FILES) o.afterSync.push_back(readFile(f));
  EXPECT_EQ(btClose(db), 1);
  for (const char* f : FILES) o.afterClose.push_back(readFile(f));
  for (int op = 0; op < PL_OPS; op++) o.calls[op] = plCalls(static_cast<PlOp>(op));
  o.calls[PL_ALLOC] -= plOwnAllocs();
  for (const char* f : FILES) EXPECT_EQ(plRemove(f), 0) << f;
  return o;
}

TEST_F(BlockCache, TheEngineMakesTheSameCallsAndLeavesTheSameBytesWithTheCacheAsWithout) {
  plCacheBudget(0);
  const Outcome plain = workload();
  ASSERT_EQ(plain.afterSync, plain.afterClose) << "a sync leaves nothing for the close to write";
  for (int64_t budget : {int64_t{2 * 1024}, int64_t{64 * 1024}, savedBudget}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    plCacheBudget(budget);
    const Outcome cached = workload();
    for (int f = 0; f < 4; f++) {
      EXPECT_EQ(cached.afterSync[f], plain.afterSync[f]) << FILES[f] << ": everything is on disk after btSync";
      EXPECT_EQ(cached.afterClose[f], plain.afterClose[f]) << FILES[f];
    }
    for (int op = 0; op < PL_OPS; op++) EXPECT_EQ(cached.calls[op], plain.calls[op]) << "op " << op;
  }
}

// A conversion of a fixed sample leaves exactly the bytes it left before
// the block cache existed (FNV-1a of each file, taken from that build), and
// so does mksample, which builds the old system through the engine.
uint64_t fnv1a(const Bytes& b) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

TEST_F(BlockCache, AConversionOfAFixedSampleWritesTheBytesItAlwaysWrote) {
  ASSERT_EQ(run("mksample", {"old", "-n", "3000", "--seed", "7", "--indexes", "3", "--delete", "7"}).status, 0);
  ASSERT_EQ(run("dbmove", {"old", "new"}).status, 0);
  const std::pair<const char*, uint64_t> want[] = {
      {"old.hdr", 0x398ac149569fa0b8ULL}, {"old.dt", 0xe1a8761146f41b45ULL},
      {"old.nx0", 0x4b310000a6c3ab09ULL}, {"old.nx1", 0x5be6fe8bad766e9dULL},
      {"old.nx2", 0xf0be4c804a0f2de5ULL}, {"new.hdr", 0x575eaa011d02a9b3ULL},
      {"new.dt", 0x404d43eda1e6caacULL},  {"new.nx0", 0xd83ca3be83b502a2ULL},
      {"new.nx1", 0xa8efbaf52f4024fbULL}, {"new.nx2", 0xfb1a4503dea15ed4ULL},
  };
  for (const auto& [file, sum] : want) EXPECT_EQ(fnv1a(readFile(file)), sum) << file;
}

}  // namespace
