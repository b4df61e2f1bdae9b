// The inspecting commands of dbtool only read: run in-process under the
// platform's read-only guard, which refuses and counts every open for
// writing, write, remove and rename, they never try one, over a table of
// damaged databases. Each file keeps its bytes and its modification time,
// no file appears or goes, and the in-process run prints exactly what the
// program prints for the same files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "db/db.h"
#include "platform/coding.h"
#include "platform/platform.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"
#include "tools/dbtool/commands.h"

namespace {

using Args = std::vector<std::string>;

// What lies in the directory: every file's bytes and modification time.
struct FileState {
  Bytes bytes;
  int64_t mtimeNs;
  bool operator==(const FileState& o) const { return bytes == o.bytes && mtimeNs == o.mtimeNs; }
};
using DirState = std::map<std::string, FileState>;

DirState dirState() {
  DirState s;
  DIR* d = opendir(".");
  if (d == nullptr) return s;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (stat(n.c_str(), &st) != 0) continue;
    s[n] = FileState{readFile(n), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  closedir(d);
  return s;
}

// Sets every file's modification time to one long past, so that any write,
// however soon after, would show.
void agePastEveryFile() {
  DIR* d = opendir(".");
  ASSERT_NE(d, nullptr);
  const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    ASSERT_EQ(utimensat(AT_FDCWD, n.c_str(), past, 0), 0) << n;
  }
  closedir(d);
}

struct Captured {
  int status;
  long writeAttempts;
  std::string out, err;
};

// Runs a dbtool command in this process under the read-only guard, with
// standard output and standard error caught in files.
Captured runGuarded(int (*cmd)(int, char**), const Args& args) {
  std::vector<std::string> store(args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  int savedOut = dup(1), savedErr = dup(2);
  // The capture files live beside the tree in /tmp, not among the files
  // being judged.
  char outName[] = "/tmp/dbtool_ro_outXXXXXX", errName[] = "/tmp/dbtool_ro_errXXXXXX";
  int outFd = mkstemp(outName), errFd = mkstemp(errName);
  dup2(outFd, 1);
  dup2(errFd, 2);

  plReadOnlyGuard(true);
  Captured c{};
  c.status = cmd(static_cast<int>(args.size()), argv.data());
  c.writeAttempts = plWriteAttempts();
  plReadOnlyGuard(false);

  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  close(outFd);
  close(errFd);
  Bytes out = readFile(outName), err = readFile(errName);
  c.out.assign(out.begin(), out.end());
  c.err.assign(err.begin(), err.end());
  unlink(outName);
  unlink(errName);
  return c;
}

struct Command {
  const char* word;
  int (*run)(int, char**);
};
const Command COMMANDS[] = {
    {"info", cmdInfo}, {"check", cmdCheck}, {"dump", cmdDump}, {"keys", cmdKeys}, {"audit", cmdAudit},
};

// Every read-only command, each option at least once; args[0] is the
// command word.
const std::vector<Args> EVERY_COMMAND = {
    {"info", "d"},
    {"info", "d", "--json"},
    {"check", "d"},
    {"check", "d", "--quiet"},
    {"keys", "d"},
    {"keys", "d", "--index", "1"},
    {"dump", "d"},
    {"dump", "d", "--index", "1", "--reverse"},
    {"dump", "d", "--format", "json"},
    {"dump", "d", "--format=hex", "--index=1"},
};

struct Damage {
  const char* what;
  std::vector<std::string> files;    // the files damaged, each alike
  std::function<void(Bytes&)> harm;  // nullptr: the files are removed
};

class DbtoolReadOnly : public TempDirTest {
 protected:
  // For each damage: the sound files laid anew, the damage done, then
  // every command run in-process under the guard. None tries a change,
  // each ends with a status of 0..2 and prints what the program prints
  // for the same files, and every file keeps its bytes and its time.
  static void expectReadOnly(const std::map<std::string, Bytes>& sound, const std::vector<Damage>& damages,
                             const std::vector<Args>& commands) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(d.what);
      for (const auto& [name, bytes] : sound) writeFile(name, bytes);
      for (const std::string& f : d.files) {
        if (d.harm == nullptr) {
          ASSERT_EQ(unlink(f.c_str()), 0);
        } else {
          Bytes b = readFile(f);
          d.harm(b);
          writeFile(f, b);
        }
      }
      agePastEveryFile();
      const DirState before = dirState();

      for (const Args& args : commands) {
        SCOPED_TRACE(args[0] + " " + args.back());
        int (*cmd)(int, char**) = nullptr;
        for (const Command& c : COMMANDS)
          if (args[0] == c.word) cmd = c.run;
        ASSERT_NE(cmd, nullptr);
        Captured in = runGuarded(cmd, args);
        EXPECT_EQ(in.writeAttempts, 0);
        EXPECT_LE(in.status, 2);
        // The guard changed nothing: the program, unguarded, says the same.
        RunResult prog = run("dbtool", args);
        EXPECT_EQ(in.status, prog.status);
        EXPECT_EQ(in.out, prog.out);
        EXPECT_EQ(in.err, prog.err);
      }
      EXPECT_TRUE(dirState() == before);
    }
  }

  // "d": 40-byte records, index 0 over 10 bytes at 0, index 1 over 12 bytes
  // at 10, duplicates allowed; 300 records added and every third one
  // deleted, so that both trees have three levels and every file has a free
  // chain.
  static void makeDatabase() {
    const KeyDef keys[] = {{0, 10}, {10, 12}, {-1, 0}};
    btCreate("d", 40, keys, 1);
    int h = btOpen("d");
    ASSERT_GT(h, 0);
    for (int i = 1; i <= 300; i++) {
      Bytes r(40, 0);
      std::snprintf(reinterpret_cast<char*>(r.data()), 10, "k%05d", (i * 7919) % 1009);
      std::snprintf(reinterpret_cast<char*>(r.data()) + 10, 12, "%c%04d", 'A' + i % 5, i % 40);
      ASSERT_EQ(btAdd(h, r.data()), 1);
    }
    for (int n = 2; n <= 301; n += 3) {
      ASSERT_EQ(btGoto(h, n), 1);
      ASSERT_EQ(btDelete(h), 1);
    }
    ASSERT_EQ(btClose(h), 1);
  }
};

// Byte offset of record n of a file with records of recLen bytes.
size_t at(const Bytes& f, int32_t n) {
  return static_cast<size_t>(HEADER_SIZE) + static_cast<size_t>(n - 1) * static_cast<size_t>(get16(&f[HDR_RECLEN]));
}

int32_t field32(const Bytes& f, int off) { return get32(&f[static_cast<size_t>(off)]); }


TEST_F(DbtoolReadOnly, DamagedDatabasesAreReadWithoutOneWriteAttempt) {
  makeDatabase();
  const Bytes dt = readFile("d.dt"), nx0 = readFile("d.nx0"), nx1 = readFile("d.nx1");
  ASSERT_NE(field32(dt, HDR_FREEHEAD), 0);
  ASSERT_NE(field32(nx0, HDR_FREEHEAD), 0);
  const std::string shape = runGuarded(cmdInfo, {"info", "d"}).out;
  const std::string three = "  height            3\n";
  const size_t first = shape.find(three);
  ASSERT_NE(first, std::string::npos) << shape;
  ASSERT_NE(shape.find(three, first + 1), std::string::npos) << shape;  // both indexes

  const std::vector<Damage> DAMAGES = {
      {"sound", {"d.dt"}, [](Bytes&) {}},
      {"data file cut inside a record", {"d.dt"}, [](Bytes& b) { b.resize(b.size() - 17); }},
      {"data file cut inside its header", {"d.dt"}, [](Bytes& b) { b.resize(100); }},
      {"data file empty", {"d.dt"}, [](Bytes& b) { b.clear(); }},
      {"index cut to its header", {"d.nx0"}, [](Bytes& b) { b.resize(HEADER_SIZE); }},
      {"index cut inside its root", {"d.nx1"},
       [](Bytes& b) { b.resize(at(b, field32(b, HDR_ROOT)) + 30); }},
      {"huge record count", {"d.dt"}, [](Bytes& b) { put32(&b[HDR_RECCOUNT], 0x7fffffff); }},
      {"negative record count", {"d.dt"}, [](Bytes& b) { put32(&b[HDR_RECCOUNT], -2); }},
      {"record count -2^31", {"d.dt"}, [](Bytes& b) { put32(&b[HDR_RECCOUNT], INT32_MIN); }},
      {"huge key count", {"d.nx0"}, [](Bytes& b) { put32(&b[HDR_KEYCOUNT], 0x7ffffff0); }},
      {"root beyond the file", {"d.nx0"}, [](Bytes& b) { put32(&b[HDR_ROOT], 1 << 23); }},
      {"huge free-chain head", {"d.dt"}, [](Bytes& b) { put32(&b[HDR_FREEHEAD], 0x7fffffff); }},
      {"data free chain in a cycle", {"d.dt"},
       [](Bytes& b) {
         int32_t head = field32(b, HDR_FREEHEAD);
         int32_t second = get32(&b[at(b, head)]);
         put32(&b[at(b, second)], head);
       }},
      {"index free chain links to itself", {"d.nx0"},
       [](Bytes& b) {
         int32_t head = field32(b, HDR_FREEHEAD);
         put32(&b[at(b, head)], head);
       }},
      {"free chain into the tree", {"d.nx1"},
       [](Bytes& b) { put32(&b[HDR_FREEHEAD], field32(b, HDR_ROOT)); }},
      {"root holds no item", {"d.nx0"}, [](Bytes& b) { b[at(b, field32(b, HDR_ROOT))] = 0; }},
      {"root holds 15 items", {"d.nx0"}, [](Bytes& b) { b[at(b, field32(b, HDR_ROOT))] = 15; }},
      {"a node counts 200 items", {"d.nx1"},
       [](Bytes& b) { b[at(b, get3(&b[at(b, field32(b, HDR_ROOT)) + NODE_LEFT_OFF]))] = 200; }},
      {"root is its own leftmost child", {"d.nx0"},
       [](Bytes& b) {
         int32_t root = field32(b, HDR_ROOT);
         put3(root, &b[at(b, root) + NODE_LEFT_OFF]);
       }},
      {"child beyond the file", {"d.nx1"},
       [](Bytes& b) { put3(0xfffff0, &b[at(b, field32(b, HDR_ROOT)) + NODE_LEFT_OFF]); }},
      {"entry names record 1", {"d.nx0"},
       [](Bytes& b) {
         size_t leaf = at(b, get3(&b[at(b, field32(b, HDR_ROOT)) + NODE_LEFT_OFF]));
         int k = get16(&b[HDR_KEYLEN]);
         put3(1, &b[leaf + NODE_ITEMS_OFF + static_cast<size_t>(k) + 3]);
       }},
      {"every file marked in use", {"d.dt", "d.nx0", "d.nx1"}, [](Bytes& b) { b[HDR_INUSE] = 1; }},
      {"index marked in use", {"d.nx1"}, [](Bytes& b) { b[HDR_INUSE] = 1; }},
      {"index 1 missing", {"d.nx1"}, nullptr},
      {"index 0 missing", {"d.nx0"}, nullptr},
      {"data file missing", {"d.dt"}, nullptr},
      {"garbage data header", {"d.dt"}, [](Bytes& b) { std::fill(b.begin(), b.begin() + HEADER_SIZE, 0xa5); }},
      {"garbage index header", {"d.nx1"}, [](Bytes& b) { std::fill(b.begin(), b.begin() + HEADER_SIZE, 0xff); }},
      {"index says it holds data", {"d.nx0"}, [](Bytes& b) { put16(&b[HDR_FILETYPE], FILE_DATA); }},
      {"index key length 0", {"d.nx0"}, [](Bytes& b) { put16(&b[HDR_KEYLEN], 0); }},
      {"index key length not its directory's", {"d.nx1"}, [](Bytes& b) { put16(&b[HDR_KEYLEN], 5); }},
      {"data record length negative", {"d.dt"}, [](Bytes& b) { put16(&b[HDR_RECLEN], -32768); }},
      {"reserved bytes set", {"d.nx0"}, [](Bytes& b) { b[HDR_RESERVED + 7] = 9; }},
      {"sequence counter below the suffixes", {"d.nx1"}, [](Bytes& b) { put32(&b[HDR_SEQNO], 1); }},
      {"key directory of 6 indexes", {"d.dt"}, [](Bytes& b) { put16(&b[HEADER_SIZE], 6); }},
      {"key directory of -1 indexes", {"d.dt"}, [](Bytes& b) { put16(&b[HEADER_SIZE], -1); }},
      {"directory key beyond the record", {"d.dt"},
       [](Bytes& b) { put16(&b[HEADER_SIZE + KEYDIR_DEFS + KEYDIR_DEF_SIZE], 35); }},
      {"directory key length 21", {"d.dt"}, [](Bytes& b) { put16(&b[HEADER_SIZE + KEYDIR_DEFS + 2], 21); }},
  };

  expectReadOnly({{"d.dt", dt}, {"d.nx0", nx0}, {"d.nx1", nx1}}, DAMAGES, EVERY_COMMAND);
}

// audit reads two systems: an old one of 40 records (every fifth deleted,
// three indexes) and its conversion, damaged on either side.
TEST_F(DbtoolReadOnly, AHeaderThatCannotBeReadIsNamedWithItsReason) {
  // The data file's header is there, but its read (check's first) fails:
  // that is no short file, and the system's reason is given.
  makeDatabase();
  plFaultAt(PL_READ, 1, PL_FAIL);
  Captured r = runGuarded(cmdCheck, {"check", "d"});
  plFaultReset();
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find("d.dt: its header cannot be read: Input/output error"), std::string::npos) << all;
  EXPECT_EQ(all.find("shorter than its"), std::string::npos) << all;
  EXPECT_EQ(r.status, 1);  // one problem found
}

TEST_F(DbtoolReadOnly, AuditReadsBothSystemsWithoutOneWriteAttempt) {
  ASSERT_EQ(run("mksample", {"old", "-n", "40", "--indexes", "3", "--delete", "5", "--seed", "2"}).status, 0);
  ASSERT_EQ(run("dbmove", {"old", "new"}).status, 0);
  std::map<std::string, Bytes> sound;
  for (const char* sys : {"old", "new"}) {
    for (const char* ext : {".hdr", ".dt", ".nx0", ".nx1", ".nx2"}) sound[std::string(sys) + ext] = readFile(std::string(sys) + ext);
  }
  ASSERT_NE(field32(sound["old.dt"], HDR_FREEHEAD), 0);
  const std::vector<std::string> EVERY_FILE = [&] {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : sound) names.push_back(name);
    return names;
  }();

  const std::vector<Damage> DAMAGES = {
      {"sound", {"new.dt"}, [](Bytes&) {}},
      {"old header cut short", {"old.hdr"}, [](Bytes& b) { b.resize(100); }},
      {"old header of version 3", {"old.hdr"}, [](Bytes& b) { put16(&b[0], 0x2AAB); }},
      {"new header missing", {"new.hdr"}, nullptr},
      {"new header one byte off", {"new.hdr"}, [](Bytes& b) { b[40] ^= 0x20; }},
      {"new data file cut inside a record", {"new.dt"}, [](Bytes& b) { b.resize(b.size() - 700); }},
      {"new record count huge", {"new.dt"}, [](Bytes& b) { put32(&b[HDR_RECCOUNT], 0x7fffffff); }},
      {"a new record one byte off", {"new.dt"}, [](Bytes& b) { b[at(b, 5) + 30] ^= 1; }},
      {"two new records swapped", {"new.dt"},
       [](Bytes& b) { std::swap_ranges(b.begin() + at(b, 3), b.begin() + at(b, 4), b.begin() + at(b, 4)); }},
      {"new index root counts 200 items", {"new.nx1"}, [](Bytes& b) { b[at(b, field32(b, HDR_ROOT))] = 200; }},
      {"new index 2 missing", {"new.nx2"}, nullptr},
      {"old index root is its own child", {"old.nx0"},
       [](Bytes& b) {
         int32_t root = field32(b, HDR_ROOT);
         put3(root, &b[at(b, root) + NODE_LEFT_OFF]);
       }},
      {"old free chain in a cycle", {"old.dt"},
       [](Bytes& b) {
         int32_t head = field32(b, HDR_FREEHEAD);
         put32(&b[at(b, head)], head);
       }},
      {"every file marked in use", EVERY_FILE,
       [](Bytes& b) {
         if (b.size() > HEADER_SIZE + 1 && get16(&b[HDR_SEVEN]) == 7) b[HDR_INUSE] = 1;
       }},
      {"old data header garbage", {"old.dt"}, [](Bytes& b) { std::fill(b.begin(), b.begin() + HEADER_SIZE, 0x5a); }},
      {"new key directory of 6 indexes", {"new.dt"}, [](Bytes& b) { put16(&b[HEADER_SIZE], 6); }},
      {"old data file missing", {"old.dt"}, nullptr},
      {"new records of the old length", {"new.dt"}, [](Bytes& b) { put16(&b[HDR_RECLEN], 833); }},
  };
  const std::vector<Args> COMMANDS_HERE = {
      {"audit", "old", "new"},
      {"audit", "old", "new", "--json"},
      {"check", "new"},
      {"dump", "old", "--index", "2"},
  };
  expectReadOnly(sound, DAMAGES, COMMANDS_HERE);
}

// The guard itself: each call that could change a file is refused and
// counted, reads still work, and nothing reaches the disk.
TEST_F(DbtoolReadOnly, GuardRefusesAndCountsEveryChange) {
  writeFile("f", hex("01 02 03"));
  agePastEveryFile();
  const DirState before = dirState();
  plReadOnlyGuard(true);
  int rd = plOpenRead("f");
  ASSERT_GE(rd, 0);
  uint8_t buf[3];
  EXPECT_EQ(plRead(rd, buf, 3), 3);
  EXPECT_EQ(plWriteAttempts(), 0);

  const std::vector<std::pair<const char*, std::function<bool()>>> CHANGES = {
      {"plOpenRW", [] { return plOpenRW("f") == -1; }},
      {"plCreate", [] { return plCreate("g") == -1; }},
      {"plOpenOrCreate absent", [] { return plOpenOrCreate("g") == -1; }},
      {"plWrite", [rd] { return plWrite(rd, "x", 1) == -1; }},
      {"plRemove", [] { return plRemove("f") == -1; }},
      {"plRename", [] { return plRename("f", "g") == -1; }},
  };
  long expected = 0;
  for (const auto& [what, change] : CHANGES) {
    EXPECT_TRUE(change()) << what;
    EXPECT_EQ(plError(), EROFS) << what;
    EXPECT_EQ(plWriteAttempts(), ++expected) << what;
  }
  // An existing file opens for reading through plOpenOrCreate, uncounted.
  int oc = plOpenOrCreate("f");
  EXPECT_GE(oc, 0);
  EXPECT_EQ(plWriteAttempts(), expected);
  plReadOnlyGuard(false);
  EXPECT_EQ(plWriteAttempts(), 0);
  EXPECT_EQ(plClose(oc), 0);
  EXPECT_EQ(plClose(rd), 0);
  EXPECT_TRUE(dirState() == before);
}

}  // namespace
