// Damaged index files and the invariant check: operations on a damaged
// node fail with -1 and never crash, and ixCheck / ixCheckTree report each
// kind of fault seeded into a tree, and nothing on sound trees.
#include <algorithm>
#include <cstdio>
#include <map>

#include "tests/support/btree_util.h"

namespace {

std::string K(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "K%02d", i);
  return b;
}

// ---- Damaged nodes in an open index ----------------------------------------------

// The tree of 15 ascending keys K01..K15: leaves 1 (K01..K07) and 2
// (K09..K15), root 3 holding K08.
class DamagedIndex : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    skipIntegrityCheck("every test here damages the index on purpose");
    makeIndex(3);
    for (int i = 1; i <= 15; i++) ASSERT_EQ(insert(K(i), 100 + i), 100 + i);
    ASSERT_EQ(filFlush(slot), 0);
  }
};

// Offsets inside a node record with keyLen 3.
constexpr int COUNT = 0;
constexpr int LEFT = 1;
constexpr int CHILD0 = 4 + 3;  // child of item 0

enum Op { FIND_LOW, FIND_HIGH, FIRST, LAST, INSERT_HIGH, DELETE_HIGH, DELETE_LOW, SEEK_HIGH, STEP_OVER };
const char* OP_NAMES[] = {"find K03",   "find K12",   "first",    "last",         "insert K16",
                          "delete K12", "delete K03", "seek k12", "next from K07"};

struct DamageCase {
  const char* what;
  int32_t node;
  int off;
  const char* bytes;
  std::vector<Op> failing;  // each returns -1 on the damaged file
};

int32_t runOp(int slot, Op op) {
  uint8_t buf[24] = {};
  uint8_t k[24] = {};
  auto key = [&k](const char* s) {
    std::memcpy(k, s, std::strlen(s));
    return k;
  };
  switch (op) {
    case FIND_LOW: return ixFind(slot, key("K03"));
    case FIND_HIGH: return ixFind(slot, key("K12"));
    case FIRST: return ixFirst(slot, buf);
    case LAST: return ixLast(slot, buf);
    case INSERT_HIGH: return ixInsert(slot, key("K16"), 116);
    case DELETE_HIGH: return ixDelete(slot, key("K12"));
    case DELETE_LOW: return ixDelete(slot, key("K03"));
    case SEEK_HIGH: return ixSeek(slot, key("k12"), buf);
    case STEP_OVER:
      if (ixFind(slot, key("K07")) != 107) return 0;
      if (ixNext(slot, buf) != 108) return 0;
      return ixNext(slot, buf);
  }
  return 0;
}

TEST_F(DamagedIndex, OperationsOnADamagedNodeFail) {
  const DamageCase cases[] = {
      {"root count byte 15", 3, COUNT, "0f", {FIND_LOW, FIND_HIGH, FIRST, LAST, INSERT_HIGH, DELETE_HIGH, SEEK_HIGH}},
      {"root count byte 0x80", 3, COUNT, "80", {FIND_LOW, FIND_HIGH, FIRST, LAST, INSERT_HIGH, DELETE_HIGH, SEEK_HIGH}},
      {"root count byte 0", 3, COUNT, "00", {FIND_LOW, FIND_HIGH, FIRST, LAST, INSERT_HIGH, DELETE_HIGH, SEEK_HIGH}},
      {"leaf 2 count byte 0x80", 2, COUNT, "80", {FIND_HIGH, LAST, INSERT_HIGH, DELETE_HIGH, SEEK_HIGH, STEP_OVER}},
      {"leaf 1 count byte 15", 1, COUNT, "0f", {FIND_LOW, FIRST, DELETE_LOW}},
      {"leaf 1 count byte 0", 1, COUNT, "00", {FIND_LOW, FIRST, DELETE_LOW}},
      {"root's child is the root itself", 3, CHILD0, "000003", {FIND_HIGH, LAST, INSERT_HIGH, DELETE_HIGH, SEEK_HIGH}},
      {"leaf 1 points back at the root", 1, LEFT, "000003", {FIRST}},
      {"child beyond the file", 3, CHILD0, "000063", {FIND_HIGH, LAST, INSERT_HIGH, DELETE_HIGH, SEEK_HIGH, STEP_OVER}},
      {"child number 0x7fffff", 3, CHILD0, "7fffff", {FIND_HIGH, LAST, INSERT_HIGH, DELETE_HIGH, SEEK_HIGH, STEP_OVER}},
  };
  Bytes sound = readFile(NAME);
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    damage(c.node, c.off, hex(c.bytes));
    for (Op op : c.failing) {
      SCOPED_TRACE(OP_NAMES[op]);
      EXPECT_EQ(runOp(slot, op), -1);
    }
    EXPECT_NE(problemText(), "");
    // Put the sound file back for the next case.
    ASSERT_EQ(filClose(slot), 0);
    writeFile(NAME, sound);
    slot = filOpen(NAME);
    ASSERT_GE(slot, 0);
  }
}

TEST_F(DamagedIndex, UndamagedPartStaysReachable) {
  damage(2, COUNT, hex("0f"));
  EXPECT_EQ(find("K03"), 103);
  EXPECT_EQ(find("K08"), 108);
  uint8_t buf[24] = {};
  EXPECT_EQ(ixFirst(slot, buf), 101);
  EXPECT_EQ(ixNext(slot, buf), 102);
}

TEST_F(DamagedIndex, RepeatedFailuresDoNotExhaustThePageStack) {
  damage(3, CHILD0, hex("000003"));
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(find("K12"), -1);
    ASSERT_EQ(insert("K16", 116), -1);
    ASSERT_EQ(remove("K12"), -1);
  }
  EXPECT_EQ(find("K03"), 103);
}

TEST_F(DamagedIndex, RebalanceRefusesNodesOfImpossibleSize) {
  // A leaf that claims 6 items falls to 5: it did not shrink from 7. A
  // sibling that claims 6 can neither lend nor take a merge. Repairing
  // either would make the tree worse.
  struct Case {
    const char* what;
    int32_t node;
    const char* deleted;
  };
  Bytes sound = readFile(NAME);
  for (Case c : {Case{"shrunken leaf held 6", 2, "K09"}, Case{"left sibling holds 6", 1, "K12"}}) {
    SCOPED_TRACE(c.what);
    damage(c.node, COUNT, hex("06"));
    Bytes damaged = readFile(NAME);
    EXPECT_EQ(remove(c.deleted), -1);
    // The leaf was written before the repair was refused: the deletion is
    // undone, and the file is as it was, its damage not made worse.
    EXPECT_EQ(filDamaged(slot), 0);
    ASSERT_EQ(filClose(slot), 0);
    EXPECT_EQ(readFile(NAME), damaged);
    writeFile(NAME, sound);
    slot = filOpen(NAME);
    ASSERT_GE(slot, 0);
  }
}

// ---- The invariant check on trees built by hand ----------------------------------------

// An index file held as records in memory, read through the TreeView.
struct HandTree {
  int keyLen = 4;
  int dups = 0;
  std::map<int32_t, Bytes> recs;
  TreeView view{};

  // Key Knnn and its record number.
  static std::string key(int i) {
    char b[8];
    std::snprintf(b, sizeof b, "K%03d", i);
    return b;
  }
  void leafOf(int32_t n, int from, int count) {
    std::vector<NodeItem> items;
    for (int i = from; i < from + count; i++) items.push_back({key(i), 0, 1000 + i});
    recs[n] = packNode(keyLen, 0, items);
  }
  void node(int32_t n, int32_t left, const std::vector<NodeItem>& items) { recs[n] = packNode(keyLen, left, items); }
  void freeRec(int32_t n, int32_t next) {
    Bytes r(static_cast<size_t>(nodeRecLen(keyLen)), 0);
    put32(r.data(), next);
    recs[n] = r;
  }
  static bool read(void* ctx, int32_t n, uint8_t* buf) {
    auto* t = static_cast<HandTree*>(ctx);
    auto it = t->recs.find(n);
    int len = nodeRecLen(t->view.keyLen);  // what the check asks for
    if (it == t->recs.end() || len <= 0) return false;
    std::memset(buf, 0, static_cast<size_t>(len));
    std::memcpy(buf, it->second.data(), std::min(it->second.size(), static_cast<size_t>(len)));
    return true;
  }
  // The view of the records as they stand: every record in the file.
  TreeView& viewOf(int32_t root, int32_t keyCount, int32_t recCount, int32_t freeHead = 0) {
    view = TreeView{keyLen, dups, root, keyCount, recCount, freeHead,
                    recs.empty() ? 0 : recs.rbegin()->first, read, this};
    return view;
  }
  // Problems found, one line each.
  std::string check(TreeView& v, TreeStats* stats = nullptr) {
    std::string out;
    int n = ixCheckTree(
        &v,
        [](void* ctx, int32_t, const char* what) { *static_cast<std::string*>(ctx) += std::string(what) + "\n"; },
        &out, stats);
    size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    EXPECT_EQ(static_cast<size_t>(n), lines);
    return out;
  }
};

// The sound two-level tree: leaves 1 (K001..K007) and 2 (K009..K015),
// root 3 with K008.
HandTree twoLevels() {
  HandTree t;
  t.leafOf(1, 1, 7);
  t.leafOf(2, 9, 7);
  t.node(3, 1, {{HandTree::key(8), 2, 1008}});
  return t;
}

TEST(InvariantCheck, SoundHandBuiltTreeHasNoProblems) {
  HandTree t = twoLevels();
  t.freeRec(4, 5);
  t.freeRec(5, 0);
  TreeStats st{};
  EXPECT_EQ(t.check(t.viewOf(3, 15, 3, 4), &st), "");
  EXPECT_EQ(st.height, 2);
  EXPECT_EQ(st.nodes, 3);
  EXPECT_EQ(st.keys, 15);
  EXPECT_EQ(st.freeRecords, 2);
}

TEST(InvariantCheck, EachSeededFaultIsReported) {
  struct Case {
    const char* what;
    void (*seed)(HandTree&, int32_t& keyCount, int32_t& recCount, int32_t& freeHead);
    const char* expected;  // a part of the report
  };
  const Case cases[] = {
      {"swapped keys in a leaf",
       [](HandTree& t, int32_t&, int32_t&, int32_t&) {
         t.node(1, 0,
                {{HandTree::key(2), 0, 1002}, {HandTree::key(1), 0, 1001}, {HandTree::key(3), 0, 1003},
                 {HandTree::key(4), 0, 1004}, {HandTree::key(5), 0, 1005}, {HandTree::key(6), 0, 1006},
                 {HandTree::key(7), 0, 1007}});
       },
       "node 1: items 0 and 1 are out of order"},
      {"a leaf key above its separator",
       [](HandTree& t, int32_t&, int32_t&, int32_t&) { t.leafOf(1, 2, 7); },
       "node 1 item 6 does not sort before the separator above it"},
      {"a node with 6 items",
       [](HandTree& t, int32_t& keys, int32_t&, int32_t&) {
         t.leafOf(2, 9, 6);
         keys = 14;
       },
       "node 2 holds 6 items"},
      {"a root without items",
       [](HandTree& t, int32_t& keys, int32_t&, int32_t&) {
         t.node(3, 1, {});
         keys = 7;
       },
       "node 3 holds 0 items"},
      {"wrong key count", [](HandTree&, int32_t& keys, int32_t&, int32_t&) { keys = 16; },
       "key count 16, but the tree holds 15 keys"},
      {"wrong record count", [](HandTree&, int32_t&, int32_t& recs, int32_t&) { recs = 4; },
       "record count 4, but the tree has 3 nodes"},
      {"a leaf item with a child",
       [](HandTree& t, int32_t&, int32_t&, int32_t&) { t.recs[1][4 + 4 + 2] = 2; },
       "node 1 item 0: child 2 where the node is a leaf"},
      {"count byte 15",
       [](HandTree& t, int32_t&, int32_t&, int32_t&) { t.recs[2][0] = 15; },
       "node 2: count byte 15 is not 0..14"},
      {"a child beyond the file",
       [](HandTree& t, int32_t&, int32_t&, int32_t&) { t.node(3, 1, {{HandTree::key(8), 9, 1008}}); },
       "node number 9 lies outside the file"},
      {"a node reachable twice",
       [](HandTree& t, int32_t&, int32_t&, int32_t&) { t.node(3, 1, {{HandTree::key(8), 1, 1008}}); },
       "node 1 is reached twice"},
      {"a child cycle",
       [](HandTree& t, int32_t&, int32_t&, int32_t&) { t.node(3, 1, {{HandTree::key(8), 3, 1008}}); },
       "node 3 is reached twice"},
      {"a free-chain cycle",
       [](HandTree& t, int32_t&, int32_t&, int32_t& head) {
         t.freeRec(4, 5);
         t.freeRec(5, 4);
         head = 4;
       },
       "record 4 is on the free chain twice or also in the tree"},
      {"a tree node on the free chain",
       [](HandTree& t, int32_t&, int32_t&, int32_t& head) {
         t.freeRec(4, 2);
         head = 4;
       },
       "record 2 is on the free chain twice or also in the tree"},
      {"a free link beyond the file",
       [](HandTree& t, int32_t&, int32_t&, int32_t& head) {
         t.freeRec(4, 40);
         head = 4;
       },
       "free chain link 40 lies outside the file"},
      {"data after a free link",
       [](HandTree& t, int32_t&, int32_t&, int32_t& head) {
         t.freeRec(4, 0);
         t.recs[4][9] = 1;
         head = 4;
       },
       "free record 4 holds data after its link"},
      {"a record neither in the tree nor free",
       [](HandTree& t, int32_t&, int32_t&, int32_t&) { t.freeRec(4, 0); },
       "1 records are neither in the tree nor on the free chain"},
      {"a record number 0",
       [](HandTree& t, int32_t&, int32_t&, int32_t&) { put3(0, t.recs[2].data() + 4 + 4 + 3); },
       "node 2 item 0: record number 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandTree t = twoLevels();
    int32_t keys = 15, recs = 3, head = 0;
    c.seed(t, keys, recs, head);
    std::string report = t.check(t.viewOf(3, keys, recs, head));
    EXPECT_NE(report.find(c.expected), std::string::npos) << report;
  }
}

TEST(InvariantCheck, UnequalLeafDepthIsReported) {
  // Root 3: leaf 1 (K001..K007) on its left at depth 2, inner node 4 on
  // its right with 8 leaves at depth 3; every node is full enough and in
  // order, only the depths differ.
  HandTree t;
  t.leafOf(1, 1, 7);
  std::vector<NodeItem> seps;
  for (int j = 0; j < 8; j++) t.leafOf(10 + j, 100 + 10 * j, 7);
  for (int j = 0; j < 7; j++) seps.push_back({HandTree::key(108 + 10 * j), 11 + j, 2000 + j});
  t.node(4, 10, seps);
  t.node(3, 1, {{HandTree::key(50), 4, 1050}});
  for (int32_t n : {2, 5, 6, 7, 8, 9}) t.freeRec(n, n == 9 ? 0 : (n == 2 ? 5 : n + 1));
  std::string report = t.check(t.viewOf(3, 7 + 1 + 7 + 56, 11, 2));
  EXPECT_EQ(report.find("leaf 10 lies at depth 3, other leaves at depth 2"), 0u) << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 8);
}

TEST(InvariantCheck, SuffixAboveTheCounterIsReported) {
  HandTree t;
  t.keyLen = 7;
  t.dups = 1;
  t.node(1, 0, {{dupKey("ABCD", 4, 0), 0, 5}, {dupKey("abcd", 4, 4), 0, 6}});
  TreeView& v = t.viewOf(1, 2, 1);
  v.seqNo = 4;
  EXPECT_EQ(t.check(v), "");
  v.seqNo = 3;
  EXPECT_NE(t.check(v).find("node 1 item 1: suffix 4 above the sequence counter 3"), std::string::npos);
}

TEST(InvariantCheck, ImpossibleKeyLengthIsReportedWithoutReadingNodes) {
  // A header of a read-only tool may claim anything; a suffix needs more
  // than 3 key bytes, and no key is longer than 20.
  for (int keyLen : {0, 2, 21, -5}) {
    SCOPED_TRACE(keyLen);
    HandTree t;
    t.keyLen = 4;
    t.leafOf(1, 1, 3);
    TreeView& v = t.viewOf(1, 3, 1);
    v.keyLen = keyLen;
    v.dups = 1;
    EXPECT_NE(t.check(v).find("key length"), std::string::npos);
  }
}

TEST(InvariantCheck, HugeNodeNumbersAreReportedNotFollowed) {
  HandTree t = twoLevels();
  TreeView& v = t.viewOf(0x7FFFFFF0, 15, 3, 0x7FFFFFFF);
  v.records = -1;  // the file's length is not known
  std::string report = t.check(v);
  EXPECT_NE(report.find("node 2147483632 cannot be read"), std::string::npos) << report;
  EXPECT_NE(report.find("free record 2147483647 cannot be read"), std::string::npos) << report;
}

// ---- The same check through an open file ------------------------------------------------

TEST_F(DamagedIndex, IxCheckReportsDamageSeededIntoTheFile) {
  struct Case {
    const char* what;
    int32_t node;
    int off;
    const char* bytes;
    const char* expected;
  };
  // K01 and K02 of leaf 1 change places; leaf 2 loses an item; the root's
  // right child becomes leaf 1.
  const Case cases[] = {
      {"swapped keys", 1, 4, "4b3032 000000 000066 4b3031 000000 000065", "node 1: items 0 and 1 are out of order"},
      {"six items", 2, COUNT, "06", "node 2 holds 6 items"},
      {"reached twice", 3, CHILD0, "000001", "node 1 is reached twice"},
  };
  Bytes sound = readFile(NAME);
  EXPECT_EQ(problemText(), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    damage(c.node, c.off, hex(c.bytes));
    std::string report = problemText();
    EXPECT_NE(report.find(c.expected), std::string::npos) << report;
    ASSERT_EQ(filClose(slot), 0);
    writeFile(NAME, sound);
    slot = filOpen(NAME);
    ASSERT_GE(slot, 0);
  }
  fs().keyCount = 14;
  EXPECT_NE(problemText().find("key count 14, but the tree holds 15 keys"), std::string::npos);
  fs().keyCount = 15;
}

}  // namespace
