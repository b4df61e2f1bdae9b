// Reliability of the engine where a failure used to pass for success: a file
// that was only read stays byte for byte as it was, a failed split or free
// never leaves a tree or a count that the files do not back, a close that
// could not flush says so, and the tools survive extreme header values.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "tests/support/db_util.h"

namespace {

constexpr int LEN = 32;
const std::vector<KeyDef> KEYS = {{0, 8}, {8, 8}};

Bytes rec(int i) {
  char a[9], b[9];
  std::snprintf(a, sizeof a, "k%06d", (i * 7919) % 1000000);
  std::snprintf(b, sizeof b, "c%04d", i % 97);
  return record(LEN, {{0, a}, {8, b}, {16, "r" + std::to_string(i)}});
}

// Every file of the current directory and its bytes.
std::map<std::string, Bytes> snapshot() {
  std::map<std::string, Bytes> files;
  for (const auto& e : std::filesystem::directory_iterator("."))
    files[e.path().filename().string()] = readFile(e.path().string());
  return files;
}

void putLe32(Bytes& b, size_t at, int32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

class Reliability : public DbTest {
 protected:
  // Database "r" with n records, closed.
  void build(int n, int dups = 0) {
    int h = make("r", LEN, KEYS, dups);
    for (int i = 0; i < n; i++) ASSERT_GT(add(h, rec(i)), 0);
    ASSERT_EQ(btClose(h), 1);
  }
};

// ---- A file that was only read is never written ---------------------------------

// Copies every file of system `from` to the same names under `to`: the
// copies' headers still name the original files.
void copySystem(const std::string& from, const std::string& to) {
  for (const auto& [name, bytes] : snapshot()) {
    if (name.rfind(from + ".", 0) == 0) writeFile(to + name.substr(from.size()), bytes);
  }
}

TEST_F(Reliability, ReadingACopyUnderAnotherNameChangesNoByte) {
  build(60, 1);
  copySystem("r", "copy");
  std::map<std::string, Bytes> before = snapshot();
  // Through the record-file layer: open, read, flush and close each file.
  for (const char* name : {"copy.dt", "copy.nx0", "copy.nx1"}) {
    SCOPED_TRACE(name);
    int slot = filOpen(name);
    ASSERT_GE(slot, 0);
    Bytes buf(static_cast<size_t>(filRecLen(slot)));
    EXPECT_EQ(filReadRec(slot, 1, buf.data()), filRecLen(slot));
    EXPECT_EQ(filFlush(slot), 0);
    EXPECT_EQ(filClose(slot), 0);
  }
  // Through the database layer: a walk over every index, then close.
  int h = btOpen("copy");
  ASSERT_GT(h, 0);
  Bytes buf(LEN);
  for (int16_t k = 0; k < 2; k++) {
    (void)btSetInx(h, k);  // its result tells only whether a record is current
    ASSERT_EQ(btFirst(h, buf.data()), 1);
    int seen = 1;
    while (btNext(h, buf.data()) == 1 && btStatus() != NAV_LAST) seen++;
    EXPECT_EQ(seen, 60);
  }
  EXPECT_EQ(btFind(h, rec(7).data()), 1);
  EXPECT_EQ(btSync(h), 1);
  EXPECT_EQ(btClose(h), 1);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Reliability, ConversionLeavesACopiedOldSystemByteIdentical) {
  ASSERT_EQ(run("mksample", {"orig", "-n", "120", "--delete", "9"}).status, 0);
  copySystem("orig", "old");
  for (const char* f : {"orig.hdr", "orig.dt", "orig.nx0", "orig.nx1", "orig.nx2"}) std::remove(f);
  std::map<std::string, Bytes> before = snapshot();
  RunResult r = run("dbmove", {"old", "new"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::string, Bytes> after = snapshot();
  for (const auto& [name, bytes] : before) EXPECT_EQ(after.at(name), bytes) << name << " was changed";
}

// ---- A failed split leaves the tree as it was ----------------------------------------

// Problems the invariant check finds in an open index.
int treeProblems(int slot) { return ixCheck(slot, [](void*, int32_t, const char*) {}, nullptr); }

std::vector<uint8_t> ixKey(int i) {
  std::vector<uint8_t> k(24, 0);
  std::snprintf(reinterpret_cast<char*>(k.data()), 9, "key%04d", i);
  return k;
}

// Four more indexes that keep a dirty page each in the five-page cache, so
// that the pages a split needs can only be had by writing pages back.
void openOthersWithDirtyPages(int (&others)[4]) {
  for (int o = 0; o < 4; o++) {
    std::string name = "o" + std::to_string(o) + ".nx0";
    ASSERT_EQ(filCreate(name.c_str(), 8, FILE_INDEX, 0), 0);
    others[o] = filOpen(name.c_str());
    ASSERT_EQ(ixInsert(others[o], ixKey(o).data(), 2), 2);
  }
}

TEST_F(Reliability, SplitWhoseWritesFailNeverLeavesARootThatWasNotWritten) {
  // The index's root leaf is full, so the next key splits it and grows a
  // new root; four other indexes keep a dirty page each in the cache, so
  // that the split's pages can only be had by writing those back.
  for (long nth = 1;; nth++) {
    SCOPED_TRACE("write " + std::to_string(nth) + " fails");
    for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove(e.path());
    ASSERT_EQ(filCreate("ix.nx0", 8, FILE_INDEX, 0), 0);
    int ix = filOpen("ix.nx0");
    for (int i = 0; i < NODE_ITEMS; i++) ASSERT_EQ(ixInsert(ix, ixKey(i).data(), i + 2), i + 2);
    ASSERT_EQ(filFlush(ix), 0);
    int others[4];
    ASSERT_NO_FATAL_FAILURE(openOthersWithDirtyPages(others));
    plFaultReset();
    plFaultAt(PL_WRITE, nth, PL_FAIL);
    int32_t r = ixInsert(ix, ixKey(100).data(), 99);
    bool hit = plCalls(PL_WRITE) >= nth;
    plFaultReset();
    if (r == 99) {
      EXPECT_EQ(treeProblems(ix), 0);
      EXPECT_EQ(filCount(ix), NODE_ITEMS + 1);
      EXPECT_EQ(ixFind(ix, ixKey(100).data()), 99);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_TRUE(hit) << "a failure without a fault";
      // A fault met once: the half-done split is undone, the tree as it was.
      EXPECT_EQ(filDamaged(ix), 0);
      EXPECT_EQ(treeProblems(ix), 0) << "a failed insertion left the tree neither as it was nor marked";
      EXPECT_EQ(filCount(ix), NODE_ITEMS);
      for (int i = 0; i < NODE_ITEMS; i++) EXPECT_EQ(ixFind(ix, ixKey(i).data()), i + 2) << i;
    }
    bool damaged = filDamaged(ix) != 0;
    int closed = filClose(ix);
    for (int o : others) EXPECT_EQ(filClose(o), 0);
    EXPECT_EQ(closed, damaged ? -1 : 0);
    ix = filOpen("ix.nx0");
    if (damaged) {
      EXPECT_EQ(ix, -1) << "a damaged index is refused at the next open";
    } else {
      ASSERT_GE(ix, 0);
      EXPECT_EQ(treeProblems(ix), 0);
      EXPECT_EQ(filCount(ix), r == 99 ? NODE_ITEMS + 1 : NODE_ITEMS);
      EXPECT_EQ(filClose(ix), 0);
    }
    if (!hit) break;
  }
}

TEST_F(Reliability, ASplitThatClimbsTwoLevelsIsUndoneUnderEveryFailedCall) {
  // Keys in ascending order leave the rightmost leaf and the root both
  // full after 126 of them: key 127 splits the leaf, then the root, and
  // grows a new root. Whatever call of that fails, the index is as it was:
  // the undo log held the image of the root, which the insertion changed
  // only because its child split.
  constexpr int FULL = 126;
  // (A failed allocation of a node ends the program, as it always has.)
  const PlOp ops[] = {PL_WRITE, PL_READ, PL_SEEK};
  for (PlOp op : ops) {
    for (long nth = 1;; nth++) {
      SCOPED_TRACE("call " + std::to_string(nth) + " of op " + std::to_string(op) + " fails");
      for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove(e.path());
      ASSERT_EQ(filCreate("ix.nx0", 8, FILE_INDEX, 0), 0);
      int ix = filOpen("ix.nx0");
      for (int i = 0; i < FULL; i++) ASSERT_EQ(ixInsert(ix, ixKey(i).data(), i + 2), i + 2);
      ASSERT_EQ(filFlush(ix), 0);
      TreeStats before{};
      ASSERT_EQ(ixCheck(ix, [](void*, int32_t, const char*) {}, nullptr, &before), 0);
      ASSERT_EQ(before.height, 2) << "a root over leaves";
      int others[4];
      ASSERT_NO_FATAL_FAILURE(openOthersWithDirtyPages(others));
      plFaultReset();
      plFaultAt(op, nth, PL_FAIL);
      int32_t r = ixInsert(ix, ixKey(FULL).data(), 999);
      bool hit = plCalls(op) >= nth;
      plFaultReset();
      if (r == 999) {
        TreeStats after{};
        EXPECT_EQ(ixCheck(ix, [](void*, int32_t, const char*) {}, nullptr, &after), 0);
        EXPECT_EQ(after.height, 3) << "the split climbed to a new root";
        EXPECT_EQ(filCount(ix), FULL + 1);
      } else {
        EXPECT_TRUE(hit) << "a failure without a fault";
        EXPECT_EQ(filDamaged(ix), 0) << "one failed call is undone, not marked";
        EXPECT_EQ(treeProblems(ix), 0) << "a failed insertion left the tree neither as it was nor marked";
        EXPECT_EQ(filCount(ix), FULL);
        for (int i = 0; i < FULL; i++) EXPECT_EQ(ixFind(ix, ixKey(i).data()), i + 2) << i;
        EXPECT_EQ(ixFind(ix, ixKey(FULL).data()), 0);
      }
      nodFreeAll();
      EXPECT_EQ(filClose(ix), 0);
      for (int o : others) EXPECT_EQ(filClose(o), 0);
      if (!hit) break;
    }
  }
}

// ---- A delete whose free fails keeps its record ------------------------------------

TEST_F(Reliability, DeleteWhoseFreeFailsKeepsTheRecordInEveryIndexAndTheCountRight) {
  build(50, 1);
  std::map<std::string, Bytes> built = snapshot();
  auto open = [&] {
    for (const auto& [name, bytes] : built) writeFile(name, bytes);
    int h = btOpen("r");
    EXPECT_GT(h, 0);
    EXPECT_EQ(btGoto(h, 20), 1);
    return h;
  };
  // The free link of the data record is the delete's last write.
  int h = open();
  plFaultReset();
  ASSERT_EQ(btDelete(h), 1);
  const long writes = plCalls(PL_WRITE);
  EXPECT_EQ(btClose(h), 1);
  for (PlFault how : {PL_FAIL, PL_SHORT}) {
    SCOPED_TRACE(how == PL_FAIL ? "the free link is not written" : "half the free link is written");
    h = open();
    plFaultReset();
    plFaultAt(PL_WRITE, writes, how);
    EXPECT_EQ(btDelete(h), 0);
    plFaultReset();
    EXPECT_EQ(btCount(h), 50);
    EXPECT_EQ(crossCheck(h), "");
    Bytes cur(LEN), disk(LEN);
    EXPECT_EQ(btCurrent(h, cur.data()), 20);
    EXPECT_EQ(cur, rec(18)) << "record 20 holds the 19th record added";
    ASSERT_EQ(filReadRec(btSlotOf(h)->dataSlot, 20, disk.data()), LEN);
    EXPECT_EQ(disk, rec(18));
    EXPECT_EQ(btClose(h), 1);
    h = btOpen("r");
    ASSERT_GT(h, 0);
    EXPECT_EQ(crossCheck(h), "");
    EXPECT_EQ(btCount(h), 50);
    EXPECT_EQ(btClose(h), 1);
  }
}

// ---- A close that could not flush says so ----------------------------------------

TEST_F(Reliability, CloseReportsAFailedFlushReleasesEverySlotAndLeavesNoStaleCounts) {
  // A failure met once passes when the flush is tried again: the close still
  // reports it, but the files are saved. One that stays leaves them marked,
  // and so does a failed sync, even once: what it could not write the
  // system may have dropped without saying so again.
  struct Case {
    FaultCase fault;
    bool opensAfter;  // the files were saved: the database opens and is sound
  };
  const std::vector<Case> cases = {
      {{"the first write-back fails", PL_WRITE}, true},
      {{"every write fails", PL_WRITE, PL_FAIL, 1, -1}, false},
      {{"a header read fails", PL_READ}, true},
      {{"every read fails", PL_READ, PL_FAIL, 1, -1}, false},
      {{"a sync fails", PL_SYNC}, false},
      {{"every sync fails", PL_SYNC, PL_FAIL, 1, -1}, false},
      {{"a descriptor close fails", PL_CLOSE}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.what);
    for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove(e.path());
    build(40);
    int h = btOpen("r");
    ASSERT_GT(h, 0);
    ASSERT_GT(add(h, rec(90)), 0);  // a written data file and dirty index pages
    c.fault.inject();
    EXPECT_EQ(btClose(h), 0);
    plFaultReset();
    EXPECT_TRUE(noFileOpen()) << "every file slot is released";
    EXPECT_EQ(btSlotOf(h), nullptr);
    h = btOpen("r");
    if (c.opensAfter) {
      ASSERT_GT(h, 0);
      EXPECT_EQ(crossCheck(h), "");
      EXPECT_EQ(btCount(h), 41);
      EXPECT_EQ(btClose(h), 1);
    } else {
      EXPECT_EQ(h, 0) << "counts that the files may not back are refused";
      EXPECT_EQ(readFile("r.dt")[HDR_INUSE], 1) << "the data file keeps its in-use mark";
    }
  }
}

TEST_F(Reliability, AFileReleasedAfterAFailedCloseLeavesNoPageForTheNextFileInItsSlot) {
  // Index a holds a dirty root page that cannot be written back; its slot
  // is released all the same, and index b, opened next into that slot,
  // must read its own record 1, not a's page left in the cache.
  ASSERT_EQ(filCreate("a.nx0", 8, FILE_INDEX, 0), 0);
  ASSERT_EQ(filCreate("b.nx0", 8, FILE_INDEX, 0), 0);
  int b = filOpen("b.nx0");
  ASSERT_EQ(ixInsert(b, ixKey(7).data(), 70), 70);
  ASSERT_EQ(filClose(b), 0);
  int a = filOpen("a.nx0");
  ASSERT_EQ(ixInsert(a, ixKey(1).data(), 10), 10);
  plFaultAt(PL_WRITE, 1, PL_FAIL, -1);
  EXPECT_EQ(filClose(a), -1);
  plFaultReset();
  b = filOpen("b.nx0");
  ASSERT_EQ(b, a) << "the released slot is taken again";
  EXPECT_EQ(ixFind(b, ixKey(7).data()), 70);
  EXPECT_EQ(ixFind(b, ixKey(1).data()), 0) << "a page of the closed file answered for the new one";
  EXPECT_EQ(treeProblems(b), 0);
  EXPECT_EQ(filClose(b), 0);
  // Not a byte of a's change reached it (its mark could not be written
  // either): a is as it was, empty.
  a = filOpen("a.nx0");
  ASSERT_GE(a, 0);
  EXPECT_EQ(filCount(a), 0);
  EXPECT_EQ(filClose(a), 0);
}

// ---- btCreate whose key directory was not written ---------------------------------

// Runs body in a child process and returns its exit status (128 + signal).
int inChild(const std::function<void()>& body) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(Reliability, CreateWhoseKeyDirectoryOrCloseFailsEndsWithStatusOneAndLeavesNoUsableDatabase) {
  std::vector<KeyDef> keys = KEYS;
  keys.push_back(KeyDef{-1, 0});
  plFaultReset();
  btCreate("probe", LEN, keys.data(), 0);
  const long writes = plCalls(PL_WRITE);  // ... mark, record 1, header marked, header clean
  struct Case {
    const char* what;
    long nth;
  };
  const std::vector<Case> cases = {
      {"the in-use mark before record 1", writes - 3},
      {"record 1, the key directory", writes - 2},
      {"the header with the counts", writes - 1},
      {"the header that clears the mark", writes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"c.dt", "c.nx0", "c.nx1"}) std::remove(f);
    int status = inChild([&] {
      plFaultReset();
      plFaultAt(PL_WRITE, c.nth, PL_FAIL);
      btCreate("c", LEN, keys.data(), 0);
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(btOpen("c"), 0) << "a database that looks sound was left behind";
  }
}

// ---- The status after an index is added ---------------------------------------------

TEST_F(Reliability, AddInxOnADatabaseWithoutRecordsLeavesTheStatusOfItsWalk) {
  const std::string script = "create db 10 0 0:2\nopen db\nlast 1\naddinx 1 2 2 0\nstatus\n";
  RunResult r = run("dbtool", {"run"}, false, &script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "create 1\nopen 1\nlast 0 cur=0 status=-1\naddinx 1\nstatus -2\n");
  // The same through the interface, with records: the walk ends at the last.
  int h = make("two", 20, {{0, 2}}, 0);
  ASSERT_EQ(btAddInx(h, 2, 2, 0), 1);
  EXPECT_EQ(btStatus(), NAV_FIRST);
  ASSERT_GT(add(h, record(20, {{0, "aa"}, {2, "xx"}})), 0);
  ASSERT_GT(add(h, record(20, {{0, "bb"}, {2, "yy"}})), 0);
  ASSERT_EQ(btAddInx(h, 4, 2, 0), 1);
  EXPECT_EQ(btStatus(), NAV_LAST);
  EXPECT_EQ(crossCheck(h), "");
}

// ---- dbtool info over extreme header values ----------------------------------

TEST_F(Reliability, InfoSurvivesExtremeHeaderCounts) {
  struct Case {
    const char* file;
    int offset;
    int32_t value;
    const char* firstLine;  // expected start of info's output; "" = any
  };
  const std::vector<Case> cases = {
      {"r.dt", HDR_RECCOUNT, INT32_MIN, "database r: -2147483649 data records, 0 indexes\n"},
      {"r.dt", HDR_RECCOUNT, INT32_MAX, "database r: 2147483646 data records, 0 indexes\n"},
      {"r.dt", HDR_FREEHEAD, INT32_MIN, ""},
      {"r.dt", HDR_KEYCOUNT, INT32_MIN, ""},
      {"r.nx0", HDR_KEYCOUNT, INT32_MIN, ""},
      {"r.nx0", HDR_KEYCOUNT, INT32_MAX, ""},
      {"r.nx0", HDR_RECCOUNT, INT32_MIN, ""},
      {"r.nx1", HDR_ROOT, INT32_MIN, ""},
      {"r.nx1", HDR_FREEHEAD, INT32_MAX, ""},
      {"r.nx1", HDR_SEQNO, INT32_MIN, ""},
  };
  build(20);
  std::map<std::string, Bytes> good = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.offset) + " = " + std::to_string(c.value));
    for (const auto& [name, bytes] : good) writeFile(name, bytes);
    Bytes f = good.at(c.file);
    putLe32(f, static_cast<size_t>(c.offset), c.value);
    writeFile(c.file, f);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", "r"}, std::vector<std::string>{"info", "r", "--json"},
          std::vector<std::string>{"check", "r"}}) {
      RunResult r = run("dbtool", args);
      EXPECT_LT(r.status, 128) << args[0] << " ended by a signal:\n" << r.err;
      EXPECT_LE(r.status, 2) << r.err;
      EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
      if (args == std::vector<std::string>{"info", "r"} && *c.firstLine != '\0') {
        EXPECT_EQ(r.out.substr(0, std::strlen(c.firstLine)), c.firstLine);
      }
    }
  }
}

}  // namespace
