// dbtool recover: databases killed in the middle of writing, cut short, with
// a damaged free chain, header or key directory, or without index files are
// salvaged into a new database that check passes, holding the original's
// live records byte for byte at the same record numbers; the damaged
// database is never written.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "convert/layout.h"
#include "db/db.h"
#include "platform/coding.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"

namespace {

using Records = std::map<int32_t, Bytes>;  // record number -> bytes

class DbtoolRecover : public TempDirTest {
 protected:
  // The live data records of a sound data file as it lies: every record
  // from 2 on that its free chain does not hold.
  static Records liveRecords(const std::string& file) {
    Bytes b = readFile(file);
    int recLen = get16(b.data() + HDR_RECLEN);
    int32_t records = static_cast<int32_t>((b.size() - HEADER_SIZE) / static_cast<size_t>(recLen));
    std::vector<bool> free(static_cast<size_t>(records) + 1, false);
    for (int32_t n = get32(b.data() + HDR_FREEHEAD); n != 0; n = get32(b.data() + offsetOf(n, recLen))) {
      EXPECT_TRUE(n >= 2 && n <= records && !free[static_cast<size_t>(n)]) << file << ": chain at " << n;
      if (n < 2 || n > records || free[static_cast<size_t>(n)]) break;
      free[static_cast<size_t>(n)] = true;
    }
    Records live;
    for (int32_t n = 2; n <= records; n++) {
      if (free[static_cast<size_t>(n)]) continue;
      auto at = b.begin() + offsetOf(n, recLen);
      live[n] = Bytes(at, at + recLen);
    }
    return live;
  }
  static long offsetOf(int32_t n, int recLen) { return HEADER_SIZE + static_cast<long>(n - 1) * recLen; }

  static std::vector<Bytes> snapshot(const std::string& base) {
    std::vector<Bytes> s;
    for (const char* ext : {".dt", ".nx0", ".nx1", ".nx2"})
      s.push_back(exists(base + ext) ? readFile(base + ext) : Bytes{});
    return s;
  }

  static RunResult recover(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"recover", "old", "rec"};
    args.insert(args.end(), more.begin(), more.end());
    return run("dbtool", args);
  }

  // The recovered copy passes check and holds exactly the expected live
  // records at their numbers; the other records are free.
  static void expectSalvaged(const Records& want) {
    RunResult c = run("dbtool", {"check", "rec"});
    EXPECT_EQ(c.out, "OK\n");
    Records got = liveRecords("rec.dt");
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [n, bytes] : want) {
      auto it = got.find(n);
      if (it == got.end()) {
        ADD_FAILURE() << "record " << n << " was not recovered";
        continue;
      }
      EXPECT_EQ(it->second, bytes) << "record " << n;
    }
    for (const auto& [n, bytes] : got) EXPECT_TRUE(want.count(n)) << "record " << n << " recovered from nowhere";
  }

  void sample(int records, int every) {
    ASSERT_EQ(run("mksample", {"old", "-n", std::to_string(records), "--delete", std::to_string(every), "--indexes", "3"}).status, 0);
  }

  static void pokeBytes(const std::string& file, long off, const Bytes& bytes) {
    Bytes b = readFile(file);
    std::copy(bytes.begin(), bytes.end(), b.begin() + off);
    writeFile(file, b);
  }
};

struct Damage {
  const char* what;
  std::function<void()> damage;
  std::vector<std::string> options;
  int status;
  std::vector<std::string> said;  // lines the report must hold
};

TEST_F(DbtoolRecover, DamagedDatabasesGiveTheirLiveRecordsBack) {
  sample(300, 7);
  const Records original = liveRecords("old.dt");
  std::vector<Bytes> pristineFiles = snapshot("old");
  const Bytes pristine = pristineFiles[0];
  const int recLen = OLD_RECLEN;
  const int32_t chainHead = get32(pristine.data() + HDR_FREEHEAD);
  const int32_t secondFree = get32(pristine.data() + offsetOf(chainHead, recLen));
  Bytes secondHead(4);
  put32(secondHead.data(), secondFree);
  const Damage CASES[] = {
      {"nothing wrong", [] {}, {}, 0, {"free chain: sound, 43 records", "every record was readable; check rec: OK"}},
      {"marked in use", [] { pokeBytes("old.dt", HDR_INUSE, {1, 0}); }, {}, 0,
       {"old.dt: marked in use (not closed properly): its header may be stale"}},
      {"a free record linking outside the file",
       [&] { pokeBytes("old.dt", offsetOf(chainHead, recLen), {0x40, 0x42, 0x0f, 0}); }, {}, 1,
       {"free chain: not sound (it names record 1000000, outside the file): records whose bytes after the link are "
        "all zero are judged free",
        "0 records lost, which records are free was guessed; check rec: OK"}},
      // A closed file's chain that walks soundly but holds fewer records
      // than the header's count and the file's length leave free: no
      // record the database freed may come back as live.
      {"a free-chain head that lost its value", [] { pokeBytes("old.dt", HDR_FREEHEAD, {0, 0, 0, 0}); }, {}, 1,
       {"free chain: not trusted (0 records on it and 258 in use by the header's count, but the file holds 301): "
        "records whose bytes after the link are all zero are judged free",
        "0 records lost, which records are free was guessed; check rec: OK"}},
      {"a free-chain head at the chain's second record", [&] { pokeBytes("old.dt", HDR_FREEHEAD, secondHead); }, {},
       1,
       {"free chain: not trusted (42 records on it and 258 in use by the header's count, but the file holds 301): "
        "records whose bytes after the link are all zero are judged free",
        "judged free by their zero bytes (not on a sound free chain): record " + std::to_string(chainHead)}},
      {"a header that lost its file type", [] { pokeBytes("old.dt", HDR_FILETYPE, {9, 0}); }, {}, 1,
       {"old.dt: header damaged (file type is not 6): its counts and free-chain head are not used",
        "old.dt: record length 833 taken from the header"}},
      {"no index files",
       [] {
         for (const char* f : {"old.nx0", "old.nx1", "old.nx2"}) std::remove(f);
       },
       {"--dups", "1"}, 0, {"key directory: 3 indexes (0:16 27:16 183:16), duplicates allowed"}},
      {"a damaged key directory", [] { pokeBytes("old.dt", offsetOf(1, 833), {9, 0}); },
       {"--keys", "0:16,27:16,183:16"}, 0,
       {"old.dt: key directory: key count is not 1..5; using --keys",
        "rec: 257 records at their old numbers, 43 free, 3 indexes rebuilt"}},
  };
  for (const Damage& c : CASES) {
    SCOPED_TRACE(c.what);
    const char* files[] = {"old.dt", "old.nx0", "old.nx1", "old.nx2"};
    for (int i = 0; i < 4; i++) writeFile(files[i], pristineFiles[static_cast<size_t>(i)]);
    c.damage();
    std::vector<Bytes> before = snapshot("old");
    RunResult r = recover(c.options);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& line : c.said) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
    expectSalvaged(original);
    EXPECT_EQ(snapshot("old"), before);
    for (const char* f : {"rec.dt", "rec.nx0", "rec.nx1", "rec.nx2"}) std::remove(f);
  }
}

TEST_F(DbtoolRecover, ACutDataFileLosesOnlyTheCutRecord) {
  sample(300, 7);
  Records original = liveRecords("old.dt");
  Bytes b = readFile("old.dt");
  // Cut in the middle of record 200.
  b.resize(static_cast<size_t>(offsetOf(200, 833) + 400));
  writeFile("old.dt", b);
  RunResult r = recover();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("old.dt: the file ends in a partial record of 400 bytes after record 199: lost\n"),
            std::string::npos)
      << r.out;
  for (auto it = original.begin(); it != original.end();) it = it->first >= 200 ? original.erase(it) : std::next(it);
  // The free chain runs through the lost tail: the free records before the
  // cut are judged by their zero bytes.
  expectSalvaged(original);
}

TEST_F(DbtoolRecover, RefusesWhatItCannotDo) {
  sample(40, 0);
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::vector<std::string> options;
    const char* message;
  };
  const Case CASES[] = {
      {"no data file", [] { std::rename("old.dt", "gone.dt"); }, {}, "dbtool: old.dt: cannot be opened for reading: No such file or directory\n"},
      {"the new database exists", [] { writeFile("rec.nx1", Bytes{1}); }, {},
       "dbtool: rec.nx1 exists already: recover writes a new database only\n"},
      {"a key directory without --keys", [] { pokeBytes("old.dt", offsetOf(1, 833), {0, 0}); }, {},
       "dbtool: old.dt: key directory: key count is not 1..5: give --keys OFF:LEN,...\n"},
      {"no index to tell the duplicates",
       [] {
         for (const char* f : {"old.nx0", "old.nx1", "old.nx2"}) std::remove(f);
       },
       {}, "dbtool: old: no index header tells whether index 0, 1, 2 allow duplicate keys: give --dups 0|1, or one "
           "value per index (--dups 0,1,1)\n"},
      {"a list of settings that does not fit the key directory", [] {}, {"--dups", "0,1"},
       "dbtool: --dups gives 2 settings, but the key directory has 3 indexes\n"},
      {"keys beyond the record", [] {}, {"--keys", "830:16"},
       "dbtool: the keys do not fit records of 833 bytes (1 to 17 bytes each, inside the record)\n"},
      {"a record length nowhere to be read", [] { pokeBytes("old.dt", HDR_KEYLEN, {1, 0, 0, 0, 0, 0, 0, 0}); }, {},
       "dbtool: old.dt: the record length cannot be read from the header: give --reclen N\n"},
  };
  const std::vector<Bytes> pristine = snapshot("old");
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    const char* files[] = {"old.dt", "old.nx0", "old.nx1", "old.nx2"};
    for (int i = 0; i < 4; i++) writeFile(files[i], pristine[static_cast<size_t>(i)]);
    c.prepare();
    RunResult r = recover(c.options);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(exists("rec.dt"));
    std::remove("rec.nx1");
    std::remove("gone.dt");
  }
}

// ---- Killed in the middle of writing --------------------------------------------

// Starts a program with standard input and output on pipes.
struct Child {
  pid_t pid;
  int in;   // its standard input
  int out;  // its standard output
};

Child start(const std::vector<std::string>& args) {
  int toChild[2], fromChild[2];
  EXPECT_EQ(pipe(toChild), 0);
  EXPECT_EQ(pipe(fromChild), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1], devnull}) close(fd);
    std::string path = binPath(args[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv[0] = const_cast<char*>(path.c_str());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  return Child{pid, toChild[1], fromChild[0]};
}

void killChild(const Child& c) {
  kill(c.pid, SIGKILL);
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.in);
  close(c.out);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Reads lines until one starts with prefix; the lines read so far.
std::string readUntil(int fd, const std::string& prefix, int times) {
  std::string seen;
  char c;
  int met = 0;
  size_t lineStart = 0;
  while (met < times && read(fd, &c, 1) == 1) {
    seen += c;
    if (c != '\n') continue;
    if (seen.compare(lineStart, prefix.size(), prefix) == 0) met++;
    lineStart = seen.size();
  }
  return seen;
}

void say(const Child& c, const std::string& line) {
  ASSERT_EQ(write(c.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

TEST_F(DbtoolRecover, ADatabaseKilledDuringScriptedWrites) {
  // 40-byte records with a key at 0 and one at 20; bytes above 0x7f in each.
  Child c = start({"dbtool", "run"});
  say(c, "create old 40 1 0:8 20:8\nopen old\n");
  readUntil(c.out, "open", 1);
  Records model;
  auto recordOf = [](int i) {
    Bytes r(40, 0);
    std::snprintf(reinterpret_cast<char*>(r.data()), 9, "k%05d", (i * 37) % 1000);
    std::snprintf(reinterpret_cast<char*>(r.data() + 20), 9, "v%03d", i % 50);
    r[30] = static_cast<uint8_t>(0x80 + i % 100);
    r[39] = 0xff;
    return r;
  };
  auto fieldsOf = [](const Bytes& r) {
    return "0=" + std::string(reinterpret_cast<const char*>(r.data())) + " 20=" +
           std::string(reinterpret_cast<const char*>(r.data() + 20)) + " 30=x:" + toHex(Bytes{r[30]}) + " 39=x:ff";
  };
  for (int i = 1; i <= 400; i++) {
    Bytes r = recordOf(i);
    say(c, "add 1 " + fieldsOf(r) + "\n");
    std::string line = readUntil(c.out, "add", 1);
    int32_t n = std::stoi(line.substr(line.find("cur=") + 4));
    model[n] = r;
    if (i % 3 == 0) {
      // Delete an earlier record now and then, so the chain is reused.
      int32_t victim = model.begin()->first + (i % 7);
      if (model.count(victim)) {
        say(c, "goto 1 " + std::to_string(victim) + "\ndelete 1\n");
        readUntil(c.out, "delete 1", 1);
        model.erase(victim);
      }
    }
    if (i == 150) {
      say(c, "sync 1\n");
      readUntil(c.out, "sync", 1);
    }
  }
  // The last deletes leave free records that no add takes again.
  for (int d = 0; d < 10; d++) {
    auto it = model.begin();
    std::advance(it, 20 * d);
    say(c, "goto 1 " + std::to_string(it->first) + "\ndelete 1\n");
    readUntil(c.out, "delete 1", 1);
    model.erase(it);
  }
  // Killed while waiting for its next command: what was written stays as the
  // system has it, the header and the cached index pages are as they were.
  killChild(c);
  ASSERT_EQ(get16(readFile("old.dt").data() + HDR_INUSE), 1);
  std::vector<Bytes> before = snapshot("old");
  RunResult r = recover();
  EXPECT_LE(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("old.dt: marked in use"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("records at their old numbers, 10 free"), std::string::npos) << r.out;
  expectSalvaged(model);
  EXPECT_EQ(snapshot("old"), before);
}

TEST_F(DbtoolRecover, ANewSystemKilledDuringTheConversion) {
  ASSERT_EQ(run("mksample", {"src", "-n", "3000", "--indexes", "1"}).status, 0);
  Child c = start({"dbmove", "src", "old"});
  close(c.in);
  c.in = open("/dev/null", O_RDONLY);
  std::string seen = readUntil(c.out, "       transferring - ", 1200);
  killChild(c);
  ASSERT_EQ(get16(readFile("old.dt").data() + HDR_INUSE), 1);
  // Every record the run wrote is in the data file at its number; the
  // records are whole (each is written by one call).
  Bytes dt = readFile("old.dt");
  Records written;
  int32_t records = static_cast<int32_t>((dt.size() - HEADER_SIZE) / 1388);
  for (int32_t n = 2; n <= records; n++) {
    auto at = dt.begin() + offsetOf(n, 1388);
    written[n] = Bytes(at, at + 1388);
  }
  EXPECT_GE(records, 1200);
  RunResult r = recover();
  EXPECT_LE(r.status, 1) << r.out << r.err;
  expectSalvaged(written);
  // The salvaged records are what the conversion made of the first ones.
  ASSERT_EQ(run("dbtool", {"check", "rec"}).status, 0);
}

}  // namespace

namespace {

TEST_F(DbtoolRecover, ASoundDatabaseIsCopiedRecordForRecordWithItsFreeChain) {
  ASSERT_EQ(run("mksample", {"old", "-n", "500", "--delete", "6", "--indexes", "2"}).status, 0);
  ASSERT_EQ(run("dbtool", {"recover", "old", "rec"}).status, 0);
  Bytes a = readFile("old.dt"), b = readFile("rec.dt");
  ASSERT_EQ(a.size(), b.size());
  // From record 2 on every byte is the same, free records and their links
  // included; so are the counts and the chain head in the header.
  const long from = HEADER_SIZE + 833;
  EXPECT_TRUE(std::equal(a.begin() + from, a.end(), b.begin() + from));
  for (int off : {HDR_FREEHEAD, HDR_RECCOUNT}) EXPECT_EQ(get32(a.data() + off), get32(b.data() + off)) << off;
  EXPECT_EQ(run("dbtool", {"dump", "old"}).out, run("dbtool", {"dump", "rec"}).out);
}

}  // namespace

namespace {

// An index added to a database always allows duplicate keys, whatever the
// indexes made with it allow: such a database keeps each setting through
// recover, also where an index header is gone.
class DbtoolRecoverMixed : public DbtoolRecover {
 protected:
  // 40-byte records: the indexes made with the database (unique keys at
  // 0 and, with two, at 10), then one added at 20 whose keys repeat; a few
  // deleted records on the free chain.
  static void makeMixed(int made) {
    const KeyDef both[] = {{0, 8}, {10, 8}, {-1, 0}};
    KeyDef keys[3] = {both[0], both[1], both[2]};
    keys[made] = KeyDef{-1, 0};
    btCreate("old", 40, keys, 0);
    int h = btOpen("old");
    ASSERT_GT(h, 0);
    for (int i = 1; i <= 60; i++) {
      Bytes r(40, 0);
      std::snprintf(reinterpret_cast<char*>(r.data()), 9, "a%04d", i);
      std::snprintf(reinterpret_cast<char*>(r.data() + 10), 9, "b%04d", 61 - i);
      std::snprintf(reinterpret_cast<char*>(r.data() + 20), 9, "same%d", i % 3);
      r[35] = static_cast<uint8_t>(0x80 + i);
      ASSERT_EQ(btAdd(h, r.data()), 1);
    }
    ASSERT_EQ(btAddInx(h, 20, 8, 0), 1);
    for (int32_t n : {7, 30, 31}) {
      ASSERT_EQ(btGoto(h, n), 1);
      ASSERT_EQ(btDelete(h), 1);
    }
    ASSERT_EQ(btClose(h), 1);
  }
  static int dupsOf(const std::string& file) { return get16(readFile(file).data() + HDR_DUPS); }
};

TEST_F(DbtoolRecoverMixed, EachIndexKeepsItsOwnDuplicatesSetting) {
  struct Case {
    const char* what;
    int made;                          // indexes made with the database, before the added one
    std::vector<const char*> removed;  // index files taken away
    std::vector<std::string> options;
    int status;
    std::vector<std::string> said;  // lines of the report (standard output, or standard error on status 2)
  };
  const Case CASES[] = {
      {"every header readable", 1, {}, {}, 0,
       {"key directory: 2 indexes (0:8 20:8), duplicates not allowed in index 0, allowed in index 1",
        "every record was readable; check rec: OK"}},
      {"two unique indexes and an added one", 2, {}, {}, 0,
       {"key directory: 3 indexes (0:8 10:8 20:8), duplicates not allowed in index 0, 1, allowed in index 2"}},
      {"--dups does not override a readable header", 1, {}, {"--dups", "1"}, 0,
       {"old.nx0: its header says duplicates not allowed: that is kept (--dups is for an index whose header cannot "
        "be read)",
        "every record was readable; check rec: OK"}},
      {"the added index's header gone", 1, {"old.nx1"}, {}, 2,
       {"dbtool: old: no index header tells whether index 1 allows duplicate keys: give --dups 0|1, or one value per "
        "index (--dups 0,1,1)"}},
      {"the added index's header gone, --dups for it", 1, {"old.nx1"}, {"--dups", "1"}, 0,
       {"old.nx1: header unreadable (cannot be opened for reading: No such file or directory): duplicates allowed, "
        "from --dups",
        "key directory: 2 indexes (0:8 20:8), duplicates not allowed in index 0, allowed in index 1"}},
      {"every header gone, a list per index", 1, {"old.nx0", "old.nx1"}, {"--dups", "0,1"}, 0,
       {"key directory: 2 indexes (0:8 20:8), duplicates not allowed in index 0, allowed in index 1"}},
      {"the first header gone, told by the second", 2, {"old.nx0"}, {}, 0,
       {"old.nx0: header unreadable (cannot be opened for reading: No such file or directory): duplicates not "
        "allowed, as every index before one that allows none",
        "key directory: 3 indexes (0:8 10:8 20:8), duplicates not allowed in index 0, 1, allowed in index 2"}},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    makeMixed(c.made);
    const Records original = liveRecords("old.dt");
    ASSERT_EQ(original.size(), 57u);
    for (const char* f : c.removed) std::remove(f);
    RunResult r = recover(c.options);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& line : c.said)
      EXPECT_NE((c.status == 2 ? r.err : r.out).find(line + "\n"), std::string::npos) << line << "\n" << r.out << r.err;
    if (c.status != 2) {
      expectSalvaged(original);
      for (int k = 0; k <= c.made; k++)
        EXPECT_EQ(dupsOf("rec.nx" + std::to_string(k)), k < c.made ? 0 : 1) << "index " << k;
    } else {
      EXPECT_FALSE(exists("rec.dt"));
    }
    for (const char* f : {"old.dt", "old.nx0", "old.nx1", "old.nx2", "rec.dt", "rec.nx0", "rec.nx1", "rec.nx2"})
      std::remove(f);
  }
}

}  // namespace
