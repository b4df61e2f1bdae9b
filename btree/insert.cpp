// Search and insertion: one recursive descent from the root. In search
// mode it leaves the cursor at the key or where it would be; in insertion
// mode the new key goes into its leaf on the way back up, full nodes split
// into 7 + 1 + 7 items, and a split root grows a new root above it.
#include <cstring>

#include "btree/btree_int.h"

namespace {
uint8_t pendingKey[MAX_KEY_LEN + 1];
}

namespace dbmove::btree {
uint8_t ixSearchKey[MAX_KEY_LEN + 1];
int32_t ixInsertRecNo;
int32_t ixResult;
int16_t ixInsertMode;
int16_t ixPending;
Node ixRootNode;
bool ixSeqExhausted;
Item ixPendingItem = {pendingKey, 0, 0};
}  // namespace dbmove::btree

namespace {

// A failed insertion is taken back by the undo log: the tree is as it was,
// or the file is marked damaged and never flushed clean.
int failInsertion(int slot) {
  ixUndoFail(slot);
  nodFreeAll();
  return -1;
}

// nodNew, noting the node in the undo log.
int32_t newNode(int slot, Node* node) {
  bool atEnd = filSlot(slot)->freeHead == 0;
  int32_t n = nodNew(slot, node);
  if (n > 0) ixUndoAlloc(slot, n, atEnd);
  return n;
}

int writeNode(int slot, int32_t n, const Node* node) {
  if (nodWrite(slot, n, node) != 0) return -1;
  ixUndoChanged();
  return 0;
}

void resetCursor(FileSlot& s) {
  std::memset(s.path, 0, sizeof s.path);
  std::memset(s.curKey, 0, sizeof s.curKey);
  s.path[0] = s.root;
  s.depth = 1;
}

}  // namespace

int32_t ixSearch(int slot, const uint8_t* key, int32_t recNo, bool keepSuffix) {
  filInit();
  nodFreeAll();  // what a failed operation left taken
  FileSlot& s = *filSlot(slot);
  // A damaged index takes no more changes: they could only build on it.
  if (ixInsertMode && filDamaged(slot)) return -1;
  if (ixInsertMode) ixUndoBegin(slot);
  ixResult = 0;
  ixSeqExhausted = false;
  std::memmove(ixSearchKey, key, static_cast<size_t>(s.keyLen));
  if (s.dups && !keepSuffix) std::memset(ixSearchKey + s.keyLen - SUFFIX_LEN, 0, SUFFIX_LEN);
  ixInsertRecNo = recNo;
  resetCursor(s);
  if (s.recCount != 0 || s.root != 0) {
    if (s.root == 0 || nodReadKeys(slot, s.root, &ixRootNode) != 0) return ixInsertMode ? failInsertion(slot) : -1;
  }
  if (ixSearchNode(slot, &ixRootNode, &ixPendingItem, s.root) != 0) return ixInsertMode ? failInsertion(slot) : -1;
  if (ixPending && ixInsertMode) {
    int32_t oldRoot = s.root;
    int32_t n = newNode(slot, &ixRootNode);
    if (n < 0) return failInsertion(slot);
    ixRootNode.count = 1;
    ixRootNode.leftChild = oldRoot;
    nodCopyItem(slot, &ixRootNode.items[0], &ixPendingItem);
    // The tree takes its new root only once the root is written.
    if (writeNode(slot, n, &ixRootNode) != 0) return failInsertion(slot);
    s.root = n;
  }
  nodFreeAll();
  return ixResult;
}

int ixSearchNode(int slot, Node* node, Item* up, int32_t nodeNo) {
  FileSlot& s = *filSlot(slot);
  if (nodeNo == 0) {
    if (ixInsertMode && ixSeqExhausted) return -1;
    ixPending = 1;
    std::memcpy(s.curKey, ixSearchKey, static_cast<size_t>(s.keyLen));
    std::memcpy(up->key, ixSearchKey, static_cast<size_t>(s.keyLen));
    up->child = 0;
    up->recNo = ixInsertRecNo;
    if (ixInsertMode) {
      s.keyCount++;
      ixResult = ixInsertRecNo;
    }
    return 0;
  }
  int mid, hi;
  if (ixBinarySearch(slot, node, &mid, &hi) == 0) {
    ixResult = nodRecNo(slot, node, mid);
    std::memcpy(s.curKey, ixSearchKey, static_cast<size_t>(s.keyLen));
    ixPending = 0;
    return 0;
  }
  int32_t child = hi == -1 ? node->leftChild : nodChild(slot, node, hi);
  // Not cleared: read into below when there is a child, and not
  // looked at when there is none (this runs on every level of every insert).
  Node below;
  uint8_t upKey[MAX_KEY_LEN + 2] = {};
  Item carried = {upKey, 0, 0};
  // An insertion changes this node only when the key goes in here or the
  // child splits, which only a full child does: only then does the undo
  // log need its image, taken from the node before anything touches it.
  if (child != 0) {
    if (s.depth >= MAX_DEPTH) return -1;  // deeper than any sound tree: a cycle
    s.path[s.depth++] = child;
    if (nodReadKeys(slot, child, &below) != 0) return -1;
    if (ixInsertMode && below.count >= NODE_ITEMS) ixUndoImage(slot, nodeNo, node);
  } else if (ixInsertMode) {
    ixUndoImage(slot, nodeNo, node);
  }
  if (ixSearchNode(slot, &below, &carried, child) != 0) return -1;
  if (ixPending && ixInsertMode) {
    nodWhole(slot, node);
    if (ixPutItem(slot, node, &carried, hi, up) != 0) return -1;
    if (writeNode(slot, nodeNo, node) != 0) return -1;
  }
  if (!ixInsertMode) ixPending = 0;
  return 0;
}

namespace {

// A full node and the item that does not fit make NODE_ITEMS + 1: the
// first SPLIT_LEFT stay, the one at SPLIT_UP goes up to the parent, the
// last SPLIT_RIGHT move to the new node on the right.
constexpr int SPLIT_LEFT = MIN_ITEMS;
constexpr int SPLIT_UP = SPLIT_LEFT;
constexpr int SPLIT_RIGHT = NODE_ITEMS - SPLIT_LEFT;
static_assert(SPLIT_LEFT + 1 + SPLIT_RIGHT == NODE_ITEMS + 1);
static_assert(SPLIT_LEFT >= MIN_ITEMS && SPLIT_RIGHT >= MIN_ITEMS, "both halves are sound nodes");

}  // namespace

int ixPutItem(int slot, Node* node, const Item* item, int p, Item* up) {
  Item* it = node->items;
  if (node->count < NODE_ITEMS) {
    node->count++;
    ixPending = 0;
    for (int i = node->count - 2; i >= p + 1; i--) nodCopyItem(slot, &it[i + 1], &it[i]);
    nodCopyItem(slot, &it[p + 1], item);
    return 0;
  }
  Node right{};
  int32_t r = newNode(slot, &right);
  if (r < 0) return -1;
  Item* ri = right.items;
  // The new item's place among the NODE_ITEMS + 1 of the split.
  const int q = p + 1;
  if (q < SPLIT_UP) {
    nodCopyItem(slot, up, &it[SPLIT_UP - 1]);
    for (int i = SPLIT_UP - 2; i >= q; i--) nodCopyItem(slot, &it[i + 1], &it[i]);
    nodCopyItem(slot, &it[q], item);
    for (int i = 0; i < SPLIT_RIGHT; i++) nodCopyItem(slot, &ri[i], &it[SPLIT_LEFT + i]);
  } else if (q == SPLIT_UP) {
    nodCopyItem(slot, up, item);
    for (int i = 0; i < SPLIT_RIGHT; i++) nodCopyItem(slot, &ri[i], &it[SPLIT_LEFT + i]);
  } else {
    // The right node: the old items after the one that goes up, with the
    // new one among them.
    nodCopyItem(slot, up, &it[SPLIT_UP]);
    const int at = q - (SPLIT_UP + 1);
    for (int i = 0; i < at; i++) nodCopyItem(slot, &ri[i], &it[SPLIT_UP + 1 + i]);
    nodCopyItem(slot, &ri[at], item);
    for (int i = at + 1; i < SPLIT_RIGHT; i++) nodCopyItem(slot, &ri[i], &it[SPLIT_UP + i]);
  }
  right.count = SPLIT_RIGHT;
  node->count = SPLIT_LEFT;
  right.leftChild = up->child;
  up->child = r;
  return writeNode(slot, r, &right);
}

int32_t ixInsert(int slot, const uint8_t* key, int32_t recNo) {
  ixInsertMode = 1;
  filAllocFlagClear();
  int32_t r = ixSearch(slot, key, recNo);
  ixInsertMode = 0;
  if (r != -1 && filAllocFlag() && ixSearch(slot, key, 0) == -1) {
    // The key is in, but the cursor could not be put before it: take the
    // key out again so that the failure leaves the index as it was.
    if (r == recNo && (ixFindExact(slot, key, recNo) != recNo || ixDelete(slot, nullptr) != recNo)) {
      (void)filMarkDamaged(slot);  // the change fails either way (see filMarkDamaged)
    }
    return -1;
  }
  return r;
}

int32_t ixInsertCurrent(int slot, const uint8_t* key, int32_t recNo) {
  const FileSlot& s = *filSlot(slot);
  const int32_t seqBefore = s.seqNo;
  int32_t r = ixInsert(slot, key, recNo);
  if (r != recNo || s.dups == 0 || !filAllocFlag()) return r;
  // The new entry's suffix is the sequence number the insertion took, or 0
  // when it took none (the first entry of its text).
  uint8_t full[MAX_KEY_LEN + 1] = {};
  std::memcpy(full, key, static_cast<size_t>(s.keyLen));
  put3(s.seqNo != seqBefore ? s.seqNo : 0, full + s.keyLen - SUFFIX_LEN);
  if (ixLocate(slot, full) != recNo) ixClearCursor(slot);
  return r;
}
