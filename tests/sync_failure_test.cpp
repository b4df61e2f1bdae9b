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

// Each sync that btSync makes on a database with records in its data file
// and dirty pages in the cache fails in turn.
TEST_F(FailedSync, EverySyncOfAFlushFailsItAndASecondFlushCompletes) {
  long nth = 1;
  for (;; nth++) {
    clearDir();
    int h = make("s", LEN, KEYS, 1);
    for (int i = 0; i < 30; i++) ASSERT_EQ(btAdd(h, recordFor(i).data()), 1);
    long before = plCalls(PL_SYNC);
    plFaultAt(PL_SYNC, nth, PL_FAIL);
    int synced = btSync(h);
    bool struck = plCalls(PL_SYNC) - before >= nth;
    plFaultReset();
    if (!struck) {
      EXPECT_EQ(synced, 1);
      break;
    }
    EXPECT_EQ(synced, 0) << "sync " << nth << " failed, yet btSync reported success";
    bool marked = false;
    for (const std::string& f : FILES) marked = marked || markedOnDisk(f);
    EXPECT_TRUE(marked) << "sync " << nth << ": no file left marked in use";
    EXPECT_EQ(btSync(h), 1) << "sync " << nth;
    for (const std::string& f : FILES) EXPECT_FALSE(markedOnDisk(f)) << f << " after sync " << nth;
    h = reopen(h, "s");
    EXPECT_EQ(btCount(h), 30);
    EXPECT_EQ(crossCheck(h), "") << "sync " << nth;
    EXPECT_EQ(btClose(h), 1);
  }
  // Two syncs per file at the least: the records with the marked header,
  // then the cleared mark.
  EXPECT_GT(nth, 2 * static_cast<long>(FILES.size()));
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
