// What fuzzing found, kept: each input the fuzz targets saved lies in
// tests/fuzz_findings/TARGET/ and is replayed through the program with the
// promise it broke; each fault it showed also has a test of its own here.
// Scripts that broke a promise only under an injected failure lie in
// tests/fuzz_findings/script-faults/ and are replayed under it.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/platform.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"
#include "tools/dbtool/commands.h"

namespace {

// The saved inputs of one target, sorted by name.
std::vector<std::string> savedInputs(const std::string& target) {
  std::vector<std::string> paths;
  std::string dir = std::string(DBMOVE_FINDINGS_DIR) + "/" + target;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return paths;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') paths.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> dataFiles() {
  std::vector<std::string> bases;
  DIR* d = opendir(".");
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".dt") == 0) bases.push_back("./" + n.substr(0, n.size() - 3));
  }
  closedir(d);
  return bases;
}

class FuzzFindings : public TempDirTest {};

// A script that ends (or stops at a malformed line) has closed every
// database it opened, and without a failed call each of them is sound.
TEST_F(FuzzFindings, SavedScriptsLeaveEveryDatabaseSound) {
  std::vector<std::string> inputs = savedInputs("script");
  ASSERT_FALSE(inputs.empty());
  for (const std::string& path : inputs) {
    SCOPED_TRACE(path);
    RunResult r = run("dbtool", {"run", path});
    ASSERT_TRUE(r.status == 0 || r.status == 2) << r.err;
    for (const std::string& base : dataFiles()) {
      RunResult c = run("dbtool", {"check", base});
      EXPECT_EQ(c.out, "OK\n") << base;
    }
    for (const std::string& base : dataFiles()) {
      for (const char* ext : {".dt", ".nx0", ".nx1", ".nx2", ".nx3", ".nx4"}) std::remove((base + ext).c_str());
    }
  }
}

// Two handles on one database kept their own counts and free chains: a
// record added through the second overwrote one added through the first,
// and both adds reported success. A database already open is now refused,
// under whatever name it is opened again; once closed it opens as before.
TEST_F(FuzzFindings, ADatabaseAlreadyOpenIsRefused) {
  const KeyDef keys[] = {{0, 8}, {-1, 0}};
  btCreate("x", 16, keys, 0);
  for (const std::string& name : {std::string("x"), std::string("./x"), dir + "/x"}) {
    SCOPED_TRACE(name);
    int h = btOpen("x");
    ASSERT_GT(h, 0);
    EXPECT_EQ(btOpen(name.c_str()), 0);
    Bytes rec(16, 0);
    rec[0] = static_cast<uint8_t>('a' + name.size() % 26);  // a key of its own each round
    EXPECT_EQ(btAdd(h, rec.data()), 1);
    ASSERT_EQ(btClose(h), 1);
    int reopened = btOpen(name.c_str());
    ASSERT_GT(reopened, 0);
    ASSERT_EQ(btClose(reopened), 1);
  }
  RunResult c = run("dbtool", {"check", "x"});
  EXPECT_EQ(c.out, "OK\n");
  int h = btOpen("x");
  EXPECT_EQ(btCount(h), 3);
  EXPECT_EQ(btClose(h), 1);
}

// The engine's file layer refuses a second slot for a file, and so the
// first slot alone decides what reaches it.
TEST_F(FuzzFindings, ARecordFileOpensInOneSlotAtATime) {
  ASSERT_EQ(filCreate("f.dt", 8, FILE_DATA, 0), 0);
  int slot = filOpen("f.dt");
  ASSERT_GE(slot, 0);
  EXPECT_EQ(filOpen("f.dt"), -1);
  EXPECT_EQ(filOpenRefusal(), FIL_REFUSED_OPEN);
  EXPECT_EQ(filOpen("./f.dt"), -1);
  EXPECT_EQ(filOpenRefusal(), FIL_REFUSED_OPEN);
  ASSERT_EQ(filClose(slot), 0);
  slot = filOpen("./f.dt");
  EXPECT_GE(slot, 0);
  EXPECT_EQ(filClose(slot), 0);
}

// The failure a fuzz input names: the four bytes after "#!" at the start
// of a script, as the fuzz targets read them (FzFault in fuzz/harness.h).
void armFault(const Bytes& in) {
  struct Kind {
    PlOp op;  // PL_OPS: a disk that runs full
    PlFault how;
  };
  static const Kind KINDS[] = {
      {PL_OPEN, PL_FAIL},   {PL_READ, PL_FAIL},   {PL_WRITE, PL_FAIL}, {PL_SEEK, PL_FAIL},  {PL_CLOSE, PL_FAIL},
      {PL_REMOVE, PL_FAIL}, {PL_RENAME, PL_FAIL}, {PL_ALLOC, PL_FAIL}, {PL_SYNC, PL_FAIL},  {PL_TRUNCATE, PL_FAIL},
      {PL_READ, PL_SHORT},  {PL_WRITE, PL_SHORT}, {PL_OPS, PL_FAIL},
  };
  plFaultReset();
  if (in.size() < 6 || in[0] != '#' || in[1] != '!') return;
  const Kind& k = KINDS[in[2] % (sizeof KINDS / sizeof KINDS[0])];
  const long nth = 1 + (in[3] | in[4] << 8) % 4096;
  if (k.op == PL_OPS) plDiskSpace(nth * 23);
  else plFaultAt(k.op, nth, k.how, (in[5] & 1) != 0 ? -1 : 1);
}

// Under the failure it names, each saved script ends (within a minute) and
// leaves every database it made sound, or refused as marked in use.
TEST_F(FuzzFindings, SavedScriptsEndUnderTheirFailure) {
  std::vector<std::string> inputs = savedInputs("script-faults");
  ASSERT_FALSE(inputs.empty());
  for (const std::string& path : inputs) {
    SCOPED_TRACE(path);
    // As the script target reads it: '/' becomes '_'.
    Bytes script = readFile(path);
    std::replace(script.begin(), script.end(), uint8_t{'/'}, uint8_t{'_'});
    writeFile("script.in", script);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      alarm(60);
      if (std::freopen("script.in", "rb", stdin) == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr ||
          std::freopen("/dev/null", "w", stderr) == nullptr)
        _exit(120);
      armFault(script);
      std::string word = "run";
      char* argv[] = {word.data(), nullptr};
      int status = cmdRun(1, argv);
      plFaultReset();
      std::fflush(stdout);
      _exit(status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
    EXPECT_LE(WEXITSTATUS(status), 3);
    for (const std::string& base : dataFiles()) {
      RunResult c = run("dbtool", {"check", base});
      if (c.status == 0) continue;
      int h = btOpenRead(base.c_str());
      if (h != 0) (void)btClose(h);  // opened for reading: its close writes nothing
      EXPECT_TRUE(h == 0 && btOpenRefusal()->fileWhy == BT_FILE_IN_USE) << base << ": " << c.out;
    }
    for (const std::string& base : dataFiles()) {
      for (const char* ext : {".dt", ".nx0", ".nx1", ".nx2", ".nx3", ".nx4"}) std::remove((base + ext).c_str());
    }
  }
}

}  // namespace
