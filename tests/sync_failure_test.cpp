// A sync that fails is a failure of the flush or the conversion that asked
// for it: nothing that was to be durable is reported done, the struck file
// stays marked in use, and a flush tried again completes.
#include <filesystem>
#include <map>

#include "convert/convert.h"
#include "tests/support/db_util.h"

namespace {

constexpr int LEN = 40;
const std::vector<KeyDef> KEYS = {{0, 8}, {8, 8}, {16, 6}};
using Files = std::map<std::string, Bytes>;
const std::vector<std::string> FILES = {"s.dt", "s.nx0", "s.nx1", "s.nx2"};

Bytes recordFor(int i) {
  char name[9], city[9];
  std::snprintf(name, sizeof name, "n%05d", (i * 7919) % 100000);
  std::snprintf(city, sizeof city, "c%04d", (i * 31) % 97);
  return record(LEN, {{0, name}, {8, city}, {16, "z" + std::to_string(i % 13)}});
}

bool markedOnDisk(const std::string& file) {
  Bytes b = readFile(file);
  return b.size() >= static_cast<size_t>(HEADER_SIZE) && get16(b.data() + HDR_INUSE) != 0;
}

class FailedSync : public DbTest {
 protected:
  void clearDir() {
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
  }
};

void recordSync(void* ctx, const PlEvent& e) {
  if (e.kind == PL_EV_SYNC) static_cast<std::vector<std::string>*>(ctx)->push_back(e.name);
}

// Each sync that btSync makes on a database with records in its data file
// and dirty pages in the cache fails in turn, once, and every call after it
// succeeds: the system may have dropped what it could not write, so the
// struck file is never flushed clean again. Every later btSync and the
// close fail, the file keeps its mark on the disk, and the database is
// refused when it is opened again, until dbtool recover copies what is
// there.
TEST_F(FailedSync, AFailedSyncIsNeverForgotten) {
  // Which file each sync of a clean flush is made on, in order.
  // (The seam follows only the files opened while it records.)
  std::vector<std::string> target;
  plRecord(recordSync, &target);
  int h = make("s", LEN, KEYS, 1);
  for (int i = 0; i < 30; i++) ASSERT_EQ(btAdd(h, recordFor(i).data()), 1);
  target.clear();
  ASSERT_EQ(btSync(h), 1);
  plRecord(nullptr, nullptr);
  ASSERT_EQ(btClose(h), 1);
  // Two syncs per file at the least: the records with the marked header,
  // then the cleared mark.
  ASSERT_GE(target.size(), 2 * FILES.size());

  for (size_t nth = 1; nth <= target.size(); nth++) {
    SCOPED_TRACE("sync " + std::to_string(nth) + " of " + target[nth - 1]);
    clearDir();
    h = make("s", LEN, KEYS, 1);
    for (int i = 0; i < 30; i++) ASSERT_EQ(btAdd(h, recordFor(i).data()), 1);
    plFaultAt(PL_SYNC, static_cast<long>(nth), PL_FAIL);
    EXPECT_EQ(btSync(h), 0);
    EXPECT_EQ(btSync(h), 0) << "a second flush called the file saved";
    EXPECT_EQ(btSync(h), 0);
    EXPECT_TRUE(markedOnDisk(target[nth - 1])) << "the struck file is not marked";
    EXPECT_TRUE(markedOnDisk("s.dt")) << "the database looks closed";
    EXPECT_EQ(btClose(h), 0);
    EXPECT_TRUE(markedOnDisk(target[nth - 1])) << "the close cleared the mark";
    EXPECT_EQ(btOpen("s"), 0) << "reopened after a failed sync";
    EXPECT_EQ(btOpenRefusal()->fileWhy, FIL_REFUSED_IN_USE);
    plFaultReset();
  }
  // The way out: recover what is there into a sound database.
  RunResult r = run("dbtool", {"recover", "s", "fixed"});
  EXPECT_NE(r.status, 2) << r.err;
  h = btOpen("fixed");
  ASSERT_GT(h, 0);
  EXPECT_EQ(btCount(h), 30);
  EXPECT_EQ(crossCheck(h), "");
  EXPECT_EQ(btClose(h), 1);
}

// The same at the level of one record file, for each sync it makes: the
// mark's before the first record, the one with the new counts, the one
// that clears the mark. Only the one call fails; the flush that follows
// succeeds in every call it makes and still fails, and the header on the
// disk keeps the mark.
TEST_F(FailedSync, ARecordFileWhoseSyncFailedStaysMarked) {
  struct Case {
    const char* what;
    bool duringWrite;  // the sync fails under the first record write, else under the flush
    long nth;          // which sync of that call
  } cases[] = {
      {"the mark's sync before the first record", true, 1},
      {"the sync of the records and the counts", false, 1},
      {"the sync of the cleared mark", false, 2},
  };
  const Bytes rec(LEN, 'r');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearDir();
    ASSERT_EQ(filCreate("f.dt", LEN, FILE_DATA, 0), 0);
    int f = filOpen("f.dt");
    ASSERT_GE(f, 0);
    ASSERT_EQ(filAlloc(f), 1);
    if (c.duringWrite) plFaultAt(PL_SYNC, c.nth, PL_FAIL);
    const int wrote = filWriteRec(f, 1, rec.data());
    if (c.duringWrite) {
      EXPECT_EQ(wrote, 0) << "a record followed a mark that is not on the disk";
      ASSERT_EQ(filWriteRec(f, 1, rec.data()), LEN) << "the next write puts the mark first";
    } else {
      ASSERT_EQ(wrote, LEN);
      plFaultAt(PL_SYNC, c.nth, PL_FAIL);
    }
    EXPECT_EQ(filFlush(f), -1);
    const long syncs = plCalls(PL_SYNC);
    EXPECT_EQ(filFlush(f), -1) << "the flush after the failed one reported the file saved";
    EXPECT_EQ(filFlush(f), -1);
    EXPECT_GE(plCalls(PL_SYNC), syncs) << "no later call fails";
    EXPECT_TRUE(markedOnDisk("f.dt"));
    EXPECT_EQ(filClose(f), -1);
    EXPECT_TRUE(markedOnDisk("f.dt"));
    EXPECT_EQ(filOpen("f.dt"), -1);
    EXPECT_EQ(filOpenRefusal(), FIL_REFUSED_IN_USE);
    plFaultReset();
  }
  // A file opened afresh in the same slot starts with a clean record.
  clearDir();
  ASSERT_EQ(filCreate("g.dt", LEN, FILE_DATA, 0), 0);
  int g = filOpen("g.dt");
  ASSERT_GE(g, 0);
  ASSERT_EQ(filAlloc(g), 1);
  ASSERT_EQ(filWriteRec(g, 1, rec.data()), LEN);
  EXPECT_EQ(filClose(g), 0);
  EXPECT_FALSE(markedOnDisk("g.dt"));
}

// Each sync of a whole conversion fails in turn, in a child process: the
// run never exits 0, and once the new database exists it says why.
TEST_F(FailedSync, EverySyncOfAConversionFailsTheRun) {
  RunResult sample = run("mksample", {"old", "-n", "12"});
  ASSERT_EQ(sample.status, 0) << sample.err;
  Files old;
  for (const auto& e : std::filesystem::directory_iterator(dir)) old[e.path().filename().string()] = readFile(e.path().string());

  // How many syncs the creation of the new database takes, and a whole run.
  long before = plCalls(PL_SYNC);
  btCreate("probe", NEW_RECLEN, MV_NEW_KEYS, MV_NEW_DUPS);
  const long creation = plCalls(PL_SYNC) - before;
  for (const char* f : {"probe.dt", "probe.nx0", "probe.nx1", "probe.nx2"}) std::filesystem::remove(f);

  char a0[] = "dbmove", a1[] = "old", a2[] = "new";
  char* argv[] = {a0, a1, a2, nullptr};
  auto convert = [&](long failSync) {
    if (std::freopen("out.txt", "w", stdout) == nullptr || std::freopen("err.txt", "w", stderr) == nullptr)
      std::abort();
    plFaultReset();
    if (failSync > 0) plFaultAt(PL_SYNC, failSync, PL_FAIL);
    int status = mvMain(3, argv);
    std::fprintf(stderr, "syncs %ld\n", plCalls(PL_SYNC));
    plExit(status);
  };
  auto fresh = [&](const std::string& sub) {
    std::filesystem::create_directory(dir + "/" + sub);
    ASSERT_EQ(chdir((dir + "/" + sub).c_str()), 0);
    for (const auto& [name, bytes] : old) writeFile(name, bytes);
  };
  auto text = [](const std::string& f) {
    Bytes b = readFile(f);
    return std::string(b.begin(), b.end());
  };

  fresh("clean");
  EXPECT_EXIT(convert(0), ::testing::ExitedWithCode(0), "");
  std::string err = text("err.txt");
  long syncs = std::stol(err.substr(err.rfind("syncs ") + 6));
  ASSERT_GT(syncs, creation);
  std::printf("syncs: %ld of a conversion, %ld of the creation\n", syncs, creation);

  for (long nth = 1; nth <= syncs; nth++) {
    fresh("sync" + std::to_string(nth));
    EXPECT_EXIT(convert(nth), ::testing::ExitedWithCode(1), "") << "sync " << nth;
    std::string out = text("out.txt");
    err = text("err.txt");
    err = err.substr(0, err.rfind("syncs "));
    // btCreate ends the program without a message; after it, a line names
    // what went wrong.
    bool said = out.find("can't write new.hdr") != std::string::npos ||
                err.find("\ndbmove: ") != std::string::npos ||
                (err.rfind("dbmove: ", 0) == 0 && err.rfind("dbmove: fs created", 0) != 0);
    if (nth > creation) {
      EXPECT_TRUE(said) << "sync " << nth << ": nothing says why\n" << out << err;
    }
    for (const auto& [name, bytes] : old) EXPECT_EQ(readFile(name), bytes) << name << " after sync " << nth;
  }
}

}  // namespace
