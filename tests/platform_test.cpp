// The platform layer as the engine sees it: the fault seam (which calls
// fail, short transfers, a disk that runs full, call counts), the file
// primitives whose guarantees the layers above rely on, the console order,
// and the fixed-width encoding helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/coding.h"
#include "platform/platform.h"
#include "tests/support/testutil.h"

namespace {

// Runs the platform calls against one real ten-byte file in a temporary folder and checks their
// results, the bytes left on disk and the recorded error. SetUp opens the file and clears the
// fault state, then a test sets a rule or a disk limit, makes calls and compares. The tests share
// the descriptor, so its position carries over from one call to the next, and many expected
// numbers depend on it. Fault rules, call counts and the disk limit belong to the platform layer,
// not to the fixture. The encoding tests at the end need no file.
class Platform : public TempDirTest {
 protected:
  int fd = -1;

  // "f" holding ten bytes 00..09, open for reading and writing.
  void SetUp() override {
    TempDirTest::SetUp();
    writeFile("f", hex("00 01 02 03 04 05 06 07 08 09"));
    fd = plOpenRW("f");
    ASSERT_GE(fd, 0);
    // The open above goes through the seam too. Clearing the counts here lets a test expect
    // exactly the opens it makes itself.
    plFaultReset();
  }

  void TearDown() override {
    // Calls the system directly, so a close rule that a test left set cannot get in the way.
    if (fd >= 0) ::close(fd);
    TempDirTest::TearDown();
  }

  // Which of the next `n` seeks fail, as a pattern: "x" failed, "." worked.
  std::string seekPattern(int n) {
    std::string s;
    // Seeking to 0 keeps the file's bytes as they are, so the pattern can be taken repeatedly
    // without upsetting later checks.
    for (int i = 0; i < n; i++) s += plSeek(fd, 0) == 0 ? '.' : 'x';
    return s;
  }
};

TEST_F(Platform, AFaultStrikesTheCallsItNames) {
  struct Case {
    // A rule covers calls nth to nth + count - 1: 3 and 2 strike the third and fourth. A count of
    // -1 has no end, a count of 0 strikes nothing, and nth 0 acts like 1.
    long nth, count;
    const char* pattern;
  } cases[] = {
      {1, 1, "x....."}, {3, 2, "..xx.."}, {2, -1, ".xxxxx"},
      {1, 0, "......"}, {0, 1, "x....."}, {6, 1, ".....x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("nth " + std::to_string(c.nth) + " count " + std::to_string(c.count));
    plFaultReset();
    plFaultAt(PL_SEEK, c.nth, PL_FAIL, c.count);
    EXPECT_EQ(seekPattern(6), c.pattern);
  }
}

TEST_F(Platform, FaultsCountFromWhenTheyAreSetAndOneRulePerOperation) {
  EXPECT_EQ(seekPattern(3), "...");
  plFaultAt(PL_SEEK, 2, PL_FAIL);
  plFaultAt(PL_READ, 1, PL_FAIL);
  // Three seeks were already made, yet the fifth overall fails: the rule's count starts at 1 when
  // it is set.
  EXPECT_EQ(seekPattern(3), ".x.");
  uint8_t b[2];
  EXPECT_EQ(plRead(fd, b, 2), -1);
  EXPECT_EQ(plWrite(fd, b, 2), 2);  // other operations are untouched
  plFaultAt(PL_SEEK, 1, PL_FAIL);   // replaces the rule for seeks
  plFaultAt(PL_SEEK, 3, PL_FAIL);
  // Had the rule for the first seek been kept beside the new one, the pattern would be "x.x".
  EXPECT_EQ(seekPattern(3), "..x");
}

TEST_F(Platform, CallsAreCountedPerOperationUntilReset) {
  uint8_t b[4];
  EXPECT_EQ(plSeek(fd, 0), 0);
  EXPECT_EQ(plRead(fd, b, 4), 4);
  EXPECT_EQ(plRead(fd, b, 4), 4);
  EXPECT_EQ(plWrite(fd, b, 1), 1);
  int other = plOpenRead("f");
  EXPECT_EQ(plClose(other), 0);
  void* p = plAlloc(8);
  plFree(p);
  EXPECT_EQ(plCalls(PL_SEEK), 1);
  EXPECT_EQ(plCalls(PL_READ), 2);
  EXPECT_EQ(plCalls(PL_WRITE), 1);
  EXPECT_EQ(plCalls(PL_OPEN), 1);
  EXPECT_EQ(plCalls(PL_CLOSE), 1);
  EXPECT_EQ(plCalls(PL_ALLOC), 1);
  // Leaves an endless read fault and a full disk behind, so the two calls after the reset would
  // fail or write nothing if either survived it.
  plFaultAt(PL_READ, 1, PL_FAIL, -1);
  plDiskSpace(0);
  plFaultReset();
  EXPECT_EQ(plCalls(PL_READ), 0);
  // Two reads of 4 and a write of 1 left the position at 9, so exactly one byte remains to be
  // read.
  EXPECT_EQ(plRead(fd, b, 1), 1);  // the rule is gone
  EXPECT_EQ(plWrite(fd, b, 1), 1);  // and so is the disk limit
}

TEST_F(Platform, ShortAndFailedTransfers) {
  uint8_t b[10] = {0};
  plFaultAt(PL_READ, 1, PL_SHORT);
  // A short transfer moves half of what was asked, 5 of 10, and the rest of the buffer keeps its
  // zeros.
  EXPECT_EQ(plRead(fd, b, 10), 5);
  EXPECT_EQ(toHex(Bytes(b, b + 10)), "00 01 02 03 04 00 00 00 00 00");
  plFaultAt(PL_READ, 1, PL_FAIL);
  EXPECT_EQ(plRead(fd, b, 10), -1);

  Bytes out = hex("a0 a1 a2 a3 a4 a5 a6 a7 a8 a9");
  // The short read left the position at 5. The writes must start at 0 for the expected bytes to
  // hold.
  ASSERT_EQ(plSeek(fd, 0), 0);
  plFaultAt(PL_WRITE, 1, PL_FAIL);
  EXPECT_EQ(plWrite(fd, out.data(), 10), -1);
  plFaultAt(PL_WRITE, 1, PL_SHORT);
  // The failed write before this did not move the position, so these five bytes land at offsets 0
  // to 4 and the old 05 to 09 stay.
  EXPECT_EQ(plWrite(fd, out.data(), 10), 5);
  EXPECT_EQ(toHex(readFile("f")), "a0 a1 a2 a3 a4 05 06 07 08 09");
}

TEST_F(Platform, AFullDiskTransfersWhatFits) {
  ASSERT_EQ(plSeek(fd, 10), 0);
  Bytes out = hex("b0 b1 b2 b3 b4");
  // The allowance is used up across calls: 5 of 7 leaves 2, the next write gets those 2, and then
  // a write returns 0 rather than -1. The file grows from 10 to 17 bytes.
  plDiskSpace(7);
  EXPECT_EQ(plWrite(fd, out.data(), 5), 5);
  EXPECT_EQ(plWrite(fd, out.data(), 5), 2);
  EXPECT_EQ(plWrite(fd, out.data(), 1), 0);
  EXPECT_EQ(readFile("f").size(), 17u);
  // A negative value lifts the limit, whereas 0 would mean a disk with no room.
  plDiskSpace(-1);
  EXPECT_EQ(plWrite(fd, out.data(), 5), 5);
  EXPECT_EQ(readFile("f").size(), 22u);
}

TEST_F(Platform, ReadsEndAtTheEndOfTheFile) {
  uint8_t b[8];
  ASSERT_EQ(plSeek(fd, 6), 0);
  EXPECT_EQ(plRead(fd, b, 8), 4);
  EXPECT_EQ(plRead(fd, b, 8), 0);
  ASSERT_EQ(plSeek(fd, 100), 0);  // beyond the end is a position like any other
  EXPECT_EQ(plRead(fd, b, 1), 0);
  EXPECT_EQ(plSeek(fd, -1), -1);
  EXPECT_EQ(plRead(fd, b, -1), -1);
  EXPECT_EQ(plSize(fd), 10);  // reading past the end does not change the length
  EXPECT_EQ(plSize(-1), -1);
}

TEST_F(Platform, CreateNeverTouchesAnExistingFile) {
  EXPECT_EQ(plCreate("f"), -1);
  EXPECT_EQ(readFile("f").size(), 10u);
  int n = plCreate("new");
  ASSERT_GE(n, 0);
  EXPECT_EQ(plWrite(n, "xy", 2), 2);
  EXPECT_EQ(plClose(n), 0);
  EXPECT_EQ(toHex(readFile("new")), "78 79");
}

TEST_F(Platform, OpenOrCreateMakesAnAbsentFileAndLeavesAPresentOneAlone) {
  int n = plOpenOrCreate("fresh");
  ASSERT_GE(n, 0);
  EXPECT_EQ(plWrite(n, "ab", 2), 2);
  EXPECT_EQ(plClose(n), 0);
  EXPECT_EQ(toHex(readFile("fresh")), "61 62");
  n = plOpenOrCreate("fresh");
  ASSERT_GE(n, 0);
  EXPECT_EQ(plWrite(n, "cd", 2), -1);  // read only
  uint8_t b[2];
  EXPECT_EQ(plRead(n, b, 2), 2);
  EXPECT_EQ(plClose(n), 0);
  EXPECT_EQ(toHex(readFile("fresh")), "61 62");
}

TEST_F(Platform, OpeningRefusesWhatIsNotThere) {
  EXPECT_EQ(plOpenRW("absent"), -1);
  EXPECT_EQ(plOpenRead("absent"), -1);
  int r = plOpenRead("f");
  ASSERT_GE(r, 0);
  EXPECT_EQ(plWrite(r, "x", 1), -1);
  EXPECT_EQ(plClose(r), 0);
  // All four ways of opening count as the same operation, so one rule of four calls covers them.
  // The injected failure must also come before a file is made, or "g" would exist.
  plFaultAt(PL_OPEN, 1, PL_FAIL, 4);
  EXPECT_EQ(plOpenRW("f"), -1);
  EXPECT_EQ(plOpenRead("f"), -1);
  EXPECT_EQ(plCreate("g"), -1);
  EXPECT_EQ(plOpenOrCreate("g"), -1);
  EXPECT_FALSE(exists("g"));
}

TEST_F(Platform, AFailedCloseStillReleasesTheDescriptor) {
  int n = plOpenRead("f");
  ASSERT_GE(n, 0);
  plFaultAt(PL_CLOSE, 1, PL_FAIL);
  EXPECT_EQ(plClose(n), -1);
  // F_GETFD fails on a descriptor that is no longer open, which shows that a caller must not close
  // it again after the error.
  EXPECT_EQ(fcntl(n, F_GETFD), -1);
}

TEST_F(Platform, RemoveRenameAndAllocCanBeMadeToFail) {
  plFaultAt(PL_REMOVE, 1, PL_FAIL);
  EXPECT_EQ(plRemove("f"), -1);
  EXPECT_TRUE(exists("f"));
  plFaultAt(PL_RENAME, 1, PL_FAIL);
  EXPECT_EQ(plRename("f", "g"), -1);
  // The rule covered one call, so the same rename now succeeds and the file can be removed under
  // its new name.
  EXPECT_EQ(plRename("f", "g"), 0);
  EXPECT_EQ(plRemove("g"), 0);
  EXPECT_FALSE(exists("g"));
  plFaultAt(PL_ALLOC, 1, PL_FAIL);
  EXPECT_EQ(plAlloc(16), nullptr);
  // A request for zero bytes still yields a block, so null can be taken to mean failure.
  void* p = plAlloc(0);
  EXPECT_NE(p, nullptr);
  plFree(p);
}

TEST_F(Platform, HeapBlocksAreAlignedApartAndReusableAndTheSeamStillFailsThem) {
  // Sizes at the edges of the kept classes and beyond them; every block
  // live at once must keep its own bytes.
  const size_t sizes[] = {0, 1, 15, 16, 63, 64, 65, 147, 511, 512, 513, 4096, 100000};
  for (int round = 0; round < 3; round++) {  // later rounds get blocks given back
    std::vector<std::pair<uint8_t*, size_t>> live;
    // Forty copies of thirteen sizes keep 520 blocks live at once.
    for (int copy = 0; copy < 40; copy++) {
      for (size_t n : sizes) {
        auto* p = static_cast<uint8_t*>(plAlloc(n));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << n;
        // The fill byte is the block's index modulo 256, so neighbours in the list differ and an
        // overlap shows up in the check below.
        std::memset(p, static_cast<int>(live.size() & 0xFF), n);
        live.emplace_back(p, n);
      }
    }
    for (size_t i = 0; i < live.size(); i++) {
      const auto [p, n] = live[i];
      for (size_t k = 0; k < n; k++) ASSERT_EQ(p[k], static_cast<uint8_t>(i & 0xFF)) << "block " << i;
    }
    for (auto [p, n] : live) plFree(p);
  }
  plFree(nullptr);
  // A block given back is at hand, yet the N-th allocation still fails.
  plFree(plAlloc(147));
  plFaultAt(PL_ALLOC, 1, PL_FAIL);
  EXPECT_EQ(plAlloc(147), nullptr);
  void* next = plAlloc(147);
  EXPECT_NE(next, nullptr) << "only the one call fails";
  plFree(next);
}

TEST_F(Platform, AFailedCallLeavesTheSystemsReason) {
  struct Case {
    const char* what;
    // Sets up its own fault if it needs one, makes the call and returns true if that call fell
    // short.
    std::function<bool()> fails;
    int err;
  } cases[] = {
      {"absent file", [] { return plOpenRead("absent") < 0; }, ENOENT},
      {"injected read fault", [this] { plFaultAt(PL_READ, 1, PL_FAIL); char b[2]; return plRead(fd, b, 2) < 0; }, EIO},
      {"full disk", [this] { plDiskSpace(1); return plWrite(fd, "ab", 2) != 2; }, ENOSPC},
      {"injected sync fault", [this] { plFaultAt(PL_SYNC, 1, PL_FAIL); return plSync(fd) < 0; }, EIO},
      {"sync of an absent folder", [] { return plSyncDir("nowhere/f") < 0; }, ENOENT},
  };
  for (const Case& c : cases) {
    // Also clears the recorded error and lifts the one-byte disk limit of the "full disk" case.
    // That case returns 1, not -1, and must still record ENOSPC.
    plFaultReset();
    EXPECT_EQ(plError(), 0) << c.what;
    EXPECT_TRUE(c.fails()) << c.what;
    EXPECT_EQ(plError(), c.err) << c.what << ": " << plErrorText(plError());
  }
  plFaultReset();
  EXPECT_EQ(plSync(fd), 0);
  // Takes the name of a file and syncs the folder that holds it. It counts as PL_SYNC, which makes
  // two with the plSync before it.
  EXPECT_EQ(plSyncDir("f"), 0);
  EXPECT_EQ(plCalls(PL_SYNC), 2);
  EXPECT_STREQ(plErrorText(ENOENT), "No such file or directory");
}

TEST_F(Platform, StandardOutputIsFlushedBeforeStandardError) {
  // Text still buffered here would be copied into the child by fork and could be printed twice.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int out = ::open("console", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // Both streams share one open file and so one offset, which makes the order of bytes in it the
    // order of the writes.
    dup2(out, 1);
    dup2(out, 2);
    plOut("one %s ", "1");
    plErr("two %d ", 2);
    plOut("three");
    // No plErr follows "three", so plExit must not lose output that is still waiting.
    plExit(4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
  Bytes text = readFile("console");
  EXPECT_EQ(std::string(text.begin(), text.end()), "one 1 two 2 three");
}

// ---- Encoding ----------------------------------------------------------------

TEST(Coding, SixteenAndThirtyTwoBitValuesAreLeastSignificantByteFirst) {
  struct Case16 {
    int32_t value;
    const char* bytes;
    int16_t asSigned;
    uint16_t asUnsigned;
  } c16[] = {
      {7, "07 00", 7, 7},           {1388, "6c 05", 1388, 1388}, {-1, "ff ff", -1, 65535},
      {0x8000, "00 80", -32768, 32768}, {0x12345, "45 23", 0x2345, 0x2345},
  };
  for (const Case16& c : c16) {
    uint8_t b[2];
    // Only the low 16 bits are kept: 0x12345 is stored as 45 23 and reads back as 0x2345. The
    // bytes 00 80 read as -32768 signed and 32768 unsigned.
    put16(b, c.value);
    EXPECT_EQ(toHex(Bytes(b, b + 2)), c.bytes) << c.value;
    EXPECT_EQ(get16(b), c.asSigned) << c.value;
    EXPECT_EQ(getU16(b), c.asUnsigned) << c.value;
  }
  struct Case32 {
    int32_t value;
    const char* bytes;
  } c32[] = {{0x12345678, "78 56 34 12"}, {-1, "ff ff ff ff"}, {INT32_MIN, "00 00 00 80"}, {3, "03 00 00 00"}};
  for (const Case32& c : c32) {
    uint8_t b[4];
    put32(b, c.value);
    EXPECT_EQ(toHex(Bytes(b, b + 4)), c.bytes) << c.value;
    EXPECT_EQ(get32(b), c.value);
  }
}

TEST(Coding, ThreeByteNumbersAreMostSignificantFirstAndNeverNegative) {
  struct Case {
    int32_t value;
    const char* bytes;
    int32_t back;
  } cases[] = {
      {0x00123456, "12 34 56", 0x123456},
      {0x01000001, "00 00 01", 1},  // bits 24..31 are dropped
      {16777215, "ff ff ff", 16777215},
      {-1, "ff ff ff", 16777215},
      {0, "00 00 00", 0},
      {0x800080, "80 00 80", 0x800080},
  };
  for (const Case& c : cases) {
    // The fourth byte is a sentinel: it must still be ee afterwards, which proves that put3 writes
    // no more than three bytes.
    uint8_t b[4] = {0xee, 0xee, 0xee, 0xee};
    put3(c.value, b);
    EXPECT_EQ(toHex(Bytes(b, b + 4)), std::string(c.bytes) + " ee") << c.value;
    // No sign is restored on reading, so -1 comes back as 16777215, which is 2 to the 24th less 1.
    EXPECT_EQ(get3(b), c.back);
  }
}

}  // namespace

TEST_F(Platform, ATruncationCutsTheFileBackAndCanBeMadeToFail) {
  ASSERT_EQ(plSeek(fd, 0), 0);
  ASSERT_EQ(plWrite(fd, "abcdefgh", 8), 8);
  // Asking for more than the ten bytes present succeeds and changes nothing.
  EXPECT_EQ(plTruncate(fd, 20), 0);  // never longer
  EXPECT_EQ(plSize(fd), 10);
  EXPECT_EQ(plTruncate(fd, 5), 0);
  EXPECT_EQ(plSize(fd), 5);
  EXPECT_EQ(toHex(readFile("f")), "61 62 63 64 65");
  EXPECT_EQ(plTruncate(fd, -1), -1);
  EXPECT_EQ(plError(), EINVAL);
  plFaultAt(PL_TRUNCATE, 1, PL_FAIL);
  EXPECT_EQ(plTruncate(fd, 2), -1);
  EXPECT_EQ(plError(), EIO);
  EXPECT_EQ(plSize(fd), 5);
  // The calls with 20, 5, -1 and the injected failure all count, including the two that returned
  // -1.
  EXPECT_EQ(plCalls(PL_TRUNCATE), 4);
  plReadOnlyGuard(true);
  EXPECT_EQ(plTruncate(fd, 2), -1);
  // The guard refuses the truncation and notes it as a write attempt. The four calls made before
  // it was on are not in this number.
  EXPECT_EQ(plWriteAttempts(), 1);
  // The guard is not tied to a descriptor, so it has to be switched off before other tests write.
  plReadOnlyGuard(false);
  EXPECT_EQ(plSize(fd), 5);
}
