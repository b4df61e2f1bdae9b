// The files a conversion builds are held marked in use from before their
// creation until it releases them: every flush saves records and counts
// and leaves the mark, the holder may open them although they are marked,
// and only its own creates count as its files.
#include "tests/support/db_util.h"

namespace {

constexpr int LEN = 24;

int16_t markOf(const std::string& file) { return get16(readFile(file).data() + HDR_INUSE); }

class Hold : public DbTest {
 protected:
  void TearDown() override {
    for (const char* f : {"h.dt", "other.dt"}) filRelease(f);
    DbTest::TearDown();
  }
};

TEST_F(Hold, AHeldFileStaysMarkedThroughEveryFlushUntilItIsReleased) {
  ASSERT_EQ(filHold("h.dt"), 0);
  EXPECT_EQ(filCreatedHere("h.dt"), 0) << "not created yet";
  ASSERT_EQ(filCreate("h.dt", LEN, FILE_DATA, 0), 0);
  EXPECT_EQ(filCreatedHere("h.dt"), 1);
  int f = filOpen("h.dt");
  ASSERT_GE(f, 0);
  const Bytes rec(LEN, 'x');
  ASSERT_EQ(filAlloc(f), 1);
  ASSERT_EQ(filWriteRec(f, 1, rec.data()), LEN);
  ASSERT_EQ(filFlush(f), 0);
  EXPECT_EQ(markOf("h.dt"), 1) << "a flush of a held file cleared its mark";
  EXPECT_EQ(get32(readFile("h.dt").data() + HDR_RECCOUNT), 1) << "the counts were not saved";
  ASSERT_EQ(filClose(f), 0);
  EXPECT_EQ(markOf("h.dt"), 1);

  // Marked, and so refused to anyone else; its holder opens it.
  ASSERT_EQ(filCreate("other.dt", LEN, FILE_DATA, 0), 0);
  Bytes other = readFile("other.dt");
  put16(other.data() + HDR_INUSE, 1);
  writeFile("other.dt", other);
  EXPECT_EQ(filOpen("other.dt"), -1);
  EXPECT_EQ(filOpenRefusal(), FIL_REFUSED_IN_USE);
  f = filOpen("h.dt");
  ASSERT_GE(f, 0);
  EXPECT_EQ(filCount(f), 1);

  // Released: the next flush clears the mark, and the file is as any other.
  filRelease("h.dt");
  EXPECT_EQ(filCreatedHere("h.dt"), 0);
  ASSERT_EQ(filFlush(f), 0);
  EXPECT_EQ(markOf("h.dt"), 0);
  ASSERT_EQ(filClose(f), 0);
  f = filOpen("h.dt");
  ASSERT_GE(f, 0);
  EXPECT_EQ(filCount(f), 1);
  EXPECT_EQ(filClose(f), 0);
}

TEST_F(Hold, OnlyTheHoldersOwnCreatesAreItsFiles) {
  struct Case {
    const char* what;
    bool existsBefore;  // another program made the file first
    long failClose;     // the nth close of the create fails (0: none)
    int created;        // what filCreatedHere says afterwards
  } cases[] = {
      {"made by this create", false, 0, 1},
      {"made by another program first", true, 0, 0},
      {"made, then taken back by a create that failed", false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove("h.dt");
    if (c.existsBefore) writeFile("h.dt", hex("01 02 03"));
    ASSERT_EQ(filHold("h.dt"), 0);
    if (c.failClose > 0) plFaultAt(PL_CLOSE, c.failClose, PL_FAIL);
    const int made = filCreate("h.dt", LEN, FILE_DATA, 0);
    plFaultReset();
    EXPECT_EQ(made, c.created == 1 ? 0 : -1);
    EXPECT_EQ(filCreatedHere("h.dt"), c.created);
    if (c.existsBefore) {
      EXPECT_EQ(readFile("h.dt"), hex("01 02 03")) << "another program's file was touched";
    }
    filRelease("h.dt");
  }
}

}  // namespace
