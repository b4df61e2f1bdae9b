// The undo journal of one tree change: the image of every node as it was
// before the change touched it, and the nodes the change allocated. A
// change that fails half-way writes the images back, frees what it took
// and puts the slot's counts back, so that the tree is as it was; only
// when that cannot be done (the writes fail again) is the file marked
// damaged.
#include <cstring>

#include "btree/btree_int.h"

namespace {

constexpr int JOURNAL_PAGES = 48;  // a change touches at most about 3 nodes a level

struct Image {
  int32_t node;
  uint8_t bytes[DBMOVE_PAGE_SIZE];
};

Image images[JOURNAL_PAGES];
int imageCount = 0;
int32_t taken[JOURNAL_PAGES];  // nodes allocated at the end of the file
int takenCount = 0;
bool overflow = false;
int journalSlot = -1;
int nodesChanged = 0;  // written into the cache or freed
struct Saved {
  int32_t keyCount, root, seqNo, recCount, freeHead;
} saved;

bool journaled(int32_t n) {
  for (int i = 0; i < imageCount; i++)
    if (images[i].node == n) return true;
  return false;
}

}  // namespace

void ixJournalBegin(int slot) {
  const FileSlot& s = *filSlot(slot);
  journalSlot = slot;
  imageCount = takenCount = nodesChanged = 0;
  overflow = false;
  saved = Saved{s.keyCount, s.root, s.seqNo, s.recCount, s.freeHead};
}

void ixJournalNode(int slot, int32_t n) {
  if (slot != journalSlot || n < 1 || journaled(n)) return;
  if (imageCount == JOURNAL_PAGES) {
    overflow = true;
    return;
  }
  // The node was just read, so its page is in the cache; look it up without
  // touching the use clock, so the journal does not change what is evicted.
  for (int i = 0; i < CACHE_PAGES; i++) {
    const CacheSlot* c = pagSlot(i);
    if (c->page == n && c->owner == slot) {
      images[imageCount].node = n;
      std::memcpy(images[imageCount].bytes, c->data, static_cast<size_t>(filRecLen(slot)));
      imageCount++;
      return;
    }
  }
  overflow = true;  // not cached: its image cannot be had without a read
}

void ixJournalAlloc(int slot, int32_t n, bool atEnd) {
  if (slot != journalSlot || n < 1) return;
  if (!atEnd) {
    ixJournalNode(slot, n);  // its free link, read by the allocation
    return;
  }
  if (takenCount == JOURNAL_PAGES) {
    overflow = true;
    return;
  }
  taken[takenCount++] = n;
}

void ixJournalChanged() { nodesChanged++; }

namespace {

void restoreCounts(FileSlot& s) {
  s.keyCount = saved.keyCount;
  s.root = saved.root;
  s.seqNo = saved.seqNo;
  s.recCount = saved.recCount;  // a node allocated and never written
  s.freeHead = saved.freeHead;
}

bool undo(int slot) {
  if (slot != journalSlot || overflow) return false;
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

void ixJournalFail(int slot) {
  if (nodesChanged == 0 && slot == journalSlot) {
    restoreCounts(*filSlot(slot));
  } else if (!undo(slot)) {
    (void)filMarkDamaged(slot);  // the change fails either way (see filMarkDamaged)
  }
}
