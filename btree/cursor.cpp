// Lookup, traversal and the per-index cursor. The cursor is the FileSlot's
// depth, path (node numbers from the root down) and curKey (the key at the
// position, suffix included). The position inside the last node is found
// again by comparing curKey with its keys: all keys of a tree differ under
// ixCompare, so the comparison finds exactly the key of the position.
#include <algorithm>
#include <cstring>

#include "btree/btree_int.h"

namespace {

// A failed operation returns at once and leaves the key storage it took in
// the page stack. Every operation that reads nodes therefore starts by
// releasing it: otherwise a few failures on a damaged file in a row would
// fill the 20 entries and end the program. No node outlives an operation,
// so nothing live is released. Nodes are read lazily (nodReadKeys): a step
// compares keys and takes one child or one record number of each.

// Reads node n and appends it to the path.
int enter(FileSlot& s, int slot, int32_t n, Node* node) {
  if (s.depth >= MAX_DEPTH) return -1;
  if (nodReadKeys(slot, n, node) != 0) return -1;
  s.path[s.depth++] = n;
  return 0;
}

void clearPath(FileSlot& s) {
  std::memset(s.path, 0, sizeof s.path);
  std::memset(s.curKey, 0, static_cast<size_t>(s.keyLen));
  s.depth = 0;
}

// Descends from node n along leftmost (or rightmost) children to a leaf
// and takes its first (or last) item.
int32_t descendTo(int slot, int32_t n, bool leftmost, uint8_t* buf) {
  FileSlot& s = *filSlot(slot);
  Node node{};
  for (;;) {
    if (enter(s, slot, n, &node) != 0) return -1;
    int32_t next = leftmost ? node.leftChild : nodChild(slot, &node, node.count - 1);
    if (next == 0) return ixTake(slot, &node, leftmost ? 0 : node.count - 1, buf);
    n = next;
  }
}

int readPositioned(FileSlot& s, int slot, Node* node) {
  if (s.depth < 1 || s.depth > MAX_DEPTH) return -1;  // no position
  return nodReadKeys(slot, s.path[s.depth - 1], node);
}

}  // namespace

int32_t ixTake(int slot, const Node* node, int i, uint8_t* buf) {
  FileSlot& s = *filSlot(slot);
  const uint8_t* key = nodKey(node, i, s.keyLen);
  const int32_t recNo = nodRecNo(slot, node, i);
  std::memcpy(s.curKey, key, static_cast<size_t>(s.keyLen));
  std::memcpy(buf, key, static_cast<size_t>(filKeyLen(slot)));
  nodFreeAll();
  return recNo;
}

namespace {

// ixFirst and ixLast: from the root down the outermost children.
int32_t toEnd(int slot, uint8_t* buf, bool first) {
  filInit();
  nodFreeAll();
  if (filEmpty(slot)) return 0;
  FileSlot& s = *filSlot(slot);
  clearPath(s);
  return descendTo(slot, s.root, first, buf);
}

}  // namespace

int32_t ixFirst(int slot, uint8_t* buf) { return toEnd(slot, buf, true); }
int32_t ixLast(int slot, uint8_t* buf) { return toEnd(slot, buf, false); }

namespace {

// ixNext (forward) and ixPrev: the key after (before) the position; at the
// end (start) the last (first) key again.
int32_t step(int slot, uint8_t* buf, bool forward) {
  filInit();
  nodFreeAll();
  if (filEmpty(slot)) return 0;
  FileSlot& s = *filSlot(slot);
  Node node{};
  if (readPositioned(s, slot, &node) != 0) return -1;
  // Whether item i of node lies beyond the position, the way the step goes.
  auto ahead = [&](int i) {
    int c = ixCompare(slot, nodKey(&node, i, s.keyLen), s.curKey);
    return forward ? c > 0 : c < 0;
  };
  // From the end of the node the step heads to, back to the position's item.
  int i = forward ? node.count - 1 : 0;
  while (i >= 0 && i < node.count && ahead(i)) i += forward ? -1 : 1;
  // The subtree right beside the position on the way ahead, then the item.
  int32_t c = forward ? (i == -1 ? node.leftChild : nodChild(slot, &node, i))
                      : (i == 0 ? node.leftChild : nodChild(slot, &node, i - 1));
  if (c != 0) return descendTo(slot, c, forward, buf);
  const int next = forward ? i + 1 : i - 1;
  if (next >= 0 && next < node.count) return ixTake(slot, &node, next, buf);
  // Up the path to the first ancestor holding a key beyond the position.
  while (--s.depth > 0) {
    if (nodReadKeys(slot, s.path[s.depth - 1], &node) != 0) return -1;
    for (int n = 0; n < node.count; n++) {
      const int j = forward ? n : node.count - 1 - n;
      if (ahead(j)) return ixTake(slot, &node, j, buf);
    }
  }
  return toEnd(slot, buf, !forward);
}

}  // namespace

int32_t ixNext(int slot, uint8_t* buf) { return step(slot, buf, true); }
int32_t ixPrev(int slot, uint8_t* buf) { return step(slot, buf, false); }

int32_t ixSeek(int slot, const uint8_t* key, uint8_t* buf) {
  filInit();
  if (filEmpty(slot)) return 0;
  FileSlot& s = *filSlot(slot);
  if (ixSearch(slot, key, 0) == -1) return -1;
  int n = filKeyLen(slot);
  Node node{};
  for (; s.depth > 0; s.depth--) {
    if (nodReadKeys(slot, s.path[s.depth - 1], &node) != 0) return -1;
    for (int i = 0; i < node.count; i++) {
      if (ixKeyCompare(n, key, nodKey(&node, i, s.keyLen)) <= 0) return ixTake(slot, &node, i, buf);
    }
  }
  return ixLast(slot, buf);
}

int32_t ixFind(int slot, const uint8_t* key) {
  filInit();
  if (filEmpty(slot)) return 0;
  ixInsertMode = 0;
  if (ixSearch(slot, key, 0) == -1) return -1;
  if (ixResult != 0) return ixResult;
  if (filDups(slot) == 0) return 0;
  uint8_t text[24] = {};
  int32_t r = ixNext(slot, text);
  if (r == -1) return -1;
  return r != 0 && ixKeyCompare(filKeyLen(slot), key, text) == 0 ? r : 0;
}

int32_t ixFindExact(int slot, const uint8_t* key, int32_t r) {
  int32_t f = ixFind(slot, key);
  if (f == -1) return 0;
  if (filDups(slot) == 0) return f == r ? f : 0;
  uint8_t text[24] = {};
  // The entries of one key in a sound tree are at most all the entries, and
  // those are at most what the nodes in use can hold: a damaged tree whose
  // walk comes round again ends there too.
  const int64_t held = static_cast<int64_t>(filSlot(slot)->recCount) * NODE_ITEMS;
  const int64_t most = std::min<int64_t>(filCount(slot), held);
  for (int64_t prev = f, steps = 0;; prev = f, steps++) {
    if (f == r) return r;
    if (steps >= most) return 0;
    f = ixNext(slot, text);
    if (f <= 0) return 0;
    if (ixKeyCompare(filKeyLen(slot), text, key) != 0) return 0;
    if (f == prev) return 0;
  }
}

int32_t ixLocate(int slot, const uint8_t* fullKey) {
  filInit();
  if (filEmpty(slot)) return 0;
  ixInsertMode = 0;
  return ixSearch(slot, fullKey, 0, true);
}

void ixSaveCursor(int slot, SavedCursor* saved) {
  const FileSlot& s = *filSlot(slot);
  saved->depth = s.depth;
  std::memcpy(saved->path, s.path, sizeof saved->path);
  std::memcpy(saved->curKey, s.curKey, static_cast<size_t>(s.keyLen));
}

void ixRestoreCursor(int slot, const SavedCursor* saved) {
  FileSlot& s = *filSlot(slot);
  s.depth = saved->depth;
  std::memcpy(s.path, saved->path, sizeof s.path);
  std::memcpy(s.curKey, saved->curKey, static_cast<size_t>(s.keyLen));
}

void ixClearCursor(int slot) { clearPath(*filSlot(slot)); }
