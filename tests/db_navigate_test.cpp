// Navigation and lookup: status sequences on empty, one-record and larger
// databases, find and seek (case, duplicates, absent keys), goto, the
// choice of the current index, btCurrent and btFindInx, and how failed
// reads and index errors leave the current record.
#include "tests/support/db_util.h"

namespace {

// A record is longer than its two keys need: bytes 16 to 31 belong to neither index.
constexpr int LEN = 32;
constexpr int NAME = 0;  // index 0: 8 bytes at 0
constexpr int CITY = 8;  // index 1: 8 bytes at 8

// A key as btFindInx takes it: the text and a NUL in 21 bytes.
Bytes ix(const std::string& text) { return record(KEY_BUFFER, {{0, text}}); }

// Reads up to the first NUL, so a name must be shorter than its 8 bytes. A full one would run on
// into the city at byte 8. A zeroed buffer gives "".
std::string nameOf(const Bytes& r) { return std::string(reinterpret_cast<const char*>(r.data()) + NAME); }

// Fixture for two-index databases. The tests fill one through put, place the current record with
// btGoto, then check three things that can change separately: the record copied to the buffer, the
// current record number and the status of the last navigation call.
class Navigate : public DbTest {
 protected:
  Bytes buf = Bytes(LEN);

  int makeNav(int dups = 0) { return make("nav", LEN, {{NAME, 8}, {CITY, 8}}, dups); }
  // Returns the new record's number, which the tests compare with btCurrent. Without a city the
  // name is stored in both fields, so distinct names also give distinct keys in index 1.
  int32_t put(int h, const std::string& name, const std::string& city = "") {
    return add(h, record(LEN, {{NAME, name}, {CITY, city.empty() ? name : city}}));
  }
  // Builds a whole record and not just the key, because a successful btFind or btSeek overwrites
  // the same buffer with the record it found. Unlike put, it leaves an omitted city empty.
  Bytes key(const std::string& name, const std::string& city = "") { return record(LEN, {{NAME, name}, {CITY, city}}); }

  // One navigation step and what it must give.
  struct Step {
    const char* op;  // first, next, prev, last
    int result;
    const char* name;  // "" when nothing is read
    int16_t status;
  };
  void walk(int h, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); i++) {
      const Step& s = steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + ": " + s.op);
      // Zeroed before each step, so that a step which reads nothing shows as the name "" and not
      // as the record of the step before.
      std::fill(buf.begin(), buf.end(), 0);
      std::string op = s.op;
      int r = op == "first" ? btFirst(h, buf.data())
              : op == "next" ? btNext(h, buf.data())
              : op == "prev" ? btPrev(h, buf.data())
                             : btLast(h, buf.data());
      EXPECT_EQ(r, s.result);
      EXPECT_EQ(nameOf(buf), s.name);
      EXPECT_EQ(btStatus(), s.status);
    }
  }
};

TEST_F(Navigate, EmptyDatabase) {
  int h = makeNav();
  // On an empty database next and prev both report NAV_FIRST. The "last" before each of them sets
  // NAV_LAST, so a status merely left over from an earlier step would not pass.
  walk(h, {{"first", 0, "", NAV_FIRST},
           {"last", 0, "", NAV_LAST},
           {"next", 0, "", NAV_FIRST},
           {"last", 0, "", NAV_LAST},
           {"prev", 0, "", NAV_FIRST}});
  Bytes k = key("x");
  EXPECT_EQ(btSeek(h, k.data()), 0);
  EXPECT_EQ(btFind(h, k.data()), 0);
  EXPECT_EQ(btCurrent(h, nullptr), 0);
}

TEST_F(Navigate, OneRecord) {
  int h = makeNav();
  put(h, "only");
  ASSERT_EQ(btGoto(h, 0), 0);  // no record current
  // The only record is both first and last, so the status tells which end the call met. A step
  // past either end delivers the record again and returns 1.
  walk(h, {{"first", 1, "only", NAV_FIRST},
           {"next", 1, "only", NAV_LAST},
           {"prev", 1, "only", NAV_FIRST},
           {"last", 1, "only", NAV_LAST},
           {"prev", 1, "only", NAV_FIRST}});
}

TEST_F(Navigate, StatusSequenceOverThreeRecords) {
  int h = makeNav();
  for (const char* n : {"bravo", "charlie", "alpha"}) put(h, n);
  ASSERT_EQ(btGoto(h, 0), 0);  // no record current
  // Arriving at an end by a step still gives NAV_MOVED; only the following step, which cannot
  // move, reports the end. Here the first next onto charlie gives NAV_MOVED and the second gives
  // charlie again with NAV_LAST.
  walk(h, {{"prev", 1, "alpha", NAV_FIRST},  // no current record: starts at the first
           {"next", 1, "bravo", NAV_MOVED},
           {"next", 1, "charlie", NAV_MOVED},
           {"next", 1, "charlie", NAV_LAST},
           {"prev", 1, "bravo", NAV_MOVED},
           {"prev", 1, "alpha", NAV_MOVED},
           {"prev", 1, "alpha", NAV_FIRST},
           {"last", 1, "charlie", NAV_LAST},
           {"first", 1, "alpha", NAV_FIRST}});
}

TEST_F(Navigate, WalksVisitEveryRecordOnceInKeyOrder) {
  int h = makeNav();
  std::vector<std::string> names;
  for (int i = 0; i < 120; i++) {
    char n[9];
    // 37 and 120 have no common factor, so each number from 0 to 119 comes up exactly once: 0, 37,
    // 74, 111, 28 and so on.
    std::snprintf(n, sizeof n, "k%03d", (i * 37) % 120);  // scrambled, deep enough for three levels
    names.push_back(n);
    ASSERT_GT(put(h, n), 0);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> forward, backward;
  ASSERT_EQ(btFirst(h, buf.data()), 1);
  forward.push_back(nameOf(buf));
  // NAV_LAST comes only with the repeated delivery of the last record, so the walk collects 121
  // names from 120 records.
  while (btStatus() != NAV_LAST) {
    ASSERT_EQ(btNext(h, buf.data()), 1);
    forward.push_back(nameOf(buf));
    // Ends the test if the walk never reports its end; 121 entries are the most a correct walk can
    // collect.
    ASSERT_LE(forward.size(), names.size() + 1);
  }
  ASSERT_EQ(btLast(h, buf.data()), 1);
  backward.push_back(nameOf(buf));
  do {
    ASSERT_EQ(btPrev(h, buf.data()), 1);
    backward.push_back(nameOf(buf));
    ASSERT_LE(backward.size(), names.size() + 1);
  } while (btStatus() != NAV_FIRST);
  std::vector<std::string> expected = names;
  // Accounts for the second delivery of the record at the end where the walk stops: k119 going
  // forward, k000 going backward.
  expected.push_back(names.back());
  EXPECT_EQ(forward, expected);
  expected.assign(names.rbegin(), names.rend());
  expected.push_back(names.front());
  EXPECT_EQ(backward, expected);
}

TEST_F(Navigate, FindOfAnAbsentKeyKeepsThePreviousRecord) {
  int h = makeNav();
  for (const char* n : {"alpha", "bravo", "charlie"}) put(h, n);
  Bytes k = key("bravo");
  ASSERT_EQ(btFind(h, k.data()), 1);
  int32_t bravo = btCurrent(h, nullptr);
  Bytes absent = key("bz");
  // The key buffer is also the output buffer, so a copy is needed to show that a miss writes
  // nothing into it.
  Bytes before = absent;
  EXPECT_EQ(btFind(h, absent.data()), 0);
  EXPECT_EQ(absent, before);
  EXPECT_EQ(btCurrent(h, buf.data()), bravo);
  EXPECT_EQ(nameOf(buf), "bravo");
  EXPECT_EQ(btNext(h, buf.data()), 1);  // the cursor is back on bravo's entry
  EXPECT_EQ(nameOf(buf), "charlie");

  ASSERT_EQ(btGoto(h, 0), 0);  // no record current
  // A miss restores what was there before, and that includes having no current record.
  EXPECT_EQ(btFind(h, absent.data()), 0);
  EXPECT_EQ(btCurrent(h, nullptr), 0);
}

TEST_F(Navigate, FindAndSeekIgnoreLetterCase) {
  int h = makeNav();
  for (const char* n : {"Alpha", "BRAVO", "charlie"}) put(h, n);
  struct Case {
    const char* key;
    int found;
    const char* findGives;
    const char* seekGives;
  };
  // Where find misses, seek gives the first record whose key is not below the one asked for:
  // "ALPHB" lies after Alpha and gives BRAVO, "bravo1" gives charlie. "zulu" has no such record
  // and falls back to the last.
  const std::vector<Case> cases = {
      {"alpha", 1, "Alpha", "Alpha"},   {"bravo", 1, "BRAVO", "BRAVO"},     {"CHARLIE", 1, "charlie", "charlie"},
      {"a", 0, "", "Alpha"},            {"ALPHB", 0, "", "BRAVO"},          {"bravo1", 0, "", "charlie"},
      {"zulu", 0, "", "charlie"},       {"", 0, "", "Alpha"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Bytes k = key(c.key);
    ASSERT_EQ(btGoto(h, 0), 0);  // no record current
    EXPECT_EQ(btFind(h, k.data()), c.found);
    EXPECT_EQ(c.found ? nameOf(k) : std::string(), c.findGives);
    // Built anew because a successful find has replaced the key with the stored record, for
    // example "alpha" with "Alpha".
    k = key(c.key);
    EXPECT_EQ(btSeek(h, k.data()), 1) << "a key above every key gives the last record";
    EXPECT_EQ(nameOf(k), c.seekGives);
    // Besides comparing the numbers, the first call fills buf for the name check that follows.
    EXPECT_EQ(btCurrent(h, buf.data()), btCurrent(h, nullptr));
    EXPECT_EQ(nameOf(buf), c.seekGives);
  }
}

TEST_F(Navigate, DuplicatesAreFoundFirstAndVisitedInInsertionOrder) {
  int h = makeNav(1);
  put(h, "abel", "x");
  int32_t s1 = put(h, "smith", "a");
  int32_t zed = put(h, "zed", "y");
  int32_t s2 = put(h, "SMITH", "b");
  int32_t s3 = put(h, "Smith", "c");
  Bytes k = key("smith");
  ASSERT_EQ(btFind(h, k.data()), 1);
  std::vector<int32_t> seen = {btCurrent(h, nullptr)};
  // Three steps from s1 pass the other two spellings and then leave the group, ending on zed.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(btNext(h, buf.data()), 1);
    seen.push_back(btCurrent(h, nullptr));
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{s1, s2, s3, zed}));
  k = key("SMITH");
  ASSERT_EQ(btSeek(h, k.data()), 1);
  EXPECT_EQ(btCurrent(h, nullptr), s1);
  // Record number 0 accepts the first entry with the key. Any other number must belong to an entry
  // with that same key, so s3 is found under "smith" but zed is not.
  EXPECT_EQ(btFindInx(h, 0, ix("smith").data(), 0), s1);
  EXPECT_EQ(btFindInx(h, 0, ix("smith").data(), s3), s3);
  EXPECT_EQ(btFindInx(h, 0, ix("smith").data(), zed), 0);
  EXPECT_EQ(btFindInx(h, 1, ix("B").data(), s2), s2);
  EXPECT_EQ(btFindInx(h, 1, ix("b").data(), s1), 0);
  // The database has indexes 0 and 1; a number outside that range gives 0.
  EXPECT_EQ(btFindInx(h, 2, ix("b").data(), 0), 0);
  EXPECT_EQ(btFindInx(h, -1, ix("b").data(), 0), 0);
}

TEST_F(Navigate, SeekLeavesNoCurrentRecordWhenNothingIsFound) {
  int h = makeNav();
  put(h, "alpha");
  ASSERT_EQ(btDelete(h), 1);
  EXPECT_EQ(btCurrent(h, nullptr), 0);
  Bytes k = key("alpha");
  EXPECT_EQ(btSeek(h, k.data()), 0);
  EXPECT_EQ(btCurrent(h, nullptr), 0);

  put(h, "bravo");
  // Makes sure there is a current record to lose, so that the 0 after the failed seek is the
  // seek's doing. With a working read, "b" would have found bravo.
  ASSERT_NE(btCurrent(h, nullptr), 0);
  ASSERT_EQ(btSync(h), 1);           // empties the page cache
  plFaultAt(PL_READ, 1, PL_FAIL);    // the root node
  k = key("b");
  EXPECT_EQ(btSeek(h, k.data()), 0);
  EXPECT_EQ(btCurrent(h, nullptr), 0);
}

TEST_F(Navigate, GotoMakesOnlyLiveRecordsCurrent) {
  int h = makeNav();
  int32_t a = put(h, "alpha");
  int32_t b = put(h, "bravo");
  int32_t c = put(h, "charlie");
  ASSERT_EQ(btGoto(h, b), 1);
  ASSERT_EQ(btDelete(h), 1);
  // Deleting bravo makes the next record in key order current.
  ASSERT_EQ(btCurrent(h, nullptr), c);
  struct Case {
    int32_t n;
    int result;
    int32_t current;
  };
  // Record 1 is the key directory, b has been released, 99 lies beyond
  // the file.
  for (const Case& t : std::vector<Case>{{1, 0, 0}, {b, 0, 0}, {99, 0, 0}, {-3, 0, 0}, {0, 0, 0}, {a, 1, a}, {c, 1, c}}) {
    SCOPED_TRACE(t.n);
    // Each case starts from a valid current record, so a refused goto is seen to clear it and not
    // to keep it.
    ASSERT_EQ(btGoto(h, c), 1);
    EXPECT_EQ(btGoto(h, t.n), t.result);
    std::fill(buf.begin(), buf.end(), 0x55);
    EXPECT_EQ(btCurrent(h, buf.data()), t.current);
    if (t.current == 0) {
      EXPECT_EQ(buf, Bytes(LEN, 0x55)) << "nothing is copied without a current record";
    }
  }
  // A goto also places the index cursor: the next step starts at alpha and, with bravo's entry
  // gone, reaches charlie.
  ASSERT_EQ(btGoto(h, a), 1);
  EXPECT_EQ(btNext(h, buf.data()), 1);
  EXPECT_EQ(nameOf(buf), "charlie");
  EXPECT_EQ(btStatus(), NAV_MOVED);
}

TEST_F(Navigate, SetInxSwitchesTheOrderAroundTheCurrentRecord) {
  int h = makeNav();
  // Names and cities sort in opposite orders.
  int32_t a = put(h, "a", "zz");
  int32_t b = put(h, "b", "yy");
  int32_t c = put(h, "c", "xx");
  put(h, "d", "ww");
  ASSERT_EQ(btGoto(h, b), 1);

  // A refused index number changes neither the current index nor the current record.
  EXPECT_EQ(btSetInx(h, 2), 0);  // = nKeys
  EXPECT_EQ(btSetInx(h, -1), 0);
  EXPECT_EQ(btSlotOf(h)->curIndex, 0);
  EXPECT_EQ(btCurrent(h, nullptr), b);

  // By city the order is d (ww), c (xx), b (yy), a (zz). From b, next therefore gives a, and two
  // steps back give b and then c.
  EXPECT_EQ(btSetInx(h, 1), 1);
  EXPECT_EQ(btCurrent(h, nullptr), b);
  EXPECT_EQ(btNext(h, buf.data()), 1);
  EXPECT_EQ(btCurrent(h, nullptr), a);
  EXPECT_EQ(btPrev(h, buf.data()), 1);
  EXPECT_EQ(btPrev(h, buf.data()), 1);
  EXPECT_EQ(btCurrent(h, nullptr), c);

  ASSERT_EQ(btGoto(h, 0), 0);  // no record current
  // The result 0 does not mean a refusal here: without a current record the index is switched all
  // the same, which is why curIndex is checked too.
  EXPECT_EQ(btSetInx(h, 0), 0) << "no current record";
  EXPECT_EQ(btSlotOf(h)->curIndex, 0);
  EXPECT_EQ(btSetInx(h, 1), 0);
  EXPECT_EQ(btSlotOf(h)->curIndex, 1);
  EXPECT_EQ(btFirst(h, buf.data()), 1);
  EXPECT_EQ(nameOf(buf), "d");
}

TEST_F(Navigate, StatusIsSharedByAllDatabases) {
  int a = makeNav();
  int b = make("other", LEN, {{NAME, 8}}, 0);
  put(a, "x");
  add(b, record(LEN, {{NAME, "y"}}));
  ASSERT_EQ(btLast(a, buf.data()), 1);
  // Overwrites the NAV_LAST that the call on the other database has just set.
  ASSERT_EQ(btFirst(b, buf.data()), 1);
  EXPECT_EQ(btStatus(), NAV_FIRST);
  EXPECT_EQ(btLast(b, buf.data()), 1);
  EXPECT_EQ(btCurrent(a, nullptr), btCurrent(b, nullptr)) << "both hold their only record, number 2";
  EXPECT_EQ(btStatus(), NAV_LAST);
}

TEST_F(Navigate, FailedDataReadKeepsTheRecordButMovesTheCursor) {
  int h = makeNav();
  for (const char* n : {"alpha", "bravo", "charlie"}) put(h, n);
  ASSERT_EQ(btFirst(h, buf.data()), 1);
  int32_t alpha = btCurrent(h, nullptr);
  // One node, cached by btFirst: the next read is the data record's.
  plFaultAt(PL_READ, 1, PL_FAIL);
  // The cursor has already moved to bravo's entry when reading its record fails. The status is
  // therefore NAV_MOVED while alpha stays current, and the next step goes on to charlie, passing
  // over bravo.
  EXPECT_EQ(btNext(h, buf.data()), 0);
  EXPECT_EQ(btStatus(), NAV_MOVED);
  Bytes cur(LEN);
  EXPECT_EQ(btCurrent(h, cur.data()), alpha);
  EXPECT_EQ(nameOf(cur), "alpha");
  EXPECT_EQ(btNext(h, buf.data()), 1);
  EXPECT_EQ(nameOf(buf), "charlie");
}

TEST_F(Navigate, IndexErrorsReadNoRecord) {
  int h = makeNav();
  for (const char* n : {"alpha", "bravo"}) put(h, n);
  int32_t bravo = btCurrent(h, nullptr);
  using Op = int (*)(int, uint8_t*);
  // Unlike btSeek, these five calls keep the current record when a node can't be read.
  for (Op op : {Op(btFirst), Op(btLast), Op(btNext), Op(btPrev), Op(btFind)}) {
    ASSERT_EQ(btGoto(h, bravo), 1);
    // Must follow btGoto, so that nothing the goto loaded is still cached and the operation has to
    // read a node.
    ASSERT_EQ(btSync(h), 1);  // empties the cache: the next read is a node's
    // Serves btFind as the key and the other four as the output buffer, so one check of its
    // contents covers them all.
    Bytes k = key("alpha");
    plFaultAt(PL_READ, 1, PL_FAIL, -1);
    EXPECT_EQ(op(h, k.data()), 0);
    // Lifts the fault before the next round, whose btGoto and btSync must succeed.
    plFaultReset();
    EXPECT_EQ(nameOf(k), "alpha") << "the caller's buffer is untouched";
    EXPECT_EQ(btCurrent(h, nullptr), bravo);
  }
}

}  // namespace
