// Data records shorter than a free-chain link (1..3 bytes): freeing one is
// refused with nothing changed, and a damaged chain that names one is not
// followed; neither touches memory beyond the record.
#include "platform/coding.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"

class ShortRecords : public TempDirTest {};

TEST_F(ShortRecords, CannotBeFreedOrTakenFromAChain) {
  for (int16_t len = 1; len <= 3; len++) {
    SCOPED_TRACE("record length " + std::to_string(len));
    std::string name = "s" + std::to_string(len) + ".dt";
    ASSERT_EQ(filCreate(name.c_str(), len, FILE_DATA, 0), 0);
    int s = filOpen(name.c_str());
    ASSERT_GE(s, 0);
    const uint8_t rec[3] = {0xaa, 0xbb, 0xcc};
    for (int32_t n = 1; n <= 2; n++) {
      ASSERT_EQ(filAlloc(s), n);
      ASSERT_EQ(filWriteRec(s, n, rec), len);
    }
    EXPECT_EQ(filFree(s, 1), -1);
    EXPECT_EQ(filSlot(s)->recCount, 2);
    EXPECT_EQ(filSlot(s)->freeHead, 0);
    ASSERT_EQ(filClose(s), 0);
    // Both records as written, nothing after them.
    Bytes b = readFile(name), both(rec, rec + len);
    both.insert(both.end(), rec, rec + len);
    EXPECT_EQ(Bytes(b.begin() + HEADER_SIZE, b.end()), both);

    // A header whose chain names record 2 anyway: filAlloc fails.
    put32(b.data() + HDR_FREEHEAD, 2);
    writeFile(name, b);
    s = filOpen(name.c_str());
    ASSERT_GE(s, 0);
    EXPECT_EQ(filAlloc(s), -1);
    EXPECT_EQ(filSlot(s)->freeHead, 2);
    ASSERT_EQ(filClose(s), 0);
  }
}
