// Limits of the B-tree layer: the 20-entry page stack, an exhausted heap,
// the sequence counter at its last number, and the packed node at its
// largest key length and with large node numbers.
#include <unistd.h>

#include "btree/btree_int.h"
#include "platform/platform.h"
#include "tests/support/btree_util.h"

namespace {

class BtreeLimits : public IndexTest {
 protected:
  // In a death test child: what nodAlloc prints on standard output is
  // sent to standard error, where EXPECT_EXIT can match it.
  static void stdoutToStderr() {
    std::fflush(stdout);
    dup2(2, 1);
  }
  void makeTree(int keys) {
    makeIndex(3);
    for (int i = 1; i <= keys; i++) {
      char k[4];
      std::snprintf(k, sizeof k, "%03d", i);
      ASSERT_EQ(insert(k, i), i);
    }
  }
};

using BtreeLimitsDeathTest = BtreeLimits;

TEST_F(BtreeLimitsDeathTest, TwentyFirstNodeWithoutFreeAllEndsWithStatus255) {
  makeTree(1);
  struct Case {
    const char* what;
    bool useNew;
  };
  for (Case c : {Case{"nodRead", false}, Case{"nodNew", true}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          stdoutToStderr();
          Node n[21];
          for (int round = 0; round < 2; round++) {  // nodFreeAll gives all 20 back
            for (int i = 0; i < 20; i++) c.useNew ? (void)nodNew(slot, &n[i]) : (void)nodRead(slot, 1, &n[i]);
            nodFreeAll();
          }
          for (int i = 0; i < 21; i++) c.useNew ? (void)nodNew(slot, &n[i]) : (void)nodRead(slot, 1, &n[i]);
          std::exit(0);
        },
        ::testing::ExitedWithCode(255), "^nodAlloc: no page stack space left\n\n$");
  }
}

TEST_F(BtreeLimitsDeathTest, ExhaustedHeapEndsWithStatus1) {
  makeTree(20);
  EXPECT_EXIT(
      {
        stdoutToStderr();
        plFaultAt(PL_ALLOC, 1, PL_FAIL);
        (void)ixFind(slot, key("007").data());
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "^nodAlloc: can't allocate any more space\n\n$");
}

TEST_F(BtreeLimits, DeepOperationsStayWithinThePageStack) {
  // Height 3 with a deletion that rebalances at every level: 3h - 2 = 7
  // entries at most, far from the 20.
  makeTree(400);
  ASSERT_EQ(filFlush(slot), 0);
  TreeStats st{};
  ASSERT_EQ(ixCheck(slot, nullptr, nullptr, &st), 0);
  ASSERT_EQ(st.height, 3);
  for (int i = 1; i <= 400; i++) {
    char k[4];
    std::snprintf(k, sizeof k, "%03d", i);
    ASSERT_EQ(remove(k), i);
  }
  EXPECT_EQ(fs().root, 0);
  EXPECT_EQ(fs().recCount, 0);
}

// ---- Sequence counter --------------------------------------------------------------

TEST_F(BtreeLimits, DuplicateBeyondTheLastSequenceNumberIsRefused) {
  makeIndex(5, true);
  for (int32_t r = 1; r <= 20; r++) ASSERT_EQ(insert("SMITH", r), r);  // two levels
  fs().seqNo = 0xFFFFFE;
  ASSERT_EQ(insert("smith", 21), 21);  // takes the last number
  ASSERT_EQ(filFlush(slot), 0);
  Bytes before = readFile(NAME);

  EXPECT_EQ(insert("Smith", 22), -1);
  EXPECT_EQ(fs().keyCount, 21);
  EXPECT_EQ(fs().seqNo, 0xFFFFFF);
  for (int i = 0; i < CACHE_PAGES; i++) EXPECT_FALSE(pagSlot(i)->page != 0 && pagSlot(i)->dirty);
  ASSERT_EQ(filFlush(slot), 0);
  EXPECT_EQ(toHex(readFile(NAME)), toHex(before));

  // A text not yet present needs no number.
  EXPECT_EQ(insert("JONES", 23), 23);
  EXPECT_EQ(ixFindExact(slot, key("SMITH").data(), 21), 21);
  EXPECT_EQ(get3(fs().curKey + 5), 0xFFFFFF);
  EXPECT_EQ(problemText(), "");
}

// ---- Packed nodes --------------------------------------------------------------------

TEST_F(BtreeLimits, KeyLength20FillsThe369BytePage) {
  makeIndex(20);
  ASSERT_EQ(recLen(), 369);
  std::vector<NodeItem> items;
  for (int i = 0; i < 14; i++) {
    std::string k(20, static_cast<char>('A' + i));
    ASSERT_EQ(ixInsert(slot, key(k).data(), 0xABCD00 + i), 0xABCD00 + i);
    items.push_back({k, 0, 0xABCD00 + i});
  }
  Bytes rec = nodeOnDisk(1);
  EXPECT_EQ(toHex(rec), toHex(packNode(20, 0, items)));
  // The last record number ends at offset 367; 368 stays zero.
  EXPECT_EQ(toHex(Bytes(rec.begin() + 362, rec.end())), "00 00 00 ab cd 0d 00");
}

TEST_F(BtreeLimits, NumbersAreThreeBytesMostSignificantFirst) {
  makeIndex(4, true);
  skipIntegrityCheck("a node written by hand, which no tree counts");
  Node n{};
  int32_t no = nodNew(slot, &n);
  ASSERT_EQ(no, 1);
  n.count = 2;
  n.leftChild = 256;
  std::string k0 = dupKey(std::string("a\0z", 3), 4, 0x010203);  // a byte after the NUL
  std::string k1 = dupKey("b", 4, 0xFFFFFF);
  std::memcpy(n.items[0].key, k0.data(), 7);
  std::memcpy(n.items[1].key, k1.data(), 7);
  n.items[0] = {n.items[0].key, 0x123456, 1};
  n.items[1] = {n.items[1].key, 0xFFFFFF, 0x800000};
  ASSERT_EQ(nodWrite(slot, no, &n), 0);
  nodFreeAll();
  Bytes expected = hex("02 000100  61007a00 010203 000001 123456  62000000 ffffff 800000 ffffff");
  expected.resize(static_cast<size_t>(recLen()), 0);
  EXPECT_EQ(toHex(nodeOnDisk(1)), toHex(expected));

  Node back{};
  ASSERT_EQ(nodRead(slot, 1, &back), 0);
  EXPECT_EQ(back.count, 2);
  EXPECT_EQ(back.leftChild, 256);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.items[0].key), 7), k0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.items[1].key), 7), k1);
  EXPECT_EQ(back.items[0].child, 1);
  EXPECT_EQ(back.items[0].recNo, 0x123456);
  EXPECT_EQ(back.items[1].child, 0x800000);
  EXPECT_EQ(back.items[1].recNo, 0xFFFFFF);
  // The slots beyond the count are zeroed key storage.
  EXPECT_EQ(back.items[13].key[0], 0);
  nodFreeAll();
}

TEST_F(BtreeLimits, SlotsBeyondTheCountAreWrittenAsZeros) {
  makeIndex(3);
  for (int i = 1; i <= 10; i++) ASSERT_EQ(insert(std::string(1, static_cast<char>('A' + i)) + "xy", i), i);
  for (int i = 8; i <= 10; i++) ASSERT_EQ(remove(std::string(1, static_cast<char>('A' + i)) + "xy"), i);
  Bytes rec = nodeOnDisk(1);
  ASSERT_EQ(rec[0], 7);
  EXPECT_EQ(toHex(Bytes(rec.begin() + 4 + 7 * 9, rec.end())), toHex(Bytes(rec.size() - 4 - 7 * 9, 0)));
}

}  // namespace
