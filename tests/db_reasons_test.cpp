// Why a call failed (btError, btSystemError, btErrorText), and the create
// that a caller can survive (btTryCreate): it says why and takes back
// every file it made, never one that it did not make.
#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/db_util.h"

namespace {

constexpr KeyDef END{-1, 0};

class Reasons : public DbTest {
 protected:
  // A database "db" of 16-byte records: a unique key at 0, a key with
  // duplicates allowed would need dups 1 for all.
  int makeUnique() { return make("db", 16, {{0, 8}, {8, 8}}, 0); }
};

struct CreateCase {
  const char* what;
  int recLen;
  std::vector<KeyDef> keys;
  int dups;
  int reason;
};

TEST_F(Reasons, TryCreateRefusesBadArgumentsAndLeavesNoFile) {
  const CreateCase cases[] = {
      {"no key", 64, {END}, 0, BT_ERR_ARGUMENT},
      {"six keys", 64, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, END}, 0, BT_ERR_ARGUMENT},
      {"record too short for the directory", 5, {{0, 4}, END}, 0, BT_ERR_ARGUMENT},
      {"a key beyond the record", 10, {{0, 4}, {8, 4}, END}, 0, BT_ERR_ARGUMENT},
      {"key length 0", 30, {{0, 4}, {4, 0}, END}, 0, BT_ERR_ARGUMENT},
      {"key length 21", 30, {{0, 21}, END}, 0, BT_ERR_ARGUMENT},
      {"length 18 with duplicates", 30, {{0, 4}, {4, 18}, END}, 1, BT_ERR_ARGUMENT},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(btTryCreate("db", static_cast<int16_t>(c.recLen), c.keys.data(), static_cast<int16_t>(c.dups)), 0);
    EXPECT_EQ(btError(), c.reason);
    EXPECT_FALSE(exists("db.dt"));
    EXPECT_FALSE(exists("db.nx0"));
  }
  const std::string longName(MAX_BASE_NAME + 1, 'n');
  const KeyDef keys[] = {{0, 4}, END};
  EXPECT_EQ(btTryCreate(longName.c_str(), 16, keys, 0), 0);
  EXPECT_EQ(btError(), BT_ERR_ARGUMENT);
}

TEST_F(Reasons, TryCreateTakesBackWhatItMadeAndNothingElse) {
  // nx1 is someone else's: the create stops there, removes db.dt and
  // db.nx0, which it made, and leaves nx1 as it was.
  writeFile("db.nx1", hex("01 02 03"));
  const KeyDef keys[] = {{0, 4}, {4, 4}, END};
  EXPECT_EQ(btTryCreate("db", 16, keys, 0), 0);
  EXPECT_EQ(btError(), BT_ERR_EXISTS);
  EXPECT_EQ(btSystemError(), EEXIST);
  EXPECT_FALSE(exists("db.dt"));
  EXPECT_FALSE(exists("db.nx0"));
  EXPECT_EQ(readFile("db.nx1"), hex("01 02 03"));
}

TEST_F(Reasons, TryCreateThatFailsHalfwayLeavesNoFile) {
  // Every write of a create in turn fails, then the disk runs full after
  // every few bytes: each create fails whole, with the system's reason.
  const KeyDef keys[] = {{0, 4}, {4, 4}, {8, 4}, END};
  ASSERT_EQ(btTryCreate("probe", 16, keys, 1), 1);
  const long writes = plCalls(PL_WRITE);
  ASSERT_GT(writes, 3);
  for (long nth = 1; nth <= writes; nth++) {
    SCOPED_TRACE("write " + std::to_string(nth) + " fails");
    plFaultReset();
    plFaultAt(PL_WRITE, nth, PL_FAIL);
    EXPECT_EQ(btTryCreate("db", 16, keys, 1), 0);
    EXPECT_EQ(btError(), BT_ERR_IO);
    EXPECT_EQ(btSystemError(), EIO);
    for (const char* f : {"db.dt", "db.nx0", "db.nx1", "db.nx2"}) EXPECT_FALSE(exists(f)) << f;
  }
  for (long long room : {0LL, 100LL, 157LL, 400LL, 480LL}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    plFaultReset();
    plDiskSpace(room);
    EXPECT_EQ(btTryCreate("db", 16, keys, 1), 0);
    EXPECT_EQ(btError(), BT_ERR_NO_SPACE);
    EXPECT_EQ(std::string(btErrorText(btError())), "No space left on device");
    for (const char* f : {"db.dt", "db.nx0", "db.nx1", "db.nx2"}) EXPECT_FALSE(exists(f)) << f;
  }
  plFaultReset();
  EXPECT_EQ(btTryCreate("db", 16, keys, 1), 1);
  EXPECT_EQ(btError(), BT_OK);
}

TEST_F(Reasons, EachFailureSaysWhyAndASuccessClearsIt) {
  int h = makeUnique();
  ASSERT_GT(h, 0);
  const Bytes smith = record(16, {{0, "smith"}, {8, "anna"}});
  ASSERT_EQ(btAdd(h, smith.data()), 1);
  EXPECT_EQ(btError(), BT_OK);

  // The disk runs full under an add (of a new record at the end of the
  // file): the system's reason, and the database as it was.
  plDiskSpace(0);
  const Bytes jones = record(16, {{0, "jones"}, {8, "carl"}});
  EXPECT_EQ(btAdd(h, jones.data()), 0);
  EXPECT_EQ(btError(), BT_ERR_NO_SPACE);
  EXPECT_EQ(btSystemError(), ENOSPC);
  plFaultReset();
  EXPECT_EQ(btCount(h), 1);
  EXPECT_EQ(btError(), BT_OK);

  // A second smith: index 0 allows no duplicates.
  const Bytes twin = record(16, {{0, "SMITH"}, {8, "bob"}});
  EXPECT_EQ(btAdd(h, twin.data()), 0);
  EXPECT_EQ(btError(), BT_ERR_DUPLICATE);
  EXPECT_EQ(btSystemError(), 0);

  Bytes probe = record(16, {{0, "jones"}});
  EXPECT_EQ(btFind(h, probe.data()), 0);
  EXPECT_EQ(btError(), BT_ERR_NOT_FOUND);
  EXPECT_EQ(btSetInx(h, 7), 0);
  EXPECT_EQ(btError(), BT_ERR_NOT_FOUND);

  EXPECT_EQ(btAdd(9, smith.data()), -1);
  EXPECT_EQ(btError(), BT_ERR_ARGUMENT);
  EXPECT_EQ(btCount(0), -1);
  EXPECT_EQ(btError(), BT_ERR_ARGUMENT);

  EXPECT_EQ(btAdd(h, jones.data()), 1);
  EXPECT_EQ(btError(), BT_OK);
  EXPECT_EQ(btCount(h), 2);
}

TEST_F(Reasons, OpenRefusalsHaveTheirReasons) {
  EXPECT_EQ(btOpen("none"), 0);
  EXPECT_EQ(btError(), BT_ERR_NO_FILE);
  EXPECT_EQ(btOpenRefusal()->fileWhy, BT_FILE_SYSTEM);
  EXPECT_EQ(btOpenRefusal()->err, ENOENT);

  int h = makeUnique();
  ASSERT_GT(h, 0);
  EXPECT_EQ(btOpen("db"), 0);  // a second handle on one database
  EXPECT_EQ(btError(), BT_ERR_ARGUMENT);
  EXPECT_EQ(btOpenRefusal()->fileWhy, BT_FILE_OPEN);
  const Bytes rec = record(16, {{0, "a"}});
  ASSERT_EQ(btAdd(h, rec.data()), 1);
  // A crash: the written file stays marked in use.
  Bytes marked = readFile("db.dt");
  ASSERT_EQ(btClose(h), 1);
  writeFile("db.dt", marked);
  EXPECT_EQ(btOpen("db"), 0);
  EXPECT_EQ(btError(), BT_ERR_IN_USE);
  EXPECT_EQ(btOpenRefusal()->fileWhy, BT_FILE_IN_USE);
  skipIntegrityCheck("db.dt is left marked in use on purpose");
}

TEST_F(Reasons, AHeaderTheSystemCouldNotReadIsNoDamage) {
  int h = makeUnique();
  ASSERT_GT(h, 0);
  ASSERT_EQ(btClose(h), 1);
  // The read of the data file's header fails: the system's reason.
  plFaultAt(PL_READ, 1, PL_FAIL);
  EXPECT_EQ(btOpen("db"), 0);
  EXPECT_EQ(btOpenRefusal()->fileWhy, BT_FILE_HEADER);
  EXPECT_EQ(btError(), BT_ERR_IO);
  EXPECT_EQ(btSystemError(), EIO);
  plFaultReset();
  // A header cut short is damage.
  const Bytes whole = readFile("db.dt");
  writeFile("db.dt", Bytes(whole.begin(), whole.begin() + 100));
  EXPECT_EQ(btOpen("db"), 0);
  EXPECT_EQ(btError(), BT_ERR_DAMAGED);
  EXPECT_EQ(btSystemError(), 0);
  writeFile("db.dt", whole);
}

TEST_F(Reasons, EveryReasonHasWords) {
  for (int code = BT_OK; code <= BT_ERR_READ_ONLY; code++) {
    const std::string text = btErrorText(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_NE(text, btErrorText(BT_ERR_READ_ONLY + 1)) << code;
  }
}

}  // namespace
