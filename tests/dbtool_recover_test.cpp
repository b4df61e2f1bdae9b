// dbtool recover: databases killed in the middle of writing, cut short, with
// a damaged free chain, header or key directory, or without index files are
// salvaged into a new database that check passes, holding the original's
// live records byte for byte at the same record numbers; the damaged
// database is never written.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "convert/layout.h"
#include "db/db.h"
#include "platform/coding.h"
#include "platform/platform.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/progress.h"

namespace {

using Records = std::map<int32_t, Bytes>;  // record number -> bytes

class DbtoolRecover : public TempDirTest {
 protected:
  // The live data records of a sound data file as it lies: every record
  // from 2 on that its free chain does not hold.
  static Records liveRecords(const std::string& file) {
    Bytes b = exists(file) ? readFile(file) : Bytes{};
    int recLen = b.size() >= HEADER_SIZE ? get16(b.data() + HDR_RECLEN) : 0;
    EXPECT_GT(recLen, 0) << file << " is not a data file";
    if (recLen <= 0) return {};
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
    execProgram(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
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
  // All but the records that waited in the data file's append buffer (at
  // most 1 MiB) when the kill came.
  EXPECT_GE(records, 1200 - (1 << 20) / 1388);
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
      {"--dups does not override a readable header", 1, {}, {"--dups", "1,1"}, 0,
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

// ---- Under injected faults ------------------------------------------------------

namespace {

struct Faulted {
  int status = -1;
  std::string out, err;
  long calls = 0;  // calls of the faulted operation made
};

// The child's record of how far it got, written on every way out.
std::string callsFile;
PlOp faultedOp;
void noteCalls() {
  if (std::FILE* f = std::fopen(callsFile.c_str(), "w")) {
    std::fprintf(f, "%ld", plCalls(faultedOp));
    std::fclose(f);
  }
}

std::string textOf(const std::string& path) {
  Bytes b = exists(path) ? readFile(path) : Bytes{};
  std::remove(path.c_str());
  return std::string(b.begin(), b.end());
}

class DbtoolRecoverFaults : public DbtoolRecover {
 protected:
  // Runs recover old rec in a child process (the engine may end it) with
  // the faults that arm sets; calls counts the calls of op.
  Faulted recoverUnder(PlOp op, const std::function<void()>& arm) {
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string base = dir + ".child";  // beside the folder, whose files the test compares
    pid_t pid = fork();
    if (pid == 0) {
      if (std::freopen((base + ".out").c_str(), "w", stdout) == nullptr ||
          std::freopen((base + ".err").c_str(), "w", stderr) == nullptr)
        _exit(120);
      callsFile = base + ".calls";
      faultedOp = op;
      std::atexit(noteCalls);
      plFaultReset();
      arm();
      std::string words[] = {"recover", "old", "rec"};
      char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
      plExit(cmdRecover(3, argv));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Faulted f;
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.out = textOf(base + ".out");
    f.err = textOf(base + ".err");
    std::string calls = textOf(base + ".calls");
    f.calls = calls.empty() ? -1 : std::stol(calls);
    return f;
  }

  // What every faulted run keeps: the source untouched; status 0 only with
  // every record recovered; status 1 with a sound new database that lacks
  // only records said to be unreadable; status 2 with a line naming the
  // cause and nothing of the new database left unnamed.
  void judge(const Faulted& f, const Records& original, const std::vector<Bytes>& before) {
    SCOPED_TRACE("status " + std::to_string(f.status) + "\n" + f.out + f.err);
    EXPECT_EQ(snapshot("old"), before);
    EXPECT_EQ(f.out.find("-1 problem"), std::string::npos);
    if (f.status == 0) {
      expectSalvaged(original);
    } else if (f.status == 1) {
      // The cause: a line on standard error, records said to be lost, or
      // what check found (a read of check that failed is one of those).
      EXPECT_TRUE(!f.err.empty() || f.out.find(" lost") != std::string::npos ||
                  f.out.find("\ncheck rec: ") != std::string::npos)
          << "no line names the cause";
      EXPECT_EQ(run("dbtool", {"check", "rec"}).out, "OK\n");
      const Records got = liveRecords("rec.dt");
      for (const auto& [n, bytes] : original) {
        auto it = got.find(n);
        if (it != got.end()) {
          EXPECT_EQ(it->second, bytes) << "record " << n;
        } else {
          EXPECT_NE(f.out.find("cannot be read, lost: "), std::string::npos) << "record " << n << " lost unsaid";
        }
      }
    } else {
      EXPECT_EQ(f.status, 2);
      EXPECT_EQ(f.err.rfind("dbtool: ", 0), 0u);
      for (const char* file : {"rec.dt", "rec.nx0", "rec.nx1"})
        if (exists(file)) {
          EXPECT_NE(f.err.find(std::string(" ") + file), std::string::npos) << file << " left unnamed";
        }
    }
    for (const char* file : {"rec.dt", "rec.nx0", "rec.nx1"}) std::remove(file);
  }
};

TEST_F(DbtoolRecoverFaults, EveryFailedCallIsReportedAndLosesNothing) {
  ASSERT_EQ(run("mksample", {"old", "-n", "24", "--delete", "5", "--indexes", "2"}).status, 0);
  const Records original = liveRecords("old.dt");
  const std::vector<Bytes> before = snapshot("old");
  struct Kind {
    PlOp op;
    const char* name;
    PlFault how;
  };
  const Kind KINDS[] = {{PL_OPEN, "open", PL_FAIL},   {PL_READ, "read", PL_FAIL},       {PL_WRITE, "write", PL_FAIL},
                        {PL_SEEK, "seek", PL_FAIL},   {PL_CLOSE, "close", PL_FAIL},
                        {PL_SYNC, "sync", PL_FAIL},   {PL_READ, "short read", PL_SHORT}, {PL_WRITE, "short write", PL_SHORT}};
  for (const Kind& k : KINDS) {
    long nth = 1;
    for (;; nth++) {
      SCOPED_TRACE(std::string(k.name) + " fault at call " + std::to_string(nth));
      Faulted f = recoverUnder(k.op, [&] { plFaultAt(k.op, nth, k.how); });
      judge(f, original, before);
      if (HasFatalFailure() || f.calls < nth) break;
    }
    EXPECT_GT(nth, 1) << k.name << ": recover made no such call";
  }
}

TEST_F(DbtoolRecoverFaults, AFullDiskIsNamedAndNothingIsCalledLost) {
  ASSERT_EQ(run("mksample", {"old", "-n", "24", "--delete", "5", "--indexes", "2"}).status, 0);
  const Records original = liveRecords("old.dt");
  const std::vector<Bytes> before = snapshot("old");
  for (long long room = 0;; room += 97) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    Faulted f = recoverUnder(PL_WRITE, [&] { plDiskSpace(room); });
    if (f.status != 0) {
      EXPECT_NE(f.err.find("No space left on device"), std::string::npos) << f.err;
      EXPECT_NE(f.err.find("dbtool: what this run made of rec is removed; old is as it was\ndbtool: make room for rec (it takes about "
                           "as much as old.dt and its indexes), then recover again\n"),
                std::string::npos)
          << f.err;
    }
    EXPECT_EQ(f.out.find("lost"), std::string::npos) << f.out;
    judge(f, original, before);
    if (f.status == 0 || HasFatalFailure()) break;
  }
}

// What a failed run cannot remove it names, with the command that does.
TEST_F(DbtoolRecoverFaults, WhatCannotBeRemovedIsNamed) {
  ASSERT_EQ(run("mksample", {"old", "-n", "24", "--delete", "5", "--indexes", "2"}).status, 0);
  const Records original = liveRecords("old.dt");
  const std::vector<Bytes> before = snapshot("old");
  // Room for the new database's headers and a few records, not for all.
  Faulted f = recoverUnder(PL_REMOVE, [] {
    plDiskSpace(4000);
    plFaultAt(PL_REMOVE, 1, PL_FAIL);
  });
  EXPECT_EQ(f.status, 2);
  EXPECT_NE(f.err.find("dbtool: rec could not be removed entirely; remove what is left: rm rec.dt\n"),
            std::string::npos)
      << f.err;
  EXPECT_TRUE(exists("rec.dt"));
  EXPECT_FALSE(exists("rec.nx0") || exists("rec.nx1"));
  judge(f, original, before);
}

// ---- Interrupted, and a lost report ----------------------------------------------

// The signal comes when the nth change of the kind chosen reaches a file.
PlEventKind interruptKind;
int interruptAfter;
bool interruptOnRecords;  // only writes of rec.dt beyond record 1 count
void interruptingRecorder(void*, const PlEvent& e) {
  if (e.kind != interruptKind) return;
  if (interruptOnRecords && (std::string(e.name).find("rec.dt") == std::string::npos || e.offset < HEADER_SIZE + 2L * 833))
    return;
  if (--interruptAfter == 0) raise(SIGINT);
}

// An interrupted run says what is left and how to remove it; done as
// said, nothing of the new database is left and a second run succeeds.
TEST_F(DbtoolRecoverFaults, AnInterruptNamesWhatIsLeftAndTheRemoveCommand) {
  ASSERT_EQ(run("mksample", {"old", "-n", "24", "--delete", "5", "--indexes", "2"}).status, 0);
  const Records original = liveRecords("old.dt");
  const std::vector<Bytes> before = snapshot("old");
  struct Case {
    const char* what;
    PlEventKind kind;
    bool onRecords;
    const char* said;
  };
  const Case CASES[] = {
      {"while the new database is created", PL_EV_CREATE, false,
       "dbtool: interrupted while rec was created\n"
       "dbtool: to try again, first remove the files this run created: rm -f rec.dt rec.nx0 rec.nx1\n"},
      {"while the records are written", PL_EV_WRITE, true,
       "dbtool: interrupted; rec is incomplete\n"
       "dbtool: to try again, first remove the files this run created: rm rec.dt rec.nx0 rec.nx1\n"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    Faulted f = recoverUnder(PL_WRITE, [&] {
      interruptKind = c.kind;
      interruptAfter = 1;
      interruptOnRecords = c.onRecords;
      plRecord(interruptingRecorder, nullptr);
    });
    EXPECT_EQ(f.status, 128 + SIGINT);
    EXPECT_EQ(f.err, c.said);
    EXPECT_EQ(snapshot("old"), before);
    // Follow the advice word for word.
    std::string rm = f.err.substr(f.err.find(": rm ") + 5);
    rm.pop_back();
    std::istringstream words(rm);
    for (std::string word; words >> word;)
      if (word != "-f") std::remove(word.c_str());
    for (const char* file : {"rec.dt", "rec.nx0", "rec.nx1", "rec.nx2"}) EXPECT_FALSE(exists(file)) << file;
    RunResult again = recover();
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    expectSalvaged(original);
    for (const char* file : {"rec.dt", "rec.nx0", "rec.nx1"}) std::remove(file);
  }
}

// Standard output that cannot be written loses the report, not the new
// database: status 1, and a line saying what was made.
TEST_F(DbtoolRecoverFaults, ALostReportIsAFailureButTheDatabaseIsMade) {
  ASSERT_EQ(run("mksample", {"old", "-n", "24", "--delete", "5", "--indexes", "2"}).status, 0);
  const Records original = liveRecords("old.dt");
  RunResult r = runWithOutputTo("dbtool", {"recover", "old", "rec"}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "dbtool: standard output could not be written: No space left on device; rec was made all the same "
            "(every record was readable; check rec: OK)\n");
  expectSalvaged(original);
}

// ---- The progress line -----------------------------------------------------------

int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow += 100; }  // a clock that moves 100 ms at every look

// Runs recover in a child process with standard error on a pseudo-terminal
// and standard output into out.txt, the clock the test's own; what the
// terminal got.
std::string recoverOnTerminal(const std::vector<std::string>& more, int* status) {
  int slave = -1;
  const int master = openRawTerminal(200, &slave);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(slave, 2);
    progressClock(fakeClock);
    std::vector<std::string> words{"recover", "old", "rec"};
    words.insert(words.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int st = cmdRecover(static_cast<int>(words.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(st);
  }
  close(slave);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(master);
  int raw = 0;
  waitpid(pid, &raw, 0);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return got;
}

// On a terminal recover shows one line that updates in place, counts up
// to the records of the database and is cleared at the end; the report
// on standard output is the same as without it; --quiet turns it off.
TEST_F(DbtoolRecover, ShowsAProgressLineOnATerminalOnly) {
  sample(300, 7);
  RunResult plain = recover();
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");  // a pipe gets none of it
  for (const char* f : {"rec.dt", "rec.nx0", "rec.nx1", "rec.nx2"}) std::remove(f);

  int status = -1;
  const std::string got = recoverOnTerminal({}, &status);
  EXPECT_EQ(status, 0);
  Bytes out = readFile("out.txt");
  EXPECT_EQ(std::string(out.begin(), out.end()), plain.out);
  // Between the carriage returns: drawings of the line, counting up, and
  // clearings (spaces only); a clearing last.
  const std::string head = "dbtool: recover: ";
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front(), '\r');
  EXPECT_EQ(got.back(), '\r');
  size_t lines = 0;
  long last = -1;
  bool clearedLast = false;
  std::istringstream parts(got.substr(1));
  for (std::string part; std::getline(parts, part, '\r');) {
    size_t text = part.find_last_not_of(' ');
    clearedLast = text == std::string::npos;
    if (clearedLast) continue;
    part.resize(text + 1);
    ASSERT_EQ(part.compare(0, head.size(), head), 0) << part;
    long done = std::atol(part.c_str() + head.size());
    EXPECT_GE(done, last) << part;
    EXPECT_LE(done, 300) << part;
    EXPECT_EQ(part.find(" of 300 records"), head.size() + std::to_string(done).size()) << part;
    last = done;
    lines++;
  }
  EXPECT_GE(lines, 3u);
  EXPECT_TRUE(clearedLast) << "the line is not cleared at the end";
  for (const char* f : {"rec.dt", "rec.nx0", "rec.nx1", "rec.nx2"}) std::remove(f);

  EXPECT_EQ(recoverOnTerminal({"--quiet"}, &status), "");
  EXPECT_EQ(status, 0);
  expectSalvaged(liveRecords("old.dt"));
}

// Interrupted before anything was created: while it waits to open a data
// file that is a named pipe with no writer.
TEST_F(DbtoolRecover, AnInterruptBeforeTheCreationSaysNothingWasCreated) {
  ASSERT_EQ(mkfifo("old.dt", 0644), 0);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(err, 2);
    std::string path = binPath("dbtool");
    execl(path.c_str(), path.c_str(), "recover", "old", "rec", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until it waits in the open of the pipe.
  const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
  bool waiting = false;
  for (int i = 0; i < 1000 && !waiting; i++) {
    Bytes w = exists(wchan) ? readFile(wchan) : Bytes{};
    waiting = std::string(w.begin(), w.end()).find("wait_for_partner") != std::string::npos;
    if (!waiting) usleep(5000);
  }
  if (!waiting) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "this system does not tell where a process waits";
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_EQ(textOf("err.txt"), "dbtool: interrupted; nothing of rec was created\n");
  for (const char* file : {"rec.dt", "rec.nx0"}) EXPECT_FALSE(exists(file)) << file;
}

}  // namespace
