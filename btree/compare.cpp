// Key comparison: case-insensitive over the key text (a..z only; bytes
// 0x80..0xFF by value), then, in an index with duplicates, by the 3-byte
// sequence suffix, which makes keys of equal text sort in insertion order.
#include <bit>
#include <cstring>

#include "btree/btree_int.h"

namespace {

// Each byte as it compares: a..z as A..Z, every other byte as it is.
struct FoldTable {
  uint8_t to[256];
  constexpr FoldTable() : to() {
    for (int c = 0; c < 256; c++) to[c] = static_cast<uint8_t>((c >= 'a' && c <= 'z') ? c - 32 : c);
  }
};
constexpr FoldTable FOLD;

constexpr uint64_t ONES = 0x0101010101010101ULL;
constexpr uint64_t HIGHS = 0x8080808080808080ULL;

bool hasZeroByte(uint64_t x) { return ((x - ONES) & ~x & HIGHS) != 0; }

// The place (0..7) of the first zero byte of x, or 8. The borrow of the
// subtraction can mark bytes above a zero byte too, never one below it, so
// the lowest mark is exact.
int firstZeroByte(uint64_t x) {
  uint64_t marks = (x - ONES) & ~x & HIGHS;
  return marks == 0 ? 8 : std::countr_zero(marks) / 8;
}

// The eight bytes of x as FOLD maps them, all at once. Over the low seven
// bits of a byte no sum carries into the next byte: the top bit of
// low7 + 0x1F says "at least 'a'", that of low7 + 0x05 "past 'z'"; bytes
// with their own top bit set are no letters.
uint64_t foldWord(uint64_t x) {
  const uint64_t low7 = x & ~HIGHS;
  const uint64_t letter = (low7 + 0x1F * ONES) & ~(low7 + 0x05 * ONES) & ~x & HIGHS;
  return x - (letter >> 2);  // 0x80 >> 2 = 0x20: a..z less 0x20 are A..Z
}

uint64_t loadWord(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// One word of each key, every byte before it equal and no NUL. True, with
// *r, when the word decides: at the first byte that differs folded, unless
// both texts ended before it (a NUL in x there is one in y too, for the
// bytes before agree folded and only NUL folds to NUL). The lowest byte
// comes first on a little-endian machine.
[[gnu::always_inline]] inline bool wordDecides(uint64_t x, uint64_t y, int16_t* r) {
  *r = 0;
  if (x == y) return hasZeroByte(x);
  const int end = firstZeroByte(x);
  // Most words differ in a letter, not in case: the first byte that
  // differs decides, two lookups. Only where it differs in case alone are
  // the words folded and compared again.
  int at = std::countr_zero(x ^ y) / 8;
  if (end < at) return true;
  const int d = FOLD.to[(x >> (8 * at)) & 0xFF] - FOLD.to[(y >> (8 * at)) & 0xFF];
  if (d != 0) {
    *r = static_cast<int16_t>(d);
    return true;
  }
  const uint64_t fx = foldWord(x), fy = foldWord(y);
  if (fx == fy) return end < 8;
  at = std::countr_zero(fx ^ fy) / 8;
  if (end < at) return true;
  *r = static_cast<int16_t>(static_cast<int>((fx >> (8 * at)) & 0xFF) - static_cast<int>((fy >> (8 * at)) & 0xFF));
  return true;
}

int16_t compareBytes(int n, const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < n; i++) {
    // Equal bytes compare equal folded too: only a difference needs folding.
    if (a[i] == b[i]) {
      if (a[i] == 0) return 0;
      continue;
    }
    int d = FOLD.to[a[i]] - FOLD.to[b[i]];
    if (d != 0) return static_cast<int16_t>(d);
  }
  return 0;
}

// Eight bytes at a time. The bytes after the last whole word come in the
// word that ends at n: its bytes before them were found equal and free of
// NUL already, so they decide nothing. Nothing outside [0, n) is read.
[[gnu::always_inline]] inline int16_t textCompare(int n, const uint8_t* a, const uint8_t* b) {
  if (std::endian::native != std::endian::little || n < 8) return compareBytes(n, a, b);
  int16_t r;
  int i = 0;
  for (; i + 8 <= n; i += 8)
    if (wordDecides(loadWord(a + i), loadWord(b + i), &r)) return r;
  if (i < n && wordDecides(loadWord(a + n - 8), loadWord(b + n - 8), &r)) return r;
  return 0;
}

// The suffix comparison of ixCompare, once the texts are equal.
[[gnu::always_inline]] inline int16_t suffixCompare(FileSlot& s, int sfx, uint8_t* a, const uint8_t* b) {
  int32_t sa = get3(a + sfx);
  if (ixInsertMode && sa == 0) {
    // The counter never wraps: a suffix that came round to small values
    // would sort before older duplicates and break the tree's order.
    if (s.seqNo >= MAX_3BYTE || s.seqNo < 0) {
      ixSeqExhausted = true;
      return 1;
    }
    s.seqNo++;
    put3(s.seqNo, a + sfx);
    return 1;
  }
  int32_t sb = get3(b + sfx);
  return static_cast<int16_t>(sa < sb ? -1 : (sa > sb ? 1 : 0));
}

// Where a key's text ends: before its suffix in an index with duplicates.
int textEnd(const FileSlot& s) { return s.dups != 0 ? s.keyLen - SUFFIX_LEN : s.keyLen; }

// The text, then (in an index with duplicates, where the text ends at sfx)
// the suffix.
[[gnu::always_inline]] inline int16_t keyCompare(FileSlot& s, int sfx, uint8_t* a, const uint8_t* b) {
  const int16_t r = textCompare(sfx, a, b);
  if (s.dups == 0 || r != 0) return r;
  return suffixCompare(s, sfx, a, b);
}

}  // namespace

int16_t ixKeyCompare(int n, const uint8_t* a, const uint8_t* b) { return textCompare(n, a, b); }

int16_t ixCompare(int slot, uint8_t* a, const uint8_t* b) {
  FileSlot& s = *filSlot(slot);
  return keyCompare(s, textEnd(s), a, b);
}

// ixCompare at every step, with the slot looked up once for the search.
int ixBinarySearch(int slot, Node* node, int* mid, int* hi) {
  FileSlot& s = *filSlot(slot);
  const int sfx = textEnd(s);
  int lo = 0, h = node->count - 1, m = 0, c = 0;
  do {
    m = (lo + h) / 2;
    c = keyCompare(s, sfx, ixSearchKey, nodKey(node, m, s.keyLen));
    if (c <= 0) h = m - 1;
    if (c >= 0) lo = m + 1;
  } while (h >= lo);
  *mid = m;
  *hi = h;
  return c;
}
