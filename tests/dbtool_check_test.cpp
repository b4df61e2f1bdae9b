// dbtool check: sound databases of every shape the engine makes pass with
// "OK", and each seeded fault (made with the engine, then a few bytes
// patched) is found and named with its file and node or record.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "db/db.h"
#include "platform/coding.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"
#include "tools/dbtool/json.h"

namespace {

// Records of 64 bytes; index k lies over the 8 bytes at 12 * k, so a
// database can have up to 5 indexes (and gain the fifth with btAddInx).
constexpr int REC = 64;
constexpr int KEY_LEN = 8;
constexpr int fieldOf(int k) { return 12 * k; }

// What the engine does to a database before it is checked.
struct Shape {
  const char* what;
  int indexes;
  int dups;
  int adds;
  int deletes;  // scattered over the records
  int updates;  // new keys for some records
  bool addInx;  // btAddInx over the field of index 4
  bool delInx;  // btDelInx of index 0, renumbering the files above it
};

class DbtoolCheck : public TempDirTest {
 protected:
  // The key text of index k for record serial i: unique per index (i * p
  // mod 7919 differs for every i < 7919), of mixed letter case; with
  // duplicates, index 0 takes names from a short list, equal but for case.
  static std::string keyText(int k, int i, int dups) {
    static const char* NAMES[] = {"Smith", "SMITH", "smith", "Jones", "jones", "Lee", "Nguyen"};
    if (dups && k == 0) return NAMES[i % 7];
    static const int P[] = {37, 101, 211, 307, 401};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%05d", (i % 2 ? 'a' : 'A') + k, (i * P[k]) % 7919);
    return buf;
  }

  static Bytes record(int i, int dups) {
    Bytes r(REC, 0);
    for (int k = 0; k < 5; k++) {
      std::string t = keyText(k, i, dups);
      std::memcpy(r.data() + fieldOf(k), t.data(), t.size());
    }
    put32(r.data() + 60, i);
    return r;
  }

  // Makes database `name` of the shape with the engine and closes it.
  void makeDb(const std::string& name, const Shape& s) {
    std::vector<KeyDef> defs;
    for (int k = 0; k < s.indexes; k++) defs.push_back(KeyDef{static_cast<int16_t>(fieldOf(k)), KEY_LEN});
    defs.push_back(KeyDef{-1, 0});
    btCreate(name.c_str(), REC, defs.data(), static_cast<int16_t>(s.dups));
    int h = btOpen(name.c_str());
    ASSERT_GT(h, 0);
    for (int i = 1; i <= s.adds; i++) ASSERT_EQ(btAdd(h, record(i, s.dups).data()), 1) << "record " << i;
    int deleted = 0;
    for (int j = 0; j < s.adds && deleted < s.deletes; j++) {
      int32_t r = 2 + (j * 37) % s.adds;
      if (btGoto(h, r) == 1 && btDelete(h) == 1) deleted++;
    }
    ASSERT_EQ(deleted, s.deletes);
    for (int j = 0; j < s.updates; j++) {
      int32_t r = 2 + (j * 53) % s.adds;
      if (btGoto(h, r) != 1) continue;
      Bytes rec = record(s.adds + 1 + j, s.dups);
      char buf[16];
      std::snprintf(buf, sizeof buf, "z%05d", j);
      std::memcpy(rec.data() + fieldOf(0), buf, KEY_LEN);
      ASSERT_EQ(btUpdate(h, rec.data()), 1) << "update of record " << r;
    }
    if (s.addInx) {
      ASSERT_EQ(btAddInx(h, fieldOf(4), KEY_LEN, 0), 1);
    }
    if (s.delInx) {
      ASSERT_EQ(btDelInx(h, 0), 1);
    }
    ASSERT_EQ(btClose(h), 1);
  }

  void makeDb(const std::string& name, int indexes, int dups, int adds, int deletes = 0) {
    makeDb(name, Shape{"", indexes, dups, adds, deletes, 0, false, false});
  }

  static int32_t header32(const std::string& file, int off) { return get32(readFile(file).data() + off); }
  static int recLenOf(const std::string& file) { return get16(readFile(file).data() + HDR_RECLEN); }
  static int32_t rootOf(const std::string& file) { return header32(file, HDR_ROOT); }
  static long nodeAt(const std::string& file, int32_t node) {
    return HEADER_SIZE + static_cast<long>(node - 1) * recLenOf(file);
  }
  // Child i of a node (-1: the leftmost child).
  static int32_t childOf(const std::string& file, int32_t node, int i) {
    Bytes b = readFile(file);
    int keyLen = get16(b.data() + HDR_KEYLEN);
    const uint8_t* p = b.data() + nodeAt(file, node);
    return i < 0 ? get3(p + NODE_LEFT_OFF) : get3(p + NODE_ITEMS_OFF + i * nodeItemSize(keyLen) + keyLen);
  }
  // The records of a file's free chain, head first.
  static std::vector<int32_t> freeChain(const std::string& file) {
    std::vector<int32_t> chain;
    Bytes b = readFile(file);
    for (int32_t n = get32(b.data() + HDR_FREEHEAD); n != 0 && chain.size() < 1000; n = get32(b.data() + nodeAt(file, n)))
      chain.push_back(n);
    return chain;
  }

  // Damage: bytes at an offset, two whole items of a node swapped, a file
  // cut short.
  static void poke(const std::string& file, long off, const std::string& bytes) {
    Bytes b = readFile(file), p = hex(bytes);
    ASSERT_LE(off + static_cast<long>(p.size()), static_cast<long>(b.size()));
    std::copy(p.begin(), p.end(), b.begin() + off);
    writeFile(file, b);
  }
  static void poke32(const std::string& file, long off, int32_t v) {
    uint8_t b[4];
    put32(b, v);
    poke(file, off, toHex(Bytes(b, b + 4)));
  }
  static void swapItems(const std::string& file, int32_t node, int i, int j) {
    Bytes b = readFile(file);
    int size = nodeItemSize(get16(b.data() + HDR_KEYLEN));
    auto at = b.begin() + nodeAt(file, node) + NODE_ITEMS_OFF;
    std::swap_ranges(at + i * size, at + (i + 1) * size, at + j * size);
    writeFile(file, b);
  }
  static void truncateTo(const std::string& file, long length) {
    Bytes b = readFile(file);
    b.resize(static_cast<size_t>(length));
    writeFile(file, b);
  }
  // The engine frees a data record behind the indexes' back.
  static void freeBehindIndexes(const std::string& file, int32_t r) {
    int slot = filOpen(file.c_str());
    ASSERT_GE(slot, 0);
    EXPECT_EQ(filFree(slot, r), 0);
    EXPECT_EQ(filClose(slot), 0);
  }
  // The engine deletes one key from an index, leaving its record alone.
  static void dropEntry(const std::string& file, const std::string& key) {
    int slot = filOpen(file.c_str());
    ASSERT_GE(slot, 0);
    uint8_t k[MAX_KEY_LEN + 1] = {};
    std::memcpy(k, key.data(), key.size());
    EXPECT_GT(ixDelete(slot, k), 0);
    EXPECT_EQ(filClose(slot), 0);
  }

  static RunResult check(const std::string& name, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"check", name};
    args.insert(args.end(), more.begin(), more.end());
    return run("dbtool", args);
  }
};

// ---- Sound databases -------------------------------------------------------------

TEST_F(DbtoolCheck, AcceptsEveryShapeTheEngineMakes) {
  const Shape SHAPES[] = {
      {"empty", 1, 0, 0, 0, 0, false, false},
      {"one record", 1, 0, 1, 0, 0, false, false},
      {"one record, deleted again", 2, 1, 1, 1, 0, false, false},
      {"splits to height 3", 2, 0, 700, 0, 0, false, false},
      {"splits and merges, free chains in every file", 2, 0, 700, 450, 0, false, false},
      {"duplicates, splits and merges", 3, 1, 500, 300, 0, false, false},
      {"every record deleted", 1, 1, 60, 60, 0, false, false},
      {"updates move keys", 2, 0, 200, 20, 40, false, false},
      {"1 index", 1, 0, 120, 10, 0, false, false},
      {"2 indexes", 2, 1, 120, 10, 0, false, false},
      {"3 indexes", 3, 0, 120, 10, 0, false, false},
      {"4 indexes", 4, 1, 120, 10, 0, false, false},
      {"5 indexes", 5, 0, 120, 10, 0, false, false},
      {"an index added to a unique database", 4, 0, 150, 5, 0, true, false},
      {"index 0 removed, files renumbered", 3, 1, 150, 5, 0, false, true},
  };
  int n = 0;
  for (const Shape& s : SHAPES) {
    std::string name = "db" + std::to_string(n++);
    makeDb(name, s);
    RunResult r = check(name);
    EXPECT_EQ(r.out, "OK\n") << s.what;
    EXPECT_EQ(r.status, 0) << s.what;
    EXPECT_EQ(r.err, "") << s.what;
  }
  // The shapes did make what they promise: free chains in data and index
  // files, and a tree of three levels.
  EXPECT_FALSE(freeChain("db4.dt").empty());
  EXPECT_FALSE(freeChain("db4.nx0").empty());
  EXPECT_FALSE(freeChain("db4.nx1").empty());
  EXPECT_NE(childOf("db3.nx0", childOf("db3.nx0", rootOf("db3.nx0"), -1), -1), 0);
}

TEST_F(DbtoolCheck, AcceptsBothSidesOfAConversion) {
  ASSERT_EQ(run("mksample", {"old", "-n", "400", "--indexes", "3", "--delete", "7"}).status, 0);
  ASSERT_EQ(run("dbmove", {"old", "new"}).status, 0);
  for (const char* name : {"old", "new"}) {
    RunResult r = check(name);
    EXPECT_EQ(r.out, "OK\n") << name;
    EXPECT_EQ(r.status, 0) << name;
  }
}

// ---- Seeded faults ------------------------------------------------------------------

struct Fault {
  const char* what;
  Shape shape;  // of database "t"
  std::function<void()> damage;
  const char* line;  // one line that check must print
  int problems;
};

TEST_F(DbtoolCheck, FindsEachSeededFault) {
  // 5 records: one root leaf. 15 records: a root of 1 item over two leaves
  // of 7. Record i + 1 holds serial i: its key of index 0 is a00037, A00074,
  // a00111 ... (37 * i), of index 1 b00101, B00202 ... (101 * i).
  const Shape LEAF{"", 1, 0, 5, 0, 0, false, false};
  const Shape TWO_LEVELS{"", 1, 0, 15, 0, 0, false, false};
  const Shape TWO_INDEXES{"", 2, 0, 5, 0, 0, false, false};
  const Shape WITH_FREE{"", 1, 0, 8, 2, 0, false, false};
  const Shape MERGED{"", 1, 0, 200, 150, 0, false, false};
  const Shape DUPS{"", 1, 1, 5, 0, 0, false, false};
  std::vector<Fault> faults = {
      {"a swapped key pair", LEAF, [] { swapItems("t.nx0", 1, 0, 1); },
       "t.nx0: node 1: items 0 and 1 are out of order", 1},
      {"a node with 6 items", TWO_LEVELS, [] { poke("t.nx0", nodeAt("t.nx0", childOf("t.nx0", rootOf("t.nx0"), 0)), "06"); },
       "t.nx0: node 2 holds 6 items (at least 7)", 3},
      {"a count byte above 14", LEAF, [] { poke("t.nx0", nodeAt("t.nx0", 1), "0f"); },
       "t.nx0: node 1: count byte 15 is not 0..14", 8},
      {"a wrong key count", LEAF, [] { poke32("t.nx0", HDR_KEYCOUNT, 6); },
       "t.nx0: key count 6, but the tree holds 5 keys", 2},
      {"a stale entry: its record freed", TWO_INDEXES, [] { freeBehindIndexes("t.dt", 4); },
       "t.nx1: entry \"b00303\" -> record 4: record 4 of t.dt is free", 4},
      {"a stale entry: its record's key changed", TWO_INDEXES, [] { poke("t.dt", nodeAt("t.dt", 4) + 1, "39"); },
       "t.nx0: entry \"a00111\" -> record 4: the record's key is \"a90111\"", 1},
      {"a missing entry", TWO_INDEXES, [] { dropEntry("t.nx1", "b00505"); },
       "t.nx1: record 6 of t.dt has no entry", 2},
      {"a free-chain cycle in the data file", WITH_FREE,
       [] { poke32("t.dt", nodeAt("t.dt", freeChain("t.dt").back()), freeChain("t.dt").front()); },
       "t.dt: record 7 is on the free chain twice (the chain has a cycle)", 1},
      {"a free-chain cycle in an index file", MERGED,
       [] { poke32("t.nx0", nodeAt("t.nx0", freeChain("t.nx0").back()), freeChain("t.nx0").front()); },
       "is on the free chain twice or also in the tree", 1},
      {"an in-use flag", LEAF, [] { poke("t.nx0", HDR_INUSE, "01"); },
       "t.nx0: marked in use (written and not closed properly; its header counts may be stale)", 1},
      {"a truncated data file", LEAF, [] { truncateTo("t.dt", nodeAt("t.dt", 6) + 10); },
       "t.dt: file length 487 ends in a partial record of 10 bytes after record 5", 3},
      {"an index file cut inside its header", LEAF, [] { truncateTo("t.nx0", 100); },
       "t.nx0: 100 bytes long, shorter than its 157-byte header", 1},
      {"a missing index file", TWO_INDEXES, [] { std::remove("t.nx1"); },
       "t.nx1: cannot be opened for reading: No such file or directory (the key directory lists 2 indexes)", 1},
      {"an index file that cannot be opened", TWO_INDEXES,
       [] {
         std::remove("t.nx1");
         ASSERT_EQ(symlink("t.nx1", "t.nx1"), 0);
       },
       "t.nx1: cannot be opened for reading: Too many levels of symbolic links (the key directory lists 2 indexes)", 1},
      {"a folder in place of an index file", TWO_INDEXES,
       [] {
         std::remove("t.nx1");
         ASSERT_EQ(mkdir("t.nx1", 0755), 0);
       },
       "t.nx1: is a folder, not an index file", 1},
      {"a key directory of 9 indexes", LEAF, [] { poke("t.dt", nodeAt("t.dt", 1), "0900"); },
       "t.dt: key directory: key count is not 1..5", 1},
      {"an index whose key length is not its key directory's", TWO_INDEXES,
       [] { poke("t.dt", nodeAt("t.dt", 1) + 2 + 4 + 2, "0700"); },
       "t.nx1: key length 8, but the key directory gives 7 bytes (7 with no duplicates)", 1},
      {"a header constant other than 7", LEAF, [] { poke("t.dt", HDR_SEVEN, "0800"); },
       "t.dt: header constant is 8, not 7", 1},
      {"a suffix above the sequence counter", DUPS, [] { poke32("t.nx0", HDR_SEQNO, 0); },
       "t.nx0: entry \"smith\" (suffix 1) -> record 3: suffix 1 is above the sequence counter 0", 2},
      {"an entry naming the key directory", LEAF, [] { poke("t.nx0", nodeAt("t.nx0", 1) + NODE_ITEMS_OFF + 3 * 14 + 8 + 3, "000001"); },
       "t.nx0: entry \"A00148\" -> record 1: record 1 is the key directory", 2},
      // Three entries name record 2: it is said once that it has more than
      // one, each wrong key is named, and records 5 and 6 have none.
      {"three entries naming one record", LEAF,
       [] {
         for (int item : {3, 4}) poke("t.nx0", nodeAt("t.nx0", 1) + NODE_ITEMS_OFF + item * 14 + 8 + 3, "000002");
       },
       "t.nx0: entry \"A00148\" -> record 2: record 2 has more than one entry", 5},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    for (const char* ext : {".dt", ".nx0", ".nx1", ".nx2"}) std::remove((std::string("t") + ext).c_str());  // a folder too
    makeDb("t", f.shape);
    ASSERT_EQ(check("t").out, "OK\n");
    f.damage();
    RunResult r = check("t");
    std::vector<std::string> out = splitLines(r.out);
    ASSERT_FALSE(out.empty());
    bool found = false;
    for (const std::string& l : out) found = found || l.find(f.line) != std::string::npos;
    EXPECT_TRUE(found) << "wanted: " << f.line << "\ngot:\n" << r.out;
    std::string summary = std::to_string(f.problems) + (f.problems == 1 ? " problem found" : " problems found");
    EXPECT_EQ(out.back(), summary) << r.out;
    EXPECT_EQ(static_cast<int>(out.size()), f.problems + 1) << r.out;
    EXPECT_EQ(r.status, 1);
  }
}

// The whole report of one small fault, line for line: the right leaf of the
// two-level tree lost its last item (count byte 7 -> 6), so the fill, the key
// count and the record behind the lost entry are reported, nothing else.
TEST_F(DbtoolCheck, ReportsEveryConsequenceOfOneFault) {
  makeDb("t", 1, 0, 15);
  int32_t leaf = childOf("t.nx0", rootOf("t.nx0"), 0);
  poke("t.nx0", nodeAt("t.nx0", leaf), "06");
  RunResult r = check("t");
  EXPECT_EQ(r.out,
            "t.nx0: node 2 holds 6 items (at least 7)\n"
            "t.nx0: key count 15, but the tree holds 14 keys\n"
            "t.nx0: record 16 of t.dt has no entry\n"
            "3 problems found\n");
  EXPECT_EQ(r.status, 1);
}

// A data file cut after record 30 of 201: every entry of both indexes past
// it names a record beyond the end. 20 of them are listed for each index,
// one line counts the rest, and the last line counts every problem.
TEST_F(DbtoolCheck, ACutDataFileListsTwentyOfAKindAndAllWithAll) {
  makeDb("t", 2, 0, 200);
  truncateTo("t.dt", nodeAt("t.dt", 31));
  RunResult r = check("t");
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> out = splitLines(r.out);
  ASSERT_EQ(out.size(), 44u) << r.out;
  EXPECT_EQ(out[0], "t.dt: record count 201, but the file holds 30 records of which 0 are free");
  for (int k = 0; k < 2; k++) {
    const std::string ix = "t.nx" + std::to_string(k);
    for (size_t i = 1; i <= 20; i++) {
      const std::string& l = out[static_cast<size_t>(k) * 21 + i];
      EXPECT_EQ(l.substr(0, ix.size() + 9), ix + ": entry \"") << l;
      EXPECT_EQ(l.substr(l.size() - 28), ": t.dt holds only 30 records") << l;
    }
    EXPECT_EQ(out[21 + static_cast<size_t>(k) * 21], ix + ": 151 more entries name no live record");
  }
  EXPECT_EQ(out[43], "343 problems found");

  RunResult all = check("t", {"--all"});
  std::vector<std::string> every = splitLines(all.out);
  EXPECT_EQ(every.size(), 344u);
  for (const std::string& l : every) EXPECT_EQ(l.find(" more "), std::string::npos) << l;
  EXPECT_EQ(every.back(), "343 problems found");
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(check("t", {"--quiet"}).out, "343 problems found\n");
}

// --json: each problem an object with its kind, file and the record or node
// it names; a line that counts unlisted problems has the kind "more".
TEST_F(DbtoolCheck, JsonGivesEachProblemItsMembers) {
  makeDb("t", 1, 0, 15);
  EXPECT_EQ(check("t", {"--json"}).out, "{\"database\":\"t\",\"lines\":[],\"problems\":0,\"sound\":true}\n");
  int32_t leaf = childOf("t.nx0", rootOf("t.nx0"), 0);
  poke("t.nx0", nodeAt("t.nx0", leaf), "06");
  RunResult r = check("t", {"--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"database\":\"t\",\"lines\":[\n"
            "{\"kind\":\"tree\",\"file\":\"t.nx0\",\"node\":2,\"text\":\"t.nx0: node 2 holds 6 items (at least 7)\"},\n"
            "{\"kind\":\"tree\",\"file\":\"t.nx0\",\"text\":\"t.nx0: key count 15, but the tree holds 14 keys\"},\n"
            "{\"kind\":\"no entry\",\"file\":\"t.nx0\",\"record\":16,\"text\":\"t.nx0: record 16 of t.dt has no entry\"}\n"
            "],\"problems\":3,\"sound\":false}\n");
  EXPECT_EQ(check("t", {"--json", "--quiet"}).out, "{\"database\":\"t\",\"lines\":[],\"problems\":3,\"sound\":false}\n");

  // The cut data file of the test above, read back as JSON.
  makeDb("c", 2, 0, 200);
  truncateTo("c.dt", nodeAt("c.dt", 31));
  std::string doc = check("c", {"--json"}).out;
  JsonValue v;
  ASSERT_EQ(jsonRead(doc.data(), doc.size(), &v).why, nullptr) << doc;
  ASSERT_EQ(v.member("problems")->integer, 343);
  EXPECT_FALSE(v.member("sound")->boolean);
  const std::vector<JsonValue>& lines = v.member("lines")->items;
  ASSERT_EQ(lines.size(), 43u);
  const JsonValue& first = lines[1];
  EXPECT_EQ(first.member("kind")->text, "stale entry");
  EXPECT_EQ(first.member("file")->text, "c.nx0");
  EXPECT_EQ(first.member("record")->integer, 31);
  for (size_t at : {21u, 42u}) {
    const JsonValue& more = lines[at];
    EXPECT_EQ(more.member("kind")->text, "more");
    EXPECT_EQ(more.member("of")->text, "stale entry");
    EXPECT_EQ(more.member("file")->text, at == 21 ? "c.nx0" : "c.nx1");
    EXPECT_EQ(more.member("count")->integer, 151);
    EXPECT_EQ(more.member("record"), nullptr);
  }
}

TEST_F(DbtoolCheck, QuietPrintsOnlyTheSummary) {
  makeDb("t", 1, 0, 5);
  EXPECT_EQ(check("t", {"--quiet"}).out, "OK\n");
  poke("t.nx0", HDR_INUSE, "01");
  poke("t.dt", HDR_INUSE, "01");
  RunResult r = check("t", {"--quiet"});
  EXPECT_EQ(r.out, "2 problems found\n");
  EXPECT_EQ(r.status, 1);
}

// Standard output that cannot be written: a sound database's verdict is
// lost (2, like unreadable input); problems found keep their 1; either way
// one line on standard error says so.
TEST_F(DbtoolCheck, AVerdictThatCannotBeWrittenSaysSo) {
  makeDb("t", 1, 0, 5);
  makeDb("bad", 1, 0, 5);
  poke("bad.nx0", HDR_INUSE, "01");
  struct Case {
    const char* command;
    int status;
  };
  const Case CASES[] = {
      {"check t", 2},
      {"check bad", 1},
      {"check t --json", 2},
      {"info t", 2},
      {"--help", 2},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.command);
    std::string cmd = binPath("dbtool") + " " + c.command + " > /dev/full 2> err.txt";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    Bytes err = readFile("err.txt");
    EXPECT_EQ(std::string(err.begin(), err.end()),
              "dbtool: standard output could not be written: No space left on device\n");
  }
}

TEST_F(DbtoolCheck, UsageAndUnreadableInputExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case CASES[] = {
      {{"check"}, "dbtool: check: no database named\n"},
      {{"check", "a", "b"}, "dbtool: check: unexpected argument 'b'\n"},
      {{"check", "--fast", "a"}, "dbtool: check: unknown option '--fast'\n"},
      {{"check", "nothing"}, "dbtool: nothing.dt: cannot be opened for reading: No such file or directory\n"},
      {{"check", "folder"}, "dbtool: folder.dt: is a folder, not a data file\n"},
  };
  ASSERT_EQ(mkdir("folder.dt", 0755), 0);
  for (const Case& c : CASES) {
    RunResult r = run("dbtool", c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err.substr(0, std::strlen(c.err)), c.err);
  }
}

}  // namespace
