// Worked examples of the B-tree, byte for byte on the index file: the first
// insertion, splits, refused and duplicate keys, borrowing, merging, root
// growth and shrinking, predecessors, seeking and cursor steps.
#include <algorithm>
#include <cstdio>

#include "btree/btree_int.h"
#include "platform/platform.h"
#include "tests/support/btree_util.h"

namespace {

// Key Kxx of the examples (3 characters) and the record stored with it.
std::string K(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "K%02d", i);
  return b;
}
int32_t REC(int i) { return 100 + i; }

// Leaf items Kxx for the given numbers.
std::vector<NodeItem> leaf(std::initializer_list<int> ks) {
  std::vector<NodeItem> v;
  for (int i : ks) v.push_back({K(i), 0, REC(i)});
  return v;
}
std::vector<NodeItem> leafRange(int from, int to) {
  std::vector<NodeItem> v;
  for (int i = from; i <= to; i++) v.push_back({K(i), 0, REC(i)});
  return v;
}
std::vector<NodeItem> operator+(std::vector<NodeItem> a, const std::vector<NodeItem>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class BtreeExample : public IndexTest {
 protected:
  // A unique index over 3-character keys, Kxx inserted for each number.
  void makeTree(std::initializer_list<int> ks) {
    makeIndex(3);
    for (int i : ks) ASSERT_EQ(insert(K(i), REC(i)), REC(i)) << K(i);
  }
  void makeAscending(int from, int to) {
    makeIndex(3);
    for (int i = from; i <= to; i++) ASSERT_EQ(insert(K(i), REC(i)), REC(i)) << K(i);
  }
  void expectNode(int32_t n, int32_t leftChild, const std::vector<NodeItem>& items) {
    EXPECT_EQ(toHex(nodeOnDisk(n)), toHex(packNode(keyLen(), leftChild, items))) << "node " << n;
  }
  // A freed record: the link to the next free record, zeros after it.
  void expectFree(int32_t n, int32_t next) {
    Bytes rec(static_cast<size_t>(recLen()), 0);
    put32(rec.data(), next);
    EXPECT_EQ(toHex(nodeOnDisk(n)), toHex(rec)) << "record " << n;
  }
  void expectSound() { EXPECT_EQ(problemText(), ""); }
  bool anyDirtyPage() {
    for (int i = 0; i < CACHE_PAGES; i++)
      if (pagSlot(i)->page != 0 && pagSlot(i)->dirty) return true;
    return false;
  }
};

// ---- Node coding -----------------------------------------------------------------

// nodEncode gives back the bytes nodDecode read, for the shortest and the
// longest keys, an empty, a one-item and a full node, leaf or not.
TEST(NodeCoding, EncodeGivesBackTheBytesDecoded) {
  struct Case {
    int keyLen;
    int32_t leftChild;
    int items;
  };
  for (const Case& c : std::vector<Case>{{1, 0, 0}, {1, 9, 1}, {MAX_KEY_LEN, 0, NODE_ITEMS}, {16, 0x123456, 7}}) {
    SCOPED_TRACE(std::to_string(c.keyLen) + " " + std::to_string(c.items));
    std::vector<NodeItem> items;
    for (int i = 0; i < c.items; i++) {
      std::string key(static_cast<size_t>(c.keyLen), static_cast<char>('a' + i));
      items.push_back({key, c.leftChild == 0 ? 0 : 0x10000 + i, 0xfe0000 + i});
    }
    const Bytes rec = packNode(c.keyLen, c.leftChild, items);
    std::vector<uint8_t> keys(static_cast<size_t>(NODE_ITEMS * (c.keyLen + 1)));
    Node node{};
    ASSERT_TRUE(nodDecode(rec.data(), c.keyLen, keys.data(), &node));
    Bytes again(rec.size(), 0xff);
    nodEncode(&node, c.keyLen, again.data());
    EXPECT_EQ(toHex(again), toHex(rec));
  }
}

// ---- Insertion -----------------------------------------------------------------

TEST_F(BtreeExample, FirstInsertionMakesNodeOneARootLeaf) {
  makeIndex(3);
  EXPECT_EQ(insert("ABC", 5), 5);
  EXPECT_EQ(fs().root, 1);
  EXPECT_EQ(fs().recCount, 1);
  EXPECT_EQ(fs().keyCount, 1);
  // count 1, leftmost child 0, "ABC", child 0, record 5, then zeros.
  Bytes expected = hex("01 000000 414243 000000 000005");
  expected.resize(14 * 3 + 89, 0);
  EXPECT_EQ(toHex(nodeOnDisk(1)), toHex(expected));
  Bytes h = headerOnDisk();
  EXPECT_EQ(get32(h.data() + HDR_ROOT), 1);
  EXPECT_EQ(get32(h.data() + HDR_KEYCOUNT), 1);
  EXPECT_EQ(get32(h.data() + HDR_RECCOUNT), 1);
  EXPECT_EQ(readFile(NAME).size(), static_cast<size_t>(HEADER_SIZE + 131));
  // A node was allocated, so the search ran again: the cursor is on the key.
  EXPECT_EQ(fs().depth, 1);
  EXPECT_EQ(fs().path[0], 1);
  EXPECT_EQ(text(fs().curKey, 3), "ABC");
}

TEST_F(BtreeExample, FifteenAscendingKeysGiveTwoLeavesAndRootThree) {
  makeAscending(1, 15);
  EXPECT_EQ(fs().root, 3);
  EXPECT_EQ(fs().recCount, 3);
  EXPECT_EQ(fs().keyCount, 15);
  expectNode(1, 0, leafRange(1, 7));
  expectNode(2, 0, leafRange(9, 15));
  expectNode(3, 1, {{K(8), 2, REC(8)}});
  expectSound();
}

// A full leaf of K02, K04 .. K28 takes one more key; the 15 items split
// 7 + 1 + 7 whichever position the new key has; K15, between the 7th and
// the 8th item, moves up itself.
TEST_F(BtreeExample, FullLeafSplitsSevenOneSeven) {
  struct Case {
    int key;
    int up;
  };
  for (Case c : {Case{1, 14}, Case{13, 14}, Case{15, 15}, Case{17, 16}, Case{29, 16}}) {
    SCOPED_TRACE(K(c.key));
    makeTree({2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28});
    ASSERT_EQ(insert(K(c.key), REC(c.key)), REC(c.key));
    std::vector<int> all = {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28};
    all.push_back(c.key);
    std::sort(all.begin(), all.end());
    std::vector<NodeItem> left, right;
    for (int i = 0; i < 7; i++) left.push_back({K(all[static_cast<size_t>(i)]), 0, REC(all[static_cast<size_t>(i)])});
    for (int i = 8; i < 15; i++) right.push_back({K(all[static_cast<size_t>(i)]), 0, REC(all[static_cast<size_t>(i)])});
    EXPECT_EQ(all[7], c.up);
    expectNode(1, 0, left);
    expectNode(2, 0, right);
    expectNode(3, 1, {{K(c.up), 2, REC(c.up)}});
    ASSERT_EQ(filClose(slot), 0);
    slot = -1;
    std::remove(NAME);
  }
}

TEST_F(BtreeExample, DuplicateInUniqueIndexIsRefusedAndNothingWritten) {
  makeAscending(1, 15);
  ASSERT_EQ(filFlush(slot), 0);
  Bytes before = readFile(NAME);
  for (std::string spelled : {"k08", "K03", "k15"}) {
    SCOPED_TRACE(spelled);
    EXPECT_EQ(insert(spelled, 999), REC(std::stoi(spelled.substr(1))));
    EXPECT_FALSE(anyDirtyPage());
    EXPECT_EQ(fs().keyCount, 15);
    EXPECT_EQ(text(fs().curKey, 3), spelled);
  }
  ASSERT_EQ(filFlush(slot), 0);
  EXPECT_EQ(toHex(readFile(NAME)), toHex(before));
}

TEST_F(BtreeExample, DuplicatesTakeSuffixesInInsertionOrder) {
  makeIndex(5, true);
  ASSERT_EQ(keyLen(), 8);
  // The caller's suffix bytes play no part.
  std::vector<uint8_t> k = key("smith");
  k[5] = 0x7f;
  k[7] = 0x01;
  EXPECT_EQ(insert("SMITH", 1), 1);
  EXPECT_EQ(ixInsert(slot, k.data(), 2), 2);
  EXPECT_EQ(insert("Smith", 3), 3);
  EXPECT_EQ(fs().seqNo, 2);
  EXPECT_EQ(insert("JONES", 4), 4);  // a new text keeps suffix 0
  EXPECT_EQ(fs().seqNo, 2);
  expectNode(1, 0,
             {{dupKey("JONES", 5, 0), 0, 4},
              {dupKey("SMITH", 5, 0), 0, 1},
              {dupKey("smith", 5, 1), 0, 2},
              {dupKey("Smith", 5, 2), 0, 3}});
  EXPECT_EQ(get32(headerOnDisk().data() + HDR_SEQNO), 2);

  // Without the key of suffix 0, a search ends before suffix 1, and the
  // next insertion of the text takes the next number.
  EXPECT_EQ(remove("smith"), 1);
  EXPECT_EQ(find("SMITH"), 2);
  EXPECT_EQ(insert("SMITH", 5), 5);
  expectNode(1, 0,
             {{dupKey("JONES", 5, 0), 0, 4},
              {dupKey("smith", 5, 1), 0, 2},
              {dupKey("Smith", 5, 2), 0, 3},
              {dupKey("SMITH", 5, 3), 0, 5}});
  expectSound();
}

// ---- Deletion ------------------------------------------------------------------

TEST_F(BtreeExample, LeafAboveMinimumLosesAKeyAndOnlyItIsWritten) {
  makeAscending(1, 18);
  ASSERT_EQ(filFlush(slot), 0);
  EXPECT_EQ(remove("k12"), REC(12));
  int dirty = 0;
  for (int i = 0; i < CACHE_PAGES; i++)
    if (pagSlot(i)->page != 0 && pagSlot(i)->dirty) {
      dirty++;
      EXPECT_EQ(pagSlot(i)->page, 2);
    }
  EXPECT_EQ(dirty, 1);
  expectNode(2, 0, leaf({9, 10, 11, 13, 14, 15, 16, 17, 18}));
}

TEST_F(BtreeExample, BorrowTwoFromRightSiblingOfTen) {
  makeAscending(1, 18);
  expectNode(2, 0, leafRange(9, 18));
  EXPECT_EQ(remove(K(3)), REC(3));
  // The separator K08 and K09 change sides; K10 becomes the separator.
  expectNode(1, 0, leaf({1, 2, 4, 5, 6, 7, 8, 9}));
  expectNode(2, 0, leafRange(11, 18));
  expectNode(3, 1, {{K(10), 2, REC(10)}});
  EXPECT_EQ(fs().recCount, 3);
  expectSound();
}

TEST_F(BtreeExample, BorrowTwoFromLeftSiblingOfTen) {
  makeTree({5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 1, 2, 3});
  expectNode(1, 0, leaf({1, 2, 3, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(remove(K(15)), REC(15));
  // The rightmost leaf borrows: K11 and the separator K12 move over, K10
  // becomes the separator.
  expectNode(1, 0, leaf({1, 2, 3, 5, 6, 7, 8, 9}));
  expectNode(2, 0, leaf({11, 12, 13, 14, 16, 17, 18, 19}));
  expectNode(3, 1, {{K(10), 2, REC(10)}});
  expectSound();
}

TEST_F(BtreeExample, RightmostLeafMergesIntoLeftSibling) {
  makeAscending(1, 23);
  expectNode(3, 1, {{K(8), 2, REC(8)}, {K(16), 4, REC(16)}});
  EXPECT_EQ(remove(K(20)), REC(20));
  expectNode(2, 0, leafRange(9, 19) + leaf({21, 22, 23}));
  expectNode(3, 1, {{K(8), 2, REC(8)}});
  expectFree(4, 0);
  EXPECT_EQ(fs().freeHead, 4);
  EXPECT_EQ(fs().recCount, 3);
  EXPECT_EQ(fs().root, 3);
  expectSound();
}

TEST_F(BtreeExample, MergeThatEmptiesTheRootShrinksTheTree) {
  makeAscending(1, 15);
  EXPECT_EQ(remove(K(15)), REC(15));
  EXPECT_EQ(fs().root, 1);
  expectNode(1, 0, leafRange(1, 14));
  // The leaf went first, then the old root: the chain is 3, 2.
  expectFree(3, 2);
  expectFree(2, 0);
  EXPECT_EQ(fs().recCount, 1);
  EXPECT_EQ(fs().keyCount, 14);
  expectSound();
  // The next split takes the freed records again, last freed first.
  ASSERT_EQ(insert(K(15), REC(15)), REC(15));
  EXPECT_EQ(fs().root, 2);
  expectNode(3, 0, leafRange(9, 15));
  expectNode(2, 1, {{K(8), 3, REC(8)}});
  EXPECT_EQ(fs().freeHead, 0);
}

TEST_F(BtreeExample, InnerKeyIsReplacedByPredecessorFromLeaf) {
  makeTree({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0});
  EXPECT_EQ(remove(K(8)), REC(8));
  // K07 moves up with its record number; the root item keeps child 2.
  expectNode(3, 1, {{K(7), 2, REC(7)}});
  expectNode(1, 0, leafRange(0, 6));
  expectNode(2, 0, leafRange(9, 15));
  expectSound();
}

TEST_F(BtreeExample, PredecessorLeavingSixMergesWithRightSibling) {
  makeAscending(1, 15);
  EXPECT_EQ(remove(K(8)), REC(8));
  EXPECT_EQ(fs().root, 1);
  expectNode(1, 0, leafRange(1, 7) + leafRange(9, 15));
  EXPECT_EQ(fs().keyCount, 14);
  expectSound();
}

TEST_F(BtreeExample, DeletingTheOnlyKeyEmptiesTheIndex) {
  makeIndex(3);
  ASSERT_EQ(insert("ABC", 5), 5);
  EXPECT_EQ(remove("abc"), 5);
  EXPECT_EQ(fs().root, 0);
  EXPECT_EQ(fs().recCount, 0);
  EXPECT_EQ(fs().keyCount, 0);
  EXPECT_EQ(fs().freeHead, 1);
  long reads = plCalls(PL_READ);
  EXPECT_EQ(find("ABC"), 0);
  EXPECT_EQ(remove("ABC"), 0);
  EXPECT_EQ(plCalls(PL_READ), reads);
  expectSound();
}

TEST_F(BtreeExample, AbsentKeyIsNotDeletedAndNothingWritten) {
  makeAscending(1, 15);
  ASSERT_EQ(filFlush(slot), 0);
  Bytes before = readFile(NAME);
  EXPECT_EQ(remove("K99"), 0);
  EXPECT_EQ(remove("K00"), 0);
  EXPECT_FALSE(anyDirtyPage());
  EXPECT_EQ(fs().keyCount, 15);
  ASSERT_EQ(filFlush(slot), 0);
  EXPECT_EQ(toHex(readFile(NAME)), toHex(before));
}

TEST_F(BtreeExample, DeleteAtCursorRemovesExactlyThatDuplicate) {
  makeIndex(5, true);
  for (int32_t r : {7, 3, 9}) ASSERT_EQ(insert("SMITH", r), r);
  ASSERT_EQ(ixFindExact(slot, key("smith").data(), 3), 3);
  EXPECT_EQ(ixDelete(slot, nullptr), 3);
  EXPECT_EQ(fs().depth, 0);
  // With a key, the oldest of the duplicates goes.
  EXPECT_EQ(remove("SMITH"), 7);
  EXPECT_EQ(find("SMITH"), 9);
  expectSound();
}

// ---- Lookup and cursor ------------------------------------------------------------

TEST_F(BtreeExample, SeekFindsFirstTextNotBelow) {
  makeIndex(4);
  ASSERT_EQ(insert("ABC", 1), 1);
  ASSERT_EQ(insert("ABD", 2), 2);
  struct Case {
    const char* seek;
    int32_t rec;
    const char* text;
  };
  for (Case c : {Case{"abc", 1, "ABC"}, Case{"abcd", 2, "ABD"}, Case{"AB", 1, "ABC"}, Case{"", 1, "ABC"},
                 Case{"abd", 2, "ABD"}, Case{"abe", 2, "ABD"}, Case{"ZZZZ", 2, "ABD"}}) {
    SCOPED_TRACE(c.seek);
    uint8_t buf[24] = {};
    EXPECT_EQ(ixSeek(slot, key(c.seek).data(), buf), c.rec);
    EXPECT_EQ(text(buf, 4), c.text);
  }
}

TEST_F(BtreeExample, SmithSevenThreeNine) {
  makeIndex(5, true);
  ASSERT_EQ(insert("ADAMS", 1), 1);
  for (int32_t r : {7, 3, 9}) ASSERT_EQ(insert("SMITH", r), r);
  ASSERT_EQ(insert("TAYLOR", 2), 2);
  uint8_t buf[24] = {};
  EXPECT_EQ(ixSeek(slot, key("smith").data(), buf), 7);
  EXPECT_EQ(find("Smith"), 7);
  EXPECT_EQ(ixFindExact(slot, key("SMITH").data(), 9), 9);
  EXPECT_EQ(get3(fs().curKey + 5), 2);  // the cursor stands on that entry
  EXPECT_EQ(ixNext(slot, buf), 2);
  EXPECT_EQ(ixFindExact(slot, key("SMITH").data(), 3), 3);
  EXPECT_EQ(ixFindExact(slot, key("SMITH").data(), 4), 0);
  EXPECT_EQ(ixFindExact(slot, key("SMITH").data(), 2), 0);  // TAYLOR's record
  EXPECT_EQ(ixFindExact(slot, key("JONES").data(), 1), 0);
}

TEST_F(BtreeExample, StepsCrossNodeBoundariesBothWays) {
  makeAscending(1, 15);
  uint8_t buf[24] = {};
  EXPECT_EQ(ixFirst(slot, buf), REC(1));
  for (int i = 2; i <= 15; i++) {
    ASSERT_EQ(ixNext(slot, buf), REC(i));
    ASSERT_EQ(text(buf, 3), K(i));
  }
  EXPECT_EQ(ixNext(slot, buf), REC(15));  // the end: the last key again
  EXPECT_EQ(ixPrev(slot, buf), REC(14));
  EXPECT_EQ(ixLast(slot, buf), REC(15));
  for (int i = 14; i >= 1; i--) ASSERT_EQ(ixPrev(slot, buf), REC(i));
  EXPECT_EQ(ixPrev(slot, buf), REC(1));  // the start: the first key again
  EXPECT_EQ(ixNext(slot, buf), REC(2));

  // From the last key of a leaf to the separator, which stands in the root.
  ASSERT_EQ(find(K(7)), REC(7));
  EXPECT_EQ(ixNext(slot, buf), REC(8));
  EXPECT_EQ(fs().depth, 1);
  EXPECT_EQ(ixNext(slot, buf), REC(9));
  EXPECT_EQ(fs().depth, 2);
  EXPECT_EQ(ixPrev(slot, buf), REC(8));
  EXPECT_EQ(ixPrev(slot, buf), REC(7));
}

TEST_F(BtreeExample, StepsFromAnAbsentKey) {
  makeTree({2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30});
  uint8_t buf[24] = {};
  struct Case {
    int absent, next, prev;
  };
  // 15 ends past the last key of leaf 1; 1 and 31 lie beyond the ends.
  for (Case c : {Case{15, 16, 14}, Case{17, 18, 16}, Case{1, 2, 2}, Case{31, 30, 30}}) {
    SCOPED_TRACE(K(c.absent));
    ASSERT_EQ(find(K(c.absent)), 0);
    EXPECT_EQ(ixNext(slot, buf), REC(c.next));
    ASSERT_EQ(find(K(c.absent)), 0);
    EXPECT_EQ(ixPrev(slot, buf), REC(c.prev));
  }
}

TEST_F(BtreeExample, OneKeyIsFirstLastNextAndPrev) {
  makeIndex(3);
  ASSERT_EQ(insert("ABC", 5), 5);
  uint8_t buf[24] = {};
  EXPECT_EQ(ixFirst(slot, buf), 5);
  EXPECT_EQ(ixNext(slot, buf), 5);
  EXPECT_EQ(ixLast(slot, buf), 5);
  EXPECT_EQ(ixPrev(slot, buf), 5);
}

TEST_F(BtreeExample, EmptyIndexAnswersZeroAndTouchesNothing) {
  makeIndex(3);
  fs().depth = 3;
  fs().path[0] = 77;
  uint8_t buf[24];
  std::memset(buf, 0xAA, sizeof buf);
  long reads = plCalls(PL_READ);
  EXPECT_EQ(find("ABC"), 0);
  EXPECT_EQ(ixFirst(slot, buf), 0);
  EXPECT_EQ(ixLast(slot, buf), 0);
  EXPECT_EQ(ixNext(slot, buf), 0);
  EXPECT_EQ(ixPrev(slot, buf), 0);
  EXPECT_EQ(ixSeek(slot, key("ABC").data(), buf), 0);
  EXPECT_EQ(remove("ABC"), 0);
  EXPECT_EQ(plCalls(PL_READ), reads);
  EXPECT_EQ(buf[0], 0xAA);
  EXPECT_EQ(buf[23], 0xAA);
  EXPECT_EQ(fs().depth, 3);
  EXPECT_EQ(fs().path[0], 77);
  fs().depth = 0;
}

TEST_F(BtreeExample, CursorWithoutPositionCannotStep) {
  makeAscending(1, 15);
  ASSERT_EQ(remove(K(3)), REC(3));
  EXPECT_EQ(fs().depth, 0);
  uint8_t buf[24] = {};
  EXPECT_EQ(ixNext(slot, buf), -1);
  EXPECT_EQ(ixPrev(slot, buf), -1);
  EXPECT_EQ(ixFirst(slot, buf), REC(1));
  EXPECT_EQ(ixNext(slot, buf), REC(2));
}

TEST_F(BtreeExample, SavedCursorReturnsToItsPosition) {
  makeAscending(1, 15);
  uint8_t buf[24] = {};
  ASSERT_EQ(find(K(6)), REC(6));
  SavedCursor saved{};
  ixSaveCursor(slot, &saved);
  EXPECT_EQ(ixNext(slot, buf), REC(7));
  EXPECT_EQ(ixNext(slot, buf), REC(8));
  ixRestoreCursor(slot, &saved);
  EXPECT_EQ(ixNext(slot, buf), REC(7));
  EXPECT_EQ(ixNext(slot, buf), REC(8));
}

TEST_F(BtreeExample, LocateFindsTheExactDuplicate) {
  makeIndex(5, true);
  for (int32_t r : {7, 3, 9}) ASSERT_EQ(insert("SMITH", r), r);
  std::string full = dupKey("smith", 5, 1);
  EXPECT_EQ(ixLocate(slot, reinterpret_cast<const uint8_t*>(full.data())), 3);
  uint8_t buf[24] = {};
  EXPECT_EQ(ixNext(slot, buf), 9);
  full = dupKey("SMITH", 5, 5);
  EXPECT_EQ(ixLocate(slot, reinterpret_cast<const uint8_t*>(full.data())), 0);
  // The suffix given to ixLocate does not leak into the next search.
  EXPECT_EQ(find("SMITH"), 7);
}

TEST_F(BtreeExample, KeyBufferGetsTheTextAsStoredWithoutSuffix) {
  makeIndex(6, true);
  std::vector<uint8_t> k = key("AB");
  k[3] = 'x';  // after the NUL: kept, never compared
  ASSERT_EQ(ixInsert(slot, k.data(), 1), 1);
  ASSERT_EQ(insert("ab", 2), 2);
  uint8_t buf[24];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(ixFirst(slot, buf), 1);
  EXPECT_EQ(toHex(Bytes(buf, buf + 7)), toHex(hex("41 42 00 78 00 00 ee")));
  EXPECT_EQ(ixNext(slot, buf), 2);
  EXPECT_EQ(toHex(Bytes(buf, buf + 7)), toHex(hex("61 62 00 00 00 00 ee")));
}

}  // namespace
