// Record maintenance: record numbers and their reuse, refusals of a
// duplicate key with the undo across every index, updates that touch only
// the indexes whose keys changed, the cursor after adds and updates, and
// deletion with its repositioning and its refusal.
#include "tests/support/db_util.h"

namespace {

// Records of 32 bytes; the constants below are field offsets within them. The first three fields
// serve as keys, and NOTE lets a test change a record without changing a key.
constexpr int LEN = 32;
constexpr int NAME = 0;   // 8 bytes
constexpr int CITY = 8;   // 8 bytes
constexpr int ZIP = 16;   // 4 bytes
constexpr int NOTE = 20;  // 12 bytes in no key

// Reads up to the first NUL, so it relies on names shorter than their 8 bytes; a full field would
// run on into the city.
std::string nameOf(const Bytes& r) { return std::string(reinterpret_cast<const char*>(r.data()) + NAME); }

class Maintain : public DbTest {
 protected:
  Bytes buf = Bytes(LEN);

  // The defaults serve tests without an index on these fields, or where their text does not
  // matter.
  Bytes rec(const std::string& name, const std::string& city, const std::string& zip = "z", const std::string& note = "") {
    return record(LEN, {{NAME, name}, {CITY, city}, {ZIP, zip}, {NOTE, note}});
  }
  // Index 0 is the name, 1 the city and 2 the zip, the numbering that the clash cases rely on.
  int makeThree(int dups) { return make("db", LEN, {{NAME, 8}, {CITY, 8}, {ZIP, 4}}, dups); }

  std::vector<IndexDump> dumps(int h) {
    std::vector<IndexDump> out;
    for (int k = 0; k < nKeysOf(h); k++) out.push_back(dumpIndex(h, k));
    return out;
  }
  void expectSameIndexes(int h, const std::vector<IndexDump>& before) {
    // Stops before the loop when the number of indexes has changed, since before[k] could
    // otherwise be read past its end.
    ASSERT_EQ(static_cast<int>(before.size()), nKeysOf(h));
    for (int k = 0; k < nKeysOf(h); k++) {
      IndexDump now = dumpIndex(h, k);
      EXPECT_EQ(now.problems, 0) << "index " << k << ": " << now.firstProblem;
      // Compares the entries in their order and not the shape of the tree, which inserting and
      // undoing may change.
      EXPECT_TRUE(now.entries == before[k].entries) << "index " << k << " changed";
    }
  }
  // Reads the record by number from the data file, so an update can be checked without relying on
  // btCurrent.
  Bytes onDisk(int h, int32_t n) {
    Bytes r(LEN);
    EXPECT_EQ(filReadRec(btSlotOf(h)->dataSlot, n, r.data()), LEN);
    return r;
  }
};

TEST_F(Maintain, RecordNumbersStartAtTwoAndReuseReleasedOnesLastFirst) {
  int h = makeThree(0);
  std::vector<int32_t> got;
  for (const char* n : {"a", "b", "c", "d", "e"}) got.push_back(add(h, rec(n, n, n)));
  EXPECT_EQ(got, (std::vector<int32_t>{2, 3, 4, 5, 6}));
  // Record 5 is released after 3 and is therefore handed out first. With both used up, the next
  // add extends the file to 7.
  for (int32_t n : {3, 5}) {
    ASSERT_EQ(btGoto(h, n), 1);
    ASSERT_EQ(btDelete(h), 1);
  }
  got.clear();
  for (const char* n : {"f", "g", "h"}) got.push_back(add(h, rec(n, n, n)));
  EXPECT_EQ(got, (std::vector<int32_t>{5, 3, 7}));
  EXPECT_EQ(crossCheck(h), "");
}

struct Clash {
  const char* what;
  const char* name;
  const char* city;
  const char* zip;
};

// In the second case index 1 has already taken "newcity" when "0002" clashes with bob in index 2,
// so that entry has to be taken out again. The last case shows that keys differing only in letter
// case count as equal.
TEST_F(Maintain, DuplicateKeyIsRefusedAndEveryIndexUndone) {
  // With index 0 current the update order is 1, 2, 0: a clash in index 2
  // or 0 comes after other indexes took the new entry.
  const std::vector<Clash> cases = {
      {"index 1, first in order", "new", "paris", "9999"},
      {"index 2, after index 1", "new", "newcity", "0002"},
      {"index 0, the current index, last", "bob", "newcity", "9999"},
      {"index 0 by letter case only", "BOB", "newcity", "9999"},
  };
  for (const Clash& c : cases) {
    SCOPED_TRACE(c.what);
    // btCreate refuses an existing data file, so each case needs the old files gone. This is also
    // why the loop ends with a close.
    for (const char* f : {"db.dt", "db.nx0", "db.nx1", "db.nx2"}) std::remove(f);
    int h = makeThree(0);
    add(h, rec("alice", "london", "0001"));
    int32_t bob = add(h, rec("bob", "paris", "0002"));
    add(h, rec("carol", "rome", "0003"));
    // Makes bob current, so that the checks below can tell whether the refused add put back the
    // record and the cursor along with the entries.
    ASSERT_EQ(btGoto(h, bob), 1);
    std::vector<IndexDump> before = dumps(h);

    EXPECT_EQ(btAdd(h, rec(c.name, c.city, c.zip).data()), 0);
    EXPECT_EQ(btCount(h), 3);
    expectSameIndexes(h, before);
    EXPECT_EQ(btCurrent(h, buf.data()), bob);
    EXPECT_EQ(nameOf(buf), "bob");
    EXPECT_EQ(btNext(h, buf.data()), 1) << "the cursor stands on bob's entry again";
    EXPECT_EQ(nameOf(buf), "carol");
    // Records 2, 3 and 4 are in use, so the refused add had taken 5. Had that number been lost,
    // dave would get 6.
    EXPECT_EQ(add(h, rec("dave", "oslo", "0004")), 5) << "the refused number went back to the free chain";
    EXPECT_EQ(crossCheck(h), "");
    EXPECT_EQ(btClose(h), 1);
  }
}

TEST_F(Maintain, RefusedAddWithoutCurrentRecordLeavesNone) {
  int h = makeThree(0);
  add(h, rec("alice", "london", "0001"));
  ASSERT_EQ(btGoto(h, 0), 0);  // no record current
  // "alice" clashes in index 0, the last in order, so the undo runs with no earlier position to
  // return to and must not leave some record current.
  EXPECT_EQ(btAdd(h, rec("alice", "x", "y").data()), 0);
  EXPECT_EQ(btCurrent(h, nullptr), 0);
  EXPECT_EQ(crossCheck(h), "");
}

// Cities compare without case, so the new "x" joins the two entries "X". An undo that went by key
// text alone could remove the entry of ann or ben instead.
TEST_F(Maintain, UndoInAnAddedDuplicateIndexRemovesOnlyTheNewEntry) {
  int h = make("db", LEN, {{NAME, 8}}, 0);
  int32_t a = add(h, rec("ann", "X"));
  int32_t b = add(h, rec("ben", "X"));
  ASSERT_EQ(btAddInx(h, CITY, 8, 0), 1);  // index 1, with duplicates
  // The current index is updated last. Were index 1 current, index 0 would refuse first and there
  // would be nothing to undo.
  ASSERT_EQ(btSetInx(h, 0), 1);
  IndexDump cities = dumpIndex(h, 1);
  ASSERT_EQ(cities.entries.size(), 2u);
  // Index 1 takes the entry (X, new) first, then index 0 refuses "ann".
  EXPECT_EQ(btAdd(h, rec("ANN", "x").data()), 0);
  IndexDump after = dumpIndex(h, 1);
  EXPECT_EQ(after.problems, 0) << after.firstProblem;
  EXPECT_TRUE(after.entries == cities.entries);
  // The entries compare equal, so the order of their record numbers is what shows that the right
  // one was removed.
  EXPECT_EQ(recsOf(h, 1), (std::vector<int32_t>{a, b}));
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(Maintain, UpdateTouchesOnlyTheIndexesWhoseKeysChanged) {
  // In an index with duplicates a re-inserted entry moves to the end of
  // its equal keys, so the order shows which indexes were touched.
  int h = make("db", LEN, {{NAME, 8}, {CITY, 8}}, 1);
  int32_t r1 = add(h, rec("same", "same"));
  int32_t r2 = add(h, rec("same", "same"));
  int32_t r3 = add(h, rec("same", "same"));
  ASSERT_EQ(btGoto(h, r1), 1);
  std::vector<IndexDump> before = dumps(h);

  // The same bytes again. Had any index deleted and re-inserted its entry, r1 would now stand
  // behind r2 and r3.
  EXPECT_EQ(btUpdate(h, rec("same", "same").data()), 1);
  expectSameIndexes(h, before);

  // Only bytes outside the keys change, so the record is written and both indexes stay as they
  // are.
  EXPECT_EQ(btUpdate(h, rec("same", "same", "z", "new note").data()), 1);
  expectSameIndexes(h, before);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(onDisk(h, r1).data()) + NOTE), "new note");

  // "SAME" equals "same" in key order but its bytes differ, which is enough for a re-insertion. So
  // r1 moves behind r2 and r3 in index 1, while index 0, whose key kept its bytes, does not move.
  EXPECT_EQ(btUpdate(h, rec("same", "SAME", "z", "upper").data()), 1);
  EXPECT_TRUE(dumpIndex(h, 0).entries == before[0].entries) << "index 0 untouched";
  EXPECT_EQ(recsOf(h, 1), (std::vector<int32_t>{r2, r3, r1}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(onDisk(h, r1).data()) + CITY), "SAME");
  EXPECT_EQ(btCurrent(h, buf.data()), r1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()) + NOTE), "upper");
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(Maintain, UpdateAndDeleteNeedACurrentRecord) {
  int h = makeThree(0);
  add(h, rec("a", "b", "c"));
  ASSERT_EQ(btGoto(h, 0), 0);  // no record current
  EXPECT_EQ(btUpdate(h, rec("x", "y", "z").data()), 0);
  EXPECT_EQ(btDelete(h), 0);
  EXPECT_EQ(btCount(h), 1);
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(Maintain, RefusedUpdateRestoresEveryIndexAndTheRecord) {
  // In the last case index 1 has exchanged "paris" for "newcity" and index 2 "0002" for "0009"
  // before "carol" clashes in index 0, so both must get their old keys back.
  const std::vector<Clash> cases = {
      {"index 1 clashes", "bob2", "rome", "0002"},
      {"index 2 clashes after index 1 changed", "bob", "newcity", "0003"},
      {"index 0 clashes after 1 and 2 changed", "carol", "newcity", "0009"},
  };
  for (const Clash& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"db.dt", "db.nx0", "db.nx1", "db.nx2"}) std::remove(f);
    int h = makeThree(0);
    add(h, rec("alice", "london", "0001"));
    int32_t bob = add(h, rec("bob", "paris", "0002", "old"));
    add(h, rec("carol", "rome", "0003"));
    ASSERT_EQ(btGoto(h, bob), 1);
    std::vector<IndexDump> before = dumps(h);
    // Holds the note "old", whereas the refused update brings "new", so a record written before
    // the clash was found would differ from this copy.
    Bytes old = onDisk(h, bob);

    EXPECT_EQ(btUpdate(h, rec(c.name, c.city, c.zip, "new").data()), 0);
    EXPECT_EQ(btCount(h), 3);
    expectSameIndexes(h, before);
    EXPECT_EQ(onDisk(h, bob), old);
    EXPECT_EQ(btCurrent(h, buf.data()), bob);
    EXPECT_EQ(buf, old);
    EXPECT_EQ(btNext(h, buf.data()), 1) << "the cursor stands on bob's entry";
    EXPECT_EQ(nameOf(buf), "carol");
    EXPECT_EQ(crossCheck(h), "");
    EXPECT_EQ(btClose(h), 1);
  }
}

// Changing "c" to "f" moves the entry past "e", and the cursor must go with it. A cursor left at
// the old place would give "e" as the next record, not "g".
TEST_F(Maintain, UpdatedRecordKeepsItsPlaceForNavigation) {
  int h = makeThree(0);
  for (const char* n : {"a", "c", "e", "g"}) add(h, rec(n, n, n));
  // A search record: btFind looks only at the key field of the current index, here the name, and
  // fills the record in when it succeeds.
  Bytes k = rec("c", "");
  ASSERT_EQ(btFind(h, k.data()), 1);
  ASSERT_EQ(btUpdate(h, rec("f", "f", "f").data()), 1);
  EXPECT_EQ(btNext(h, buf.data()), 1);
  EXPECT_EQ(nameOf(buf), "g");
  EXPECT_EQ(btPrev(h, buf.data()), 1);
  EXPECT_EQ(nameOf(buf), "f");
  EXPECT_EQ(btPrev(h, buf.data()), 1);
  EXPECT_EQ(nameOf(buf), "e");
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(Maintain, AddIntoADuplicateGroupContinuesFromTheNewRecord) {
  // Growing one group of equal keys splits nodes again and again; after
  // every add the current index's cursor must stand on the new entry.
  int h = make("db", LEN, {{NAME, 8}, {CITY, 8}}, 1);
  // Sorts after the whole "mm" group. A new entry goes to the end of its equal keys, so this
  // record is the expected successor after each add.
  int32_t z = add(h, rec("zz", "c0"));
  int32_t prev = 0;
  for (int i = 0; i < 60; i++) {
    SCOPED_TRACE(i);
    int32_t n = add(h, rec("mm", "c" + std::to_string(i)));
    ASSERT_GT(n, 0);
    // Alternates directions, so both neighbours of the new entry are checked. Round 0 goes
    // forward, so prev is already set when it is first compared.
    if (i % 2 == 0) {
      ASSERT_EQ(btNext(h, buf.data()), 1);
      EXPECT_EQ(btCurrent(h, nullptr), z);
      EXPECT_EQ(btStatus(), NAV_MOVED);
    } else {
      ASSERT_EQ(btPrev(h, buf.data()), 1);
      EXPECT_EQ(btCurrent(h, nullptr), prev);
    }
    prev = n;
  }
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(Maintain, UpdateIntoADuplicateGroupContinuesFromTheRecord) {
  int h = make("db", LEN, {{NAME, 8}}, 1);
  int32_t z = add(h, rec("zz", ""));
  // Distinct keys at first. Moving them one by one shrinks one part of the tree while the "mm"
  // group grows in another.
  std::vector<int32_t> moving;
  for (int i = 0; i < 60; i++) moving.push_back(add(h, rec("aa" + std::to_string(i), "")));
  for (int32_t n : moving) {
    SCOPED_TRACE(n);
    ASSERT_EQ(btGoto(h, n), 1);
    ASSERT_EQ(btUpdate(h, rec("mm", "").data()), 1);  // to the end of the growing group
    ASSERT_EQ(btNext(h, buf.data()), 1);
    EXPECT_EQ(btCurrent(h, nullptr), z);
  }
  // The records joined the group in the order of this list, so the first one moved leads it.
  EXPECT_EQ(recsOf(h, 0).front(), moving.front());
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(Maintain, DeleteRepositionsOnTheNextKey) {
  int h = makeThree(0);
  for (const char* n : {"a", "b", "c"}) add(h, rec(n, n, n));
  struct Case {
    const char* remove;
    const char* current;  // "" for none
    int32_t count;
  };
  // After "b" the next key "c" becomes current. "c" has no successor, so the last remaining key
  // "a" is taken. Deleting "a" leaves nothing to stand on.
  for (const Case& c : std::vector<Case>{{"b", "c", 2}, {"c", "a", 1}, {"a", "", 0}}) {
    SCOPED_TRACE(c.remove);
    Bytes k = rec(c.remove, "");
    ASSERT_EQ(btFind(h, k.data()), 1);
    EXPECT_EQ(btDelete(h), 1);
    EXPECT_EQ(btCount(h), c.count);
    // Clears the name left by the round before; otherwise a btCurrent that finds no record would
    // leave old text to be compared.
    std::fill(buf.begin(), buf.end(), 0);
    (void)btCurrent(h, buf.data());  // zeros when none is current, judged below
    EXPECT_EQ(nameOf(buf), c.current);
    EXPECT_EQ(crossCheck(h), "");
  }
}

TEST_F(Maintain, DeleteInADuplicateGroupLandsOnItsFirstRecord) {
  int h = make("db", LEN, {{NAME, 8}}, 1);
  int32_t s1 = add(h, rec("smith", ""));
  int32_t s2 = add(h, rec("smith", ""));
  add(h, rec("smith", ""));
  ASSERT_EQ(btGoto(h, s2), 1);
  ASSERT_EQ(btDelete(h), 1);
  // The next entry after s2 would be the third record. The new position is looked up by key text
  // instead, and that finds the first of the equal keys, s1.
  EXPECT_EQ(btCurrent(h, nullptr), s1);
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(Maintain, DeleteIsRefusedWhenAnIndexLacksTheEntry) {
  int h = makeThree(0);
  add(h, rec("a", "a", "a"));
  int32_t b = add(h, rec("b", "b", "b"));
  uint8_t key[KEY_BUFFER] = "b";
  // Goes around the database layer, so index 1 loses its entry while the record and the other two
  // indexes keep theirs.
  ASSERT_EQ(ixDelete(indexSlotOf(h, 1), key), b);
  skipIntegrityCheck("index 1 lacks the entry of record b on purpose");
  // Taken after the damage, so the check below asks that the refused delete changes nothing
  // further and that entries it may have removed from other indexes are back.
  std::vector<IndexDump> before = dumps(h);
  ASSERT_EQ(btGoto(h, b), 1);
  EXPECT_EQ(btDelete(h), 0);
  expectSameIndexes(h, before);
  std::string problem;
  // The record itself must also stay live, not released to the free chain; 2 is the number of the
  // first record added.
  EXPECT_EQ(liveRecords(h, &problem), (std::vector<int32_t>{2, b}));
  EXPECT_EQ(btCurrent(h, nullptr), b);
}

}  // namespace
