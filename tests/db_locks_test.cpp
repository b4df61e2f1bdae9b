// Two programs and one database: a program that has a database open for
// writing keeps every other program out, readers share it, and the system
// drops a program's locks when it dies. A database opened for reading
// only is never written.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "tests/support/db_util.h"
#include "tests/support/holder.h"

namespace {

struct FileState {
  Bytes bytes;
  struct timespec mtime;
};

FileState stateOf(const char* file) {
  struct stat st {};
  if (stat(file, &st) != 0) std::abort();
  return FileState{readFile(file), st.st_mtim};
}

bool same(const FileState& a, const FileState& b) {
  return a.bytes == b.bytes && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

class Locks : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    int h = make("db", 16, {{0, 8}, {8, 8}}, 1);
    ASSERT_GT(h, 0);
    for (const char* name : {"pike", "ash", "elm"}) {
      const Bytes r = record(16, {{0, name}, {8, "york"}});
      ASSERT_EQ(btAdd(h, r.data()), 1);
    }
    ASSERT_EQ(btClose(h), 1);
  }
};

TEST_F(Locks, AWriterKeepsEveryOtherProgramOut) {
  Holder writer("db", true);
  ASSERT_TRUE(writer.opened());
  EXPECT_EQ(btOpen("db"), 0);
  EXPECT_EQ(btError(), BT_ERR_LOCKED);
  EXPECT_EQ(btOpenRefusal()->why, BT_REFUSED_LOCKED);
  EXPECT_EQ(btOpenRefusal()->fileWhy, BT_FILE_LOCKED);
  EXPECT_EQ(std::string(btOpenRefusal()->file), "db.dt");
  EXPECT_EQ(btOpenRead("db"), 0);
  EXPECT_EQ(btError(), BT_ERR_LOCKED);
  EXPECT_EQ(writer.release(), 0);
  // Once it has closed the database, it is free again.
  int h = btOpen("db");
  EXPECT_GT(h, 0);
}

TEST_F(Locks, ReadersShareADatabaseAndKeepWritersOut) {
  Holder reader("db", false);
  ASSERT_TRUE(reader.opened());
  EXPECT_EQ(btOpen("db"), 0);
  EXPECT_EQ(btError(), BT_ERR_LOCKED);
  int h = btOpenRead("db");
  ASSERT_GT(h, 0);
  EXPECT_EQ(btCount(h), 3);
  EXPECT_EQ(btClose(h), 1);
  EXPECT_EQ(reader.release(), 0);
}

TEST_F(Locks, ADeadProgramsLockIsGone) {
  Holder writer("db", true);
  ASSERT_TRUE(writer.opened());
  writer.kill();
  // It wrote nothing, so nothing is marked: the database opens.
  int h = btOpen("db");
  EXPECT_GT(h, 0);
  EXPECT_EQ(btCount(h), 3);
}

TEST_F(Locks, AnIndexFileHeldElsewhereIsALockedDatabase) {
  // Another program has only index 1 open and locked.
  int up[2];
  ASSERT_EQ(pipe(up), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = plOpenRW("db.nx1");
    char c = fd >= 0 && plLock(fd, true) == 0 ? 'y' : 'n';
    if (write(up[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(up[1]);
  char c = 'n';
  ASSERT_EQ(read(up[0], &c, 1), 1);
  close(up[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(btOpen("db"), 0);
  EXPECT_EQ(btOpenRefusal()->why, BT_REFUSED_LOCKED);
  EXPECT_EQ(std::string(btOpenRefusal()->file), "db.nx1");
  EXPECT_TRUE(noFileOpen());  // the files opened before it are closed again
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST_F(Locks, AReadOnlyDatabaseIsNeverWritten) {
  const FileState dt = stateOf("db.dt"), nx0 = stateOf("db.nx0"), nx1 = stateOf("db.nx1");
  plReadOnlyGuard(true);
  int h = btOpenRead("db");
  ASSERT_GT(h, 0);
  Bytes buf(16);
  ASSERT_EQ(btFirst(h, buf.data()), 1);
  ASSERT_EQ(btNext(h, buf.data()), 1);
  const Bytes other = record(16, {{0, "oak"}});
  EXPECT_EQ(btAdd(h, other.data()), 0);
  EXPECT_EQ(btError(), BT_ERR_READ_ONLY);
  EXPECT_EQ(btUpdate(h, other.data()), 0);
  EXPECT_EQ(btError(), BT_ERR_READ_ONLY);
  EXPECT_EQ(btDelete(h), 0);
  EXPECT_EQ(btError(), BT_ERR_READ_ONLY);
  EXPECT_EQ(btAddInx(h, 0, 4, 0), 0);
  EXPECT_EQ(btError(), BT_ERR_READ_ONLY);
  EXPECT_EQ(btDelInx(h, 1), 0);
  EXPECT_EQ(btError(), BT_ERR_READ_ONLY);
  EXPECT_EQ(btSync(h), 1);
  EXPECT_EQ(btClose(h), 1);
  EXPECT_EQ(plWriteAttempts(), 0);
  plReadOnlyGuard(false);
  EXPECT_TRUE(same(stateOf("db.dt"), dt));
  EXPECT_TRUE(same(stateOf("db.nx0"), nx0));
  EXPECT_TRUE(same(stateOf("db.nx1"), nx1));
}

TEST_F(Locks, AReadOnlyDatabaseOpensFromFilesThatCannotBeWritten) {
  for (const char* f : {"db.dt", "db.nx0", "db.nx1"}) ASSERT_EQ(chmod(f, 0444), 0);
  int h = btOpenRead("db");
  ASSERT_GT(h, 0);
  EXPECT_EQ(btCount(h), 3);
  EXPECT_EQ(btClose(h), 1);
  for (const char* f : {"db.dt", "db.nx0", "db.nx1"}) ASSERT_EQ(chmod(f, 0644), 0);
}

}  // namespace
