// Whole runs of dbmove over real version-2 systems in a fresh directory:
// the database stage and its refusals, the record transfer checked field by
// field in the new data file and key by key in the new indexes, damaged old
// indexes, and runs that are killed or run out of room.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "convert/convert.h"
#include "convert/layout.h"
#include "db/db_tools.h"
#include "platform/coding.h"
#include "platform/platform.h"
#include "recfile/recfile.h"
#include "tests/support/dbmove_lines.h"
#include "tests/support/testutil.h"

namespace {

constexpr int OLD_LEN = OLD_RECLEN;
constexpr int NEW_LEN = NEW_RECLEN;
constexpr int FILE_HEADER = HEADER_SIZE;

struct Field {
  int at, width;
};
// The twelve text fields, at the same places in both layouts. Written out
// here on purpose, with the other offsets of layoutProblem: the one place
// the tests state the record layout apart from convert/layout.h, so that
// a fault in its table cannot pass for the truth.
constexpr Field TEXT_FIELDS[] = {{0, 16},   {16, 11},  {27, 16},  {43, 16},  {59, 31},  {90, 31},
                                 {121, 16}, {137, 3},  {140, 11}, {151, 16}, {167, 16}, {183, 31}};
// The key of new index k.
Field newKey(int k) { return Field{MV_NEW_KEYS[k].offset, MV_NEW_KEYS[k].length}; }

const std::string CANT_OPEN_OLD = "can't open old - file corrupted use backup data\n";
// The closing line of a run that moved every record.
std::string moved(size_t n) { return "dbmove: " + std::to_string(n) + " records moved from old to new\n"; }

// Whole-file read in one piece: the data files here run to 100 MB.
Bytes load(const std::string& path) {
  Bytes b;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return b;
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  b.resize(size > 0 ? static_cast<size_t>(size) : 0);
  if (std::fread(b.data(), 1, b.size(), f) != b.size()) b.clear();
  std::fclose(f);
  return b;
}

Bytes recordOf(const Bytes& file, int32_t n, int len) {
  size_t at = FILE_HEADER + static_cast<size_t>(n - 1) * static_cast<size_t>(len);
  if (at + static_cast<size_t>(len) > file.size()) return {};
  return Bytes(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at) + len);
}

// The records of a data file image that are in use, in record order: a
// freed record holds only its 4-byte chain link, zeros after it.
std::vector<Bytes> liveRecords(const Bytes& dt, int len) {
  std::vector<Bytes> live;
  int32_t n = static_cast<int32_t>((dt.size() - FILE_HEADER) / static_cast<size_t>(len));
  for (int32_t r = 2; r <= n; r++) {
    Bytes rec = recordOf(dt, r, len);
    if (std::any_of(rec.begin() + 4, rec.end(), [](uint8_t b) { return b != 0; })) live.push_back(rec);
  }
  return live;
}

// The index order: a..z fold to A..Z, every other byte by its value, the
// text ends at its NUL or after the key's width.
int fold(uint8_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
bool keyLess(const uint8_t* a, const uint8_t* b, int width) {
  for (int i = 0; i < width; i++) {
    if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]);
    if (a[i] == 0) return false;
  }
  return false;
}

// Positions (into recs) in the order of the key at f; equal keys keep
// their order.
std::vector<size_t> keyOrder(const std::vector<Bytes>& recs, Field f) {
  std::vector<size_t> order(recs.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return keyLess(recs[a].data() + f.at, recs[b].data() + f.at, f.width);
  });
  return order;
}

std::string field0(const Bytes& rec) {
  size_t n = 0;
  while (n < 16 && rec[n] != 0) n++;
  return std::string(rec.begin(), rec.begin() + static_cast<long>(n));
}

std::string progressLines(const std::vector<Bytes>& inOrder) {
  std::string s;
  for (const Bytes& r : inOrder) s += "       transferring - " + field0(r) + "\n";
  return s;
}

int countLines(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// What is wrong with neu as the new layout of old, or "".
std::string layoutProblem(const Bytes& old, const Bytes& neu) {
  if (old.size() != OLD_LEN || neu.size() != NEW_LEN) return "record sizes";
  auto differ = [&](int from, int to, int n) { return std::memcmp(&old[from], &neu[to], n) != 0; };
  auto zero = [&](int from, int n) {
    return std::all_of(neu.begin() + from, neu.begin() + from + n, [](uint8_t b) { return b == 0; });
  };
  for (Field f : TEXT_FIELDS) {
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(&old[f.at], 0, f.width));
    int kept = nul == nullptr ? f.width : static_cast<int>(nul - &old[f.at]) + 1;
    if (differ(f.at, f.at, kept)) return "text at " + std::to_string(f.at);
    if (!zero(f.at + kept, f.width - kept)) return "bytes after the NUL at " + std::to_string(f.at);
  }
  if (differ(214, 214, 204) || differ(419, 419, 202) || differ(622, 622, 202)) return "numbers or blocks";
  if (neu[418] != 0 || neu[621] != 0 || neu[824] != 0) return "bytes 418, 621, 824";
  if (!zero(825, 555)) return "bytes 825..1379";
  if (differ(825, 1380, 8)) return "numbers at 1380 and 1384";
  return "";
}

// Record numbers of an open database in the order of index k, walked with
// the navigation a program would use.
std::vector<int32_t> walkIndex(int db, int16_t k, size_t limit) {
  std::vector<int32_t> seen;
  EXPECT_GE(btSetInx(db, k), 0);
  static uint8_t buf[NEW_LEN];
  int status = btFirst(db, buf);
  while (status == 1 && seen.size() <= limit) {
    seen.push_back(btCurrent(db, nullptr));
    status = btNext(db, buf);
    if (btStatus() == NAV_LAST) break;
  }
  return seen;
}

void damage(const std::string& file, size_t at, const Bytes& bytes) {
  Bytes b = readFile(file);
  ASSERT_LE(at + bytes.size(), b.size()) << file;
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
  writeFile(file, b);
}

using Snapshot = std::map<std::string, Bytes>;

class Conversion : public TempDirTest {
 protected:
  // A sample version-2 system "old" from the generator.
  void sample(int records, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"old", "-n", std::to_string(records)};
    args.insert(args.end(), more.begin(), more.end());
    RunResult r = run("mksample", args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A version-2 system "old" holding exactly these records (in this order),
  // made through the engine.
  void makeOld(const std::vector<Bytes>& records, int16_t recLen = OLD_LEN) {
    Bytes hdr(OLD_HDR_SIZE, 0x11);
    hdr[0] = 2, hdr[1] = 0;
    writeFile("old.hdr", hdr);
    const KeyDef keys[] = {{0, 16}, {-1, 0}};
    ASSERT_EQ(btCreate("old", recLen, keys, 1), 1);
    int db = btOpen("old");
    ASSERT_NE(db, 0);
    for (const Bytes& r : records) EXPECT_EQ(btAdd(db, r.data()), 1);
    EXPECT_EQ(btClose(db), 1);
  }

  RunResult convert(bool merge = false) { return run("dbmove", {"old", "new"}, merge); }

  Snapshot snapshot(const std::string& sys) {
    Snapshot s;
    for (const char* ext : {".hdr", ".dt", ".nx0", ".nx1", ".nx2", ".nx3", ".nx4"}) {
      if (exists(sys + ext)) s[sys + ext] = load(sys + ext);
    }
    return s;
  }

  // The new database opens and holds n records; then its files go, for
  // the next case.
  void expectNewHoldsAndRemove(int32_t n, const char* what) {
    int db = btOpen("new");
    ASSERT_NE(db, 0) << what;
    EXPECT_EQ(btCount(db), n) << what;
    EXPECT_EQ(btClose(db), 1);
    for (const char* f : {"new.hdr", "new.dt", "new.nx0", "new.nx1", "new.nx2"}) unlink(f);
  }

  bool anythingNew() {
    for (const char* f : {"new.hdr", "new.dt", "new.nx0", "new.nx1", "new.nx2"}) {
      if (exists(f)) return true;
    }
    return false;
  }

  // The full check of a run that converted the live records of "old": the
  // messages, every new record against its old one, and every new index.
  void checkConverted(const RunResult& r, const std::vector<Bytes>& old) {
    std::vector<Bytes> inOrder;
    for (size_t i : keyOrder(old, {0, 16})) inOrder.push_back(old[i]);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, FS_CREATED + moved(inOrder.size()));
    EXPECT_EQ(r.out, START + progressLines(inOrder) + DONE);

    Bytes dt = load("new.dt");
    const size_t n = inOrder.size();
    ASSERT_EQ(dt.size(), FILE_HEADER + (n + 1) * NEW_LEN);
    EXPECT_EQ(get32(&dt[HDR_RECCOUNT]), static_cast<int32_t>(n + 1));
    EXPECT_EQ(get32(&dt[HDR_FREEHEAD]), 0);
    EXPECT_EQ(get16(&dt[HDR_INUSE]), 0);
    EXPECT_EQ(get16(&dt[HDR_RECLEN]), NEW_LEN);
    // The key directory: three keys (0, 16), (27, 16), (183, 16).
    Bytes dir = recordOf(dt, 1, NEW_LEN);
    EXPECT_EQ(toHex(Bytes(dir.begin(), dir.begin() + 16)), "03 00 00 00 10 00 1b 00 10 00 b7 00 10 00 00 00");
    EXPECT_TRUE(std::all_of(dir.begin() + 14, dir.end(), [](uint8_t b) { return b == 0; }));
    // New record numbers follow the order of the old index 0.
    std::vector<Bytes> neu;
    for (size_t i = 0; i < n; i++) {
      neu.push_back(recordOf(dt, static_cast<int32_t>(i + 2), NEW_LEN));
      ASSERT_EQ(layoutProblem(inOrder[i], neu.back()), "") << "new record " << i + 2;
    }

    int db = btOpen("new");
    ASSERT_NE(db, 0);
    EXPECT_EQ(btCount(db), static_cast<int32_t>(n));
    for (int16_t k = 0; k < 3; k++) {
      std::vector<int32_t> want;
      for (size_t i : keyOrder(neu, newKey(k))) want.push_back(static_cast<int32_t>(i + 2));
      EXPECT_EQ(walkIndex(db, k, n), want) << "index " << k;
      EXPECT_EQ(ixCheck(btSlotOf(db)->indexSlot[k], nullptr, nullptr), 0) << "index " << k;
    }
    EXPECT_EQ(btClose(db), 1);
  }
};

// ---- The sample generator the other tests stand on ----------------------------

TEST_F(Conversion, SampleGeneratorIsDeterministicAndRefusesExistingFiles) {
  sample(300, {"--seed", "5", "--delete", "7"});
  const Snapshot first = snapshot("old");
  for (auto& [name, bytes] : first) unlink(name.c_str());
  sample(300, {"--seed", "5", "--delete", "7"});
  EXPECT_EQ(snapshot("old"), first);
  for (auto& [name, bytes] : first) unlink(name.c_str());

  for (const char* present : {"old.hdr", "old.dt", "old.nx0", "old.nx2"}) {
    writeFile(present, hex("01"));
    RunResult r = run("mksample", {"old", "-n", "5"});
    EXPECT_EQ(r.status, 1) << present;
    EXPECT_EQ(r.err, std::string("mksample: ") + present + " exists already\n");
    EXPECT_EQ(snapshot("old"), (Snapshot{{present, hex("01")}}));
    unlink(present);
  }
}

// ---- The database stage ------------------------------------------------------

TEST_F(Conversion, SameNameTwiceIsRefusedWithAMessage) {
  sample(5);
  Snapshot before = snapshot("old");
  for (const char* again : {"old", "./old", ".//old"}) {
    RunResult r = run("dbmove", {"old", again});
    EXPECT_EQ(r.status, 1) << again;
    EXPECT_EQ(r.out, "") << again;
    EXPECT_EQ(r.err, std::string("dbmove: old and ") + again +
                         " name the same system: give the new system a name of its own\n");
    EXPECT_EQ(snapshot("old"), before);
  }
}

TEST_F(Conversion, OldDatabaseThatCannotBeOpened) {
  struct Case {
    const char* what;
    std::vector<std::string> sampleArgs;
    void (*spoil)();
    std::string why;  // the lines after the prescribed one
  } cases[] = {
      {"no database beside the header", {}, [] { unlink("old.dt"), unlink("old.nx0"); },
       "dbmove: old.dt is missing beside old.hdr: restore it from a backup\n"},
      {"data file marked in use", {}, [] { damage("old.dt", HDR_INUSE, hex("01 00")); },
       "dbmove: old.dt is marked in use: it was not closed properly\n" + CHECK_OR_RECOVER},
      {"index file marked in use", {}, [] { damage("old.nx0", HDR_INUSE, hex("01 00")); },
       "dbmove: old.nx0 is marked in use: it was not closed properly\n" + CHECK_OR_RECOVER},
      {"index file missing", {}, [] { unlink("old.nx0"); },
       "dbmove: old.nx0 is missing: the key directory of old.dt lists it\n" + missingIndex("old.nx0")},
      {"second of two index files missing", {"--indexes", "2"}, [] { unlink("old.nx1"); },
       "dbmove: old.nx1 is missing: the key directory of old.dt lists it\n" + missingIndex("old.nx1")},
      {"index header cut short", {}, [] { writeFile("old.nx0", Bytes(100, 0)); },
       "dbmove: old.nx0: its header is damaged or cut short\n" + CHECK_OR_RECOVER},
      {"second index file a link to the first", {"--indexes", "2"},
       [] {
         unlink("old.nx1");
         ASSERT_EQ(link("old.nx0", "old.nx1"), 0);
       },
       "dbmove: old.nx1 is the same file as one of old opened before it (a link to it): each file of a database "
       "must be a file of its own\n"},
      {"data file that is an index file", {}, [] { writeFile("old.dt", readFile("old.nx0")); },
       "dbmove: old.dt is not the data file of a database, or its key directory is damaged\n" + CHECK_OR_RECOVER},
  };
  for (const Case& c : cases) {
    sample(20, c.sampleArgs);
    c.spoil();
    Snapshot before = snapshot("old");
    RunResult r = convert();
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, CANT_OPEN_OLD + c.why) << c.what;
    EXPECT_FALSE(anythingNew()) << c.what;
    EXPECT_EQ(snapshot("old"), before) << c.what;
    for (auto& [name, bytes] : before) unlink(name.c_str());
  }
}

TEST_F(Conversion, OldRecordsOfAnotherLengthAreRefused) {
  for (int16_t len : {500, 832, 834, 1388}) {
    makeOld({Bytes(static_cast<size_t>(len), 'a')}, len);
    Snapshot before = snapshot("old");
    RunResult r = convert();
    EXPECT_EQ(r.status, 1) << len;
    EXPECT_EQ(r.out, "") << len;
    EXPECT_EQ(r.err, "dbmove: old.dt holds records of " + std::to_string(len) +
                         " bytes, not 833: not a version-2 database\n");
    EXPECT_FALSE(anythingNew()) << len;
    EXPECT_EQ(snapshot("old"), before) << len;
    for (auto& [name, bytes] : before) unlink(name.c_str());
  }
}

// A file of the new database in the way is found before anything is created.
TEST_F(Conversion, NewDatabaseFilePresentIsNamedAndNothingIsCreated) {
  const char* ALL[] = {"new.hdr", "new.dt", "new.nx0", "new.nx1", "new.nx2", "new.nx3", "new.nx4"};
  struct Case {
    std::vector<std::string> present;
  } cases[] = {
      {{"new.dt"}}, {{"new.nx0"}}, {{"new.nx2"}}, {{"new.hdr", "new.nx1", "new.nx4"}},
  };
  sample(10);
  Snapshot old = snapshot("old");
  for (const Case& c : cases) {
    const Bytes mine = hex("6d 69 6e 65");
    std::string named;
    for (const std::string& f : c.present) writeFile(f, mine), named += " " + f;
    RunResult r = convert();
    EXPECT_EQ(r.status, 1) << named;
    EXPECT_EQ(r.out, "") << named;
    EXPECT_EQ(r.err, "dbmove: the new system new exists already:" + named +
                         "; remove those files or choose another name\n");
    for (const char* f : ALL) {
      bool theirs = std::find(c.present.begin(), c.present.end(), f) != c.present.end();
      EXPECT_EQ(exists(f), theirs) << named << ": " << f;
      if (theirs) {
        EXPECT_EQ(readFile(f), mine) << named << ": " << f;
      }
    }
    EXPECT_EQ(snapshot("old"), old);
    for (const char* f : {"new.dt", "new.nx0", "new.nx1", "new.nx2", "new.hdr"}) unlink(f);
  }
}

// A header file of the new name is found with the other files of the new
// system, before anything is created: the header transfer would refuse to
// write it after the database was made.
TEST_F(Conversion, NewHeaderPresentIsFoundBeforeAnythingIsCreated) {
  sample(10);
  writeFile("new.hdr", hex("01 02 03"));
  RunResult r = convert();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "dbmove: the new system new exists already: new.hdr; remove those files or choose another name\n");
  EXPECT_EQ(readFile("new.hdr"), hex("01 02 03"));
  for (const char* f : {"new.dt", "new.nx0", "new.nx1", "new.nx2"}) EXPECT_FALSE(exists(f)) << f;
}

// The one refusal of the database stage that cannot be brought about from
// outside: the new database, just created, does not open. The opens before
// it are counted step by step in the order of a run (old header, old
// database, creation of the new one, new header), and a run in a child
// has the next open, that of new.dt, fail.
TEST_F(Conversion, NewDatabaseThatDoesNotOpenAfterCreation) {
  sample(3);
  long before = plCalls(PL_OPEN);
  int db = btOpen("old");
  ASSERT_NE(db, 0);
  const long openOld = plCalls(PL_OPEN) - before;
  EXPECT_EQ(btClose(db), 1);
  before = plCalls(PL_OPEN);
  btCreate("new", NEW_RECLEN, MV_NEW_KEYS, MV_NEW_DUPS);
  const long create = plCalls(PL_OPEN) - before;
  for (const char* f : {"new.dt", "new.nx0", "new.nx1", "new.nx2"}) unlink(f);
  // Before the creation: the folder (locked against other runs while new
  // is created), a look for each of the seven files of the new system,
  // and a scratch file that shows the folder can be written.
  const long preflight = 7 + 1 + 1;
  const long newDt = 1 + openOld + preflight + create + 1 + 1;

  char a0[] = "dbmove", a1[] = "old", a2[] = "new";
  char* argv[] = {a0, a1, a2, nullptr};
  EXPECT_EXIT(
      {
        if (std::freopen("out.txt", "w", stdout) == nullptr) std::abort();
        plFaultReset();
        plFaultAt(PL_OPEN, newDt, PL_FAIL);
        (void)mvMain(3, argv);  // ends the process before it returns
      },
      ::testing::ExitedWithCode(1),
      "^dbmove: fs created new\ndbmove: new\\.dt: Input/output error\n"
      "dbmove: to try again, first remove the files this run created: rm new\\.hdr new\\.dt new\\.nx0 new\\.nx1 "
      "new\\.nx2\n$");
  Bytes out = readFile("out.txt");
  EXPECT_EQ(std::string(out.begin(), out.end()), "can't open new - file corrupted\n");
}

TEST_F(Conversion, FsCreatedComesBeforeAnyProgressLine) {
  makeOld({Bytes(OLD_LEN, 0), Bytes(OLD_LEN, 0)});
  RunResult r = convert(true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.both, FS_CREATED + START + "       transferring - \n       transferring - \n" + DONE + moved(2));
}

// ---- The record transfer --------------------------------------------------------

TEST_F(Conversion, SampleSystemsConvertFieldByField) {
  struct Case {
    int records;
    std::vector<std::string> args;
  } cases[] = {
      {0, {}},
      {1, {}},
      {15, {"--seed", "7"}},
      {3000, {"--seed", "3"}},
      {600, {"--indexes", "3", "--delete", "4"}},   // a free chain and three indexes
      {400, {"--indexes", "2", "--delete", "1"}},   // every record deleted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records");
    sample(c.records, c.args);
    Snapshot before = snapshot("old");
    std::vector<Bytes> live = liveRecords(before["old.dt"], OLD_LEN);
    checkConverted(convert(), live);
    EXPECT_EQ(snapshot("old"), before);
    for (auto* s : {"old", "new"}) {
      for (auto& [name, bytes] : snapshot(s)) unlink(name.c_str());
    }
  }
}

// Hand-made records for what the generator leaves to chance: letter case,
// duplicates, text without a NUL, bytes above 0x7F, an empty first field.
TEST_F(Conversion, HandMadeRecordsKeepOrderAndFieldRules) {
  auto rec = [](const char* first, uint8_t fill) {
    Bytes r(OLD_LEN);
    for (size_t i = 0; i < r.size(); i++) r[i] = static_cast<uint8_t>(fill + i);  // never a run of zeros
    for (int i = 0; i < MV_RECORD.count; i++) {
      const MvField& f = MV_RECORD.fields[i];
      if (f.kind == MV_TEXT) r[static_cast<size_t>(f.from + 1)] = 0;  // one character and strays
    }
    std::memset(&r[0], 0, 16);
    std::memcpy(&r[0], first, std::strlen(first));
    return r;
  };
  std::vector<Bytes> old = {
      rec("smith", 1), rec("Brown", 2), rec("SMITH", 3), rec("", 4), rec("ABCDEFGHIJKLMNOP", 5),
      rec("Smith", 6), rec("\xe9" "cole", 7), rec("brown", 8), rec("[bracket", 9), rec("zed", 10),
  };
  // Field 183 without a NUL in its 31 bytes, field 137 full to its width.
  std::memset(&old[1][183], 'Q', 31);
  std::memcpy(&old[2][137], "xyz", 3);
  makeOld(old);
  RunResult r = convert();
  checkConverted(r, old);
  // The order the index gives: "" < ABCDEF... < Brown brown < SMITH/smith in
  // insertion order < [bracket (after Z) < zed ... < \xe9cole.
  EXPECT_NE(r.out.find("       transferring - ABCDEFGHIJKLMNOP\n"), std::string::npos);
  size_t smith = r.out.find("- smith\n"), big = r.out.find("- SMITH\n"), mixed = r.out.find("- Smith\n");
  EXPECT_LT(smith, big);
  EXPECT_LT(big, mixed);
  EXPECT_LT(r.out.find("- zed\n"), r.out.find("- [bracket\n"));
  EXPECT_LT(r.out.find("- [bracket\n"), r.out.find("- \xe9" "cole\n"));
}

TEST_F(Conversion, SeventyThousandRecordsAllTransferred) {
  sample(70000, {"--seed", "11"});
  Snapshot before = snapshot("old");
  RunResult r = convert();
  EXPECT_EQ(countLines(r.out, "       transferring - "), 70000);
  checkConverted(r, liveRecords(before["old.dt"], OLD_LEN));
  // Each old record once: the serial numbers 1..70000 at new offset 1384.
  Bytes dt = load("new.dt");
  std::set<int32_t> serials;
  for (int32_t n = 2; n <= 70001; n++) serials.insert(get32(recordOf(dt, n, NEW_LEN).data() + 1384));
  EXPECT_EQ(serials.size(), 70000u);
  EXPECT_EQ(*serials.begin(), 1);
  EXPECT_EQ(*serials.rbegin(), 70000);
}

// ---- Damaged old indexes -------------------------------------------------------------

// Old index 0 of a sample of 100 records is a root over leaves; damage is
// aimed at the root's last child.
struct TreeShape {
  int32_t root, lastLeaf, firstLeaf;
  int lastLeafKeys;
};
constexpr int OLD_KEYLEN = 19;                     // 16 and the suffix
constexpr int OLD_NODE = 14 * OLD_KEYLEN + 89;     // 355
size_t nodeAt(int32_t n) { return FILE_HEADER + static_cast<size_t>(n - 1) * OLD_NODE; }

TreeShape shapeOf(const Bytes& nx) {
  TreeShape t{};
  t.root = get32(&nx[HDR_ROOT]);
  const uint8_t* root = &nx[nodeAt(t.root)];
  int count = root[0];
  t.firstLeaf = get3(root + 1);
  t.lastLeaf = get3(root + 4 + (count - 1) * (OLD_KEYLEN + 6) + OLD_KEYLEN);
  t.lastLeafKeys = nx[nodeAt(t.lastLeaf)];
  return t;
}

TEST_F(Conversion, DamagedOldIndexIsReported) {
  const std::string DISAGREE =
      "dbmove: the data file and the indexes of old disagree: records that index 0 does not reach "
      "were not transferred\n";
  auto cantRead = [](int n) {
    return "dbmove: index 0 of old ended after " + std::to_string(n) +
           " records (a node of old.nx0 or a record of old.dt could not be read): records that it does not reach "
           "were not converted\n";
  };
  sample(100);
  const Snapshot good = snapshot("old");
  const TreeShape t = shapeOf(good.at("old.nx0"));
  ASSERT_NE(t.firstLeaf, 0);  // a root over leaves
  ASSERT_EQ(get3(&good.at("old.nx0")[nodeAt(t.lastLeaf) + 1]), 0);

  Bytes firstLeaf(3), keysMore(4), recordsLess(4);
  put3(t.firstLeaf, firstLeaf.data());
  put32(keysMore.data(), 101);
  put32(recordsLess.data(), 100);  // the key directory and 99 records
  struct Case {
    const char* what;
    std::string file;
    size_t at;
    Bytes bytes;
    int transferred;
    std::string message;
    std::string summary;  // after the closing line, the count of what was moved
  } cases[] = {
      {"index 0 counts a key more", "old.nx0", HDR_KEYCOUNT, keysMore, 100, DISAGREE,
       "100 of 101 records moved; the data file and the indexes of old disagree (dbtool check old)"},
      {"data file counts a record less", "old.dt", HDR_RECCOUNT, recordsLess, 100, DISAGREE,
       "100 of 100 records moved; the data file and the indexes of old disagree (dbtool check old)"},
      {"last leaf unreadable", "old.nx0", nodeAt(t.lastLeaf), hex("ff"), 100 - t.lastLeafKeys,
       cantRead(100 - t.lastLeafKeys),
       std::to_string(100 - t.lastLeafKeys) + " of 100 records moved; " + std::to_string(t.lastLeafKeys) +
           " were not reached through index 0 of old"},
      // Two entries in a row for one record look like the end of the index.
      {"two entries for one record", "old.nx0", nodeAt(t.firstLeaf) + 4 + (OLD_KEYLEN + 6) + OLD_KEYLEN + 3,
       Bytes(&good.at("old.nx0")[nodeAt(t.firstLeaf) + 4 + OLD_KEYLEN + 3],
             &good.at("old.nx0")[nodeAt(t.firstLeaf) + 4 + OLD_KEYLEN + 6]),
       1, cantRead(1), "1 of 100 records moved; 99 were not reached through index 0 of old"},
      // The walk would go round for ever: its bound ends it.
      // The records met again are not converted twice.
      {"last child points back at the first", "old.nx0",
       nodeAt(t.root) + 4 + (good.at("old.nx0")[nodeAt(t.root)] - 1) * (OLD_KEYLEN + 6) + OLD_KEYLEN, firstLeaf,
       100 - t.lastLeafKeys, cantRead(100 - t.lastLeafKeys) + DISAGREE,
       std::to_string(100 - t.lastLeafKeys) + " of 100 records moved; " + std::to_string(t.lastLeafKeys) +
           " were not reached through index 0 of old; the data file and the indexes of old disagree (dbtool check old)"},
  };
  for (const Case& c : cases) {
    for (auto& [name, bytes] : good) writeFile(name, bytes);
    damage(c.file, c.at, c.bytes);
    Snapshot damaged = snapshot("old");
    RunResult r = convert(true);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.both.substr(0, FS_CREATED.size() + START.size()), FS_CREATED + START) << c.what;
    EXPECT_EQ(countLines(r.both, "       transferring - "), c.transferred) << c.what;
    // The message and the way to convert every record come after the last
    // progress line, before the closing line; the files to remove and the
    // count come last.
    EXPECT_TRUE(r.both.ends_with("\n" + c.message + RECOVER_PATH + DONE + RM_ALL + "dbmove: " + c.summary + "\n"))
        << c.what << "\n" << r.both.substr(r.both.size() - 300);
    EXPECT_EQ(snapshot("old"), damaged) << c.what;
    ASSERT_NO_FATAL_FAILURE(expectNewHoldsAndRemove(c.transferred, c.what));
  }
}

// Old systems whose counts all agree while index 0 names a free record, the
// key directory, or one record twice (and so another never), or whose data
// file holds a record no count includes, or whose free chain is damaged.
// Each run converts only live records, each once, names the first such
// record, ends with the report of disagreement and status 1, and leaves the
// old system as it was; the sound system still converts with status 0.
TEST_F(Conversion, IndexThatDisagreesWithTheFreeChainIsReported) {
  const std::string DISAGREE =
      "dbmove: the data file and the indexes of old disagree: records that index 0 does not reach "
      "were not transferred\n";
  const std::string DISAGREE_SUMMARY = " records moved; the data file and the indexes of old disagree (dbtool check old)";
  sample(60, {"--delete", "5"});
  const Snapshot good = snapshot("old");
  const Bytes& dt = good.at("old.dt");
  const Bytes& nx0 = good.at("old.nx0");
  const int32_t live = get32(&dt[HDR_RECCOUNT]) - 1;
  const int32_t freeHead = get32(&dt[HDR_FREEHEAD]);
  const int32_t records = static_cast<int32_t>((dt.size() - FILE_HEADER) / OLD_LEN);
  ASSERT_NE(freeHead, 0);
  const TreeShape t = shapeOf(nx0);
  ASSERT_GE(nx0[nodeAt(t.firstLeaf)], 4);
  // Where the record number of entry i of the first leaf lies.
  auto entryRec = [&](int i) { return nodeAt(t.firstLeaf) + 4 + static_cast<size_t>(i) * (OLD_KEYLEN + 6) + OLD_KEYLEN + 3; };
  auto rec3 = [](int32_t n) {
    Bytes b(3);
    put3(n, b.data());
    return b;
  };
  // The last record of the free chain, whose link is 0.
  int32_t lastFree = freeHead;
  while (get32(&recordOf(dt, lastFree, OLD_LEN)[0]) != 0) lastFree = get32(&recordOf(dt, lastFree, OLD_LEN)[0]);
  auto link4 = [](int32_t n) {
    Bytes b(4);
    put32(b.data(), n);
    return b;
  };
  const int32_t third = get3(&nx0[entryRec(3)]);
  struct Case {
    const char* what;
    std::string file;
    size_t at;
    Bytes bytes;
    int transferred;
    std::string named;  // the one added line naming the first such record, or "" for a sound run
  } cases[] = {
      {"sound", "old.dt", 0, {}, live, ""},
      {"an entry names a free record", "old.nx0", entryRec(0), rec3(freeHead), live - 1,
       "dbmove: old index 0 names record " + std::to_string(freeHead) + " of old.dt, which is free\n"},
      {"an entry names the key directory", "old.nx0", entryRec(0), rec3(1), live - 1,
       "dbmove: old index 0 names record 1 of old.dt, the key directory\n"},
      {"an entry names another live record", "old.nx0", entryRec(1), rec3(third), live - 1,
       "dbmove: old index 0 names record " + std::to_string(third) + " of old.dt twice\n"},
      {"a record after the last that no count includes", "old.dt", dt.size(), recordOf(dt, third, OLD_LEN), live,
       "dbmove: old index 0 does not reach record " + std::to_string(records + 1) + " of old.dt\n"},
      {"a free chain in a cycle", "old.dt", FILE_HEADER + static_cast<size_t>(lastFree - 1) * OLD_LEN,
       link4(freeHead), 0,
       "dbmove: the free chain of old.dt is damaged (record " + std::to_string(freeHead) +
           " is on it twice), so its free records are not known: no record was transferred\n"},
      {"a free chain that leaves the file", "old.dt", HDR_FREEHEAD, link4(records + 1), 0,
       "dbmove: the free chain of old.dt is damaged (its head names record " + std::to_string(records + 1) +
           ", outside the file), so its free records are not known: no record was transferred\n"},
  };
  for (const Case& c : cases) {
    for (auto& [name, bytes] : good) writeFile(name, bytes);
    Bytes file = good.at(c.file);
    if (c.at + c.bytes.size() > file.size()) file.resize(c.at + c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), file.begin() + static_cast<long>(c.at));
    writeFile(c.file, file);
    const Snapshot damaged = snapshot("old");
    RunResult r = convert(true);
    EXPECT_EQ(countLines(r.both, "       transferring - "), c.transferred) << c.what;
    EXPECT_EQ(snapshot("old"), damaged) << c.what;
    const int added = countLines(r.both, "dbmove: old index 0 ") + countLines(r.both, "dbmove: the free chain of");
    if (c.named.empty()) {
      EXPECT_EQ(r.status, 0) << c.what << "\n" << r.both;
      EXPECT_EQ(added, 0) << c.what;
      EXPECT_TRUE(r.both.ends_with(DONE + moved(static_cast<size_t>(live)))) << c.what;
    } else {
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(added, 1) << c.what << "\n" << r.both;
      EXPECT_EQ(countLines(r.both, c.named), 1) << c.what << "\n" << r.both;
      EXPECT_TRUE(r.both.ends_with(DISAGREE + RECOVER_PATH + DONE + RM_ALL + "dbmove: " + std::to_string(c.transferred) + " of " +
                                   std::to_string(live) + DISAGREE_SUMMARY + "\n"))
          << c.what << "\n" << r.both.substr(r.both.size() > 400 ? r.both.size() - 400 : 0);
    }
    EXPECT_EQ(run("dbtool", {"check", "new"}).status, 0) << c.what;
    ASSERT_NO_FATAL_FAILURE(expectNewHoldsAndRemove(c.transferred, c.what));
  }
}

// A full disk in the middle of adding records: the data file's count stays
// in step with the indexes, so that the database is sound when reopened.
TEST_F(Conversion, AddThatRunsOutOfRoomTakesItsRecordBack) {
  const KeyDef keys[] = {{0, 16}, {-1, 0}};
  ASSERT_EQ(btCreate("full", 100, keys, 1), 1);
  int db = btOpen("full");
  ASSERT_NE(db, 0);
  Bytes rec(100, 'r');
  rec[5] = 0;
  ASSERT_EQ(btAdd(db, rec.data()), 1);
  ASSERT_EQ(btSync(db), 1);
  plDiskSpace(60);  // not room for one record
  EXPECT_EQ(btAdd(db, rec.data()), 0);
  EXPECT_EQ(btAdd(db, rec.data()), 0);
  plDiskSpace(-1);
  EXPECT_EQ(btCount(db), 1);
  EXPECT_EQ(btAdd(db, rec.data()), 1);
  EXPECT_EQ(btCurrent(db, nullptr), 3);  // right after the first: no gap
  EXPECT_EQ(btClose(db), 1);
  db = btOpen("full");
  ASSERT_NE(db, 0);
  EXPECT_EQ(btCount(db), 2);
  EXPECT_EQ(btClose(db), 1);
}

// ---- Runs that do not finish ----------------------------------------------------

// Starts dbmove old new with standard output and error on the given
// descriptors, and with a file-size limit when limit >= 0 (SIGXFSZ ignored,
// so that a write beyond it fails instead of ending the process).
pid_t startDbmove(int outFd, int errFd, long limit) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (limit >= 0) {
    rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(126);
    signal(SIGXFSZ, SIG_IGN);
  }
  dup2(outFd, 1);
  dup2(errFd, 2);
  std::string path = binPath("dbmove");
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("old"), const_cast<char*>("new"), nullptr};
  execv(path.c_str(), argv);
  _exit(127);
}

TEST_F(Conversion, KilledHalfwayLeavesOldAloneAndNewRefused) {
  sample(20000);
  const Snapshot before = snapshot("old");
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int devnull = open("/dev/null", O_WRONLY);
  pid_t pid = startDbmove(pipeFds[1], devnull, -1);
  close(pipeFds[1]);
  close(devnull);
  // Read until 5,000 records have gone by; the run then blocks on the full
  // pipe, far from its end, until the kill.
  std::string seen;
  char buf[4096];
  ssize_t got;
  while (countLines(seen, "transferring - ") < 5000 && (got = read(pipeFds[0], buf, sizeof buf)) > 0)
    seen.append(buf, static_cast<size_t>(got));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(pipeFds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(seen.find(DONE), std::string::npos);

  EXPECT_EQ(snapshot("old"), before);
  Bytes dt = load("new.dt");
  ASSERT_GE(dt.size(), static_cast<size_t>(FILE_HEADER));
  EXPECT_EQ(get16(&dt[HDR_INUSE]), 1);  // the in-use mark of the unfinished run
  EXPECT_EQ(filOpen("new.dt"), -1);
  EXPECT_EQ(btOpen("new"), 0);
  // A second run does not overwrite what is there, and names it.
  RunResult again = convert();
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "dbmove: the new system new exists already: new.hdr new.dt new.nx0 new.nx1 new.nx2; remove those files "
            "or choose another name\n");
}

TEST_F(Conversion, FileSizeLimitReportsTheLostRecords) {
  const int RECORDS = 3000;
  sample(RECORDS);
  const Snapshot before = snapshot("old");
  // Room for the old system to be read and closed, not for the 4 MB of new
  // records.
  int outFd = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int errFd = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = startDbmove(outFd, errFd, 1000000);
  close(outFd);
  close(errFd);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string out = [] { Bytes b = readFile("out.txt"); return std::string(b.begin(), b.end()); }();
  std::string err = [] { Bytes b = readFile("err.txt"); return std::string(b.begin(), b.end()); }();
  EXPECT_EQ(countLines(out, "       transferring - "), RECORDS);
  EXPECT_TRUE(out.ends_with(DONE));
  EXPECT_EQ(err.substr(0, FS_CREATED.size()), FS_CREATED);
  // The first ten losses have a line each, the rest one line together.
  int shown = countLines(err, "could not be added to new\n") - countLines(err, "dbmove: and ");
  EXPECT_EQ(shown, 10);
  int lost = shown;
  size_t more = err.find("dbmove: and ");
  if (more != std::string::npos) lost += std::atoi(err.c_str() + more + 12);
  // Every other line of standard error says why the run failed; the count
  // of what was moved comes last, after the files to remove.
  EXPECT_EQ(countLines(err, "\n"), 1 + shown + (lost > shown) + countLines(err, "dbmove: can't write new completely") +
                                      countLines(err, "dbmove: can't close new") + 2);
  EXPECT_TRUE(err.ends_with(RM_ALL + "dbmove: " + std::to_string(RECORDS - lost) + " of " + std::to_string(RECORDS) +
                            " records moved; " + std::to_string(lost) + " could not be added: File too large\n"))
      << err;
  EXPECT_EQ(snapshot("old"), before);
  // What was not reported reached the new data file.
  Bytes dt = load("new.dt");
  ASSERT_GE(dt.size(), static_cast<size_t>(FILE_HEADER));
  EXPECT_EQ(get32(&dt[HDR_RECCOUNT]), 1 + RECORDS - lost);
}

}  // namespace
