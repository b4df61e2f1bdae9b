// Record allocation: numbers handed out at the end of a file and from the
// free chain, the chain as it lies on disk, the 24-bit limit, and what a
// failed allocation or free leaves behind.
#include <algorithm>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "platform/platform.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"

namespace {

class Alloc : public TempDirTest {
 protected:
  void TearDown() override {
    plFaultReset();
    for (int i = 0; i < MAX_FILES; i++)
      if (filSlot(i)->handle != 0) (void)filClose(i);  // cleanup: each test judged its files
    (void)pagFlushAll();  // cleanup
    TempDirTest::TearDown();
  }

  // An open data file of recLen-byte records holding `count` records,
  // every byte of record n being 0xe0 + n.
  int makeData(int16_t recLen, int count) {
    EXPECT_EQ(filCreate("d.dt", recLen, FILE_DATA, 0), 0);
    int s = filOpen("d.dt");
    EXPECT_GE(s, 0);
    for (int n = 1; n <= count; n++) {
      EXPECT_EQ(filAlloc(s), n);
      Bytes rec(static_cast<size_t>(recLen), static_cast<uint8_t>(0xe0 + n));
      EXPECT_EQ(filWriteRec(s, n, rec.data()), recLen);
    }
    return s;
  }

  // An open index of 1-byte keys (103-byte records) with `count` nodes.
  int makeIndex(int count) {
    EXPECT_EQ(filCreate("i.nx0", 1, FILE_INDEX, 0), 0);
    int s = filOpen("i.nx0");
    EXPECT_GE(s, 0);
    for (int n = 1; n <= count; n++) {
      EXPECT_EQ(filAlloc(s), n);
      uint8_t* p = pagWrite(s, n);
      EXPECT_NE(p, nullptr);
      if (p) std::fill(p, p + 103, static_cast<uint8_t>(0xe0 + n));
    }
    EXPECT_EQ(filFlush(s), 0);
    return s;
  }

  Bytes record(const std::string& name, int n, int recLen) {
    Bytes f = readFile(name);
    size_t off = HEADER_SIZE + static_cast<size_t>(n - 1) * static_cast<size_t>(recLen);
    if (f.size() < off + static_cast<size_t>(recLen)) return {};
    return Bytes(f.begin() + static_cast<long>(off), f.begin() + static_cast<long>(off) + recLen);
  }

  static Bytes link(const char* first4, int recLen) {
    Bytes b = hex(first4);
    b.resize(static_cast<size_t>(recLen), 0);
    return b;
  }
};

TEST_F(Alloc, ANewFileHandsOutNumbersInOrderAndWritesNothing) {
  ASSERT_EQ(filCreate("d.dt", 10, FILE_DATA, 0), 0);
  int s = filOpen("d.dt");
  filAllocFlagClear();
  long writes = plCalls(PL_WRITE);
  for (int n = 1; n <= 4; n++) EXPECT_EQ(filAlloc(s), n);
  EXPECT_EQ(filSlot(s)->recCount, 4);
  EXPECT_EQ(filAllocFlag(), 1);
  EXPECT_EQ(plCalls(PL_WRITE) - writes, 0);
  EXPECT_EQ(readFile("d.dt").size(), 157u);
}

// Free 3 and then 5 of five records: the chain runs 5 -> 3 -> end, and is
// used up last-in first-out before the file grows.
TEST_F(Alloc, TheFreeChainOfADataFileOnDisk) {
  int s = makeData(8, 5);
  ASSERT_EQ(filFree(s, 3), 0);
  ASSERT_EQ(filFree(s, 5), 0);
  EXPECT_EQ(filSlot(s)->freeHead, 5);
  EXPECT_EQ(filSlot(s)->recCount, 3);
  EXPECT_EQ(toHex(record("d.dt", 5, 8)), "03 00 00 00 00 00 00 00");
  EXPECT_EQ(toHex(record("d.dt", 3, 8)), "00 00 00 00 00 00 00 00");
  EXPECT_EQ(toHex(record("d.dt", 4, 8)), "e4 e4 e4 e4 e4 e4 e4 e4");
  ASSERT_EQ(filFlush(s), 0);
  Bytes h = readFile("d.dt");
  EXPECT_EQ(toHex(Bytes(h.begin() + HDR_FREEHEAD, h.begin() + HDR_FREEHEAD + 4)), "05 00 00 00");
  EXPECT_EQ(toHex(Bytes(h.begin() + HDR_RECCOUNT, h.begin() + HDR_RECCOUNT + 4)), "03 00 00 00");

  EXPECT_EQ(filAlloc(s), 5);
  EXPECT_EQ(filSlot(s)->freeHead, 3);
  EXPECT_EQ(filAlloc(s), 3);
  EXPECT_EQ(filSlot(s)->freeHead, 0);
  EXPECT_EQ(filAlloc(s), 6);
  EXPECT_EQ(filSlot(s)->recCount, 6);
  // Reusing a record writes nothing: it still holds its link until the
  // caller overwrites it.
  EXPECT_EQ(toHex(record("d.dt", 5, 8)), "03 00 00 00 00 00 00 00");
}

// Only the allocation just made at the end of the file can be taken back:
// one from the free chain, an older one, or one followed by a free cannot.
TEST_F(Alloc, AnAllocationAtTheEndIsTakenBackWithoutAWrite) {
  struct Case {
    const char* what;
    void (*before)(int s);  // what happens between the allocation and the undo
    bool fromChain;         // free record 2 first, so that the chain hands it out
    int expect;
  };
  const Case cases[] = {
      {"the last allocation, at the end", [](int) {}, false, 0},
      {"from the free chain", [](int) {}, true, -1},
      {"an older allocation", [](int s) { EXPECT_EQ(filAlloc(s), 5); }, false, -1},
      {"followed by a free", [](int s) { EXPECT_EQ(filFree(s, 1), 0); }, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int s = makeData(8, 3);
    if (c.fromChain) {
      ASSERT_EQ(filFree(s, 2), 0);
    }
    const int32_t n = filAlloc(s);
    ASSERT_EQ(n, c.fromChain ? 2 : 4);
    c.before(s);
    const FileSlot before = *filSlot(s);
    const long writes = plCalls(PL_WRITE);
    EXPECT_EQ(filUnalloc(s, n), c.expect);
    EXPECT_EQ(plCalls(PL_WRITE), writes);
    EXPECT_EQ(filSlot(s)->recCount, before.recCount - (c.expect == 0 ? 1 : 0));
    EXPECT_EQ(filSlot(s)->freeHead, before.freeHead);
    if (c.expect == 0) {
      EXPECT_EQ(filAlloc(s), n) << "the number is handed out again";
    }
    ASSERT_EQ(filClose(s), 0);
    ASSERT_EQ(std::remove("d.dt"), 0);
  }
}

TEST_F(Alloc, TheFreeChainOfAnIndexGoesThroughTheCache) {
  int s = makeIndex(5);
  ASSERT_EQ(filFree(s, 3), 0);
  ASSERT_EQ(filFree(s, 5), 0);
  EXPECT_EQ(pagSlot(0)->page, 3);
  EXPECT_EQ(pagSlot(1)->page, 5);
  EXPECT_TRUE(pagSlot(0)->dirty && pagSlot(1)->dirty);
  EXPECT_EQ(record("i.nx0", 3, 103), Bytes(103, 0xe3));  // not on disk yet
  ASSERT_EQ(filFlush(s), 0);
  EXPECT_EQ(record("i.nx0", 5, 103), link("03 00 00 00", 103));
  EXPECT_EQ(record("i.nx0", 3, 103), link("00 00 00 00", 103));
  EXPECT_EQ(get32(readFile("i.nx0").data() + HDR_FREEHEAD), 5);
  EXPECT_EQ(get32(readFile("i.nx0").data() + HDR_RECCOUNT), 3);

  long reads = plCalls(PL_READ);
  EXPECT_EQ(filAlloc(s), 5);  // loads node 5 into the cache
  EXPECT_EQ(plCalls(PL_READ) - reads, 1);
  EXPECT_EQ(pagSlot(0)->page, 5);
  EXPECT_EQ(filAlloc(s), 3);
  EXPECT_EQ(filAlloc(s), 6);
}

TEST_F(Alloc, AFreedNodeIsTakenBackFromItsCachedPageWithoutADiskRead) {
  int s = makeIndex(4);
  ASSERT_EQ(filFree(s, 2), 0);
  long reads = plCalls(PL_READ), writes = plCalls(PL_WRITE);
  EXPECT_EQ(filAlloc(s), 2);
  EXPECT_EQ(filSlot(s)->freeHead, 0);
  EXPECT_EQ(filSlot(s)->recCount, 4);
  EXPECT_EQ(plCalls(PL_READ) - reads, 0);
  EXPECT_EQ(plCalls(PL_WRITE) - writes, 0);
}

TEST_F(Alloc, NoNumberAboveTwentyFourBitsIsHandedOut) {
  ASSERT_EQ(filCreate("d.dt", 10, FILE_DATA, 0), 0);
  int s = filOpen("d.dt");
  filSlot(s)->recCount = MAX_3BYTE - 1;
  EXPECT_EQ(filAlloc(s), 16777215);
  filAllocFlagClear();
  EXPECT_EQ(filAlloc(s), -1);
  EXPECT_EQ(filSlot(s)->recCount, 16777215);  // the increment is taken back
  EXPECT_EQ(filAllocFlag(), 1);
  EXPECT_EQ(filAlloc(s), -1);
  EXPECT_EQ(filSlot(s)->recCount, 16777215);
}

// A damaged free chain can name a record beyond 24 bits that still lies
// inside a (large, here sparse) file; it is no more handed out than a new
// one would be.
TEST_F(Alloc, NoChainedNumberAboveTwentyFourBitsIsHandedOut) {
  ASSERT_EQ(filCreate("d.dt", 1, FILE_DATA, 0), 0);
  Bytes f = readFile("d.dt");
  put32(f.data() + HDR_FREEHEAD, MAX_3BYTE + 1);
  put32(f.data() + HDR_RECCOUNT, 2);
  writeFile("d.dt", f);
  ASSERT_EQ(truncate("d.dt", HEADER_SIZE + MAX_3BYTE + 1), 0);  // record 2^24 exists
  int s = filOpen("d.dt");
  ASSERT_EQ(s, 0);
  EXPECT_EQ(filAlloc(s), -1);
  EXPECT_EQ(filSlot(s)->recCount, 2);
  EXPECT_EQ(filSlot(s)->freeHead, MAX_3BYTE + 1);
}

TEST_F(Alloc, AFreeRecordThatCannotBeReadIsNotHandedOut) {
  struct Case {
    FaultCase fault;
    bool index;
  } cases[] = {
      {{"data file, failed read", PL_READ, PL_FAIL}, false},
      {{"data file, short read", PL_READ, PL_SHORT}, false},
      {{"data file, no buffer", PL_ALLOC, PL_FAIL}, false},
      {{"index, failed read", PL_READ, PL_FAIL}, true},
      {{"index, short read", PL_READ, PL_SHORT}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.what);
    int s = c.index ? makeIndex(4) : makeData(8, 4);
    ASSERT_EQ(filFree(s, 2), 0);
    // the free node now has to come from disk
    if (c.index) {
      ASSERT_EQ(filFlush(s), 0);
    }
    filAllocFlagClear();
    c.fault.inject();
    EXPECT_EQ(filAlloc(s), -1);
    plFaultReset();
    EXPECT_EQ(filSlot(s)->recCount, 3);
    EXPECT_EQ(filSlot(s)->freeHead, 2);
    EXPECT_EQ(filAllocFlag(), 1);
    if (c.index) {
      EXPECT_EQ(pagSlot(0)->page, 0);  // no half-loaded page stays cached
    }
    EXPECT_EQ(filAlloc(s), 2);
    ASSERT_EQ(filClose(s), 0);
    std::remove(c.index ? "i.nx0" : "d.dt");
  }
}

TEST_F(Alloc, AFailedFreeChangesNothing) {
  const FaultCase cases[] = {
      {"no buffer", PL_ALLOC, PL_FAIL},
      {"failed write", PL_WRITE, PL_FAIL},
      {"failed seek", PL_SEEK, PL_FAIL},
      {"short write", PL_WRITE, PL_SHORT},
  };
  int s = makeData(8, 4);
  ASSERT_EQ(filFlush(s), 0);  // the records appended may wait until then
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    plFaultReset();
    c.inject();
    EXPECT_EQ(filFree(s, 3), -1);
    EXPECT_EQ(filSlot(s)->recCount, 4);
    EXPECT_EQ(filSlot(s)->freeHead, 0);
    // A short write may leave half the link behind; the others touch nothing.
    if (c.how != PL_SHORT) {
      EXPECT_EQ(toHex(record("d.dt", 3, 8)), "e3 e3 e3 e3 e3 e3 e3 e3");
    }
  }
}

TEST_F(Alloc, AFreeOfANodeFailsWhenNoPageCanBeClaimed) {
  int s = makeIndex(8);
  // Five dirty pages: claiming a sixth must first write one back.
  for (int n = 1; n <= 5; n++) ASSERT_NE(pagWrite(s, n), nullptr);
  plFaultAt(PL_WRITE, 1, PL_FAIL, -1);
  EXPECT_EQ(filFree(s, 7), -1);
  EXPECT_EQ(filSlot(s)->recCount, 8);
  EXPECT_EQ(filSlot(s)->freeHead, 0);
  for (int i = 0; i < CACHE_PAGES; i++) EXPECT_NE(pagSlot(i)->page, 7);
  plFaultReset();
  EXPECT_EQ(filFree(s, 7), 0);
  EXPECT_EQ(filSlot(s)->freeHead, 7);
}

}  // namespace
