// Key comparison: the case-insensitive text comparison, and the comparison
// with sequence suffixes that hands out new numbers during an insertion.
#include "btree/btree_int.h"
#include "tests/support/btree_util.h"

namespace {

struct CompareCase {
  const char* what;
  int n;
  std::string a, b;
  int expected;  // exact value: the difference of the mapped bytes
};

TEST(KeyCompare, TableOfCases) {
  const CompareCase cases[] = {
      {"case of a..z is ignored", 3, "abc", "ABC", 0},
      {"C less D", 3, "abc", "ABD", 'C' - 'D'},
      {"a shorter text sorts first", 3, std::string("ab\0", 3), "abc", 0 - 'C'},
      {"underscore sorts after the capitals", 2, "a_", "aa", '_' - 'A'},
      {"@ and ` are not letters", 1, "@", "`", '@' - '`'},
      {"z folds, { does not", 1, "z", "{", 'Z' - '{'},
      {"high bytes by value", 1, "\x82", "\x90", 0x82 - 0x90},
      {"high bytes never fold", 1, "\xe9", "\xc9", 0xe9 - 0xc9},
      {"n = 0 compares nothing", 0, "abc", "xyz", 0},
      {"n stops the comparison", 2, "abc", "abd", 0},
      {"bytes after a common NUL are ignored", 5, std::string("ab\0xy", 5), std::string("AB\0zz", 5), 0},
      {"a NUL against a byte", 3, std::string("a\0", 2), "a\x01", -1},
      // Keys past one word: the difference inside the second word.
      {"long: the first difference decides", 20, "ANDERSEN, KARL ZZZZZ", "andersen, karm aaaaa", 'L' - 'M'},
      {"long: a case difference, then a real one", 17, "andersen, Karl", "ANDERSEN, KARLA", 0 - 'A'},
      {"long: texts that end together in a word", 20, std::string("ANDERSEN, K\0garbage", 20),
       std::string("andersen, k\0rubbish", 20), 0},
      {"long: a text that ends before the other", 12, std::string("ANDERSEN, K\0", 12), "andersen, kx", 0 - 'X'},
      {"long: high bytes in the second word", 10, "ANDERSEN\xe9x", "andersen\xc9x", 0xe9 - 0xc9},
      {"long: n ends inside the word that differs", 10, "ANDERSEN, KARL", "andersen, Xarl", 0},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = reinterpret_cast<const uint8_t*>(c.a.c_str());
    auto b = reinterpret_cast<const uint8_t*>(c.b.c_str());
    EXPECT_EQ(ixKeyCompare(c.n, a, b), c.expected);
    EXPECT_EQ(ixKeyCompare(c.n, b, a), -c.expected);
  }
}

// Byte by byte, as the comparison is defined.
int referenceCompare(int n, const uint8_t* a, const uint8_t* b) {
  auto fold = [](uint8_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
  for (int i = 0; i < n; i++) {
    if (a[i] == b[i] && a[i] == 0) return 0;
    if (fold(a[i]) != fold(b[i])) return fold(a[i]) - fold(b[i]);
  }
  return 0;
}

TEST(KeyCompare, AgreesWithByteByByteOnKeysOfEveryLength) {
  // Few distinct bytes, so that equal runs, case-only differences and
  // ends of text fall at every place of both words; among them the bytes
  // at both edges of a..z and A..Z, and their twins above 0x80, which
  // fold on no account.
  const uint8_t alphabet[] = {'a', 'A', 'b', 'B', 0, '_', 0xe9, '`', '{', 'z', 'Z', '@', '[', 0xe1, 0xfa, 0x7f, 0xff};
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  for (int trial = 0; trial < 20000; trial++) {
    uint8_t a[MAX_KEY_LEN], b[MAX_KEY_LEN];
    const int n = static_cast<int>(next() % (MAX_KEY_LEN + 1));
    for (int i = 0; i < MAX_KEY_LEN; i++) {
      a[i] = alphabet[next() % std::size(alphabet)];
      // Mostly the same byte, so that the keys share long prefixes.
      b[i] = next() % 4 != 0 ? a[i] : alphabet[next() % std::size(alphabet)];
    }
    ASSERT_EQ(ixKeyCompare(n, a, b), referenceCompare(n, a, b)) << "trial " << trial << ", n " << n;
  }
}

class IxCompare : public IndexTest {
 protected:
  int compare(const std::string& a, const std::string& b) {
    std::string buf = a;
    return ixCompare(slot, reinterpret_cast<uint8_t*>(buf.data()), reinterpret_cast<const uint8_t*>(b.data()));
  }
};

TEST_F(IxCompare, UniqueIndexComparesTheWholeKeyAsText) {
  makeIndex(5);
  EXPECT_EQ(compare("SMITH", "smith"), 0);
  EXPECT_LT(compare("SMITH", "smiti"), 0);
}

TEST_F(IxCompare, SuffixOrdersEqualTextsOnly) {
  makeIndex(5, true);
  EXPECT_EQ(compare(dupKey("smith", 5, 1), dupKey("SMITH", 5, 2)), -1);
  EXPECT_EQ(compare(dupKey("smith", 5, 0x010000), dupKey("SMITH", 5, 0xff)), 1);
  EXPECT_EQ(compare(dupKey("smith", 5, 7), dupKey("SMITH", 5, 7)), 0);
  EXPECT_LT(compare(dupKey("smita", 5, 9), dupKey("SMITH", 5, 1)), 0);
}

TEST_F(IxCompare, InsertionGivesSuffixZeroTheNextNumber) {
  makeIndex(5, true);
  fs().seqNo = 41;
  ixInsertMode = 1;
  std::string a = dupKey("smith", 5, 0);
  int r = ixCompare(slot, reinterpret_cast<uint8_t*>(a.data()),
                    reinterpret_cast<const uint8_t*>(dupKey("SMITH", 5, 40).data()));
  // A key that has its number compares by suffix, even in insertion mode.
  int again = ixCompare(slot, reinterpret_cast<uint8_t*>(a.data()),
                        reinterpret_cast<const uint8_t*>(dupKey("SMITH", 5, 50).data()));
  ixInsertMode = 0;
  EXPECT_EQ(r, 1);
  EXPECT_EQ(again, -1);
  EXPECT_EQ(fs().seqNo, 42);
  EXPECT_EQ(a, dupKey("smith", 5, 42));
}

TEST_F(IxCompare, CounterAtTheLastNumberDoesNotWrap) {
  makeIndex(5, true);
  fs().seqNo = 0xFFFFFF;
  ixInsertMode = 1;
  ixSeqExhausted = false;
  std::string a = dupKey("smith", 5, 0);
  int r = ixCompare(slot, reinterpret_cast<uint8_t*>(a.data()),
                    reinterpret_cast<const uint8_t*>(dupKey("SMITH", 5, 1).data()));
  ixInsertMode = 0;
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(ixSeqExhausted);
  EXPECT_EQ(fs().seqNo, 0xFFFFFF);
  EXPECT_EQ(a, dupKey("smith", 5, 0));
  ixSeqExhausted = false;
}

}  // namespace
