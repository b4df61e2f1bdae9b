// Module state of the B-tree layer, shared by its sources only. It carries
// values between ixSearch, the recursion levels and ixPutItem, and is not
// re-entrant: one index operation at a time.
#pragma once

#include "btree/btree.h"

// In the project's namespace, so that no program linking the engine meets
// these names.
namespace dbmove::btree {
extern uint8_t ixSearchKey[MAX_KEY_LEN + 1];
extern int32_t ixInsertRecNo;
extern int32_t ixResult;
extern int16_t ixInsertMode;
extern int16_t ixPending;
extern Item ixPendingItem;
extern Node ixRootNode;
// Set by ixCompare when an insertion needs a sequence number beyond the
// 24 bits a suffix holds; the insertion then fails before writing.
extern bool ixSeqExhausted;
}  // namespace dbmove::btree
using dbmove::btree::ixSearchKey;
using dbmove::btree::ixInsertRecNo;
using dbmove::btree::ixResult;
using dbmove::btree::ixInsertMode;
using dbmove::btree::ixPending;
using dbmove::btree::ixPendingItem;
using dbmove::btree::ixRootNode;
using dbmove::btree::ixSeqExhausted;

// nodRead of a node that a tree operation descends into: a node of a tree
// holds at least one item, so a count of 0 is damage too.
[[nodiscard]] int nodReadLive(int slot, int32_t n, Node* node);
// nodReadLive for a descent that mostly only searches the node: the count,
// the leftmost child and the image; the items' keys and numbers are taken
// from the image when asked for (nodKey, nodChild, nodRecNo), and nodWhole
// fills them in before the node is changed or handed on.
[[nodiscard]] int nodReadKeys(int slot, int32_t n, Node* node);
// Key i of a node, in its image while the node is lazy.
inline uint8_t* nodKey(const Node* node, int i, int keyLen) {
  return node->lazy ? node->image + NODE_ITEMS_OFF + i * nodeItemSize(keyLen) : node->items[i].key;
}
int32_t nodChild(int slot, const Node* node, int i);
int32_t nodRecNo(int slot, const Node* node, int i);
void nodWhole(int slot, Node* node);
// Copies item i of node into the cursor and the caller's buffer, releases
// the page stack and returns the item's record number.
[[nodiscard]] int32_t ixTake(int slot, const Node* node, int i, uint8_t* buf);
// Binary search of ixSearchKey over node's items, shared by the descent of
// search, insertion and deletion. *hi ends at the item before the key's
// place (-1: before item 0); returns the last comparison (0: found at *mid).
int ixBinarySearch(int slot, Node* node, int* mid, int* hi);

// The undo log of one insertion or deletion (undo_log.cpp). Begin saves
// the slot's counts; Node keeps the image of node n before the change
// touches it (called right after the node is read, while it is cached);
// Alloc notes a node the change allocated; Changed notes that a node of the
// change reached the cache (written or freed). Fail takes the change back:
// before its first node change the slot's counts are simply put back;
// after it every image is written back, the nodes taken at the end of the
// file are freed and the counts restored, and only when that cannot be done
// completely is the file marked damaged.
void ixUndoBegin(int slot);
void ixUndoNode(int slot, int32_t n);
// The image of node n from the node as it was read (its image), for a node
// that the change has not touched yet, read at any time before; without an
// image, ixUndoNode.
void ixUndoImage(int slot, int32_t n, const Node* node);
void ixUndoAlloc(int slot, int32_t n, bool atEnd);
void ixUndoChanged();
void ixUndoFail(int slot);
