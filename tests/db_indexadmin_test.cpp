// Index administration: btAddInx refusals, a stale file, the empty and the
// three-record database with their exact progress messages, and btDelInx
// renumbering the files on disk, its refusals, the current index and
// record afterwards, and what a failed rename or reopen leaves.
#include <filesystem>

#include "tests/support/db_util.h"

namespace {

constexpr int LEN = 24;
constexpr int NAME = 0;   // 6 bytes
constexpr int CITY = 6;   // 6 bytes
constexpr int ZIP = 12;   // 6 bytes
constexpr int NOTE = 18;  // 6 bytes

std::string nameOf(const Bytes& r) { return std::string(reinterpret_cast<const char*>(r.data()) + NAME); }

class IndexAdmin : public DbTest {
 protected:
  Bytes buf = Bytes(LEN);

  Bytes rec(const std::string& name, const std::string& city, const std::string& zip = "", const std::string& note = "") {
    return record(LEN, {{NAME, name}, {CITY, city}, {ZIP, zip}, {NOTE, note}});
  }
  // Three records whose names, cities and zips sort in different orders.
  std::vector<int32_t> fill(int h) {
    return {add(h, rec("bob", "rome", "300", "n1")), add(h, rec("cat", "oslo", "100", "n2")),
            add(h, rec("amy", "paris", "200", "n3"))};
  }
  std::string captured(const std::function<void()>& body) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  std::vector<std::string> namesInOrder(int h, int k) {
    std::vector<std::string> out;
    for (const Entry& e : dumpIndex(h, k).entries) {
      Bytes r(LEN);
      EXPECT_EQ(filReadRec(btSlotOf(h)->dataSlot, e.rec, r.data()), LEN);
      out.push_back(nameOf(r));
    }
    return out;
  }
};

struct Refusal {
  const char* what;
  int16_t offset;
  int16_t length;
};

TEST_F(IndexAdmin, AddInxRefusesAKeyOutsideTheRecordOrTooLong) {
  int h = make("db", LEN, {{NAME, 6}, {CITY, 6}}, 0);
  fill(h);
  Bytes rec1 = keyDirOnDisk("db", LEN);
  const std::vector<Refusal> cases = {
      {"negative offset", -1, 4},   {"length 0", 0, 0},           {"negative length", 0, -2},
      {"length 18", 0, 18},         {"one byte beyond the record", 20, 5},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(btAddInx(h, c.offset, c.length, 0), 0);
    EXPECT_EQ(nKeysOf(h), 2);
    EXPECT_EQ(keyDirOnDisk("db", LEN), rec1);
    EXPECT_FALSE(exists("db.nx2"));
  }
  EXPECT_EQ(btAddInx(h, 20, 4, 0), 1) << "a key ending exactly at the end of the record";
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(IndexAdmin, AddInxRefusesASixthIndexAndADirectoryTooLargeForRecordOne) {
  int h = make("five", LEN, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}}, 0);
  EXPECT_EQ(btAddInx(h, 20, 4, 0), 0);
  EXPECT_FALSE(exists("five.nx5"));
  // Record length 10 holds a directory of two keys (10 bytes), not three.
  int small = make("small", 10, {{0, 4}, {4, 4}}, 0);
  Bytes rec1 = keyDirOnDisk("small", 10);
  EXPECT_EQ(btAddInx(small, 0, 2, 0), 0);
  EXPECT_EQ(nKeysOf(small), 2);
  EXPECT_EQ(keyDirOnDisk("small", 10), rec1);
  EXPECT_FALSE(exists("small.nx2"));
}

TEST_F(IndexAdmin, AddInxLeavesAStaleFileAlone) {
  int h = make("db", LEN, {{NAME, 6}}, 0);
  fill(h);
  writeFile("db.nx1", hex("57 11 1e"));
  Bytes rec1 = keyDirOnDisk("db", LEN);
  EXPECT_EQ(btAddInx(h, CITY, 6, 0), 0);
  EXPECT_EQ(readFile("db.nx1"), hex("57 11 1e"));
  EXPECT_EQ(nKeysOf(h), 1);
  EXPECT_EQ(keyDirOnDisk("db", LEN), rec1);
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(IndexAdmin, AddInxOnAnEmptyDatabase) {
  int h = make("db", LEN, {{NAME, 6}}, 0);
  std::string out = captured([&] { EXPECT_EQ(btAddInx(h, CITY, 6, 1), 1); });
  EXPECT_EQ(out, "1: Creating and opening index file 'db.nx1'\n\n3: All done!\n\n");
  EXPECT_EQ(toHex(keyDirOnDisk("db", 12)), "02 00 00 00 06 00 06 00 06 00 00 00");
  EXPECT_EQ(nKeysOf(h), 2);
  EXPECT_EQ(filDups(indexSlotOf(h, 1)), 1) << "an added index allows duplicates";
  EXPECT_EQ(btCurrent(h, nullptr), 0);
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(IndexAdmin, AddInxOverThreeRecordsPrintsEveryKeyAndRestoresTheCurrentRecord) {
  int h = make("db", LEN, {{NAME, 6}}, 0);
  std::vector<int32_t> r = fill(h);  // bob, cat, amy
  ASSERT_EQ(btGoto(h, r[0]), 1);
  std::string out = captured([&] { EXPECT_EQ(btAddInx(h, CITY, 6, 1), 1); });
  // The walk follows the current index: amy, bob, cat.
  EXPECT_EQ(out,
            "1: Creating and opening index file 'db.nx1'\n"
            "2: Inserting key 'paris'...\r"
            "2: Inserting key 'rome'...\r"
            "2: Inserting key 'oslo'...\r"
            "\n3: All done!\n\n");
  EXPECT_EQ(btStatus(), NAV_LAST);
  EXPECT_EQ(btCount(h), 3);
  EXPECT_EQ(btCurrent(h, nullptr), r[0]);
  EXPECT_EQ(btNext(h, buf.data()), 1) << "the cursor of index 0 stands on bob again";
  EXPECT_EQ(nameOf(buf), "cat");

  ASSERT_EQ(btSetInx(h, 1), 1);
  std::vector<std::string> seen;
  ASSERT_EQ(btFirst(h, buf.data()), 1);
  seen.push_back(nameOf(buf));
  while (btNext(h, buf.data()) == 1 && btStatus() != NAV_LAST) seen.push_back(nameOf(buf));
  EXPECT_EQ(seen, (std::vector<std::string>{"cat", "amy", "bob"}));  // oslo, paris, rome
  EXPECT_EQ(toHex(keyDirOnDisk("db", 10)), "02 00 00 00 06 00 06 00 06 00");
  EXPECT_EQ(crossCheck(h), "");
  h = reopen(h, "db");
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(IndexAdmin, AddInxQuietPrintsNothing) {
  int h = make("db", LEN, {{NAME, 6}}, 0);
  fill(h);
  EXPECT_EQ(captured([&] { EXPECT_EQ(btAddInx(h, CITY, 6, 0), 1); }), "");
}

TEST_F(IndexAdmin, DelInxRenumbersTheFilesOnDisk) {
  int h = make("db", LEN, {{NAME, 6}, {CITY, 6}, {ZIP, 6}}, 0);
  fill(h);
  ASSERT_EQ(btSync(h), 1);
  Bytes nx1 = readFile("db.nx1"), nx2 = readFile("db.nx2");
  EXPECT_EQ(btDelInx(h, 0), 1);
  EXPECT_EQ(nKeysOf(h), 2);
  EXPECT_EQ(crossCheck(h), "");
  EXPECT_EQ(namesInOrder(h, 0), (std::vector<std::string>{"cat", "amy", "bob"}));  // by city
  EXPECT_EQ(btClose(h), 1);
  EXPECT_FALSE(exists("db.nx2"));
  Bytes nx0 = readFile("db.nx0"), renamed1 = readFile("db.nx1");
  // Everything after the name field is the same file.
  EXPECT_EQ(Bytes(nx0.begin() + HDR_SEVEN, nx0.end()), Bytes(nx1.begin() + HDR_SEVEN, nx1.end()));
  EXPECT_EQ(Bytes(renamed1.begin() + HDR_SEVEN, renamed1.end()), Bytes(nx2.begin() + HDR_SEVEN, nx2.end()));
  // Renaming writes nothing: the name field keeps the name the file was
  // last written under, as it does for any file that was only read.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(nx0.data())), "db.nx1");
  EXPECT_EQ(toHex(keyDirOnDisk("db", 10)), "02 00 06 00 06 00 0c 00 06 00");
  h = btOpen("db");
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(IndexAdmin, DelInxRefusesTheOnlyIndexAndNumbersOutOfRange) {
  int one = make("one", LEN, {{NAME, 6}}, 0);
  EXPECT_EQ(btDelInx(one, 0), 0);
  EXPECT_TRUE(exists("one.nx0"));
  int three = make("three", LEN, {{NAME, 6}, {CITY, 6}, {ZIP, 6}}, 0);
  Bytes rec1 = keyDirOnDisk("three", LEN);
  for (int16_t k : {int16_t(3), int16_t(-1), int16_t(5)}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(btDelInx(three, k), 0);
    EXPECT_EQ(nKeysOf(three), 3);
    EXPECT_EQ(keyDirOnDisk("three", LEN), rec1);
  }
  for (const char* f : {"three.nx0", "three.nx1", "three.nx2"}) EXPECT_TRUE(exists(f)) << f;
}

struct CurrentAfterDel {
  const char* what;
  int16_t curIndex;
  int16_t remove;
  int16_t curIndexAfter;
  bool keepsRecord;
  std::vector<std::string> nextNames;  // btNext twice from bob
};

TEST_F(IndexAdmin, DelInxKeepsTheCurrentIndexNumberAndRepositions) {
  // Orders: names amy bob cat; cities oslo(cat) paris(amy) rome(bob);
  // zips 100(cat) 200(amy) 300(bob).
  const std::vector<CurrentAfterDel> cases = {
      {"below the current index", 1, 0, 1, true, {"bob", "bob"}},  // now by zip: bob is last
      {"the current index itself", 1, 1, 1, true, {"bob", "bob"}},
      {"above the current index", 0, 2, 0, true, {"cat", "cat"}},
      {"the highest while current", 2, 2, 0, false, {"amy", "bob"}},
      {"an index below a current highest", 2, 0, 0, false, {"cat", "amy"}},  // now by city
  };
  for (const CurrentAfterDel& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"db.dt", "db.nx0", "db.nx1", "db.nx2"}) std::remove(f);
    int h = make("db", LEN, {{NAME, 6}, {CITY, 6}, {ZIP, 6}}, 0);
    int32_t bob = fill(h)[0];
    ASSERT_EQ(btSetInx(h, c.curIndex), 1);
    ASSERT_EQ(btGoto(h, bob), 1);
    EXPECT_EQ(btDelInx(h, c.remove), 1);
    EXPECT_EQ(btSlotOf(h)->curIndex, c.curIndexAfter);
    EXPECT_EQ(btCurrent(h, nullptr), c.keepsRecord ? bob : 0);
    std::vector<std::string> next;
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(btNext(h, buf.data()), 1);
      next.push_back(nameOf(buf));
    }
    EXPECT_EQ(next, c.nextNames);
    EXPECT_EQ(crossCheck(h), "");
    EXPECT_EQ(btClose(h), 1);
  }
}

TEST_F(IndexAdmin, DelInxThatCannotRenumberPutsEveryFileBack) {
  // Deleting index 1 of 4: nx1 goes aside (rename 1), nx2 and nx3 move
  // down (renames 2 and 3), both are opened under their new numbers
  // (opens 1 and 2), then record 1 takes the new directory. Before all
  // that the data file is marked in use (write 1) by writing its directory
  // again (write 2); the new directory is write 3 when nothing is dirty.
  const std::vector<FaultCase> cases = {
      {"moving nx1 aside fails", PL_RENAME, PL_FAIL, 1},
      {"nx2 -> nx1 fails", PL_RENAME, PL_FAIL, 2},
      {"nx3 -> nx2 fails", PL_RENAME, PL_FAIL, 3},
      {"opening the new nx1 fails", PL_OPEN, PL_FAIL, 1},
      {"opening the new nx2 fails", PL_OPEN, PL_FAIL, 2},
      {"closing nx2 fails", PL_CLOSE, PL_FAIL, 2},
      {"the data file cannot be marked", PL_WRITE, PL_FAIL, 1},
      {"record 1 is not written", PL_WRITE, PL_FAIL, 3},
      {"the new names cannot be synced", PL_SYNC, PL_FAIL, 2},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"db.dt", "db.nx0", "db.nx1", "db.nx2", "db.nx3"}) std::remove(f);
    int h = make("db", LEN, {{NAME, 6}, {CITY, 6}, {ZIP, 6}, {NOTE, 6}}, 0);
    fill(h);
    ASSERT_EQ(btSetInx(h, 2), 1);  // an index that is renumbered is the current one
    Bytes first(LEN);
    ASSERT_EQ(btFirst(h, first.data()), 1);
    int32_t current = btCurrent(h, nullptr);
    ASSERT_EQ(btSync(h), 1);
    std::vector<Bytes> files;
    for (const char* f : {"db.dt", "db.nx0", "db.nx1", "db.nx2", "db.nx3"}) files.push_back(readFile(f));
    plFaultReset();
    c.inject();
    EXPECT_EQ(btDelInx(h, 1), 0);
    EXPECT_GE(plCalls(c.op), c.nth) << "the fault was not reached";
    plFaultReset();
    ASSERT_NE(btSlotOf(h), nullptr);
    EXPECT_EQ(nKeysOf(h), 4);
    EXPECT_EQ(crossCheck(h), "");
    EXPECT_EQ(btCurrent(h, nullptr), current);
    EXPECT_EQ(btClose(h), 1);
    EXPECT_TRUE(noFileOpen());
    int i = 0;
    for (const char* f : {"db.dt", "db.nx0", "db.nx1", "db.nx2", "db.nx3"}) {
      EXPECT_EQ(readFile(f), files[static_cast<size_t>(i++)]) << f << " is not as it was";
    }
    EXPECT_FALSE(exists("db.nx5"));
    h = btOpen("db");
    ASSERT_GT(h, 0);
    EXPECT_EQ(crossCheck(h), "");
    EXPECT_EQ(btClose(h), 1);
  }
}

TEST_F(IndexAdmin, DelInxWhoseFilesCannotBePutBackLeavesTheDatabaseRefused) {
  int h = make("db", LEN, {{NAME, 6}, {CITY, 6}, {ZIP, 6}}, 0);
  fill(h);
  plFaultAt(PL_RENAME, 2, PL_FAIL, -1);  // nx1 -> nx0 and every rename after it
  EXPECT_EQ(btDelInx(h, 0), 0);
  plFaultReset();
  EXPECT_EQ(btSlotOf(h), nullptr) << "the database cannot stay open";
  EXPECT_TRUE(noFileOpen());
  EXPECT_EQ(readFile("db.dt")[HDR_INUSE], 1);
  EXPECT_EQ(btOpen("db"), 0) << "files that do not match the directory are refused";
}

}  // namespace
