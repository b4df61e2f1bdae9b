// The fault loop: every database operation, and a whole conversion, run
// with the N-th read, write, seek, open, close, rename, remove, allocation
// and sync failing (reads and writes also cut short), once and from N on, for N = 1, 2, ... until the
// operation no longer reaches the N-th call, and on a disk that runs full
// after B bytes, for B in steps until the operation completes. After each
// run, with the faults lifted: nothing crashed; the result is a failure
// exactly when a fault was met that the platform could not work around (a
// failed allocation of the block cache is worked around: its bytes go
// straight to the system); no file stays open; the database reopens
// sound (every tree checked, the data file cross-checked with every index)
// and holds either the state before or the state after the operation, or
// it is refused because a file is marked in use; a success kept its effect;
// the old system of a conversion is byte for byte as it was.
//
// Runs that may end the process (btCreate, allocation faults, which end it
// from nodAlloc, and the conversion) run in a child process.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "convert/convert.h"
#include "tests/support/db_util.h"

namespace {

constexpr int LEN = 40;
constexpr const char* DB = "db";

// The kinds of fault; each loop sets the call they strike.
const std::vector<FaultCase> KINDS = {
    {"read", PL_READ},     {"write", PL_WRITE},   {"seek", PL_SEEK},         {"open", PL_OPEN},
    {"close", PL_CLOSE},   {"rename", PL_RENAME}, {"remove", PL_REMOVE},     {"allocation", PL_ALLOC},
    {"sync", PL_SYNC},     {"short read", PL_READ, PL_SHORT},                {"short write", PL_WRITE, PL_SHORT},
};
struct Mode {
  long count;
  const char* name;
};
const std::vector<Mode> MODES = {{1, "once"}, {-1, "from N on"}};
// Disk space is cut in steps of a prime number of bytes, so that the cut
// falls at ever other places of headers, records and pages.
constexpr long long DISK_STEP = 23;

using Files = std::map<std::string, Bytes>;

Files filesHere() {
  Files files;
  for (const auto& e : std::filesystem::directory_iterator("."))
    if (e.is_regular_file()) files[e.path().filename().string()] = readFile(e.path().string());
  return files;
}

void putFiles(const Files& files) {
  for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
  for (const auto& [name, bytes] : files) writeFile(name, bytes);
}

// What a database means: its key directory and its live records.
struct State {
  bool exists = false;
  std::vector<std::pair<int16_t, int16_t>> keys;
  std::map<int32_t, Bytes> records;
  bool operator==(const State& o) const { return exists == o.exists && keys == o.keys && records == o.records; }
};

State stateOf(int h) {
  State s;
  s.exists = true;
  const DbSlot& d = *btSlotOf(h);
  for (int k = 0; k < d.keyDir.nKeys; k++) s.keys.emplace_back(d.keyDir.defs[k].offset, d.keyDir.defs[k].length);
  std::string problem;
  Bytes buf(static_cast<size_t>(recLenOf(h)));
  for (int32_t n : liveRecords(h, &problem)) {
    // A record that cannot be read matches no state a test expects.
    const bool read = filReadRec(d.dataSlot, n, buf.data()) == static_cast<int>(buf.size());
    s.records[n] = read ? buf : Bytes();
  }
  return s;
}

// Records whose three key fields ascend with i, so that every index fills
// its rightmost leaf and splits at the same add.
Bytes ascending(int i, const std::string& tag = "") {
  char a[16], b[16], c[16];
  std::snprintf(a, sizeof a, "a%s%05d", tag.c_str(), i % 100000);
  std::snprintf(b, sizeof b, "b%s%05d", tag.c_str(), i % 100000);
  std::snprintf(c, sizeof c, "c%04d", i % 10000);
  return record(LEN, {{0, std::string(a).substr(0, 8)}, {8, std::string(b).substr(0, 8)}, {16, c}, {24, "payload " + std::to_string(i)}});
}

// One operation under test. prepare runs fault-free on the opened database;
// op runs under the fault and returns 1 for success; it may open (h from 0)
// or close (h set to 0) the database.
struct Scenario {
  const char* name;
  int records;  // the database before: ascending(0 .. records-1); -1: none
  int dups;
  std::function<void(int h)> prepare;
  std::function<int(int* h)> op;
  bool openFirst = true;  // the harness opens the database before op
  bool isolateAll = false;
  // Nodes the operation adds to index 0 (taken: negative), to show that it
  // takes the path it is named for; anything below -9: not checked.
  int nodes = -10;
};

const std::vector<KeyDef> KEYS = {{0, 8}, {8, 8}, {16, 6}, {-1, 0}};

// Outcome of one run, as the child or the harness saw it.
struct Outcome {
  int result;    // 1 success, 0 failure, -2 the process ended
  bool hit;      // a fault was met that the platform did not work around
  bool reached;  // the call meant to fail was made
};

// What a probe tells after a run: bit 0 hit, bit 1 reached.
constexpr int HIT = 1, REACHED = 2;

// The probe of a fault set with plFaultAt(op, nth, how, count): met when
// more faults happened than the platform worked around (a failed
// allocation of the block cache goes straight through to the system).
int probeFault(PlOp op, long nth, long count) {
  if (plCalls(op) < nth) return 0;
  const long made = count == 1 ? 1 : plCalls(op) - nth + 1;
  return REACHED | (made > plFaultsAbsorbed() ? HIT : 0);
}

class FaultLoop : public DbTest {
 protected:
  void SetUp() override {
    // The engine syncs what it writes; in memory that costs nothing.
    if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    DbTest::SetUp();
  }

  Files initial;
  State before, after;
  long long bytesNeeded = 0;  // bytes the operation writes when nothing fails
  long points = 0;            // runs in which a fault was met
  long workedAround = 0;      // runs whose every fault the platform worked around
  long asBefore = 0, asAfter = 0, refused = 0;  // what those runs left

  void build(const Scenario& sc) {
    putFiles({});
    if (sc.records >= 0) {
      ASSERT_EQ(btCreate(DB, LEN, KEYS.data(), static_cast<int16_t>(sc.dups)), 1);
      int h = btOpen(DB);
      ASSERT_GT(h, 0);
      for (int i = 0; i < sc.records; i++) ASSERT_EQ(btAdd(h, ascending(i).data()), 1) << i;
      ASSERT_EQ(btClose(h), 1);
    }
    initial = filesHere();
    before = reopenedState();
    // The operation once without faults gives the state after and the
    // bytes it writes.
    putFiles(initial);
    // Only files opened while recording are followed: record from the open
    // on, count from the operation on.
    struct Count {
      bool counting = false;
      long long bytes = 0;
    } count;
    plRecord(
        [](void* ctx, const PlEvent& e) {
          auto* c = static_cast<Count*>(ctx);
          if (c->counting && e.kind == PL_EV_WRITE) c->bytes += e.size;
        },
        &count);
    int h = sc.openFirst ? btOpen(DB) : 0;
    if (sc.openFirst) {
      ASSERT_GT(h, 0);
    }
    sc.prepare(h);
    plFaultReset();
    count.counting = true;
    int32_t nodesBefore = sc.openFirst ? filSlot(indexSlotOf(h, 0))->recCount : 0;
    int32_t nodesAfter = sc.nodes > -10 ? -1 : 0;
    int result = sc.op(&h);
    if (sc.nodes > -10) nodesAfter = filSlot(indexSlotOf(h, 0))->recCount;
    plRecord(nullptr, nullptr);
    long long written = count.bytes;
    ASSERT_EQ(result, 1) << "the operation fails without a fault";
    if (sc.nodes > -10) {
      EXPECT_EQ(nodesAfter - nodesBefore, sc.nodes) << "not the path the scenario is named for";
    }
    if (h > 0 && btSlotOf(h) != nullptr) {
      ASSERT_EQ(btClose(h), 1);
    }
    bytesNeeded = written;
    after = reopenedState();
    ASSERT_TRUE(noFileOpen());
  }

  // The state of the database on disk; a database that does not open has
  // none.
  State reopenedState() {
    int h = btOpen(DB);
    if (h == 0) return State{};
    State s = stateOf(h);
    EXPECT_EQ(btClose(h), 1);
    return s;
  }

  // Runs body in a child process; its exit code carries the run. A child
  // that the program ends itself (nodAlloc, btCreate, dbmove) still tells
  // through a pipe whether the fault was met, from an exit handler.
  Outcome inChild(const std::function<int()>& body, const std::function<int()>& probe = [] { return 0; }) {
    std::fflush(stdout);
    std::fflush(stderr);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return Outcome{-3, true, true};
    pid_t pid = fork();
    if (pid == 0) {
      close(pipeFds[0]);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      if (!childErrFile.empty()) {
        int err = ::open(childErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
      }
      childPipe = pipeFds[1];
      childProbe = &probe;
      std::atexit([] {
        char met = static_cast<char>('0' + (*childProbe)());
        if (write(childPipe, &met, 1) != 1) _exit(9);
      });
      int result = body();
      int met = probe();
      plFaultReset();
      std::fflush(stdout);
      _exit(10 + (result == 1 ? 1 : 0) + 2 * met);
    }
    close(pipeFds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    char met = '0' + (HIT | REACHED);
    bool told = read(pipeFds[0], &met, 1) == 1;
    close(pipeFds[0]);
    if (!WIFEXITED(status)) return Outcome{-3, true, true};  // a signal: judged as a crash
    int code = WEXITSTATUS(status);
    if (code < 10) {  // the program ended itself
      const int probed = told ? met - '0' : HIT | REACHED;
      return Outcome{code == 0 ? 1 : -2, (probed & HIT) != 0, (probed & REACHED) != 0};
    }
    const int probed = (code - 10) >> 1;
    return Outcome{(code - 10) & 1, (probed & HIT) != 0, (probed & REACHED) != 0};
  }
  static inline int childPipe = -1;
  // When set, the child's standard error goes to this file instead.
  std::string childErrFile;
  static inline const std::function<int()>* childProbe = nullptr;

  // One run of the operation with the fault set by arm; probe tells
  // whether the fault was met and reached. Returns whether it was reached.
  bool runOnce(const Scenario& sc, bool isolate, const std::function<void()>& arm,
               const std::function<int()>& probe, const std::string& what) {
    SCOPED_TRACE(std::string(sc.name) + ": " + what);
    currentWhat = std::string(sc.name) + ": " + what;
    putFiles(initial);
    auto body = [&]() -> int {
      int h = sc.openFirst ? btOpen(DB) : 0;
      if (sc.openFirst && h <= 0) return -1;
      sc.prepare(h);
      plFaultReset();
      arm();
      int result = sc.op(&h);
      lastProbe = probe();
      opDone = true;
      plFaultReset();
      if (h > 0 && btSlotOf(h) != nullptr) (void)btClose(h);  // judged above, after the reopen
      return result;
    };
    opDone = false;
    Outcome r;
    if (isolate) {
      // A child that the operation ends asks the seam itself.
      r = inChild(body, [&] { return opDone ? lastProbe : probe(); });
    } else {
      int result = body();
      r = Outcome{result == 1 ? 1 : 0, (lastProbe & HIT) != 0, (lastProbe & REACHED) != 0};
    }
    EXPECT_NE(r.result, -3) << "the run crashed";
    if (r.hit) points++;
    if (r.reached && !r.hit) workedAround++;
    judge(r);
    return r.reached;
  }
  int lastProbe = 0;
  bool opDone = false;
  std::string currentWhat;

  void judge(const Outcome& r) {
    EXPECT_TRUE(noFileOpen()) << "a file stays open";
    if (!r.hit) {
      EXPECT_EQ(r.result, 1) << "failed without meeting a fault";
    } else {  // a fault was met
      EXPECT_NE(r.result, 1) << "reported success although a fault was met";
    }
    int h = btOpen(DB);
    plFaultReset();
    if (h == 0 && r.hit) refused++;
    // FAULT_LOOP_SHOW_REFUSED=1 lists the runs that left a database refused.
    if (h == 0 && r.hit && getenv("FAULT_LOOP_SHOW_REFUSED") != nullptr) {
      std::fprintf(stderr, "refused after %s\n", currentWhat.c_str());
    }
    if (h == 0) {
      EXPECT_NE(r.result, 1) << "a success whose database does not open";
      if (before.exists) {
        EXPECT_TRUE(someFileInUse()) << "refused, but no file is marked in use";
      }
      return;
    }
    EXPECT_EQ(crossCheck(h), "");
    State now = stateOf(h);
    if (r.hit) (now == before && !(before == after) ? asBefore : asAfter)++;
    if (r.result == 1) {
      EXPECT_TRUE(now == after) << "a success did not keep its effect";
    } else {
      EXPECT_TRUE(now == before || now == after) << "neither the state before nor the state after";
    }
    EXPECT_EQ(btClose(h), 1);
  }

  static bool someFileInUse() {
    for (const auto& [name, bytes] : filesHere()) {
      if (name.rfind(std::string(DB) + ".", 0) == 0 && bytes.size() >= HEADER_SIZE && get16(bytes.data() + HDR_INUSE) != 0)
        return true;
    }
    return false;
  }

  // Every fault kind, both modes, every N; then the disk running full.
  void loop(const Scenario& sc) {
    build(sc);
    if (HasFatalFailure()) return;
    long start = points;
    for (const FaultCase& k : KINDS) {
      for (const Mode& m : MODES) {
        bool isolate = sc.isolateAll || k.op == PL_ALLOC;
        for (long nth = 1;; nth++) {
          std::string what = std::string(k.what) + " " + std::to_string(nth) + " fails " + m.name;
          bool reached = runOnce(
              sc, isolate, [&] { plFaultAt(k.op, nth, k.how, m.count); },
              [&] { return probeFault(k.op, nth, m.count); }, what);
          if (!reached || HasFatalFailure() || nth > 5000) break;
        }
      }
    }
    for (long long space = 0;; space += DISK_STEP) {
      bool isolate = sc.isolateAll;
      bool cut = space < bytesNeeded;
      runOnce(
          sc, isolate, [&] { plDiskSpace(space); }, [cut] { return cut ? HIT | REACHED : 0; },
          "disk full after " + std::to_string(space) + " bytes");
      if (!cut || HasFatalFailure()) break;
    }
    long mine = points - start;
    std::fprintf(stderr, "fault loop: %s: %ld failure points\n", sc.name, mine);
    RecordProperty(sc.name, static_cast<int>(mine));
  }
};

// Keys added in ascending order: the 15th splits the full first leaf into
// 7 + 1 + 7, and from then on every 8th splits the last leaf again, giving
// the root one more item. The next key after LEAF_SPLIT records splits a
// leaf below the root; after ROOT_SPLIT records the root holds 14 items and
// the split of the last leaf splits the root and grows a new one.
constexpr int LEAF_SPLIT = 14 + 8;
constexpr int ROOT_SPLIT = 14 + 8 * 14;

// Makes record n current (fault-free preparation).
void current(int h, int32_t n) { ASSERT_EQ(btGoto(h, n), 1); }

TEST_F(FaultLoop, EveryDatabaseOperation) {
  auto none = [](int) {};
  const std::vector<Scenario> scenarios = {
      {"btOpen", 40, 1, none, [](int* h) { return (*h = btOpen(DB)) > 0 ? 1 : 0; }, false},
      {"btAdd into a leaf with room", 3, 1, none, [](int* h) { return btAdd(*h, ascending(100).data()); }, true,
       false, 0},
      {"btAdd that splits a leaf", LEAF_SPLIT, 1, none, [](int* h) { return btAdd(*h, ascending(100).data()); }, true,
       false, 1},
      {"btAdd that grows a new root", 14, 0, none, [](int* h) { return btAdd(*h, ascending(100).data()); }, true,
       false, 2},
      {"btAdd that splits up to a new root of a taller tree", ROOT_SPLIT, 0, none,
       [](int* h) { return btAdd(*h, ascending(900).data()); }, true, false, 3},
      {"btUpdate of every key", 30, 1, [](int h) { current(h, 12); },
       [](int* h) { return btUpdate(*h, ascending(70, "u").data()); }},
      {"btDelete from a leaf", 21, 1, [](int h) { current(h, 20); }, [](int* h) { return btDelete(*h); }},
      {"btDelete that merges and shrinks the tree", 15, 1, [](int h) { current(h, 3); },
       [](int* h) { return btDelete(*h); }, true, false, -2},
      {"btAddInx", 20, 0, [](int h) { current(h, 9); }, [](int* h) { return btAddInx(*h, 24, 10, 0); }},
      {"btDelInx", 20, 0, [](int h) { current(h, 9); }, [](int* h) { return btDelInx(*h, 0); }},
      {"btSync", 20, 1, [](int h) { ASSERT_EQ(btAdd(h, ascending(50).data()), 1); },
       [](int* h) { return btSync(*h); }},
      {"btClose", 20, 1, [](int h) { ASSERT_EQ(btAdd(h, ascending(50).data()), 1); },
       [](int* h) {
         int r = btClose(*h);
         *h = 0;
         return r;
       }},
      {"btCreate", -1, 1, none,
       [](int*) {
         btCreate(DB, LEN, KEYS.data(), 1);
         return 1;
       },
       false, true},
  };
  for (const Scenario& sc : scenarios) {
    loop(sc);
    if (HasFatalFailure()) return;
  }
  std::fprintf(stderr,
               "fault loop: %ld failure points over %zu database operations; afterwards %ld as before, %ld as "
               "after, %ld refused as in use; %ld runs with faults worked around\n",
               points, scenarios.size(), asBefore, asAfter, refused, workedAround);
  EXPECT_GT(workedAround, 0) << "no allocation of the block cache was made to fail";
  RecordProperty("failurePoints", static_cast<int>(points));
}

// ---- A whole conversion -------------------------------------------------------------

class ConversionFaultLoop : public FaultLoop {
 protected:
  static int convert() {
    char prog[] = "dbmove", oldName[] = "old", newName[] = "new";
    char* argv[] = {prog, oldName, newName, nullptr};
    return mvMain(3, argv);
  }

  // The new database as it lies on disk; none when it does not open.
  State newState(std::string* problem) {
    int h = btOpen("new");
    if (h == 0) return State{};
    *problem = crossCheck(h);
    State s = stateOf(h);
    EXPECT_EQ(btClose(h), 1);
    return s;
  }

  Files oldFiles;
  State converted;
  std::vector<std::string> cleanNames;  // the files after a run without faults
  long scratchLeft = 0;                 // runs that could not remove new.dbmove

  // One run: the old system byte for byte as it was; exit status 0 exactly
  // when no fault was met, and then with every record and no other file;
  // a failure names its cause on standard error, and the scratch file it
  // leaves behind with the command that removes it; a new database that
  // opens is sound.
  bool runConversion(const std::function<void()>& arm, const std::function<int()>& probe, const std::string& what) {
    SCOPED_TRACE(what);
    putFiles(oldFiles);
    Outcome r = inChild(
        [&] {
          plFaultReset();
          arm();
          return convert() == 0 ? 1 : 0;
        },
        probe);
    EXPECT_NE(r.result, -3) << "the conversion crashed";
    if (r.hit) {
      points++;
      EXPECT_NE(r.result, 1) << "exit status 0 although a fault was met";
    } else {
      EXPECT_EQ(r.result, 1) << "a conversion failed without meeting a fault";
    }
    const std::string err = readText(childErrFile);
    Files now = filesHere();
    for (const auto& [name, bytes] : oldFiles) {
      EXPECT_TRUE(now.count(name) != 0 && now.at(name) == bytes) << name << " of the old system was changed";
    }
    if (r.result != 1) {
      EXPECT_NE(err.find("dbmove: "), std::string::npos) << "a failure without a line naming its cause";
    }
    if (now.count("new.dbmove") != 0) {
      scratchLeft++;
      EXPECT_NE(err.find("(rm new.dbmove)"), std::string::npos) << "the scratch file left unnamed:\n" << err;
    }
    std::string problem;
    State s = newState(&problem);
    if (s.exists) {
      EXPECT_EQ(problem, "") << "the new database opens but is not sound";
    }
    if (r.result == 1) {
      EXPECT_TRUE(s == converted) << "exit status 0 without every record in the new database";
      std::vector<std::string> names;
      for (const auto& [name, bytes] : now) names.push_back(name);
      EXPECT_EQ(names, cleanNames) << "exit status 0 without exactly the files of a whole run";
    }
    return r.reached;
  }

  static std::string readText(const std::string& path) {
    Bytes b = readFile(path);
    return std::string(b.begin(), b.end());
  }
};

TEST_F(ConversionFaultLoop, EveryCallOfAWholeConversion) {
  childErrFile = std::filesystem::absolute("../conversion-stderr-" + std::to_string(getpid())).string();
  RunResult sample = run("mksample", {"old", "-n", "12", "--delete", "2"});
  ASSERT_EQ(sample.status, 0) << sample.err;
  oldFiles = filesHere();
  Outcome clean = inChild([] { return convert() == 0 ? 1 : 0; });
  ASSERT_EQ(clean.result, 1) << "the conversion fails without a fault";
  for (const auto& [name, bytes] : filesHere()) cleanNames.push_back(name);
  std::string problem;
  converted = newState(&problem);
  ASSERT_TRUE(converted.exists);
  ASSERT_EQ(problem, "");
  int old = btOpen("old");
  ASSERT_GT(old, 0);
  const int32_t records = btCount(old);
  ASSERT_EQ(btClose(old), 1);
  ASSERT_EQ(static_cast<int32_t>(converted.records.size()), records);
  // Bytes the conversion writes, for the disk running full.
  putFiles(oldFiles);
  long long needed = 0;
  {
    Outcome measured = inChild([] {
      long long bytes = 0;
      plRecord(
          [](void* ctx, const PlEvent& e) {
            if (e.kind == PL_EV_WRITE) *static_cast<long long*>(ctx) += e.size;
          },
          &bytes);
      int status = convert();
      plRecord(nullptr, nullptr);
      FILE* f = std::fopen("../fault-loop-bytes", "w");
      if (f != nullptr) {
        std::fprintf(f, "%lld\n", bytes);
        std::fclose(f);
      }
      return status == 0 ? 1 : 0;
    });
    ASSERT_EQ(measured.result, 1);
    FILE* f = std::fopen("../fault-loop-bytes", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%lld", &needed), 1);
    std::fclose(f);
    std::remove("../fault-loop-bytes");
  }
  ASSERT_GT(needed, 0);
  for (const FaultCase& k : KINDS) {
    for (const Mode& m : MODES) {
      for (long nth = 1;; nth++) {
        std::string what = std::string(k.what) + " " + std::to_string(nth) + " fails " + m.name;
        bool reached = runConversion([&] { plFaultAt(k.op, nth, k.how, m.count); },
                                     [&] { return probeFault(k.op, nth, m.count); }, what);
        if (!reached || HasFatalFailure() || nth > 20000) break;
      }
    }
  }
  // The disk runs full in steps that land ever elsewhere in a header, a
  // record or a page.
  for (long long space = 0; space < needed + DISK_STEP * 7; space += DISK_STEP * 7) {
    bool cut = space < needed;
    runConversion([&] { plDiskSpace(space); }, [cut] { return cut ? HIT | REACHED : 0; },
                  "disk full after " + std::to_string(space) + " bytes");
    if (HasFatalFailure()) break;
  }
  std::remove(childErrFile.c_str());
  std::fprintf(stderr,
               "fault loop: a whole conversion of %d records: %ld failure points, each one a failed run (%ld of "
               "them could not remove the scratch file new.dbmove and said so)\n",
               records, points, scratchLeft);
  RecordProperty("failurePoints", static_cast<int>(points));
}

}  // namespace

