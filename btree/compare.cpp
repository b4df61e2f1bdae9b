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

bool hasZeroByte(uint64_t x) { return ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0; }

// The place (0..7) of the first zero byte of x, or 8. The borrow of the
// subtraction can mark bytes above a zero byte too, never one below it, so
// the lowest mark is exact.
int firstZeroByte(uint64_t x) {
  uint64_t marks = (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
  return marks == 0 ? 8 : std::countr_zero(marks) / 8;
}

}  // namespace

int16_t ixKeyCompare(int n, const uint8_t* a, const uint8_t* b) {
  int i = 0;
  // Eight bytes at a time while they are equal: equal bytes that hold the
  // end of the text mean equal keys. Where they differ, the first
  // difference is found at once (on a little-endian machine the lowest
  // byte comes first); when the text ends before it the keys are equal,
  // else the two bytes decide unless they differ only in case, and the
  // rest goes byte by byte.
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x == y) {
      if (hasZeroByte(x)) return 0;
      continue;
    }
    if constexpr (std::endian::native == std::endian::little) {
      const int at = std::countr_zero(x ^ y) / 8;
      if (firstZeroByte(x) < at) return 0;
      const int d = FOLD.to[a[i + at]] - FOLD.to[b[i + at]];
      if (d != 0) return static_cast<int16_t>(d);
      i += at + 1;
    }
    break;
  }
  for (; i < n; i++) {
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

int16_t ixCompare(int slot, uint8_t* a, const uint8_t* b) {
  FileSlot& s = *filSlot(slot);
  int sfx = s.dups != 0 ? s.keyLen - SUFFIX_LEN : s.keyLen;
  int16_t r = ixKeyCompare(sfx, a, b);
  if (s.dups == 0 || r != 0) return r;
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
