// Database lifecycle: create (and its fatal refusals), the key directory in
// record 1, open and its refusals of damaged or missing files, sync, close,
// count, the handle checks of every operation, and key building.
#include <filesystem>
#include <functional>

#include "convert/layout.h"
#include "db/db_int.h"
#include "tests/support/db_util.h"

namespace {

// The tests pass bare names such as "db.dt" while files() lists dir, so the fixture relies on dir
// being the working directory for both to mean the same files.
class Lifecycle : public DbTest {
 protected:
  // Names of the files in the test directory, sorted.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory iterator promises no order, so without the sort a comparison with a fixed list
    // could fail by chance.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Removes every file of the test directory (which stays the working
  // directory).
  void clearDir() {
    // files() returns a finished list before the first removal, so no directory is changed while
    // it is being iterated.
    for (const std::string& f : files()) std::filesystem::remove(f);
  }

  // Overwrites bytes of a file from offset on.
  void patch(const std::string& path, size_t offset, const Bytes& bytes) {
    Bytes f = readFile(path);
    // A patch may replace bytes but not lengthen the file. A failing ASSERT leaves only this
    // function, so the calling test goes on with the file undamaged.
    ASSERT_LE(offset + bytes.size(), f.size());
    std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<long>(offset));
    writeFile(path, f);
  }
};

// Runs btCreate in a child with standard output going to create.out, so
// that the parent can check that nothing was printed.
void createQuietly(const char* name, int recLen, std::vector<KeyDef> keys, int dups) {
  // The death test matches standard error only, which is why standard output needs a file of its
  // own. Aborting here ends the child by a signal, which cannot be mistaken for the expected exit
  // status 1.
  if (std::freopen("create.out", "w", stdout) == nullptr) std::abort();
  btCreate(name, static_cast<int16_t>(recLen), keys.data(), static_cast<int16_t>(dups));
  // Reached only if btCreate returns instead of ending the program; status 0 then fails the
  // expectation of status 1.
  plExit(0);
}

// btCreate is given a pointer and no count, so every key list passed to it has to finish with this
// entry.
constexpr KeyDef END{-1, 0};

struct CreateFailure {
  const char* what;
  int recLen;
  std::vector<KeyDef> keys;
  int dups;
};

TEST_F(Lifecycle, CreateFailuresEndTheProgramWithStatusOneNoMessageAndNoFile) {
  std::string longName(MAX_BASE_NAME + 1, 'n');
  // The directory takes 2 bytes for the count and 4 for each key. One key needs 2 + 4 = 6 bytes,
  // so a record of 5 is refused. The key (8,4) ends at 12 in a record of 10, although the
  // directory of two keys, 2 + 8 = 10 bytes, just fits; (2,11) ends at 13 in a record of 12.
  const std::vector<CreateFailure> cases = {
      {"record too short for the directory", 5, {{0, 4}, END}, 0},
      {"six keys", 64, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, END}, 0},
      {"no key", 64, {END}, 0},
      {"a key beyond the record", 10, {{0, 4}, {8, 4}, END}, 0},
      {"a key ending one byte after the record", 12, {{2, 11}, END}, 0},
      {"key length 0", 30, {{0, 4}, {4, 0}, END}, 0},
      {"key length 21", 30, {{0, 21}, END}, 0},
      {"length 18 with duplicates", 30, {{0, 4}, {4, 18}, END}, 1},
  };
  for (const CreateFailure& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty directory, so a file left by one case cannot make the next
    // create fail for the wrong reason.
    clearDir();
    // The create runs in a child process, so its exit does not end the test, while the files it
    // makes or removes are seen by the parent. The pattern "^$" demands an empty standard error.
    EXPECT_EXIT(createQuietly("db", c.recLen, c.keys, c.dups), ::testing::ExitedWithCode(1), "^$");
    // What a failed create made is removed again.
    EXPECT_EQ(files(), std::vector<std::string>{"create.out"});
    EXPECT_EQ(readFile("create.out").size(), 0u);
  }
  SCOPED_TRACE("base name of 61 characters");
  clearDir();
  EXPECT_EXIT(createQuietly(longName.c_str(), 64, {{0, 4}, END}, 0), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EQ(files(), std::vector<std::string>{"create.out"});
}

TEST_F(Lifecycle, CreateNeverOverwritesAnExistingDataFile) {
  // Four bytes that are no valid header show that the existence of the file is enough for a
  // refusal, whatever it contains.
  writeFile("db.dt", hex("de ad be ef"));
  EXPECT_EXIT(createQuietly("db", 64, {{0, 4}, END}, 0), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EQ(readFile("db.dt"), hex("de ad be ef"));
  EXPECT_FALSE(exists("db.nx0"));
}

TEST_F(Lifecycle, SmallestRecordHoldsExactlyTheDirectory) {
  const KeyDef keys[] = {{0, 4}, END};
  EXPECT_EQ(btCreate("db", 6, keys, 0), 1);
  Bytes dt = readFile("db.dt");
  ASSERT_EQ(dt.size(), static_cast<size_t>(HEADER_SIZE + 6));
  // The 16-bit values are stored low byte first: count 1, then offset 0 and length 4.
  EXPECT_EQ(toHex(Bytes(dt.begin() + HEADER_SIZE, dt.end())), "01 00 00 00 04 00");
  // The directory itself is record 1 and is counted in the header, whereas btCount below reports 0
  // because it leaves that record out.
  EXPECT_EQ(get32(dt.data() + HDR_RECCOUNT), 1);
  EXPECT_EQ(get16(dt.data() + HDR_INUSE), 0);
  EXPECT_EQ(readFile("db.nx0").size(), static_cast<size_t>(HEADER_SIZE));
  int h = btOpen("db");
  ASSERT_EQ(h, 1);
  EXPECT_EQ(btCount(h), 0);
  EXPECT_EQ(btCurrent(h, nullptr), 0);
  EXPECT_EQ(btSlotOf(h)->curIndex, 0);
}

TEST_F(Lifecycle, DirectoryOfTheConvertedDatabase) {
  btCreate("new", NEW_RECLEN, MV_NEW_KEYS, 0);
  Bytes rec1 = keyDirOnDisk("new", NEW_RECLEN);
  // Count 3, then the pairs (0,16), (27,16) and (183,16): 2 + 3 * 4 = 14 bytes. The rest of the
  // record must be zero.
  EXPECT_EQ(toHex(Bytes(rec1.begin(), rec1.begin() + 14)), "03 00 00 00 10 00 1b 00 10 00 b7 00 10 00");
  EXPECT_TRUE(std::all_of(rec1.begin() + 14, rec1.end(), [](uint8_t b) { return b == 0; }));
  for (const char* f : {"new.nx0", "new.nx1", "new.nx2"}) EXPECT_TRUE(exists(f)) << f;
  EXPECT_FALSE(exists("new.nx3"));
}

TEST_F(Lifecycle, BaseNameOfSixtyCharactersWorks) {
  std::string name(MAX_BASE_NAME, 'b');
  int h = make(name, 16, {{0, 8}}, 0);
  ASSERT_GT(h, 0);
  EXPECT_GT(add(h, record(16, {{0, "key"}})), 0);
  h = reopen(h, name);
  EXPECT_EQ(btCount(h), 1);
  EXPECT_EQ(std::string(btSlotOf(h)->baseName), name);
}

TEST_F(Lifecycle, HandlesAreTakenLowestFirst) {
  // Each database holds two files of the ten the file table has, so the
  // sixth open runs out of file slots and must leave nothing open.
  for (const char* n : {"a", "b", "c", "d", "e", "f"}) {
    const KeyDef keys[] = {{0, 4}, END};
    btCreate(n, 8, keys, 0);
  }
  // Five databases of two files fill the ten file slots. Closing handle 3 gives back two slots and
  // the handle, so the next open of "f" succeeds and gets 3, the lowest free number.
  EXPECT_EQ(btOpen("a"), 1);
  EXPECT_EQ(btOpen("b"), 2);
  EXPECT_EQ(btOpen("c"), 3);
  EXPECT_EQ(btOpen("d"), 4);
  EXPECT_EQ(btOpen("e"), 5);
  EXPECT_EQ(btOpen("f"), 0);
  EXPECT_EQ(btClose(3), 1);
  EXPECT_EQ(btCount(3), -1);
  EXPECT_EQ(btOpen("f"), 3);
  for (int h = 1; h <= 5; h++) EXPECT_EQ(btClose(h), 1);
  EXPECT_TRUE(noFileOpen());
}

// Record 1 images of a database made with recLen 12 and keys (0,4), (4,4),
// each damaged in one way that btOpen must refuse.
struct DamagedDir {
  const char* what;
  const char* record1;
};

TEST_F(Lifecycle, OpenRefusesADamagedKeyDirectory) {
  // Only the bytes given are overwritten; the rest of the directory stays as created, so "00 00"
  // changes the count alone. In the other cases (9,4) ends at 13 in a record of 12, three keys
  // need 14 bytes, and offset 32767 plus length 4 no longer fits in a signed 16-bit value.
  const std::vector<DamagedDir> cases = {
      {"no index", "00 00"},
      {"six indexes", "06 00"},
      {"negative index count", "ff ff"},
      {"key length 0", "02 00 00 00 00 00 04 00 04 00"},
      {"key length 21", "01 00 00 00 15 00"},
      {"negative offset", "01 00 ff ff 04 00"},
      {"key beyond the record", "02 00 00 00 04 00 09 00 04 00"},
      {"largest offset", "01 00 ff 7f 04 00"},
      {"directory larger than record 1", "03 00 00 00 04 00 04 00 04 00"},
  };
  for (const DamagedDir& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous database has to go first, because btCreate ends the program when the data file
    // already exists, and here it runs in the test process itself.
    clearDir();
    const KeyDef keys[] = {{0, 4}, {4, 4}, END};
    btCreate("db", 12, keys, 0);
    patch("db.dt", HEADER_SIZE, hex(c.record1));
    EXPECT_EQ(btOpen("db"), 0);
    EXPECT_TRUE(noFileOpen());
  }
}

TEST_F(Lifecycle, OpenRefusesMissingForeignAndBusyFiles) {
  const KeyDef keys[] = {{0, 4}, {4, 4}, {8, 4}, END};
  const KeyDef other[] = {{0, 4}, END};
  btCreate("other", 12, other, 0);
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"index file 2 missing", [] { std::filesystem::remove("db.nx2"); }},
      {"data file missing", [] { std::filesystem::remove("db.dt"); }},
      {"index file 1 marked in use", [this] { patch("db.nx1", HDR_INUSE, hex("01 00")); }},
      {"data file marked in use", [this] { patch("db.dt", HDR_INUSE, hex("01 00")); }},
      {"a data file in place of index 1", [] { std::filesystem::copy_file("other.dt", "db.nx1", std::filesystem::copy_options::overwrite_existing); }},
      {"an index file in place of the data file", [] { std::filesystem::copy_file("db.nx0", "db.dt", std::filesystem::copy_options::overwrite_existing); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the files of "db" are removed, since "other.dt" is needed as the source of a later
    // case. Removing a file that a case has already deleted is no error.
    for (const char* f : {"db.dt", "db.nx0", "db.nx1", "db.nx2"}) std::filesystem::remove(f);
    btCreate("db", 16, keys, 0);
    c.damage();
    EXPECT_EQ(btOpen("db"), 0);
    EXPECT_TRUE(noFileOpen());
  }
}

TEST_F(Lifecycle, OpenWithoutStorageFailsAndLeavesNothingOpen) {
  const KeyDef keys[] = {{0, 4}, {4, 4}, END};
  btCreate("db", 12, keys, 0);
  // Each allocation of btOpen fails in turn: the buffer for record 1 and
  // the record buffer refuse the open; one of the block cache leaves an
  // index uncached, and the open succeeds.
  int refusals = 0;
  // The loop has no fixed bound: it ends at the first nth that exceeds the number of allocations
  // made, when the fault was not reached and the open ran undisturbed.
  for (long nth = 1;; nth++) {
    SCOPED_TRACE(nth);
    plFaultReset();
    plFaultAt(PL_ALLOC, nth, PL_FAIL);
    const int h = btOpen("db");
    if (plCalls(PL_ALLOC) < nth) {
      ASSERT_EQ(btClose(h), 1);
      break;
    }
    // An absorbed fault is one the open survived, so the handle must be valid and is closed before
    // the next round.
    if (plFaultsAbsorbed() == 1) {
      EXPECT_GT(h, 0);
      EXPECT_EQ(btClose(h), 1);
      continue;
    }
    EXPECT_EQ(h, 0);
    EXPECT_EQ(btError(), BT_ERR_MEMORY);
    EXPECT_TRUE(noFileOpen());
    refusals++;
  }
  EXPECT_EQ(refusals, 2);
  plFaultReset();
  // Getting handle 1 again shows that the refused opens did not keep a handle occupied.
  EXPECT_EQ(btOpen("db"), 1);
}

TEST_F(Lifecycle, InvalidHandlesYieldMinusOneAndChangeNothing) {
  int h = make("db", 16, {{0, 4}}, 0);
  Bytes r = record(16, {{0, "abcd"}});
  add(h, r);
  int closed = make("gone", 16, {{0, 4}}, 0);
  EXPECT_EQ(btClose(closed), 1);
  // Sets the navigation status to NAV_LAST, so that the check after the loop can tell whether a
  // call with a bad handle altered it.
  ASSERT_EQ(btLast(h, r.data()), 1);
  uint8_t key[KEY_BUFFER] = "abcd";
  for (int bad : {0, MAX_DBS + 1, -1, closed}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(btClose(bad), -1);
    EXPECT_EQ(btSync(bad), -1);
    EXPECT_EQ(btCount(bad), -1);
    EXPECT_EQ(btAdd(bad, r.data()), -1);
    EXPECT_EQ(btUpdate(bad, r.data()), -1);
    EXPECT_EQ(btDelete(bad), -1);
    EXPECT_EQ(btFirst(bad, r.data()), -1);
    EXPECT_EQ(btNext(bad, r.data()), -1);
    EXPECT_EQ(btPrev(bad, r.data()), -1);
    EXPECT_EQ(btLast(bad, r.data()), -1);
    EXPECT_EQ(btFind(bad, r.data()), -1);
    EXPECT_EQ(btSeek(bad, r.data()), -1);
    EXPECT_EQ(btCurrent(bad, r.data()), -1);
    EXPECT_EQ(btGoto(bad, 2), -1);
    EXPECT_EQ(btSetInx(bad, 0), -1);
    EXPECT_EQ(btFindInx(bad, 0, key, 0), -1);
    EXPECT_EQ(btAddInx(bad, 4, 4, 0), -1);
    EXPECT_EQ(btDelInx(bad, 0), -1);
    EXPECT_EQ(btSlotOf(bad), nullptr);
    EXPECT_EQ(btRecLen(bad), 0);
    EXPECT_EQ(btDataCount(bad), -1);
    EXPECT_EQ(btIndexCount(bad, 0), -1);
  }
  EXPECT_EQ(btStatus(), NAV_LAST);  // as the last valid navigation left it
  EXPECT_EQ(btCount(h), 1);
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(Lifecycle, CloseBringsEveryHeaderUpToDate) {
  int h = make("db", 16, {{0, 4}, {4, 4}}, 0);
  for (const char* k : {"aaaa", "bbbb", "cccc"}) add(h, record(16, {{0, k}, {4, k}}));
  EXPECT_EQ(btClose(h), 1);
  EXPECT_TRUE(noFileOpen());
  for (const char* f : {"db.dt", "db.nx0", "db.nx1"}) {
    Bytes b = readFile(f);
    EXPECT_EQ(get16(b.data() + HDR_INUSE), 0) << f;
  }
  // Three records plus the directory in record 1 make 4, while an index counts only its 3 keys.
  EXPECT_EQ(get32(readFile("db.dt").data() + HDR_RECCOUNT), 4);
  EXPECT_EQ(get32(readFile("db.nx1").data() + HDR_KEYCOUNT), 3);
  h = btOpen("db");
  EXPECT_EQ(btCount(h), 3);
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(Lifecycle, SyncKeepsTheDatabaseOpenAndItsPosition) {
  int h = make("db", 16, {{0, 4}, {4, 4}}, 0);
  for (const char* k : {"aaaa", "bbbb", "cccc"}) add(h, record(16, {{0, k}, {4, k}}));
  Bytes r(16);
  ASSERT_EQ(btFirst(h, r.data()), 1);
  int32_t cur = btCurrent(h, nullptr);
  EXPECT_EQ(btSync(h), 1);
  for (const char* f : {"db.dt", "db.nx0", "db.nx1"}) EXPECT_EQ(get16(readFile(f).data() + HDR_INUSE), 0) << f;
  EXPECT_EQ(get32(readFile("db.nx0").data() + HDR_KEYCOUNT), 3);
  EXPECT_EQ(btCurrent(h, nullptr), cur);
  // The position was on "aaaa" before the sync, so "bbbb" proves that the index cursor survived as
  // well as the current record number.
  EXPECT_EQ(btNext(h, r.data()), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data()), 4), "bbbb");
  EXPECT_EQ(crossCheck(h), "");
}

TEST_F(Lifecycle, SyncReportsAFlushFailureOfAnyFile) {
  int h = make("db", 16, {{0, 4}, {4, 4}}, 0);
  add(h, record(16, {{0, "aaaa"}, {4, "aaaa"}}));
  plFaultReset();
  EXPECT_EQ(btSync(h), 1);
  auto keysOnDisk = [](const char* file) { return get32(readFile(file).data() + HDR_KEYCOUNT); };
  EXPECT_EQ(keysOnDisk("db.nx1"), 1);

  add(h, record(16, {{0, "bbbb"}, {4, "bbbb"}}));
  plFaultReset();
  plFaultAt(PL_READ, 1, PL_FAIL);  // index 0's header, as its flush marks it
  EXPECT_EQ(btSync(h), 0);
  EXPECT_EQ(keysOnDisk("db.nx1"), 2) << "index 1 is flushed all the same";
  EXPECT_EQ(readFile("db.dt")[HDR_INUSE], 1) << "the data file keeps its mark until every index is saved";
  // Succeeds without a fault reset, so the planted fault struck only once and the failed sync can
  // simply be repeated.
  EXPECT_EQ(btSync(h), 1);

  // The data file's flush reads its header once, as the last read of a sync.
  add(h, record(16, {{0, "cccc"}, {4, "cccc"}}));
  // Resetting after the add leaves its reads out of the count. The number measured for this sync
  // is then used to hit the last read of the next one, which relies on both syncs following the
  // same kind of one-record change.
  plFaultReset();
  EXPECT_EQ(btSync(h), 1);
  long reads = plCalls(PL_READ);
  add(h, record(16, {{0, "dddd"}, {4, "dddd"}}));
  plFaultReset();
  plFaultAt(PL_READ, reads, PL_FAIL);
  EXPECT_EQ(btSync(h), 0);
  EXPECT_EQ(readFile("db.dt")[HDR_INUSE], 1);

  plFaultReset();
  EXPECT_EQ(btSync(h), 1);
  EXPECT_EQ(crossCheck(h), "");
  h = reopen(h, "db");
  EXPECT_EQ(btCount(h), 4);
}

TEST_F(Lifecycle, CountSeesAnIndexOrDataFileOutOfStep) {
  int h = make("db", 16, {{0, 4}, {4, 4}}, 0);
  for (const char* k : {"aaaa", "bbbb"}) add(h, record(16, {{0, k}, {4, k}}));
  EXPECT_EQ(btCount(h), 2);
  uint8_t key[KEY_BUFFER] = "bbbb";
  // Deleting from the index directly bypasses the data file, so index 1 holds one key while the
  // data file and index 0 still count two.
  ASSERT_GT(ixDelete(indexSlotOf(h, 1), key), 0);
  EXPECT_EQ(btCount(h), -1);
  // What each file counts, as a walk over a damaged database needs it.
  EXPECT_EQ(btDataCount(h), 2);
  EXPECT_EQ(btIndexCount(h, 0), 2);
  EXPECT_EQ(btIndexCount(h, 1), 1);
  // Record 1 is the directory and "aaaa" is record 2, so "bbbb" goes back with record number 3.
  ASSERT_GT(ixInsert(indexSlotOf(h, 1), key, 3), 0);
  EXPECT_EQ(btCount(h), 2);
  // Now the data file is the one ahead: record 4 exists without a key in either index, and btCount
  // must notice that too.
  ASSERT_GT(filAlloc(btSlotOf(h)->dataSlot), 0);
  EXPECT_EQ(btCount(h), -1);
  EXPECT_EQ(btDataCount(h), 3);
  EXPECT_EQ(btIndexCount(h, 1), 2);
  EXPECT_EQ(btRecLen(h), 16);
  EXPECT_EQ(btIndexCount(h, 2), -1);
  EXPECT_EQ(btIndexCount(h, -1), -1);
  ASSERT_EQ(filFree(btSlotOf(h)->dataSlot, 4), 0);  // the allocation made by hand
}

TEST_F(Lifecycle, MakeKeyCutsTheFieldAndEndsItAtANul) {
  int h = make("db", 30, {{0, 20}, {20, 5}}, 0);
  // The explicit length 5 keeps the NUL and the "cd" behind it in the field; without it the string
  // would stop at "ab".
  Bytes r = record(30, {{0, std::string(20, 'A')}, {20, std::string("ab\0cd", 5)}});
  // btMakeKey takes the slot number, which counts from 0, while handles count from 1.
  int i = h - 1;
  // The filler exposes any byte that btMakeKey leaves unwritten, above all the terminator after a
  // key of the full 20 characters.
  std::memset(keyBuffer, 0x55, KEY_BUFFER);
  ASSERT_EQ(btMakeKey(i, 0, r.data()), 1);
  EXPECT_EQ(toHex(Bytes(keyBuffer, keyBuffer + KEY_BUFFER)), toHex(record(21, {{0, std::string(20, 'A')}})));
  ASSERT_EQ(btMakeKey(i, 1, r.data()), 1);
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(keyBuffer)), 2u);
  // With two keys, index 2 is out of range: the call returns 0 and must leave the previous key
  // "ab" in the buffer.
  EXPECT_EQ(btMakeKey(i, 2, record(30, {{0, "zz"}}).data()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(keyBuffer)), "ab");
}

}  // namespace
