// B-tree indexes of order 7: every index file holds one tree, one node per
// record. Every node but the root holds 7 to 14 items, the root 1 to 14; a
// node with n items has n + 1 children or none (a leaf); all leaves lie at
// the same depth; an empty tree has no node (root 0).
//
// Packed node, one index record; k = keyLen; numbers are 3 bytes, most
// significant first:
//
//   OFFSET                 SIZE  CONTENTS
//   0                       1    item count n, 0..14
//   1                       3    leftmost child node; 0 in a leaf
//   4 + i*(k+6)             k    key of item i (suffix in its last 3 bytes
//                                when the index allows duplicates)
//   4 + i*(k+6) + k         3    child: subtree of keys between key i and i+1
//   4 + i*(k+6) + k + 3     3    record number in the data file
//   4 + n*(k+6) .. 14k+87   -    not significant; written as zeros
//   14k + 88                1    the spare byte, always zero: the last
//                                item's record number is followed by it
//
// Keys are compared without regard to the case of a..z over the key text;
// in an index with duplicates the 3-byte sequence suffix then orders keys
// of equal text by insertion. Each index has one cursor in its FileSlot.
//
// Every operation that returns a record number returns -1 on failure (an
// I/O error or a damaged node) and 0 for an absent key or an empty index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recfile/recfile.h"

constexpr int MIN_ITEMS = 7;
constexpr int PAGE_STACK = 20;
constexpr int NODE_COUNT_OFF = 0;
constexpr int NODE_LEFT_OFF = 1;
constexpr int NODE_ITEMS_OFF = 4;
static constexpr int nodeItemSize(int keyLen) { return keyLen + 6; }
// The node's last byte follows the items: every 3-byte number in a node has
// at least one more byte of the record after it.
constexpr int NODE_SPARE_LEN = 1;
static constexpr int nodeSpareOff(int keyLen) { return NODE_ITEMS_OFF + NODE_ITEMS * nodeItemSize(keyLen); }
static_assert(nodeSpareOff(MAX_KEY_LEN) + NODE_SPARE_LEN == DBMOVE_PAGE_SIZE);
static_assert(nodeSpareOff(1) + NODE_SPARE_LEN == nodeRecLen(1), "a node is its items and the spare byte");

struct Item {
  uint8_t* key;    // keyLen bytes of storage of its own (see Node)
  int32_t recNo;
  int32_t child;   // subtree right of this item; 0 in a leaf
};

// A node read from its index file keeps the record as it was read in
// `image`, and its keys are the key bytes of that image: reading copies
// the record once instead of key by key. Changing a key writes into the
// image, so that the image is the record as read only until the node is
// first changed. A fresh node (nodNew, nodDecode) has no image and keys of
// keyLen + 1 bytes, the last NUL.
struct Node {
  int16_t count;
  int32_t leftChild;
  Item items[NODE_ITEMS];
  uint8_t* image;  // nullptr for a fresh node
  // Read for a descent (nodReadKeys): the items' keys, record numbers and
  // children are still only in the image (nodKey, nodChild, nodRecNo)
  // until nodWhole.
  bool lazy;
};

// ---- Nodes -----------------------------------------------------------------
// Unpacks node n (0, or -1 when it cannot be read or its count is not 0..14)
// with its image (see Node) in a block of the page stack.
[[nodiscard]] int nodRead(int slot, int32_t n, Node* node);
// Packs the node into the cache page of node n (0, or -1).
[[nodiscard]] int nodWrite(int slot, int32_t n, const Node* node);
void nodCopyItem(int slot, Item* dst, const Item* src);
// Prepares an empty node with fresh key storage; returns the allocated
// record number, or -1.
[[nodiscard]] int32_t nodNew(int slot, Node* node);
// A zero-filled block recorded in the page stack; ends the program when
// the heap (status 1) or the 20-entry page stack (status 255) runs out.
[[nodiscard]] void* nodAlloc(size_t size);
// Releases every block of the page stack.
void nodFreeAll();
// Decodes a packed node record without touching the page stack: keys go
// to keyArea (14 slots of keyLen + 1 bytes). Returns false when the count
// byte is outside 0..14. Shared by nodRead and the read-only tools.
[[nodiscard]] bool nodDecode(const uint8_t* rec, int keyLen, uint8_t* keyArea, Node* node);
// Packs the node into rec (nodeRecLen(keyLen) bytes), the bytes after its
// last item zero: the counterpart of nodDecode, used by nodWrite.
void nodEncode(const Node* node, int keyLen, uint8_t* rec);

// ---- Keys ------------------------------------------------------------------
// Case-insensitive (a..z only) comparison of at most n characters, ending
// at a common NUL: negative when a sorts first.
int16_t ixKeyCompare(int n, const uint8_t* a, const uint8_t* b);
// ixKeyCompare over the key text, then the sequence suffix. In insertion
// mode a search key with suffix 0 meeting an equal text takes the next
// sequence number and sorts after b.
int16_t ixCompare(int slot, uint8_t* a, const uint8_t* b);

// ---- Search and insertion ----------------------------------------------------
// Descends to key: the cursor ends at the key or where it would be, and in
// insertion mode (ixInsert) the key goes in. In an index with duplicates
// the key's suffix counts as 0 (before every entry of its text) unless
// keepSuffix, which looks for exactly the entry whose full key is given.
[[nodiscard]] int32_t ixSearch(int slot, const uint8_t* key, int32_t recNo, bool keepSuffix = false);
[[nodiscard]] int ixSearchNode(int slot, Node* node, Item* up, int32_t nodeNo);
[[nodiscard]] int ixPutItem(int slot, Node* node, const Item* item, int p, Item* up);
// The given record number when inserted; in an index without duplicates
// that holds the key already, the stored record number; -1 on failure.
// An insertion that would need a sequence number above 16,777,215 fails.
[[nodiscard]] int32_t ixInsert(int slot, const uint8_t* key, int32_t recNo);
// ixInsert, then the cursor on the new entry, so that navigation goes on
// from it (ixInsert leaves it before the first entry of the key's text when
// the insertion allocated a node in an index with duplicates). An entry
// that cannot be found again leaves the cursor without a position, the
// insertion standing: the next step then fails instead of going astray.
[[nodiscard]] int32_t ixInsertCurrent(int slot, const uint8_t* key, int32_t recNo);

// ---- Deletion ----------------------------------------------------------------
// Deletes the key given (20 readable bytes), or with key nullptr the key at
// the cursor. Returns its record number, 0 when absent, -1 on failure. The
// cursor is left without a position.
[[nodiscard]] int32_t ixDelete(int slot, const uint8_t* key);
[[nodiscard]] int ixDeleteNode(int slot, Node* node, int32_t nodeNo);
[[nodiscard]] int ixTakePred(int slot, int32_t nodeNo, Node* holder, int m);
[[nodiscard]] int ixRebalance(int slot, Node* parent, int32_t childNo, int k);

// ---- Lookup, traversal and cursor ----------------------------------------------
// The key buffers receive filKeyLen bytes of key text, no terminator added.
[[nodiscard]] int32_t ixFind(int slot, const uint8_t* key);
[[nodiscard]] int32_t ixFirst(int slot, uint8_t* buf);
[[nodiscard]] int32_t ixLast(int slot, uint8_t* buf);
// At the end (start) the last (first) key again; -1 when the cursor has no
// position.
[[nodiscard]] int32_t ixNext(int slot, uint8_t* buf);
[[nodiscard]] int32_t ixPrev(int slot, uint8_t* buf);
[[nodiscard]] int32_t ixSeek(int slot, const uint8_t* key, uint8_t* buf);
[[nodiscard]] int32_t ixFindExact(int slot, const uint8_t* key, int32_t r);
// Positions the cursor on the entry whose full key (suffix included) is
// given; returns its record number, 0 when absent, -1 on failure.
[[nodiscard]] int32_t ixLocate(int slot, const uint8_t* fullKey);

struct SavedCursor {
  int16_t depth;
  int32_t path[MAX_DEPTH];
  uint8_t curKey[MAX_KEY_LEN + 1];
};
void ixSaveCursor(int slot, SavedCursor* saved);
void ixRestoreCursor(int slot, const SavedCursor* saved);
// Leaves the cursor without a position (ixNext and ixPrev then fail).
void ixClearCursor(int slot);

// ---- Invariant check -------------------------------------------------------------
// A tree to check, read through a callback so that the same check serves
// open files (through the cache) and raw files on disk (read-only tools).
struct TreeView {
  int keyLen;          // with the suffix
  int dups;
  int32_t root;
  int32_t keyCount;
  int32_t recCount;    // node records in use
  int32_t freeHead;
  int32_t records;     // records the file holds (its length allows)
  // Fills buf (recLen bytes) with record n; false when it cannot.
  bool (*read)(void* ctx, int32_t n, uint8_t* buf);
  void* ctx;
  // Last sequence number handed out; no suffix may lie above it, or the
  // next duplicate would sort before older ones. -1: not checked.
  int32_t seqNo = -1;
};
// Called once per problem: node is the node (or free record) concerned,
// 0 for the tree as a whole.
using TreeReport = void (*)(void* ctx, int32_t node, const char* problem);
struct TreeStats {
  int32_t height;
  int32_t nodes;
  int32_t keys;
  int32_t freeRecords;
};
// Checks order under the comparison with suffixes, fill (7..14, root
// 1..14), equal leaf depth, keyCount, node count, node numbers within the
// file, no node reachable twice, record numbers not 0, suffixes not above
// the sequence counter, and the free chain (no cycle, no record twice or in
// the tree, links within the file, zero bytes after the link).
// visit, when given, receives every entry (key text, suffix, record
// number) in key order. Returns the number of problems reported.
using TreeVisit = void (*)(void* ctx, const uint8_t* key, int32_t suffix, int32_t recNo);
[[nodiscard]] int ixCheckTree(const TreeView* view, TreeReport report, void* reportCtx, TreeStats* stats,
                TreeVisit visit = nullptr, void* visitCtx = nullptr);
// The same check of an open index file, read through the page cache.
[[nodiscard]] int ixCheck(int slot, TreeReport report, void* reportCtx, TreeStats* stats = nullptr);
