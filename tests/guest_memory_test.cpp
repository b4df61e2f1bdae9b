// The engine as a guest in its host's process: it starts no thread, the
// host sets the block cache's budget (btSetCacheSize), and the memory of
// the cache goes back to the system when the last database closes.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "tests/support/db_util.h"

namespace {

// AddressSanitizer keeps freed memory in quarantine, resident: there the
// resident pages say nothing about what the engine gave back.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

constexpr int LEN = 64;
constexpr int64_t DEFAULT_BUDGET = int64_t{8} << 20;

// Threads of this process, or -1 where the system has no /proc.
long threadCount() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// Resident pages of this process, or -1 where the system has no /proc.
long residentPages() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0, resident = -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident;
}

// Three indexes over 20-byte keys in scattered orders.
Bytes recordOf(int i) {
  char a[21], b[21], c[21];
  std::snprintf(a, sizeof a, "a%08d", static_cast<int>((static_cast<int64_t>(i) * 7919) % 1000003));
  std::snprintf(b, sizeof b, "B%011d", static_cast<int>((static_cast<int64_t>(i) * 104729) % 999983));
  std::snprintf(c, sizeof c, "c%06d", i);
  return record(LEN, {{0, a}, {20, b}, {40, c}});
}

class GuestMemory : public DbTest {
 protected:
  int64_t savedBudget = 0;
  void SetUp() override {
    DbTest::SetUp();
    savedBudget = btSetCacheSize(-1);
  }
  void TearDown() override {
    DbTest::TearDown();
    (void)btSetCacheSize(savedBudget);
  }

  // Creates <name> with n records in a child process, so that none of the
  // memory that building it takes is ever this process's.
  static void buildApart(const char* name, int n) {
    pid_t pid = fork();
    if (pid == 0) {
      const KeyDef keys[] = {{0, 20}, {20, 20}, {40, 20}, {-1, 0}};
      if (btTryCreate(name, LEN, keys, 0) != 1) _exit(2);
      int h = btOpen(name);
      if (h <= 0) _exit(3);
      for (int i = 0; i < n; i++)
        if (btAdd(h, recordOf(i).data()) != 1) _exit(4);
      _exit(btClose(h) == 1 ? 0 : 5);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "building " << name << ": status " << status;
  }

  // Every entry of every index of the open database h, in key order.
  static long walk(int h) {
    long entries = 0;
    Bytes buf(LEN);
    for (int16_t k = 0; k < 3; k++) {
      (void)btSetInx(h, k);  // 0 while there is no current record to go to
      // btNext stays on the last entry, saying so in btStatus.
      for (int r = btFirst(h, buf.data()); r == 1 && btStatus() != NAV_LAST; r = btNext(h, buf.data())) entries++;
    }
    return entries;
  }
};

TEST_F(GuestMemory, AfterTheLastCloseThreadsAndResidentMemoryAreThoseBeforeTheOpen) {
  if (threadCount() < 0 || residentPages() < 0) GTEST_SKIP() << "no /proc";
  constexpr int RECORDS = 12000;
  constexpr int64_t BUDGET = int64_t{1} << 20;  // the indexes take more: the cache fills
  const long page = sysconf(_SC_PAGESIZE);
  buildApart("small", 2000);
  buildApart("big", RECORDS);
  ASSERT_FALSE(HasFatalFailure());
  // Once through the same calls on a small database with a small budget
  // (blocks read ahead, evicted): the code and the tables of the engine
  // are in memory from then on, and the heap has taken little.
  (void)btSetCacheSize(64 * 1024);
  int h = btOpen("small");
  ASSERT_GT(h, 0);
  ASSERT_EQ(walk(h), 3 * 2000);
  ASSERT_EQ(btClose(h), 1);
  (void)btSetCacheSize(BUDGET);

  const long threadsBefore = threadCount(), pagesBefore = residentPages();
  h = btOpen("big");
  ASSERT_GT(h, 0);
  const long entries = walk(h);
  const int64_t held = plCacheBytes();
  const long pagesOpen = residentPages(), threadsOpen = threadCount();
  ASSERT_EQ(btClose(h), 1);
  const long threadsAfter = threadCount(), pagesAfter = residentPages();

  EXPECT_EQ(entries, 3L * RECORDS);
  EXPECT_GT(held, BUDGET - 4096) << "the cache did not fill";
  EXPECT_EQ(threadsOpen, threadsBefore) << "a thread was started";
  EXPECT_EQ(threadsAfter, threadsBefore);
  EXPECT_EQ(plCacheBytes(), 0);
  if (SANITIZED) return;
  EXPECT_GT(pagesOpen - pagesBefore, BUDGET / 2 / page) << "the cache's memory did not show while open";
  EXPECT_LE(std::labs(pagesAfter - pagesBefore), 2) << "resident pages before the open " << pagesBefore
                                                     << ", open " << pagesOpen << ", after the close " << pagesAfter;
}

TEST_F(GuestMemory, TheBudgetIsTheHostsAndZeroLeavesTheCacheOff) {
  EXPECT_EQ(btSetCacheSize(1 << 20), DEFAULT_BUDGET) << "the default budget";
  EXPECT_EQ(btError(), BT_OK);
  EXPECT_EQ(btSetCacheSize(-1), 1 << 20);
  EXPECT_EQ(btError(), BT_ERR_ARGUMENT) << "a negative budget is refused";
  EXPECT_EQ(btSetCacheSize(0), 1 << 20) << "and changes nothing";

  // Off: every node goes straight to the file, and nothing is held.
  int h = make("off", LEN, {{0, 20}, {20, 20}, {40, 20}}, 0);
  for (int i = 0; i < 2000; i++) {
    ASSERT_EQ(btAdd(h, recordOf(i).data()), 1);
    ASSERT_EQ(plCacheBytes(), 0);
  }
  EXPECT_EQ(walk(h), 3 * 2000);
  EXPECT_EQ(plCacheBytes(), 0);
  EXPECT_EQ(btClose(h), 1);

  // On again for the files opened from then on.
  EXPECT_EQ(btSetCacheSize(DEFAULT_BUDGET), 0);
  h = btOpen("off");
  ASSERT_GT(h, 0);
  EXPECT_EQ(walk(h), 3 * 2000);
  EXPECT_GT(plCacheBytes(), 0);
  EXPECT_EQ(btClose(h), 1);
  EXPECT_EQ(plCacheBytes(), 0);
}

}  // namespace
