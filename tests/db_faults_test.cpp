// Failure injection through the platform seam in the middle of btAdd,
// btUpdate, btDelete, btAddInx and btDelInx: every read, write, seek and
// allocation the operation makes is failed (or cut short) in turn, on a
// database whose cache holds dirty pages, and the outcome is judged: the
// database is exactly as before (refused) or as after (done, or done and
// reported as failed because a last step such as finding the next record
// failed). A change that stopped half-way is undone; no fault met once may
// leave a file marked damaged. A disk that stays full may: such a file stays
// marked in use, so that the next open refuses the database.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "tests/support/db_util.h"

namespace {

constexpr int LEN = 40;
const std::vector<KeyDef> KEYS = {{0, 8}, {8, 8}, {16, 6}};

using Records = std::map<int32_t, Bytes>;

// The kinds of fault; each loop sets the call they strike.
const std::vector<FaultCase> FAULTS = {
    {"read fails", PL_READ, PL_FAIL},   {"read short", PL_READ, PL_SHORT}, {"write fails", PL_WRITE, PL_FAIL},
    {"write short", PL_WRITE, PL_SHORT}, {"seek fails", PL_SEEK, PL_FAIL}, {"no storage", PL_ALLOC, PL_FAIL},
    {"sync fails", PL_SYNC, PL_FAIL},
};

Bytes recordFor(int i, const std::string& tag = "") {
  char name[9], city[9], zip[7];
  std::snprintf(name, sizeof name, "n%05d", (i * 7919) % 100000);
  std::snprintf(city, sizeof city, "c%s%04d", tag.c_str(), (i * 31) % 10000);
  std::snprintf(zip, sizeof zip, "z%04d", (i * 17) % 10000);
  return record(LEN, {{0, name}, {8, city}, {16, zip}, {24, "payload " + std::to_string(i)}});
}

// (key text, record number) pairs index k must hold for these records.
std::vector<std::pair<std::string, int32_t>> entriesFor(const Records& recs, const KeyDef& d) {
  std::vector<std::pair<std::string, int32_t>> out;
  for (const auto& [n, r] : recs)
    out.emplace_back(std::string(reinterpret_cast<const char*>(r.data()) + d.offset, static_cast<size_t>(d.length)).c_str(), n);
  std::sort(out.begin(), out.end());
  return out;
}

class Faults : public DbTest {
 protected:
  std::map<std::string, Bytes> saved;  // the database files as built
  long outcomes[3] = {};               // judged: as before, as after, one part damaged
  Records base;                        // its records

  // Builds database "f" with n records (3 indexes) and keeps its files.
  void build(int n, int dups) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
    int h = make("f", LEN, KEYS, dups);
    for (int i = 0; i < n; i++) {
      int32_t r = add(h, recordFor(i));
      ASSERT_GT(r, 0);
      base[r] = recordFor(i);
    }
    EXPECT_EQ(btClose(h), 1);
    for (const auto& e : std::filesystem::directory_iterator(dir)) saved[e.path().filename().string()] = readFile(e.path().string());
  }
  // Puts the files back as built and opens the database. One more add
  // leaves dirty pages in the cache, so that write-backs happen in the
  // middle of the operation under test.
  int restore(Records* recs) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
    for (const auto& [name, bytes] : saved) writeFile(name, bytes);
    int h = btOpen("f");
    EXPECT_GT(h, 0);
    *recs = base;
    Bytes warm = recordFor(9999, "w");
    int32_t n = add(h, warm);
    EXPECT_GT(n, 0);
    (*recs)[n] = warm;
    return h;
  }

  // Which of the two states one part of the database is in.
  enum State { BEFORE, AFTER, OTHER };
  State indexState(int h, int k, const Records& before, const Records& after, bool* sound) {
    IndexDump d = dumpIndex(h, k);
    *sound = d.problems == 0;
    std::vector<std::pair<std::string, int32_t>> got;
    for (const Entry& e : d.entries) got.emplace_back(e.text.c_str(), e.rec);
    std::sort(got.begin(), got.end());
    const KeyDef& def = btSlotOf(h)->keyDir.defs[k];
    if (*sound && got == entriesFor(before, def)) return BEFORE;
    if (*sound && got == entriesFor(after, def)) return AFTER;
    return OTHER;
  }
  State dataState(int h, const Records& before, const Records& after) {
    std::string problem;
    std::vector<int32_t> live = liveRecords(h, &problem);
    if (!problem.empty() || filCount(btSlotOf(h)->dataSlot) != static_cast<int32_t>(live.size()) + 1) return OTHER;
    for (const Records* want : {&before, &after}) {
      std::vector<int32_t> keys;
      for (const auto& [n, r] : *want) keys.push_back(n);
      if (keys != live) continue;
      bool same = true;
      Bytes r(LEN);
      for (const auto& [n, bytes] : *want) {
        same = same && filReadRec(btSlotOf(h)->dataSlot, n, r.data()) == LEN && r == bytes;
      }
      if (same) return want == &before ? BEFORE : AFTER;
    }
    return OTHER;
  }

  // Judges the database after an operation that returned result: the
  // state it reports (before for 0, after for 1) everywhere. Only a failure
  // may leave something else, and only in a file marked damaged, which the
  // close leaves marked in use so that the next open refuses the database.
  // cleanCurrent: the record that must be current when nothing was
  // damaged (-1: no expectation).
  void judge(int h, int result, const Records& before, const Records& after, int32_t cleanCurrent) {
    ASSERT_TRUE(result == 0 || result == 1) << result;
    // A failure may also come after the change was complete (making the
    // next record current, say): then everything is as after.
    auto partsOff = [&](State want) {
      int off = 0;
      for (int k = 0; k < nKeysOf(h); k++) {
        bool sound;
        if (indexState(h, k, before, after, &sound) != want) off++;
      }
      return off + (dataState(h, before, after) != want ? 1 : 0);
    };
    int off = partsOff(result == 1 ? AFTER : BEFORE);
    if (off != 0 && result == 0 && partsOff(AFTER) == 0) {
      off = 0;
      cleanCurrent = -1;
    }
    bool damaged = anyDamaged(h);
    outcomes[damaged ? 2 : result]++;
    if (damaged) {
      // Every fault here is met once: the undo of a half-done change can
      // always be written, so no file may be left damaged.
      ADD_FAILURE() << "a fault met once left a file marked damaged";
      EXPECT_EQ(result, 0) << "success reported with a file marked damaged";
      EXPECT_EQ(btClose(h), 0);
      EXPECT_EQ(btOpen("f"), 0) << "a damaged database must be refused at the next open";
      return;
    }
    EXPECT_EQ(off, 0) << off << " parts are not as the result says, and none is marked damaged";
    EXPECT_EQ(crossCheck(h), "");
    if (cleanCurrent >= 0) {
      EXPECT_EQ(btCurrent(h, nullptr), cleanCurrent);
    }
    expectCursorOnCurrent(h);
  }

  static bool anyDamaged(int h) {
    const DbSlot& d = *btSlotOf(h);
    bool any = filDamaged(d.dataSlot) != 0;
    for (int k = 0; k < d.keyDir.nKeys; k++) any = any || filDamaged(d.indexSlot[k]) != 0;
    return any;
  }

  // With a current record, btNext must continue from its entry.
  void expectCursorOnCurrent(int h) {
    int32_t cur = btCurrent(h, nullptr);
    if (cur == 0) return;
    std::vector<int32_t> order = recsOf(h, btSlotOf(h)->curIndex);
    auto at = std::find(order.begin(), order.end(), cur);
    ASSERT_NE(at, order.end());
    int32_t next = at + 1 == order.end() ? cur : *(at + 1);
    Bytes buf(LEN);
    EXPECT_EQ(btNext(h, buf.data()), 1);
    EXPECT_EQ(btCurrent(h, nullptr), next) << "the current index's cursor was not on the current record";
  }

  // Runs body(nth) -- which sets the fault, runs the operation, judges it
  // and closes the database -- for nth = 1, 2, ... until the operation no
  // longer reaches the nth call. body returns whether it was reached.
  // Running out of storage inside an index operation ends the program (its
  // node storage cannot be had), so those cases run in a child process,
  // where that end is accepted.
  long sweepCalls(const FaultCase& f, const std::function<bool(long)>& body, bool isolateAll = false) {
    long reached = 0;
    for (long nth = 1;; nth++) {
      SCOPED_TRACE(std::string(f.what) + " at call " + std::to_string(nth));
      bool more = f.op == PL_ALLOC || isolateAll ? isolated([&] { return body(nth); }) : body(nth);
      if (!more || HasFatalFailure()) break;
      reached++;
    }
    return reached;
  }

  bool isolated(const std::function<bool()>& body) {
    std::fflush(stdout);
    std::string outPath = dir + ".child.out";  // beside the directory, which restore empties
    pid_t pid = fork();
    if (pid == 0) {
      if (std::freopen(outPath.c_str(), "w", stdout) == nullptr) _exit(5);
      bool more = body();
      std::fflush(stdout);
      _exit(HasFailure() ? 3 : more ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Bytes outBytes = readFile(outPath);
    std::string out(outBytes.begin(), outBytes.end());
    std::remove(outPath.c_str());
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 1) {
      EXPECT_NE(out.find("nodAlloc: can't allocate any more space"), std::string::npos) << out;
      return true;
    }
    EXPECT_TRUE(code == 0 || code == 4) << "child ended with " << code << ":\n" << out;
    return code == 0;
  }

  // Runs op under every fault of FAULTS at every call it makes. op fills
  // in what the records look like after it succeeded.
  // current: the record made current before the fault is set (0: the
  // warm-up record).
  void sweep(const std::function<int(int, Records*, Records*, int32_t*)>& op, int32_t current) {
    long cases = 0;
    std::fill(std::begin(outcomes), std::end(outcomes), 0);
    for (const FaultCase& f : FAULTS) {
      cases += sweepCalls(f, [&](long nth) {
        Records before, after;
        int h = restore(&before);
        after = before;
        makeCurrent(h, current != 0 ? current : before.rbegin()->first);
        plFaultReset();
        plFaultAt(f.op, nth, f.how);
        int32_t cleanCurrent = -1;
        int result = op(h, &before, &after, &cleanCurrent);
        long calls = plCalls(f.op);
        plFaultReset();
        if (calls >= nth) judge(h, result, before, after, cleanCurrent);
        if (btSlotOf(h) != nullptr) (void)btClose(h);  // judged above, after the reopen
        return calls >= nth;
      });
    }
    EXPECT_GT(cases, 5);
    std::printf("%ld faults; of those judged here (not in a child): %ld left it as before, %ld as after, "
                "%ld left a file marked damaged\n",
                cases, outcomes[0], outcomes[1], outcomes[2]);
  }

  // Picks record number n of the fixture as current.
  static void makeCurrent(int h, int32_t n) { ASSERT_EQ(btGoto(h, n), 1); }
};

class FaultsBoth : public Faults, public ::testing::WithParamInterface<int> {};

TEST_P(FaultsBoth, AddUnderEveryFault) {
  for (int n : {13, 60}) {  // the add splits the full root leaves; a leaf of a taller tree
    SCOPED_TRACE(n);
    saved.clear();
    base.clear();
    build(n, GetParam());
    sweep(
        [&](int h, Records* before, Records* after, int32_t* cleanCurrent) {
          int32_t prev = before->rbegin()->first;  // the warm-up record
          Bytes r = recordFor(500, "a");
          int32_t expected = filCount(btSlotOf(h)->dataSlot) + 1;  // the free chain is empty
          (*after)[expected] = r;
          int result = btAdd(h, r.data());
          // A refused add makes the previous record current again.
          *cleanCurrent = result == 1 ? expected : prev;
          return result;
        },
        0);
    // One failed call is always undone: the undo log holds the image of
    // every node the insertion changed, the parents of split nodes too.
    EXPECT_EQ(outcomes[2], 0) << "adds that left a file marked damaged";
  }
}

TEST_P(FaultsBoth, UpdateUnderEveryFault) {
  build(60, GetParam());
  sweep(
      [&](int h, Records* before, Records* after, int32_t* cleanCurrent) {
        int32_t n = 20;
        *cleanCurrent = n;
        Bytes r = recordFor(777, "u");  // every key changes
        (*after)[n] = r;
        int result = btUpdate(h, r.data());
        Bytes cur(LEN);
        int32_t c = btCurrent(h, cur.data());
        if (result == 1) {
          EXPECT_EQ(c, n);
          EXPECT_EQ(cur, r);
        } else if (c != 0) {
          EXPECT_EQ(c, n);
          EXPECT_EQ(cur, before->at(n)) << "a failed update keeps the old record current";
        }
        return result;
      },
      20);
}

TEST_P(FaultsBoth, DeleteUnderEveryFault) {
  build(60, GetParam());
  sweep(
      [&](int h, Records*, Records* after, int32_t* cleanCurrent) {
        int32_t n = 30;
        after->erase(n);
        int result = btDelete(h);
        if (result == 0) *cleanCurrent = n;
        return result;
      },
      30);
}

INSTANTIATE_TEST_SUITE_P(Duplicates, FaultsBoth, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) { return p.param ? "WithDuplicates" : "Unique"; });

TEST_F(Faults, UpdateWhoseRecordWriteFailsPutsEverythingBack) {
  build(30, 0);
  Records before;
  int h = restore(&before);
  makeCurrent(h, 10);
  Bytes r = recordFor(888, "x");
  // Count the writes of a successful update: the record is the last.
  plFaultReset();
  ASSERT_EQ(btUpdate(h, r.data()), 1);
  long writes = plCalls(PL_WRITE);
  EXPECT_EQ(btClose(h), 1);

  h = restore(&before);
  makeCurrent(h, 10);
  plFaultReset();
  plFaultAt(PL_WRITE, writes, PL_SHORT);
  EXPECT_EQ(btUpdate(h, r.data()), 0);
  plFaultReset();
  EXPECT_EQ(crossCheck(h), "");
  Bytes disk(LEN), cur(LEN);
  ASSERT_EQ(filReadRec(btSlotOf(h)->dataSlot, 10, disk.data()), LEN);
  EXPECT_EQ(disk, before.at(10)) << "the old record is written back";
  EXPECT_EQ(btCurrent(h, cur.data()), 10);
  EXPECT_EQ(cur, before.at(10));
  bool sound;
  for (int k = 0; k < 3; k++) EXPECT_EQ(indexState(h, k, before, before, &sound), BEFORE) << k;
  expectCursorOnCurrent(h);
}

TEST_F(Faults, AddInxUnderEveryFault) {
  build(40, 0);
  long cases = 0;
  for (const FaultCase& f : FAULTS) {
    cases += sweepCalls(f, [&](long nth) {
      Records recs;
      int h = restore(&recs);
      makeCurrent(h, 7);
      Bytes rec1 = keyDirOnDisk("f", LEN);
      plFaultReset();
      plFaultAt(f.op, nth, f.how);
      int result = btAddInx(h, 24, 10, 0);
      long calls = plCalls(f.op);
      plFaultReset();
      if (calls >= nth) {
        EXPECT_EQ(crossCheck(h), "");
        if (result == 1) {
          EXPECT_EQ(nKeysOf(h), 4);
          // Making the saved record current again may fail; then none is.
          int32_t cur = btCurrent(h, nullptr);
          EXPECT_TRUE(cur == 7 || cur == 0) << cur;
          expectCursorOnCurrent(h);
          // Success means record 1 lists the new index.
          EXPECT_EQ(keyDirOnDisk("f", 14), hex("04 00 00 00 08 00 08 00 08 00 10 00 06 00"));
        } else if (nKeysOf(h) == 4) {
          // Complete, but the saved record could not be made current again.
          EXPECT_EQ(result, 0);
          EXPECT_EQ(btCurrent(h, nullptr), 0);
          EXPECT_EQ(keyDirOnDisk("f", 14), hex("04 00 00 00 08 00 08 00 08 00 10 00 06 00"));
        } else {
          EXPECT_EQ(result, 0);
          EXPECT_EQ(nKeysOf(h), 3);
          EXPECT_EQ(keyDirOnDisk("f", LEN), rec1);
          expectCursorOnCurrent(h);
          // Only a file that could not even be created completely may stay.
          if (exists("f.nx3")) {
            EXPECT_NE(readFile("f.nx3").size(), static_cast<size_t>(HEADER_SIZE));
          }
        }
      }
      (void)btClose(h);  // judged above
      return calls >= nth;
    });
  }
  EXPECT_GT(cases, 20);
}

TEST_F(Faults, DelInxUnderEveryFault) {
  build(40, 0);
  const std::vector<FaultCase> faults = {
      {"rename fails", PL_RENAME}, {"open fails", PL_OPEN},   {"remove fails", PL_REMOVE},
      {"read fails", PL_READ},     {"write fails", PL_WRITE}, {"seek fails", PL_SEEK},
      {"no storage", PL_ALLOC},
  };
  for (const FaultCase& f : faults) {
    sweepCalls(f, [&](long nth) {
      Records recs;
      int h = restore(&recs);
      makeCurrent(h, 7);
      EXPECT_EQ(btSetInx(h, 1), 1);
      plFaultReset();
      plFaultAt(f.op, nth, f.how);
      int result = btDelInx(h, 0);
      long calls = plCalls(f.op);
      plFaultReset();
      bool hit = calls >= nth;
      if (!hit) {
        EXPECT_EQ(result, 1);
      }
      if (btSlotOf(h) == nullptr) {
        // Closed: the files could not stay open. They are as before, or
        // refused because they could not be put back.
        EXPECT_EQ(result, 0);
        h = btOpen("f");
        if (h != 0) {
          EXPECT_EQ(nKeysOf(h), 3);
          EXPECT_EQ(crossCheck(h), "");
          EXPECT_EQ(btClose(h), 1);
        }
      } else {
        EXPECT_EQ(crossCheck(h), "");
        int n = nKeysOf(h);
        Bytes dirOnDisk = keyDirOnDisk("f", keyDirSize(n));
        EXPECT_EQ(get16(dirOnDisk.data()), n) << "the directory in memory and on disk differ";
        // Success, or a failure that left it as it was, or complete with
        // only the file set aside left behind.
        if (result == 1) {
          EXPECT_EQ(n, 2);
        } else if (n == 2) {
          // Complete, yet refused: the file set aside stays, or the current
          // record could not be found again.
          EXPECT_TRUE(exists("f.nx5") || btCurrent(h, nullptr) == 0);
        } else {
          EXPECT_EQ(n, 3);
          EXPECT_FALSE(exists("f.nx5"));
        }
        if (btCurrent(h, nullptr) != 0) expectCursorOnCurrent(h);
        int indexes = n;
        bool closed = btClose(h) == 1;
        h = btOpen("f");
        if (closed) {
          EXPECT_GT(h, 0) << "closed cleanly, yet refused";
        }
        if (h > 0) {
          EXPECT_EQ(nKeysOf(h), indexes);
          EXPECT_EQ(crossCheck(h), "");
        }
        if (h > 0) (void)btClose(h);  // judged above
      }
      EXPECT_TRUE(noFileOpen());
      return calls >= nth;
    }, true);
  }
}

TEST_F(Faults, DiskRunningFullNeverCrashesAndLeavesNoSilentDamage) {
  build(60, 1);
  int refused = 0;
  for (long long space = 0; space < 4000; space += 97) {
    SCOPED_TRACE("space " + std::to_string(space));
    Records before;
    int h = restore(&before);
    makeCurrent(h, 20);
    plDiskSpace(space);
    int results[3] = {btAdd(h, recordFor(501, "d").data()), btUpdate(h, recordFor(502, "e").data()), btDelete(h)};
    plFaultReset();
    for (int r : results) EXPECT_TRUE(r == 0 || r == 1) << r;
    (void)btClose(h);  // judged above
    // With room again the database opens sound, or it is refused because a
    // file that a failed change left damaged stays marked in use.
    h = btOpen("f");
    if (h == 0) {
      refused++;
      continue;
    }
    EXPECT_EQ(crossCheck(h), "");
    EXPECT_EQ(btClose(h), 1);
  }
  std::printf("%d of 42 runs left a database that is refused as in use\n", refused);
}

}  // namespace

// The disk runs full in the middle of a new record at the end of the data
// file: the add fails, and the bytes of the record that reached the file
// go with its allocation, so that the file ends with whole records and the
// database closes, reopens and checks sound with the records before it.
// When the file cannot be cut back, it stays marked in use instead.
TEST_F(Faults, ADiskFullInTheMiddleOfARecordLeavesOnlyWholeRecords) {
  struct Case {
    long long room;  // bytes of the record that fit
    bool cutFails;
  };
  const Case cases[] = {{1, false}, {LEN / 2, false}, {LEN - 1, false}, {LEN / 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("room " + std::to_string(c.room) + (c.cutFails ? ", the cut fails" : ""));
    build(30, 1);
    Records recs;
    int h = restore(&recs);  // its add puts the in-use mark on the disk
    // Every record in use, the key directory's included, and no more.
    const int64_t whole = HEADER_SIZE + int64_t{filSlot(btSlotOf(h)->dataSlot)->recCount} * LEN;
    plDiskSpace(c.room);
    if (c.cutFails) plFaultAt(PL_TRUNCATE, 1, PL_FAIL);
    EXPECT_EQ(btAdd(h, recordFor(777, "x").data()), 0);
    EXPECT_EQ(plCalls(PL_TRUNCATE), 1);
    plFaultReset();
    EXPECT_EQ(btClose(h), c.cutFails ? 0 : 1);
    const Bytes data = readFile("f.dt");
    if (c.cutFails) {
      EXPECT_EQ(get16(data.data() + HDR_INUSE), 1) << "a file with part of a record is not marked in use";
      EXPECT_EQ(btOpen("f"), 0);
      skipIntegrityCheck("the database is refused as in use, as it should be");
      continue;
    }
    EXPECT_EQ(static_cast<int64_t>(data.size()), whole);
    h = btOpen("f");
    ASSERT_GT(h, 0);
    EXPECT_EQ(integrityProblems(h), "");
    EXPECT_EQ(btCount(h), static_cast<int32_t>(recs.size()));
    EXPECT_EQ(btClose(h), 1);
    RunResult check = run("dbtool", {"check", "f"});
    EXPECT_EQ(check.out, "OK\n") << check.err;
    EXPECT_EQ(check.status, 0);
  }
}
