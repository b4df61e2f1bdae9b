// A failure at a call that the conversion driver makes itself (not inside
// the database layer) ends the run with exit status 1 and a line on
// standard error that names the file and the system's reason; standard
// output carries only the prescribed lines, as far as the run got.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "convert/convert.h"
#include "convert/driver.h"
#include "tests/support/db_util.h"

namespace {

using Files = std::map<std::string, Bytes>;

const char* const RETRY = "dbmove: to try again, first remove the files this run created: rm new.hdr new.dt new.nx0 "
                          "new.nx1 new.nx2\n";

// Which call fails: the nth of op, counted from the start of the run, and
// after the closes of the new database's creation when afterCreate.
// Standard output is the run's without faults (whole), or its beginning,
// or exactly `output` when given.
struct Case {
  const char* name;
  PlOp op;
  long nth;
  bool afterCreate;
  std::vector<std::string> errLines;  // each one found whole on standard error
  bool wholeOutput;
  const char* output = nullptr;
  long count = 1;  // calls that fail; -1: every one from the nth on
};

class ConvertFaults : public DbTest {
 protected:
  Files old;

  // The old system as it lies in the test's folder, for fresh().
  void keepOld() {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      old[e.path().filename().string()] = readFile(e.path().string());
    }
  }

  void fresh(const std::string& sub) {
    std::filesystem::create_directory(dir + "/" + sub);
    ASSERT_EQ(chdir((dir + "/" + sub).c_str()), 0);
    for (const auto& [name, bytes] : old) writeFile(name, bytes);
  }

  static std::string text(const std::string& f) {
    Bytes b = readFile(f);
    return std::string(b.begin(), b.end());
  }

  // Runs dbmove old new in this process and ends it with the run's status;
  // its channels go to out.txt and err.txt.
  static void convert(PlOp op, long nth, long count = 1) {
    if (std::freopen("out.txt", "w", stdout) == nullptr || std::freopen("err.txt", "w", stderr) == nullptr)
      std::abort();
    char a0[] = "dbmove", a1[] = "old", a2[] = "new";
    char* argv[] = {a0, a1, a2, nullptr};
    plFaultReset();
    if (nth > 0) plFaultAt(op, nth, PL_FAIL, count);
    plExit(mvMain(3, argv));
  }
};

TEST_F(ConvertFaults, EachCallOfTheDriverNamesTheFileAndTheReason) {
  RunResult sample = run("mksample", {"old", "-n", "10"});
  ASSERT_EQ(sample.status, 0) << sample.err;
  for (const auto& e : std::filesystem::directory_iterator(dir)) old[e.path().filename().string()] = readFile(e.path().string());

  // The closes that creating the new database makes.
  long before = plCalls(PL_CLOSE);
  btCreate("probe", NEW_RECLEN, MV_NEW_KEYS, MV_NEW_DUPS);
  const long closesOfCreate = plCalls(PL_CLOSE) - before;
  for (const char* f : {"probe.dt", "probe.nx0", "probe.nx1", "probe.nx2"}) std::filesystem::remove(f);

  fresh("clean");
  EXPECT_EXIT(convert(PL_OPS, 0), ::testing::ExitedWithCode(0), "");
  const std::string cleanOut = text("out.txt");

  // Opens: old.hdr, old.dt, old.nx0, the folder, the seven probes, the
  // scratch file, new.dt created and opened again, new.nx0 created.
  // Closes: the scratch file's, the creation's, then the folder's (once
  // the new database is open), old.hdr, new.hdr and the old database.
  const std::vector<Case> cases = {
      {"the seek back to the start of old.hdr", PL_SEEK, 1, false, {"dbmove: old.hdr: Input/output error\n"}, false,
       "can't read old.hdr - file corrupted, use backup data\n"},
      {"the probe for new.hdr",
       PL_OPEN,
       5,
       false,
       {"dbmove: can't tell whether new.hdr exists: Input/output error; nothing of new was created\n"},
       false},
      {"the probe for new.nx1",
       PL_OPEN,
       8,
       false,
       {"dbmove: can't tell whether new.nx1 exists: Input/output error; nothing of new was created\n"},
       false},
      // Only new.dt was made: the record files know it, though whether it
      // is still there cannot be told any more (so rm -f).
      {"every open from the creation of new.nx0 on",
       PL_OPEN,
       15,
       false,
       {"dbmove: new could not be created: Input/output error\n"
        "dbmove: to try again, first remove the files this run created: rm -f new.dt\n"},
       false,
       nullptr,
       -1},
      {"the close of the scratch file",
       PL_CLOSE,
       1,
       false,
       {"dbmove: no file can be created in the folder .: Input/output error\n"},
       false},
      {"the remove of the scratch file",
       PL_REMOVE,
       1,
       false,
       {"dbmove: can't remove new.dbmove, a scratch file of this run: Input/output error; nothing of new was "
        "created: remove it (rm new.dbmove), then run dbmove again\n"},
       false},
      {"the open of the folder",
       PL_OPEN,
       4,
       false,
       {"dbmove: can't open the folder . to keep other runs out while new is created: Input/output error; "
        "nothing of new was created\n"},
       false},
      {"the close of the folder",
       PL_CLOSE,
       2,
       true,
       {"dbmove: can't close the folder .: Input/output error\n", RETRY},
       false},
      {"the close of old.hdr", PL_CLOSE, 3, true, {"dbmove: can't close old.hdr: Input/output error\n", RETRY}, false},
      {"the close of new.hdr", PL_CLOSE, 4, true, {"dbmove: can't close new.hdr: Input/output error\n", RETRY}, false},
      {"the close of the old database",
       PL_CLOSE,
       5,
       true,
       {"dbmove: can't close old.dt and its indexes: Input/output error (they were only read and are unchanged)\n",
        RETRY, "dbmove: 10 of 10 records moved; old could not be closed: Input/output error\n"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long nth = c.nth + (c.afterCreate ? closesOfCreate : 0);
    fresh(std::to_string(&c - cases.data()));
    EXPECT_EXIT(convert(c.op, nth, c.count), ::testing::ExitedWithCode(1), "");
    const std::string out = text("out.txt"), err = text("err.txt");
    for (const std::string& line : c.errLines) {
      EXPECT_NE(err.find(line), std::string::npos) << "missing: " << line << "in:\n" << err;
    }
    if (c.output != nullptr) {
      EXPECT_EQ(out, c.output);
    } else if (c.wholeOutput) {
      EXPECT_EQ(out, cleanOut);
    } else {
      EXPECT_EQ(cleanOut.compare(0, out.size(), out), 0) << "not the beginning of the prescribed output:\n" << out;
    }
    for (const auto& [name, bytes] : old) EXPECT_EQ(readFile(name), bytes) << name;
    EXPECT_EQ(std::filesystem::exists("new.dbmove"), c.op == PL_REMOVE);
  }
}

// Another run that makes a file of the new system between this run's
// look for it and its creation: stood in for by a file written outside
// the platform when the run takes back its scratch file, the last step
// before the creation. The run names none of the other's files for
// removal, leaves them as they are, and says what happened.
const char* raceFile = nullptr;
void otherRunCreates(void*, const PlEvent& e) {
  if (e.kind != PL_EV_REMOVE || std::string(e.name) != "new.dbmove") return;
  int fd = ::open(raceFile, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {
    const char other[] = "the other run's";
    if (::write(fd, other, sizeof other) != static_cast<ssize_t>(sizeof other)) std::abort();
    ::close(fd);
  }
}

TEST_F(ConvertFaults, AFileThatAnotherRunMakesMeanwhileIsNeverNamedForRemoval) {
  RunResult sample = run("mksample", {"old", "-n", "10"});
  ASSERT_EQ(sample.status, 0) << sample.err;
  keepOld();
  struct Race {
    const char* file;  // what the other run makes
    std::string err;   // what this run says
  } races[] = {
      {"new.dt",
       "dbmove: new.dt appeared while this run was creating new: another program (another dbmove into new?) is "
       "making it; this run leaves its files alone: wait for it, or choose another name\n"},
      {"new.nx1",
       "dbmove: new.nx1 appeared while this run was creating new: another program (another dbmove into new?) is "
       "making it; this run leaves its files alone: wait for it, or choose another name\n"},
  };
  for (const Race& r : races) {
    SCOPED_TRACE(r.file);
    fresh(r.file);
    raceFile = r.file;
    auto racing = [] {
      plRecord(otherRunCreates, nullptr);
      convert(PL_OPS, 0);
    };
    EXPECT_EXIT(racing(), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(text("err.txt"), r.err);
    EXPECT_EQ(text("out.txt"), "");
    EXPECT_EQ(text(r.file), std::string("the other run's") + '\0');
    // The creation took back what it had made before it met the file.
    for (const char* f : {"new.hdr", "new.dt", "new.nx0", "new.nx1", "new.nx2"}) {
      if (f != std::string(r.file)) {
        EXPECT_FALSE(exists(f)) << f;
      }
    }
    for (const auto& [name, bytes] : old) EXPECT_EQ(readFile(name), bytes) << name;
  }
}

// The block cache of a conversion grows with the system it converts, from
// the engine's own budget up to a bound: small systems keep the memory
// they had, and no count of records, however large, takes more.
TEST(ConvertCache, TheBudgetGrowsWithTheSystemWithinItsBounds) {
  const struct {
    int32_t records;
    int64_t budget;
  } cases[] = {{-1, MV_CACHE_LEAST},      {0, MV_CACHE_LEAST},         {65535, MV_CACHE_LEAST},
               {200000, MV_CACHE_LEAST},  {1000000, MV_CACHE_MOST},   {INT32_MAX, MV_CACHE_MOST}};
  for (const auto& c : cases) EXPECT_EQ(mvCacheBudget(c.records), c.budget) << c.records << " records";
  for (int32_t n = 0; n < 2000000; n += 50000) EXPECT_LE(mvCacheBudget(n), mvCacheBudget(n + 50000)) << n;
  EXPECT_EQ(MV_CACHE_LEAST, btSetCacheSize(-1)) << "the least is the engine's own default";
}

// The room a conversion needs is known before the first byte: a folder
// with less free is refused before anything is created, with both figures
// and the way to another disk; one with just enough converts. The figure
// is an upper bound of what a conversion writes, and not a loose one.
TEST_F(ConvertFaults, AFolderWithoutRoomIsRefusedBeforeAnythingIsCreated) {
  RunResult sample = run("mksample", {"old", "-n", "3000"});
  ASSERT_EQ(sample.status, 0) << sample.err;
  keepOld();
  const int64_t needed = mvRoomNeeded(3000);
  struct Room {
    long long free;
    int status;
  } rooms[] = {{0, 1}, {needed - 1, 1}, {needed, 0}};
  for (const Room& room : rooms) {
    SCOPED_TRACE(room.free);
    fresh("room" + std::to_string(room.free));
    auto convertIn = [&] {
      plReportSpace(room.free);
      convert(PL_OPS, 0);
    };
    EXPECT_EXIT(convertIn(), ::testing::ExitedWithCode(room.status), "");
    if (room.status == 0) {
      int64_t written = 0;
      for (const char* f : {"new.hdr", "new.dt", "new.nx0", "new.nx1", "new.nx2"}) {
        written += static_cast<int64_t>(readFile(f).size());
      }
      EXPECT_LE(written, needed);
      EXPECT_GT(written, needed * 2 / 3) << "the figure asks for far more than a conversion takes";
      continue;
    }
    EXPECT_EQ(text("out.txt"), "");
    EXPECT_EQ(text("err.txt"), "dbmove: new needs up to " + std::to_string(needed) + " bytes and the folder . has " +
                                   std::to_string(room.free) +
                                   " free: nothing was created; make room, or put the new system on another disk "
                                   "(its name may hold a folder within 8 characters, or a short link to one: ln -s "
                                   "/big o; dbmove old o/new)\n");
    for (const char* f : {"new.hdr", "new.dt", "new.nx0", "new.dbmove"}) EXPECT_FALSE(exists(f)) << f;
  }
  plReportSpace(-1);
}

// A disk that runs full in the middle of the transfer: the records that
// did not fit are counted with the engine's reason, in its words.
TEST_F(ConvertFaults, RecordsThatDoNotFitAreCountedWithTheReason) {
  RunResult sample = run("mksample", {"old", "-n", "300"});
  ASSERT_EQ(sample.status, 0) << sample.err;
  keepOld();
  fresh("full");
  auto convertOnAFullDisk = [] {
    if (std::freopen("out.txt", "w", stdout) == nullptr || std::freopen("err.txt", "w", stderr) == nullptr)
      std::abort();
    char a0[] = "dbmove", a1[] = "old", a2[] = "new";
    char* argv[] = {a0, a1, a2, nullptr};
    plFaultReset();
    plDiskSpace(200000);
    plExit(mvMain(3, argv));
  };
  EXPECT_EXIT(convertOnAFullDisk(), ::testing::ExitedWithCode(1), "");
  const std::string err = text("err.txt");
  const size_t last = err.rfind("dbmove: ");
  ASSERT_NE(last, std::string::npos);
  const std::string summary = err.substr(last);
  // The index pages that the two databases share could not all be written
  // out either, so reading old may have stopped too: said so, with the same
  // reason, and the old system is not called damaged.
  int moved = -1, total = -1, lost = -1, unread = 0;
  char rest[200] = "";
  ASSERT_EQ(std::sscanf(summary.c_str(), "dbmove: %d of %d records moved; %d could not be added: No space left on "
                        "device%199[^\n]", &moved, &total, &lost, rest),
            4)
      << summary;
  if (rest[0] != '\0') {
    ASSERT_EQ(std::sscanf(rest, "; %d were not read from old: No space left on device", &unread), 1) << rest;
    EXPECT_NE(err.find("dbmove: reading old stopped after " + std::to_string(moved + lost) + " records: No space "
                       "left on device"), std::string::npos) << err;
  }
  EXPECT_EQ(total, 300);
  EXPECT_GT(lost, 0);
  EXPECT_EQ(moved + lost + unread, 300);
  EXPECT_EQ(err.find("dbtool recover"), std::string::npos) << "a full disk taken for damage:\n" << err;
  for (const auto& [name, bytes] : old) EXPECT_EQ(readFile(name), bytes) << name;
}

}  // namespace
