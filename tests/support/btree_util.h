// Verbs of the B-tree tests: make an index, insert and delete by text,
// read a node record as it lies in the file, pack the node a test expects,
// damage a byte of a node, reopen, and run the invariant check.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "platform/platform.h"
#include "tests/support/testutil.h"

// One item of an expected node: key bytes as stored (suffix included in an
// index with duplicates), child, record number.
struct NodeItem {
  std::string key;
  int32_t child;
  int32_t recNo;
};

// The packed record of a node: the bytes nodWrite leaves, zeros after the
// last item.
inline Bytes packNode(int keyLen, int32_t leftChild, const std::vector<NodeItem>& items) {
  Bytes rec(static_cast<size_t>(nodeRecLen(keyLen)), 0);
  rec[0] = static_cast<uint8_t>(items.size());
  put3(leftChild, rec.data() + 1);
  uint8_t* p = rec.data() + NODE_ITEMS_OFF;
  for (const NodeItem& it : items) {
    std::memcpy(p, it.key.data(), std::min(it.key.size(), static_cast<size_t>(keyLen)));
    put3(it.child, p + keyLen);
    put3(it.recNo, p + keyLen + 3);
    p += nodeItemSize(keyLen);
  }
  return rec;
}

// Key text followed by the 3-byte suffix, as stored in an index with
// duplicates whose text length is textLen.
inline std::string dupKey(const std::string& text, int textLen, int32_t suffix) {
  std::string k = text;
  k.resize(static_cast<size_t>(textLen), '\0');
  uint8_t s[3];
  put3(suffix, s);
  k.append(reinterpret_cast<const char*>(s), 3);
  return k;
}

// A fixture owning one index file "ix.nx0" in the test's directory.
class IndexTest : public TempDirTest {
 protected:
  int slot = -1;
  static constexpr const char* NAME = "ix.nx0";

  // At the end of every test the index, when open, passes ixCheck, unless
  // the test opted out: a test that damages the index on purpose says why.
  void skipIntegrityCheck(const char* why) { skipWhy = why; }

  void TearDown() override {
    nodFreeAll();
    plFaultReset();
    if (slot >= 0 && skipWhy == nullptr) {
      EXPECT_EQ(problemText(), "") << "at the end of the test, " << NAME;
    }
    if (slot >= 0) (void)filClose(slot);  // checked above, or opted out
    slot = -1;
    TempDirTest::TearDown();
  }

  // Creates and opens the index; textLen is the key text without suffix.
  void makeIndex(int textLen, bool dups = false) {
    ASSERT_EQ(filCreate(NAME, static_cast<int16_t>(textLen), FILE_INDEX, dups ? 1 : 0), 0);
    slot = filOpen(NAME);
    ASSERT_GE(slot, 0);
  }

  FileSlot& fs() { return *filSlot(slot); }
  int keyLen() { return fs().keyLen; }
  int recLen() { return filRecLen(slot); }

  // A caller's key buffer: the text, NUL padded to 24 bytes.
  static std::vector<uint8_t> key(const std::string& text) {
    std::vector<uint8_t> k(24, 0);
    std::memcpy(k.data(), text.data(), std::min<size_t>(text.size(), 24));
    return k;
  }

  int32_t insert(const std::string& text, int32_t recNo) {
    return ixInsert(slot, key(text).data(), recNo);
  }
  int32_t remove(const std::string& text) { return ixDelete(slot, key(text).data()); }
  int32_t find(const std::string& text) { return ixFind(slot, key(text).data()); }

  // Key text of a cursor step, without the padding NULs.
  static std::string text(const uint8_t* buf, int n) {
    std::string s(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    return s.substr(0, s.find('\0'));
  }

  // Record n as it lies in the file after a flush.
  Bytes nodeOnDisk(int32_t n) {
    EXPECT_EQ(filFlush(slot), 0);
    Bytes file = readFile(NAME);
    size_t off = static_cast<size_t>(HEADER_SIZE + (n - 1) * recLen());
    if (file.size() < off + static_cast<size_t>(recLen())) return {};
    return Bytes(file.begin() + static_cast<long>(off), file.begin() + static_cast<long>(off) + recLen());
  }

  Bytes headerOnDisk() {
    EXPECT_EQ(filFlush(slot), 0);
    Bytes file = readFile(NAME);
    return Bytes(file.begin(), file.begin() + HEADER_SIZE);
  }

  void reopen() {
    ASSERT_EQ(filClose(slot), 0);
    slot = filOpen(NAME);
    ASSERT_GE(slot, 0);
  }

  // Overwrites bytes of node n on disk, starting at offset off of the
  // record, and reopens the file so that nothing cached hides the damage.
  void damage(int32_t n, int off, const Bytes& bytes) {
    ASSERT_EQ(filClose(slot), 0);
    Bytes file = readFile(NAME);
    size_t at = static_cast<size_t>(HEADER_SIZE + (n - 1) * nodeRecLen(keyLenOnDisk(file)) + off);
    ASSERT_LE(at + bytes.size(), file.size());
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<long>(at));
    writeFile(NAME, file);
    slot = filOpen(NAME);
    ASSERT_GE(slot, 0);
  }

  static int keyLenOnDisk(const Bytes& file) { return get16(file.data() + HDR_KEYLEN); }

 private:
  const char* skipWhy = nullptr;

 protected:

  // The problems ixCheck reports, one string per problem.
  std::vector<std::string> problems() {
    std::vector<std::string> found;
    int n = ixCheck(
        slot,
        [](void* ctx, int32_t, const char* what) {
          static_cast<std::vector<std::string>*>(ctx)->push_back(what);
        },
        &found);
    EXPECT_EQ(n, static_cast<int>(found.size()));
    return found;
  }
  std::string problemText() {
    std::string all;
    for (const std::string& p : problems()) all += p + "\n";
    return all;
  }
};
