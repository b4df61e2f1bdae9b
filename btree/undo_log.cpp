// The undo log of one tree change, kept in memory only: the image of every
// node as it was before the change touched it, and the nodes the change
// allocated. A
// change that fails half-way writes the images back, frees what it took
// and puts the slot's counts back, so that the tree is as it was; only
// when that cannot be done (the writes fail again) is the file marked
// damaged.
#include <cstring>

#include "btree/btree_int.h"

namespace {

constexpr int UNDO_PAGES = 48;  // a change touches at most about 3 nodes a level

struct Image {
  int32_t node;
  uint8_t bytes[DBMOVE_PAGE_SIZE];
};

Image images[UNDO_PAGES];
int imageCount = 0;
int32_t taken[UNDO_PAGES];  // nodes allocated at the end of the file
int takenCount = 0;
bool overflow = false;
int undoSlot = -1;
int nodesChanged = 0;  // written into the cache or freed
struct Saved {
  int32_t keyCount, root, seqNo, recCount, freeHead;
} saved;

bool logged(int32_t n) {
  for (int i = 0; i < imageCount; i++)
    if (images[i].node == n) return true;
  return false;
}

}  // namespace

void ixUndoBegin(int slot) {
  const FileSlot& s = *filSlot(slot);
  undoSlot = slot;
  imageCount = takenCount = nodesChanged = 0;
  overflow = false;
  saved = Saved{s.keyCount, s.root, s.seqNo, s.recCount, s.freeHead};
}

namespace {

// Keeps bytes (nullptr: they cannot be had) as the image of node n, unless
// the log holds one already.
void keepImage(int slot, int32_t n, const uint8_t* bytes) {
  if (slot != undoSlot || n < 1 || logged(n)) return;
  if (imageCount == UNDO_PAGES || bytes == nullptr) {
    overflow = true;
    return;
  }
  images[imageCount].node = n;
  std::memcpy(images[imageCount].bytes, bytes, static_cast<size_t>(filRecLen(slot)));
  imageCount++;
}

}  // namespace

void ixUndoNode(int slot, int32_t n) {
  // The node was just read, so its page is in the cache; one that is not
  // cannot be had without a read.
  keepImage(slot, n, pagPeek(slot, n));
}

void ixUndoImage(int slot, int32_t n, const Node* node) {
  if (node->image == nullptr) {
    ixUndoNode(slot, n);
    return;
  }
  keepImage(slot, n, node->image);
}

void ixUndoAlloc(int slot, int32_t n, bool atEnd) {
  if (slot != undoSlot || n < 1) return;
  if (!atEnd) {
    ixUndoNode(slot, n);  // its free link, read by the allocation
    return;
  }
  if (takenCount == UNDO_PAGES) {
    overflow = true;
    return;
  }
  taken[takenCount++] = n;
}

void ixUndoChanged() { nodesChanged++; }

namespace {

void restoreCounts(FileSlot& s) {
  s.keyCount = saved.keyCount;
  s.root = saved.root;
  s.seqNo = saved.seqNo;
  s.recCount = saved.recCount;  // a node allocated and never written
  s.freeHead = saved.freeHead;
}

bool undo(int slot) {
  if (slot != undoSlot || overflow) return false;
  FileSlot& s = *filSlot(slot);
  int len = filRecLen(slot);
  for (int i = imageCount - 1; i >= 0; i--) {
    uint8_t* page = pagWrite(slot, images[i].node);
    if (page == nullptr) return false;
    std::memcpy(page, images[i].bytes, static_cast<size_t>(len));
  }
  restoreCounts(s);
  // Nodes taken at the end of the file cannot be given back to it: they
  // go on the free chain, each counted until it is freed.
  s.recCount += takenCount;
  for (int i = 0; i < takenCount; i++) {
    if (filFree(slot, taken[i]) != 0) return false;
  }
  return true;
}

}  // namespace

void ixUndoFail(int slot) {
  if (nodesChanged == 0 && slot == undoSlot) {
    restoreCounts(*filSlot(slot));
  } else if (!undo(slot)) {
    (void)filMarkDamaged(slot);  // the change fails either way (see filMarkDamaged)
  }
}
