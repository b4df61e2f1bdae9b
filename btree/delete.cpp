// Deletion. A key in an inner node is first replaced by its predecessor,
// the last item of the rightmost leaf of its left subtree. A node left with
// 6 items is repaired on the way back up: it borrows from a sibling with
// more than 7, or merges with one of exactly 7; the tree loses a level when
// its root is emptied.
#include <cstring>

#include "btree/btree_int.h"

namespace {

// Recursion depth of the running deletion; a sound tree is never deeper
// than the cursor path, so anything deeper is a cycle in a damaged file.
int descent = 0;

struct Descend {
  Descend() { descent++; }
  ~Descend() { descent--; }
  bool tooDeep() const { return descent > MAX_DEPTH; }
};

// As in insertion, the undo log takes a failed deletion back, or marks the
// file damaged when that fails too.
int failDeletion(int slot) {
  ixUndoFail(slot);
  nodFreeAll();
  return -1;
}

int writeNode(int slot, int32_t n, const Node* node) {
  if (nodWrite(slot, n, node) != 0) return -1;
  ixUndoChanged();
  return 0;
}

int freeNode(int slot, int32_t n) {
  if (filFree(slot, n) != 0) return -1;
  ixUndoChanged();
  return 0;
}

}  // namespace

int32_t ixDelete(int slot, const uint8_t* key) {
  filInit();
  nodFreeAll();  // what a failed operation left taken
  FileSlot& s = *filSlot(slot);
  if (filEmpty(slot)) return 0;
  ixResult = 0;
  if (key != nullptr) {
    std::memmove(ixSearchKey, key, static_cast<size_t>(s.keyLen));
    int32_t f = ixFind(slot, ixSearchKey);
    if (f <= 0) return f;
  }
  std::memcpy(ixSearchKey, s.curKey, static_cast<size_t>(s.keyLen));
  std::memset(s.path, 0, sizeof s.path);
  s.depth = 0;
  if (filDamaged(slot)) return -1;  // a damaged index takes no more changes
  ixUndoBegin(slot);
  if (s.root == 0 || nodReadLive(slot, s.root, &ixRootNode) != 0) return failDeletion(slot);
  ixUndoNode(slot, s.root);
  descent = 0;
  if (ixDeleteNode(slot, &ixRootNode, s.root) != 0) return failDeletion(slot);
  if (ixPending && ixRootNode.count == 0) {
    int32_t oldRoot = s.root;
    s.root = ixRootNode.leftChild;
    if (freeNode(slot, oldRoot) != 0) return failDeletion(slot);
  }
  nodFreeAll();
  return ixResult;
}

int ixDeleteNode(int slot, Node* node, int32_t nodeNo) {
  Descend level;
  if (level.tooDeep()) return -1;
  if (nodeNo == 0) {
    ixPending = 0;
    return 0;
  }
  FileSlot& s = *filSlot(slot);
  int mid, hi;
  int c = ixBinarySearch(slot, node, &mid, &hi);
  int32_t child = hi == -1 ? node->leftChild : node->items[hi].child;
  if (c == 0) {
    ixResult = node->items[mid].recNo;
    s.keyCount--;
    if (child == 0) {
      node->count--;
      ixPending = node->count < MIN_ITEMS;
      for (int i = mid; i < node->count; i++) nodCopyItem(slot, &node->items[i], &node->items[i + 1]);
      return writeNode(slot, nodeNo, node);
    }
    if (ixTakePred(slot, child, node, mid) != 0) return -1;
    if (ixPending && ixRebalance(slot, node, child, hi) != 0) return -1;
    return writeNode(slot, nodeNo, node);
  }
  Node below{};
  if (child != 0 && nodReadLive(slot, child, &below) != 0) return -1;
  ixUndoNode(slot, child);
  if (ixDeleteNode(slot, &below, child) != 0) return -1;
  if (!ixPending) return 0;
  if (ixRebalance(slot, node, child, hi) != 0) return -1;
  return writeNode(slot, nodeNo, node);
}

int ixTakePred(int slot, int32_t nodeNo, Node* holder, int m) {
  Descend level;
  if (level.tooDeep()) return -1;
  Node d{};
  if (nodReadLive(slot, nodeNo, &d) != 0) return -1;
  ixUndoNode(slot, nodeNo);
  int32_t r = d.items[d.count - 1].child;
  if (r != 0) {
    if (ixTakePred(slot, r, holder, m) != 0) return -1;
    if (!ixPending) return 0;
    if (ixRebalance(slot, &d, r, d.count - 1) != 0) return -1;
    return writeNode(slot, nodeNo, &d);
  }
  d.count--;
  Item& pred = d.items[d.count];
  pred.child = holder->items[m].child;
  nodCopyItem(slot, &holder->items[m], &pred);
  ixPending = d.count < MIN_ITEMS;
  return writeNode(slot, nodeNo, &d);
}

namespace {

// The three repairs of a node a left with UNDERFULL items, s being the
// parent's item between a and its sibling b:
//
//   borrow from the right sibling, b holding more than MIN_ITEMS; n moves:
//
//         [ .. s .. ]                      [ .. b(n-1) .. ]
//         /         \            =>        /              \    (b(n-1) rises)
//     [a: 6]  [b0 .. b(n-1) ..]     [a: 6, s, b0 .. b(n-2)]  [b(n) ..]
//
//   borrow from the left sibling, when a is the parent's last child: the
//   mirror image, the last n items of b moving;
//
//   merge, b holding exactly MIN_ITEMS: a, s and b become one full node
//   (into the left one of the two), the parent loses s and may be left
//   underfull in its turn:
//
//         [ .. s .. ]                 [ .. .. ]
//         /         \        =>           |
//     [a: 6]      [b: 7]          [a: 6, s, b: 7]
constexpr int UNDERFULL = MIN_ITEMS - 1;
static_assert(UNDERFULL + 1 + MIN_ITEMS == NODE_ITEMS, "a merge fills a node exactly");

// Items a borrow moves from b (the separator's place counted): half of
// what b holds above the underfull count, 0 when b has none to spare.
int borrowCount(const Node* b) { return (b->count - UNDERFULL) / 2; }

// Right sibling b (node sib) of a, separated by parent item k.
int fromRight(int slot, Node* p, Node* a, int32_t childNo, int k, Node* b, int32_t sib) {
  int n = borrowCount(b);
  nodCopyItem(slot, &a->items[UNDERFULL], &p->items[k]);
  a->items[UNDERFULL].child = b->leftChild;
  if (n > 0) {
    for (int j = 0; j <= n - 2; j++) nodCopyItem(slot, &a->items[UNDERFULL + 1 + j], &b->items[j]);
    b->leftChild = b->items[n - 1].child;
    nodCopyItem(slot, &p->items[k], &b->items[n - 1]);
    p->items[k].child = sib;
    for (int i = 0; i < b->count - n; i++) nodCopyItem(slot, &b->items[i], &b->items[i + n]);
    b->count = static_cast<int16_t>(b->count - n);
    a->count = static_cast<int16_t>(UNDERFULL + n);
    ixPending = 0;
    if (writeNode(slot, sib, b) != 0) return -1;
    return writeNode(slot, childNo, a);
  }
  for (int j = 0; j < MIN_ITEMS; j++) nodCopyItem(slot, &a->items[UNDERFULL + 1 + j], &b->items[j]);
  for (int i = k; i < p->count - 1; i++) nodCopyItem(slot, &p->items[i], &p->items[i + 1]);
  a->count = NODE_ITEMS;
  p->count--;
  if (freeNode(slot, sib) != 0) return -1;
  ixPending = p->count < MIN_ITEMS;
  return writeNode(slot, childNo, a);
}

// Left sibling b (node sib) of a, the parent's rightmost child, separated
// by parent item k.
int fromLeft(int slot, Node* p, Node* a, int32_t childNo, int k, Node* b, int32_t sib) {
  int n = borrowCount(b);
  if (n > 0) {
    for (int i = UNDERFULL - 1; i >= 0; i--) nodCopyItem(slot, &a->items[i + n], &a->items[i]);
    nodCopyItem(slot, &a->items[n - 1], &p->items[k]);
    a->items[n - 1].child = a->leftChild;
    for (int j = 0; j <= n - 2; j++) nodCopyItem(slot, &a->items[j], &b->items[b->count - n + 1 + j]);
    Item& sep = b->items[b->count - n];
    a->leftChild = sep.child;
    nodCopyItem(slot, &p->items[k], &sep);
    p->items[k].child = childNo;
    b->count = static_cast<int16_t>(b->count - n);
    a->count = static_cast<int16_t>(UNDERFULL + n);
    ixPending = 0;
    if (writeNode(slot, childNo, a) != 0) return -1;
    return writeNode(slot, sib, b);
  }
  nodCopyItem(slot, &b->items[MIN_ITEMS], &p->items[k]);
  b->items[MIN_ITEMS].child = a->leftChild;
  for (int j = 0; j < UNDERFULL; j++) nodCopyItem(slot, &b->items[MIN_ITEMS + 1 + j], &a->items[j]);
  b->count = NODE_ITEMS;
  p->count--;
  if (freeNode(slot, childNo) != 0) return -1;
  ixPending = p->count < MIN_ITEMS;
  return writeNode(slot, sib, b);
}

}  // namespace

int ixRebalance(int slot, Node* parent, int32_t childNo, int k) {
  Node a{}, b{};
  if (nodReadLive(slot, childNo, &a) != 0) return -1;
  ixUndoNode(slot, childNo);
  // Only a node of 7 that lost one item is repaired; other counts mean a
  // damaged tree, which must not be made worse.
  if (a.count != UNDERFULL) return -1;
  bool right = k + 1 < parent->count;
  int sepPos = right ? k + 1 : k;
  int32_t sib = right ? parent->items[sepPos].child
                      : (k == 0 ? parent->leftChild : parent->items[k - 1].child);
  if (nodReadLive(slot, sib, &b) != 0 || b.count < MIN_ITEMS) return -1;
  ixUndoNode(slot, sib);
  return right ? fromRight(slot, parent, &a, childNo, sepPos, &b, sib)
               : fromLeft(slot, parent, &a, childNo, sepPos, &b, sib);
}
