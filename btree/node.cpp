// Packing and unpacking of nodes, and the page stack: the table of 20
// blocks (the image of a node read, the key storage of a node made) that
// every node read or created during one index operation takes, released
// in bulk by nodFreeAll.
#include <cstring>

#include "btree/btree_int.h"
#include "platform/platform.h"

namespace {

struct PageStackEntry {
  int16_t inUse;
  void* block;
};

PageStackEntry pageStack[PAGE_STACK];
// Entries are only ever released all together, so the ones in use are
// always the first `taken`.
int taken = 0;

uint8_t* takeKeyArea(int keyLen) {
  return static_cast<uint8_t*>(nodAlloc(static_cast<size_t>(NODE_ITEMS * (keyLen + 1))));
}

// A block of the page stack, not cleared (its caller fills all of it); the
// program ends, as with nodAlloc, when none can be had.
void* takeBlock(size_t size);

// Copies a key of 1..20 bytes with fixed-size moves (two overlapping ones),
// which the compiler turns into a few loads and stores instead of a call.
inline void copyKey(uint8_t* dst, const uint8_t* src, int n) {
  static_assert(MAX_KEY_LEN <= 32);
  if (n >= 16) {
    std::memcpy(dst, src, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else {
    for (int i = 0; i < n; i++) dst[i] = src[i];
  }
}

void pointKeys(Node* node, uint8_t* area, int keyLen) {
  for (int i = 0; i < NODE_ITEMS; i++) node->items[i].key = area + i * (keyLen + 1);
}

}  // namespace

bool nodDecode(const uint8_t* rec, int keyLen, uint8_t* keyArea, Node* node) {
  int count = static_cast<int8_t>(rec[NODE_COUNT_OFF]);
  if (count < 0 || count > NODE_ITEMS) return false;
  node->count = static_cast<int16_t>(count);
  node->image = nullptr;
  node->lazy = false;
  // Every number is followed by another byte of the record (the last one by
  // the spare byte), so each is read with one load.
  static_assert(NODE_SPARE_LEN >= 1, "get3Padded reads one byte past a number");
  node->leftChild = get3Padded(rec + NODE_LEFT_OFF);
  const uint8_t* p = rec + NODE_ITEMS_OFF;
  uint8_t* key = keyArea;
  int i = 0;
  for (; i < count; i++, p += nodeItemSize(keyLen), key += keyLen + 1) {
    Item& it = node->items[i];
    it.key = key;
    copyKey(key, p, keyLen);
    it.child = get3Padded(p + keyLen);
    it.recNo = get3Padded(p + keyLen + 3);
  }
  // The items past the count as a fresh node has them, so that the node is
  // whole whatever the caller's copy held before.
  for (; i < NODE_ITEMS; i++, key += keyLen + 1) node->items[i] = Item{key, 0, 0};
  return true;
}

void nodEncode(const Node* node, int keyLen, uint8_t* rec) {
  std::memset(rec, 0, static_cast<size_t>(nodeRecLen(keyLen)));
  rec[NODE_COUNT_OFF] = static_cast<uint8_t>(node->count);
  // Each number is followed by a byte written after it (the next number,
  // the next key) or left zero (the spare byte, the keys past the count),
  // so each is written with one store that clears the byte after it.
  static_assert(NODE_SPARE_LEN >= 1, "put3Padded writes one byte past a number");
  put3Padded(node->leftChild, rec + NODE_LEFT_OFF);
  uint8_t* p = rec + NODE_ITEMS_OFF;
  for (int i = 0; i < node->count; i++, p += nodeItemSize(keyLen)) {
    const Item& it = node->items[i];
    copyKey(p, it.key, keyLen);
    put3Padded(it.child, p + keyLen);
    put3Padded(it.recNo, p + keyLen + 3);
  }
}

namespace {

// Reads record n into a fresh image, a block of the page stack, and takes
// its count and leftmost child; 0, or -1 when it cannot be read or its
// count is not 0..14. The items are left to nodWhole or the accessors.
int readImage(int slot, int32_t n, Node* node) {
  const uint8_t* rec = pagRead(slot, n);
  if (rec == nullptr) return -1;
  int count = static_cast<int8_t>(rec[NODE_COUNT_OFF]);
  if (count < 0 || count > NODE_ITEMS) return -1;
  const int keyLen = filSlot(slot)->keyLen;
  const size_t len = static_cast<size_t>(nodeRecLen(keyLen));
  // takeBlock is no cache call, so the page stays valid while it is copied.
  auto* image = static_cast<uint8_t*>(takeBlock(len));
  std::memcpy(image, rec, len);
  node->image = image;
  node->count = static_cast<int16_t>(count);
  node->leftChild = get3Padded(image + NODE_LEFT_OFF);
  return 0;
}

const uint8_t* itemInImage(int slot, const Node* node, int i) {
  return node->image + NODE_ITEMS_OFF + i * nodeItemSize(filSlot(slot)->keyLen);
}

}  // namespace

int nodRead(int slot, int32_t n, Node* node) {
  if (readImage(slot, n, node) != 0) return -1;
  node->lazy = true;
  nodWhole(slot, node);
  return 0;
}

int nodReadKeys(int slot, int32_t n, Node* node) {
  if (readImage(slot, n, node) != 0) return -1;
  node->lazy = true;
  return node->count >= 1 ? 0 : -1;
}

int32_t nodChild(int slot, const Node* node, int i) {
  if (!node->lazy) return node->items[i].child;
  return get3Padded(itemInImage(slot, node, i) + filSlot(slot)->keyLen);
}

int32_t nodRecNo(int slot, const Node* node, int i) {
  if (!node->lazy) return node->items[i].recNo;
  return get3Padded(itemInImage(slot, node, i) + filSlot(slot)->keyLen + 3);
}

void nodWhole(int slot, Node* node) {
  if (!node->lazy) return;
  node->lazy = false;
  const int keyLen = filSlot(slot)->keyLen;
  uint8_t* p = node->image + NODE_ITEMS_OFF;
  int i = 0;
  for (; i < node->count; i++, p += nodeItemSize(keyLen))
    node->items[i] = Item{p, get3Padded(p + keyLen + 3), get3Padded(p + keyLen)};
  // The items past the count as a fresh node has them, so that the node is
  // whole whatever the caller's copy held before (their keys are the
  // image's unused bytes).
  for (; i < NODE_ITEMS; i++, p += nodeItemSize(keyLen)) node->items[i] = Item{p, 0, 0};
}

int nodReadLive(int slot, int32_t n, Node* node) {
  if (nodRead(slot, n, node) != 0) return -1;
  return node->count >= 1 ? 0 : -1;
}

int nodWrite(int slot, int32_t n, const Node* node) {
  const FileSlot& s = *filSlot(slot);
  uint8_t* rec = pagWrite(slot, n);
  if (rec == nullptr) return -1;
  nodEncode(node, s.keyLen, rec);
  return 0;
}

void nodCopyItem(int slot, Item* dst, const Item* src) {
  // Two keys are the same storage or apart (each has its own keyLen + 1
  // bytes), so the fixed-size moves need no overlap handling.
  if (dst->key != src->key) copyKey(dst->key, src->key, filSlot(slot)->keyLen);
  dst->recNo = src->recNo;
  dst->child = src->child;
}

int32_t nodNew(int slot, Node* node) {
  int keyLen = filSlot(slot)->keyLen;
  pointKeys(node, takeKeyArea(keyLen), keyLen);
  node->image = nullptr;
  node->lazy = false;
  node->count = 0;
  node->leftChild = 0;
  for (Item& it : node->items) it.recNo = it.child = 0;
  return filAlloc(slot);
}

namespace {

void* takeBlock(size_t size) {
  void* block = plAlloc(size);
  if (block == nullptr) {
    plOut("nodAlloc: can't allocate any more space\n\n");
    plExit(1);
  }
  if (taken < PAGE_STACK) {
    pageStack[taken++] = PageStackEntry{1, block};
    return block;
  }
  plOut("nodAlloc: no page stack space left\n\n");
  plExit(255);
}

}  // namespace

void* nodAlloc(size_t size) {
  void* block = takeBlock(size);
  std::memset(block, 0, size);
  return block;
}

void nodFreeAll() {
  for (int i = 0; i < taken; i++) {
    plFree(pageStack[i].block);
    pageStack[i] = PageStackEntry{0, nullptr};
  }
  taken = 0;
}
