// The five-page cache over index records: which slot a miss replaces,
// when pages reach the disk, what a flush leaves, and what failed
// write-backs and loads leave behind.
#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"

namespace {

constexpr int REC = 14 * 1 + 89;  // an index of 1-byte keys: 103-byte records

class PageCache : public TempDirTest {
 protected:
  int ix = -1;
  int64_t blockBudget = 0;

  // An index "a.nx0" of 8 records, record n filled with n, flushed (so the
  // cache is empty and the clock at 1) and then marked in use, so that a
  // write-back costs exactly one disk write. The platform's block cache
  // beneath is off, so that what the page cache hands down is on disk at
  // once.
  void SetUp() override {
    TempDirTest::SetUp();
    blockBudget = plCacheBudget(0);
    ix = makeIndex("a.nx0", 0x00);
  }

  void TearDown() override {
    plFaultReset();
    for (int i = 0; i < MAX_FILES; i++)
      if (filSlot(i)->handle != 0) (void)filClose(i);  // cleanup: each test judged its files
    (void)pagFlushAll();  // cleanup
    plCacheBudget(blockBudget);
    TempDirTest::TearDown();
  }

  int makeIndex(const std::string& name, uint8_t tag) {
    EXPECT_EQ(filCreate(name.c_str(), 1, FILE_INDEX, 0), 0);
    int s = filOpen(name.c_str());
    EXPECT_GE(s, 0);
    for (int n = 1; n <= 8; n++) {
      Bytes rec(REC, static_cast<uint8_t>(tag | n));
      EXPECT_EQ(filWriteRec(s, n, rec.data()), REC);
    }
    filSlot(s)->recCount = 8;
    EXPECT_EQ(filFlush(s), 0);
    Bytes rec(REC, static_cast<uint8_t>(tag | 8));
    EXPECT_EQ(filWriteRec(s, 8, rec.data()), REC);
    return s;
  }

  void readPages(std::initializer_list<int> pages, int f = -1) {
    for (int n : pages) ASSERT_NE(pagRead(f < 0 ? ix : f, n), nullptr) << "page " << n;
  }

  // Claims page n for writing and fills it with `fill`.
  void writePage(int n, uint8_t fill) {
    uint8_t* p = pagWrite(ix, n);
    ASSERT_NE(p, nullptr) << "page " << n;
    std::fill(p, p + REC, fill);
  }

  // The pages held, in slot order; "-" for an empty slot, "*" after a dirty one.
  static std::string held() {
    std::string s;
    for (int i = 0; i < CACHE_PAGES; i++) {
      const CacheSlot* c = pagSlot(i);
      if (i) s += ' ';
      s += c->page == 0 ? "-" : std::to_string(c->page) + (c->dirty ? "*" : "");
    }
    return s;
  }

  static std::string stamps() {
    std::string s;
    for (int i = 0; i < CACHE_PAGES; i++) s += (i ? " " : "") + std::to_string(pagSlot(i)->stamp);
    return s;
  }

  // Record n as it is on disk.
  Bytes disk(int n, const std::string& name = "a.nx0") {
    Bytes f = readFile(name);
    size_t off = HEADER_SIZE + static_cast<size_t>(n - 1) * REC;
    if (f.size() < off + REC) return {};
    return Bytes(f.begin() + static_cast<long>(off), f.begin() + static_cast<long>(off + REC));
  }

  static Bytes page(const uint8_t* p) { return Bytes(p, p + REC); }
  static Bytes filled(uint8_t b) { return Bytes(REC, b); }

  static bool emptySlot(int i) {
    const CacheSlot* c = pagSlot(i);
    if (c->owner || c->page || c->dirty || c->stamp) return false;
    for (uint8_t b : c->data)
      if (b) return false;
    return true;
  }
};

TEST_F(PageCache, TheSixthPageReplacesTheLeastRecentlyUsed) {
  readPages({1, 2, 3, 4, 5});
  EXPECT_EQ(held(), "1 2 3 4 5");
  EXPECT_EQ(stamps(), "1 2 3 4 5");
  EXPECT_EQ(pagClock(), 6);
  long reads = plCalls(PL_READ);
  const uint8_t* p = pagRead(ix, 6);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(plCalls(PL_READ) - reads, 1);
  EXPECT_EQ(held(), "6 2 3 4 5");
  EXPECT_EQ(page(p), filled(6));
  EXPECT_EQ(stamps(), "6 2 3 4 5");
}

TEST_F(PageCache, AHitOnPageOneMovesTheVictimToPageTwo) {
  readPages({1, 2, 3, 4, 5});
  long reads = plCalls(PL_READ);
  readPages({1});
  EXPECT_EQ(plCalls(PL_READ) - reads, 0);  // a hit costs no disk transfer
  EXPECT_EQ(stamps(), "6 2 3 4 5");
  readPages({6});
  EXPECT_EQ(held(), "1 6 3 4 5");
}

TEST_F(PageCache, AWriteClaimOfAnUncachedPageReadsNothing) {
  readPages({1, 2, 3, 4, 5});
  long reads = plCalls(PL_READ), writes = plCalls(PL_WRITE);
  const uint8_t* p = pagWrite(ix, 7);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(plCalls(PL_READ) - reads, 0);
  EXPECT_EQ(plCalls(PL_WRITE) - writes, 0);  // the victim was clean
  EXPECT_EQ(held(), "7* 2 3 4 5");
  EXPECT_EQ(page(p), filled(1));  // still the evicted page's bytes
  EXPECT_EQ(disk(7), filled(7));
}

TEST_F(PageCache, AWriteClaimOfACachedPageReusesItsBufferUntilWriteBack) {
  const uint8_t* r = pagRead(ix, 3);
  long writes = plCalls(PL_WRITE);
  uint8_t* w = pagWrite(ix, 3);
  EXPECT_EQ(w, r);
  EXPECT_EQ(page(w), filled(3));
  std::fill(w, w + REC, 0xaa);
  EXPECT_EQ(pagWrite(ix, 3), w);  // claiming it again writes nothing back first
  EXPECT_EQ(plCalls(PL_WRITE) - writes, 0);
  EXPECT_EQ(disk(3), filled(3));
  EXPECT_EQ(held(), "3* - - - -");
  ASSERT_EQ(pagFlushAll(), 0);
  EXPECT_EQ(plCalls(PL_WRITE) - writes, 1);
  EXPECT_EQ(disk(3), filled(0xaa));
}

TEST_F(PageCache, ADirtyPageIsServedFromTheCache) {
  writePage(2, 0xbb);
  long reads = plCalls(PL_READ);
  const uint8_t* p = pagRead(ix, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(page(p), filled(0xbb));
  EXPECT_EQ(plCalls(PL_READ) - reads, 0);
  EXPECT_EQ(held(), "2* - - - -");  // a hit leaves the page dirty
  EXPECT_EQ(disk(2), filled(2));
}

TEST_F(PageCache, ADirtyVictimIsWrittenBackBeforeTheNewPageIsLoaded) {
  for (int n = 1; n <= 5; n++) writePage(n, static_cast<uint8_t>(0x10 + n));
  EXPECT_EQ(held(), "1* 2* 3* 4* 5*");
  long reads = plCalls(PL_READ), writes = plCalls(PL_WRITE);
  const uint8_t* p = pagRead(ix, 6);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(plCalls(PL_WRITE) - writes, 1);
  EXPECT_EQ(plCalls(PL_READ) - reads, 1);
  EXPECT_EQ(disk(1), filled(0x11));
  EXPECT_EQ(disk(2), filled(2));  // the others wait for their turn
  EXPECT_EQ(page(p), filled(6));
  EXPECT_EQ(held(), "6 2* 3* 4* 5*");
}

TEST_F(PageCache, AFailedWriteBackLeavesTheVictimDirtyAndLoadsNothing) {
  for (int n = 1; n <= 5; n++) writePage(n, static_cast<uint8_t>(0x10 + n));
  struct Case {
    const char* what;
    PlFault how;
    bool claim;
  } cases[] = {
      {"pagRead, failed write", PL_FAIL, false},
      {"pagRead, short write", PL_SHORT, false},
      {"pagWrite, failed write", PL_FAIL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plFaultReset();
    plFaultAt(PL_WRITE, 1, c.how);
    uint8_t* p = c.claim ? pagWrite(ix, 6) : pagRead(ix, 6);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(plCalls(PL_READ), 0);  // no load was tried
    EXPECT_EQ(held(), "1* 2* 3* 4* 5*");
    EXPECT_EQ(page(pagSlot(0)->data), filled(0x11));
    EXPECT_EQ(pagSlot(0)->stamp, 1);
  }
  plFaultReset();
  ASSERT_NE(pagRead(ix, 6), nullptr);
  EXPECT_EQ(disk(1), filled(0x11));
  EXPECT_EQ(held(), "6 2* 3* 4* 5*");
}

TEST_F(PageCache, FlushWritesEveryDirtyPageEmptiesTheCacheAndResetsTheClock) {
  readPages({1});
  writePage(4, 0x44);
  writePage(2, 0x22);
  ASSERT_EQ(pagFlushAll(), 0);
  EXPECT_EQ(disk(4), filled(0x44));
  EXPECT_EQ(disk(2), filled(0x22));
  for (int i = 0; i < CACHE_PAGES; i++) EXPECT_TRUE(emptySlot(i)) << "slot " << i;
  EXPECT_EQ(pagClock(), 1);
  long reads = plCalls(PL_READ);
  const uint8_t* p = pagRead(ix, 1);
  EXPECT_EQ(plCalls(PL_READ) - reads, 1);
  EXPECT_EQ(page(p), filled(1));
  EXPECT_EQ(stamps(), "1 0 0 0 0");
}

TEST_F(PageCache, AFailedFlushLeavesTheWholeCacheAndTheIndexFlushFails) {
  readPages({5});
  writePage(1, 0x11);
  writePage(2, 0x22);
  writePage(3, 0x33);
  Bytes header = readFile("a.nx0");
  header.resize(HEADER_SIZE);
  std::string before = held() + " / " + stamps();
  uint16_t clock = pagClock();
  plFaultAt(PL_WRITE, 2, PL_FAIL);  // page 1 goes out, page 2 does not
  EXPECT_EQ(pagFlushAll(), -1);
  EXPECT_EQ(held() + " / " + stamps(), before);  // page 1 is still marked dirty
  EXPECT_EQ(pagClock(), clock);
  EXPECT_EQ(disk(1), filled(0x11));
  EXPECT_EQ(disk(2), filled(2));

  plFaultReset();
  plFaultAt(PL_WRITE, 1, PL_FAIL);
  filSlot(ix)->keyCount = 5;
  EXPECT_EQ(filFlush(ix), -1);
  EXPECT_EQ(held() + " / " + stamps(), before);
  Bytes now = readFile("a.nx0");
  now.resize(HEADER_SIZE);
  EXPECT_EQ(now, header);  // the header is not rewritten

  plFaultReset();
  EXPECT_EQ(filFlush(ix), 0);
  EXPECT_EQ(held(), "- - - - -");
  EXPECT_EQ(disk(2), filled(0x22));
  EXPECT_EQ(disk(3), filled(0x33));
  EXPECT_EQ(get32(readFile("a.nx0").data() + HDR_KEYCOUNT), 5);
}

TEST_F(PageCache, APageMarksItsFileInUseOnlyWhenItReachesTheDisk) {
  ASSERT_EQ(filFlush(ix), 0);
  auto inUse = [] { return get16(readFile("a.nx0").data() + HDR_INUSE); };
  ASSERT_EQ(inUse(), 0);
  writePage(1, 0x11);
  EXPECT_EQ(inUse(), 0);
  ASSERT_EQ(pagFlushAll(), 0);
  EXPECT_EQ(inUse(), 1);
  EXPECT_EQ(disk(1), filled(0x11));
  ASSERT_EQ(filFlush(ix), 0);
  EXPECT_EQ(inUse(), 0);
}

TEST_F(PageCache, TwoFilesKeepTheirOwnPagesOfTheSameNumber) {
  int other = makeIndex("b.nx0", 0xf0);
  const uint8_t* a = pagRead(ix, 1);
  const uint8_t* b = pagRead(other, 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(page(a), filled(0x01));
  EXPECT_EQ(page(b), filled(0xf1));
  EXPECT_EQ(pagSlot(0)->owner, ix);
  EXPECT_EQ(pagSlot(1)->owner, other);
  EXPECT_EQ(pagRead(ix, 1), a);

  // Flushing either index writes back the pages of both.
  writePage(2, 0x22);
  uint8_t* p = pagWrite(other, 2);
  ASSERT_NE(p, nullptr);
  std::fill(p, p + REC, 0xe2);
  ASSERT_EQ(filFlush(ix), 0);
  EXPECT_EQ(disk(2), filled(0x22));
  EXPECT_EQ(disk(2, "b.nx0"), filled(0xe2));
  EXPECT_EQ(held(), "- - - - -");
}

TEST_F(PageCache, AFailedLoadEmptiesTheVictimAndKeepsUsedSlotsAPrefix) {
  readPages({1, 2, 3, 4, 5});
  plFaultAt(PL_READ, 1, PL_SHORT);
  EXPECT_EQ(pagRead(ix, 6), nullptr);
  plFaultReset();
  // The victim, slot 0, took the last used page; the hole moved to the end.
  EXPECT_EQ(held(), "5 2 3 4 -");
  EXPECT_TRUE(emptySlot(4));
  readPages({2, 3, 4, 5});
  EXPECT_EQ(plCalls(PL_READ), 0);  // all still found: no page is cached twice
  readPages({6});
  EXPECT_EQ(held(), "5 2 3 4 6");
}

TEST_F(PageCache, AFailedLoadIntoAnEmptySlotLeavesItEmpty) {
  readPages({1, 2});
  EXPECT_EQ(pagRead(ix, 9), nullptr);  // beyond the end of the file
  EXPECT_EQ(held(), "1 2 - - -");
  EXPECT_TRUE(emptySlot(2));
  readPages({3});
  EXPECT_EQ(held(), "1 2 3 - -");
}

TEST_F(PageCache, AFailedLoadAfterAWriteBackLosesNoPage) {
  writePage(1, 0xcc);
  readPages({2, 3, 4, 5});
  EXPECT_EQ(pagRead(ix, 99), nullptr);
  EXPECT_EQ(held(), "5 2 3 4 -");  // page 1 is neither served nor written again
  EXPECT_EQ(disk(1), filled(0xcc));
  const uint8_t* p = pagRead(ix, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(page(p), filled(0xcc));
}

// A damaged node can name child 0 or a negative number. An empty slot
// holds page 0 of file 0, so without a check such a request "hits" it, and
// a claim for writing would leave a dirty slot that can never be written
// back.
TEST_F(PageCache, PageNumbersBelowOneAreRefused) {
  ASSERT_EQ(ix, 0);
  readPages({1, 2});
  std::string before = held() + " / " + stamps();
  for (int n : {0, -1}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(pagRead(ix, n), nullptr);
    EXPECT_EQ(pagWrite(ix, n), nullptr);
    EXPECT_EQ(held() + " / " + stamps(), before);
  }
  EXPECT_EQ(pagClock(), 3);
  readPages({3, 4, 5, 6});
  EXPECT_EQ(held(), "6 2 3 4 5");
  EXPECT_EQ(pagFlushAll(), 0);
}

TEST_F(PageCache, OnceTheClockWrapsTheVictimIsSlotZero) {
  readPages({1, 2, 3, 4, 5});
  while (pagClock() != 0) readPages({1});
  EXPECT_EQ(pagSlot(0)->stamp, 65535);
  // No stamp lies below 0: slot 0, the most recently used, is replaced.
  readPages({6});
  EXPECT_EQ(held(), "6 2 3 4 5");
  EXPECT_EQ(pagClock(), 1);
}

TEST_F(PageCache, OfEqualStampsAfterAWrapTheFirstSlotIsReplaced) {
  readPages({1, 2, 3, 4, 5});
  while (pagClock() != 3) readPages({1});  // through 65535 and 0 to 3
  EXPECT_EQ(stamps(), "2 2 3 4 5");
  readPages({6});
  EXPECT_EQ(held(), "6 2 3 4 5");
}

// The order of eviction is part of what the files on disk look like, so
// it is pinned against a model written the plain way: every slot's page,
// owner and stamp after every call of a long random run of reads, write
// claims and discards over two files, through three wraps of the clock,
// including the case of an empty slot behind a used one whose stamp is 0.
TEST_F(PageCache, EveryVictimOfALongRandomRunIsTheOneTheModelPicks) {
  const int other = makeIndex("b.nx0", 0x40);
  ASSERT_EQ(pagFlushAll(), 0);
  struct Slot {
    int owner, page, stamp;
  } model[CACHE_PAGES] = {};
  int clock = 1;
  auto victimOf = [&](int f, int n, int* victim) {
    int min = clock, v = 0;
    for (int i = 0; i < CACHE_PAGES; i++) {
      if (model[i].page == n && model[i].owner == f) return i;
      if (model[i].stamp < min) {
        min = model[i].stamp;
        v = i;
      }
      if (model[v].page == 0) break;
    }
    *victim = v;
    return -1;
  };
  auto use = [&](Slot& c) { c.stamp = clock; clock = (clock + 1) & 0xFFFF; };
  auto discard = [&](int f) {
    for (int i = 0; i < CACHE_PAGES && model[i].page != 0;) {
      if (model[i].owner != f) {
        i++;
        continue;
      }
      int last = i;
      while (last + 1 < CACHE_PAGES && model[last + 1].page != 0) last++;
      model[i] = model[last];
      model[last] = Slot{};
    }
  };
  uint32_t seed = 12345;
  auto next = [&](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  for (int step = 0; step < 3 * 65536 + 5000; step++) {
    const int f = next(2) == 0 ? ix : other;
    const int n = 1 + static_cast<int>(next(8));
    const uint32_t what = next(100);
    int v = 0;
    if (what < 2) {
      pagDiscard(f);
      discard(f);
    } else if (what < 80) {
      ASSERT_NE(pagRead(f, n), nullptr);
      int hit = victimOf(f, n, &v);
      Slot& c = model[hit >= 0 ? hit : v];
      c.owner = f;
      c.page = n;
      use(c);
    } else {
      uint8_t* p = pagWrite(f, n);
      ASSERT_NE(p, nullptr);
      std::fill(p, p + REC, static_cast<uint8_t>(step));
      int hit = victimOf(f, n, &v);
      Slot& c = model[hit >= 0 ? hit : v];
      use(c);
      c.owner = f;
      c.page = n;
    }
    for (int i = 0; i < CACHE_PAGES; i++) {
      const CacheSlot* c = pagSlot(i);
      ASSERT_TRUE(c->page == model[i].page && (c->page == 0 || c->owner == model[i].owner) &&
                  c->stamp == model[i].stamp)
          << "step " << step << " slot " << i << ": " << held() << " / " << stamps();
    }
  }
  EXPECT_EQ(pagFlushAll(), 0);
  EXPECT_EQ(filClose(other), 0);
}

}  // namespace
