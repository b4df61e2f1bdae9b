// The invariant check of one B-tree and its free chain, written once for
// the test suite, the engine's users and the read-only tools.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "btree/btree_int.h"

namespace {

// Walks a B-tree from its root in key order, then follows the free chain, counting every problem
// it reports and going on past those that leave a node readable. ixCheckTree fills a Checker from
// the caller's TreeView and runs walk before freeChain: both mark record numbers as met in the
// same place, so the chain can tell that a record also belongs to the tree only once the tree is
// marked. The totals walk gathers are then compared with the counts the view claims. ixCheck wraps
// an open index in such a view.
struct Checker {
  const TreeView* v = nullptr;
  TreeReport report = nullptr;
  void* reportCtx = nullptr;
  TreeVisit visit = nullptr;
  void* visitCtx = nullptr;
  TreeStats* stats = nullptr;
  int problems = 0;
  int textLen = 0;
  int recLen = 0;
  // Stays -1 until the first leaf is met; that leaf's depth is then what all later leaves are
  // measured against.
  int32_t leafDepth = -1;
  int32_t nodes = 0;
  int32_t keys = 0;
  // Nodes and free records already met: one bit per record when the
  // file's length is known (every number is checked against it first), a
  // set otherwise, where a damaged number may be as large as 2^31.
  std::vector<bool> seenBits;
  std::unordered_set<int32_t> seen;

  void problem(int32_t node, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  // A negative records means the length is unknown, so only the lower bound is tested. Callers
  // test this before markSeen, which uses n as an index.
  bool inFile(int32_t n) const { return n >= 1 && (v->records < 0 || n <= v->records); }

  bool markSeen(int32_t n) {
    if (v->records < 0) return seen.insert(n).second;
    // One bit more than there are records, because numbering starts at 1: a file of 5 records
    // needs index 5.
    if (seenBits.empty()) seenBits.assign(static_cast<size_t>(v->records) + 1, false);
    if (seenBits[static_cast<size_t>(n)]) return false;
    seenBits[static_cast<size_t>(n)] = true;
    return true;
  }

  // Full order of two keys: text without regard to case, then suffix.
  int order(const uint8_t* a, const uint8_t* b) const {
    int r = ixKeyCompare(textLen, a, b);
    if (r != 0 || !v->dups) return r;
    int32_t sa = get3(a + v->keyLen - SUFFIX_LEN), sb = get3(b + v->keyLen - SUFFIX_LEN);
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
  }

  void walk(int32_t n, int depth, const uint8_t* low, const uint8_t* high);
  void freeChain();
};

void Checker::problem(int32_t node, const char* fmt, ...) {
  char msg[200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  problems++;
  if (report != nullptr) report(reportCtx, node, msg);
}

// low and high are the separators that enclose this subtree, both exclusive, and null where that
// side is open. They point into the key storage of a calling level, which stays alive during the
// recursion. Problems that make the node unusable end this branch; the others are reported and the
// walk goes on.
void Checker::walk(int32_t n, int depth, const uint8_t* low, const uint8_t* high) {
  if (!inFile(n)) return problem(n, "node number %d lies outside the file", n);
  if (depth > MAX_DEPTH) return problem(n, "tree deeper than %d levels", MAX_DEPTH);
  if (!markSeen(n)) return problem(n, "node %d is reached twice", n);
  std::vector<uint8_t> rec(static_cast<size_t>(recLen));
  if (!v->read(v->ctx, n, rec.data())) return problem(n, "node %d cannot be read", n);
  std::vector<uint8_t> keyArea(static_cast<size_t>(NODE_ITEMS * (v->keyLen + 1)), 0);
  Node node{};
  if (!nodDecode(rec.data(), v->keyLen, keyArea.data(), &node))
    return problem(n, "node %d: count byte %d is not 0..14", n, static_cast<int8_t>(rec[0]));
  nodes++;
  bool root = depth == 1;
  // Only the lower limit needs testing here, since nodDecode has already refused a count above 14.
  if (node.count < (root ? 1 : MIN_ITEMS))
    problem(n, "node %d holds %d items (%s)", n, node.count, root ? "the root holds 1 to 14" : "at least 7");
  // The leftmost child alone decides whether the node is a leaf; every item's child must then
  // agree with it.
  bool leaf = node.leftChild == 0;
  for (int i = 0; i < node.count; i++) {
    if ((node.items[i].child == 0) != leaf)
      problem(n, "node %d item %d: child %d where the node is %s", n, i, node.items[i].child,
              leaf ? "a leaf" : "an inner node");
  }
  if (leaf) {
    if (leafDepth < 0) leafDepth = depth;
    else if (depth != leafDepth)
      problem(n, "leaf %d lies at depth %d, other leaves at depth %d", n, depth, leafDepth);
  }
  for (int i = 0; i < node.count; i++) {
    const uint8_t* key = node.items[i].key;
    if (node.items[i].recNo == 0) problem(n, "node %d item %d: record number 0", n, i);
    int32_t suffix = v->dups ? get3(key + v->keyLen - SUFFIX_LEN) : 0;
    if (v->seqNo >= 0 && suffix > v->seqNo)
      problem(n, "node %d item %d: suffix %d above the sequence counter %d", n, i, suffix, v->seqNo);
    // Equality is an error too: with duplicates the suffix must still tell two entries of the same
    // text apart.
    if (i > 0 && order(node.items[i - 1].key, key) >= 0)
      problem(n, "node %d: items %d and %d are out of order", n, i - 1, i);
    if (low != nullptr && order(low, key) >= 0)
      problem(n, "node %d item %d does not sort after the separator above it", n, i);
    if (high != nullptr && order(key, high) >= 0)
      problem(n, "node %d item %d does not sort before the separator above it", n, i);
  }
  // Visits subtrees and items alternately, which gives key order. With 2 items: leftmost child,
  // item 0, its child, item 1, its child; the last round has no item left to emit.
  for (int i = -1; i < node.count; i++) {
    int32_t child = i < 0 ? node.leftChild : node.items[i].child;
    // A child that contradicts the node's kind was reported above and is not followed, so the
    // totals may differ as well.
    if (child != 0 && !leaf) {
      // A child lies between the items on either side of it; at the ends of the node the bound
      // inherited from above takes over.
      walk(child, depth + 1, i < 0 ? low : node.items[i].key,
           i + 1 < node.count ? node.items[i + 1].key : high);
    }
    if (i + 1 < node.count) {
      const Item& it = node.items[i + 1];
      keys++;
      if (visit != nullptr)
        visit(visitCtx, it.key, v->dups ? get3(it.key + v->keyLen - SUFFIX_LEN) : 0, it.recNo);
    }
  }
}

void Checker::freeChain() {
  int32_t free = 0;
  std::vector<uint8_t> rec(static_cast<size_t>(recLen));
  // The link is read from rec, which the loop body has just filled. prev lets a bad link be
  // charged to the record that holds it, or to 0 when it is the head of the chain.
  for (int32_t n = v->freeHead, prev = 0; n != 0; prev = n, n = get32(rec.data())) {
    if (!inFile(n)) return problem(prev, "free chain link %d lies outside the file", n);
    // This also ends a cyclic chain, as each further step must reach a record not met before.
    if (!markSeen(n)) return problem(n, "record %d is on the free chain twice or also in the tree", n);
    if (!v->read(v->ctx, n, rec.data())) return problem(n, "free record %d cannot be read", n);
    free++;
    for (int i = 4; i < recLen; i++) {
      if (rec[static_cast<size_t>(i)] != 0) {
        problem(n, "free record %d holds data after its link", n);
        break;
      }
    }
  }
  // Skipped after any earlier problem, because a branch cut short leaves records uncounted. With
  // 10 records, 6 nodes and 3 free ones, 1 is reported.
  if (v->records >= 0 && nodes + free != v->records && problems == 0)
    problem(0, "%d records are neither in the tree nor on the free chain", v->records - nodes - free);
  if (stats != nullptr) stats->freeRecords = free;
}

}  // namespace

int ixCheckTree(const TreeView* view, TreeReport report, void* reportCtx, TreeStats* stats,
                TreeVisit visit, void* visitCtx) {
  Checker ck;
  ck.v = view;
  ck.report = report;
  ck.reportCtx = reportCtx;
  ck.visit = visit;
  ck.visitCtx = visitCtx;
  // Computed before the key length is checked; nothing uses the two lengths until that check has
  // passed.
  ck.textLen = view->dups ? view->keyLen - SUFFIX_LEN : view->keyLen;
  ck.recLen = nodeRecLen(view->keyLen);
  ck.stats = stats;
  // Nothing can be decoded with a key length no index has.
  if (view->keyLen < (view->dups ? SUFFIX_LEN + 1 : 1) || view->keyLen > MAX_KEY_LEN) {
    ck.problem(0, "key length %d is not possible for an index%s", view->keyLen,
               view->dups ? " with duplicates" : "");
    if (stats != nullptr) *stats = TreeStats{};
    return ck.problems;
  }
  // Root 0 is an empty tree; passing it to walk would report a node outside the file.
  if (view->root != 0) ck.walk(view->root, 1, nullptr, nullptr);
  if (ck.keys != view->keyCount)
    ck.problem(0, "key count %d, but the tree holds %d keys", view->keyCount, ck.keys);
  if (ck.nodes != view->recCount)
    ck.problem(0, "record count %d, but the tree has %d nodes", view->recCount, ck.nodes);
  ck.freeChain();
  if (stats != nullptr) {
    stats->height = ck.leafDepth < 0 ? 0 : ck.leafDepth;
    stats->nodes = ck.nodes;
    stats->keys = ck.keys;
  }
  return ck.problems;
}

namespace {

// ctx points to the slot number. The page is copied out, so the walk doesn't depend on the cached
// page while it reads further nodes.
bool readCached(void* ctx, int32_t n, uint8_t* buf) {
  int slot = *static_cast<int*>(ctx);
  const uint8_t* page = pagRead(slot, n);
  if (page == nullptr) return false;
  std::memcpy(buf, page, static_cast<size_t>(filRecLen(slot)));
  return true;
}

}  // namespace

int ixCheck(int slot, TreeReport report, void* reportCtx, TreeStats* stats) {
  const FileSlot& s = *filSlot(slot);
  // The -1 leaves the file's length unknown: seen numbers go into the set, and the search for
  // unaccounted records is skipped.
  TreeView view{s.keyLen, s.dups, s.root, s.keyCount, s.recCount, s.freeHead, -1, readCached, &slot, s.seqNo};
  return ixCheckTree(&view, report, reportCtx, stats);
}
