// The progress line of dbtool's long commands: drawn in place on a terminal
// (a pseudo-terminal stands in for one), never on a pipe or a file, turned
// off by --quiet, rate-limited and cleared at the end. The clock is the
// test's own, so every byte the terminal gets is known in advance.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/progress.h"

namespace {

int64_t fakeNow = 0;
int64_t fakeStep = 0;  // added after every reading: a clock that runs by itself
int64_t fakeClock() {
  int64_t t = fakeNow;
  fakeNow += fakeStep;
  return t;
}

// A pseudo-terminal of the given width on one end; what the program writes
// to the other is gathered by a thread, so that no write ever waits for room.
struct Terminal {
  int master = -1, slave = -1;
  std::string got;
  std::thread reader;

  explicit Terminal(int columns) {
    master = openRawTerminal(columns, &slave);
    reader = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return;  // every end of the slave closed
        got.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // Everything the terminal got; the slave end is closed here.
  std::string close() {
    ::close(slave);
    reader.join();
    ::close(master);
    return got;
  }
};

// Runs body with standard error (and, with outTo, standard output) on the
// descriptor given; both are put back afterwards.
template <typename Body>
void withStderr(int fd, Body body, int outTo = -1) {
  std::fflush(stdout);
  std::fflush(stderr);
  int savedErr = dup(2), savedOut = dup(1);
  dup2(fd, 2);
  if (outTo >= 0) dup2(outTo, 1);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedErr, 2);
  dup2(savedOut, 1);
  close(savedErr);
  close(savedOut);
}

// What the terminal shows of a line of n characters drawn after one of
// `before` characters, and the clearing of a line of n characters.
std::string drawn(const std::string& line, size_t before = 0) {
  return "\r" + line + (before > line.size() ? std::string(before - line.size(), ' ') : "");
}
std::string cleared(size_t n) { return "\r" + std::string(n, ' ') + "\r"; }

class DbtoolProgress : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fakeNow = 0;
    fakeStep = 0;
    progressClock(fakeClock);
    progressQuiet(false);
  }
  void TearDown() override {
    progressClock(nullptr);
    progressQuiet(false);
    TempDirTest::TearDown();
  }

  // A run of progress: steps (time in ms, records done) on a Progress of
  // `total` records, then its end.
  struct Step {
    int64_t ms, done;
  };
  static void steps(const char* what, int64_t total, const std::vector<Step>& s) {
    Progress p;
    fakeNow = 0;
    progressStart(&p, what, total);
    for (const Step& x : s) {
      fakeNow = x.ms;
      progressStep(&p, x.done);
    }
    progressEnd(&p);
  }
};

TEST_F(DbtoolProgress, DrawsInPlaceAtMostFiveTimesASecondAndClears) {
  Terminal term(80);
  withStderr(term.slave, [] {
    // Nothing in the first half second; then one line per 200 ms at most.
    steps("load", 1000, {{100, 10}, {499, 49}, {500, 50}, {600, 60}, {699, 69}, {700, 70}, {1000, 100}});
  });
  const std::string a = "dbtool: load: 50 of 1000 records, 100/s, 10 s left";
  const std::string b = "dbtool: load: 70 of 1000 records, 100/s, 10 s left";
  const std::string c = "dbtool: load: 100 of 1000 records, 100/s, 9 s left";
  EXPECT_EQ(term.close(), drawn(a) + drawn(b, a.size()) + drawn(c, b.size()) + cleared(c.size()));
}

TEST_F(DbtoolProgress, EachLineSaysDoneTotalRateAndTimeLeft) {
  struct Case {
    int64_t total, ms, done;
    const char* line;
  };
  const Case CASES[] = {
      {1000, 5000, 1, "dbtool: t: 1 of 1000 records"},  // below 1/s: no rate yet
      {1000, 1000, 999, "dbtool: t: 999 of 1000 records, 999/s, 1 s left"},  // rounded up
      {1000, 1000, 1000, "dbtool: t: 1000 of 1000 records, 1000/s, 0 s left"},
      {1000, 1000, 10, "dbtool: t: 10 of 1000 records, 10/s, 99 s left"},
      {2000, 1000, 10, "dbtool: t: 10 of 2000 records, 10/s, 4 min left"},  // 199 s
      {1000, 2000, 10, "dbtool: t: 10 of 1000 records, 5/s, 4 min left"},   // 198 s
      {100000, 1000, 10, "dbtool: t: 10 of 100000 records, 10/s, 3 h left"},
      {1000000, 10000, 520000, "dbtool: t: 520000 of 1000000 records, 52000/s, 10 s left"},
      // A damaged file holds more than its header counts: no total then.
      {100, 1000, 250, "dbtool: t: 250 records, 250/s"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.line);
    Terminal term(100);
    withStderr(term.slave, [&c] { steps("t", c.total, {{c.ms, c.done}}); });
    std::string line = c.line;
    EXPECT_EQ(term.close(), drawn(line) + cleared(line.size()));
  }
}

TEST_F(DbtoolProgress, ALineNeverWrapsANarrowTerminal) {
  Terminal term(30);
  withStderr(term.slave, [] { steps("check", 1000, {{500, 50}}); });
  EXPECT_EQ(term.close(), drawn("dbtool: check: 50 of 1000 rec") + cleared(29));
}

TEST_F(DbtoolProgress, NothingReachesAPipeAFileOrAQuietTerminal) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  int file = open("stderr.txt", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  const std::vector<Step> LONG = {{500, 50}, {1000, 100}, {5000, 500}};
  withStderr(pipeEnds[1], [&] { steps("load", 1000, LONG); });
  withStderr(file, [&] { steps("load", 1000, LONG); });
  close(pipeEnds[1]);
  char buf[16];
  EXPECT_EQ(read(pipeEnds[0], buf, sizeof buf), 0);
  close(pipeEnds[0]);
  close(file);
  EXPECT_EQ(readFile("stderr.txt"), Bytes{});

  Terminal term(80);
  progressQuiet(true);
  withStderr(term.slave, [&] { steps("load", 1000, LONG); });
  EXPECT_EQ(term.close(), "");
}

TEST_F(DbtoolProgress, HideClearsTheLineUntilTheNextUpdate) {
  Terminal term(80);
  withStderr(term.slave, [] {
    Progress p;
    progressStart(&p, "check", 1000);
    fakeNow = 500;
    progressStep(&p, 50);
    progressHide();
    progressHide();  // nothing shown: nothing to clear
    fakeNow = 700;
    progressStep(&p, 70);
    progressEnd(&p);
    progressEnd(&p);  // ended already
  });
  const std::string a = "dbtool: check: 50 of 1000 records, 100/s, 10 s left";
  const std::string b = "dbtool: check: 70 of 1000 records, 100/s, 10 s left";
  EXPECT_EQ(term.close(), drawn(a) + cleared(a.size()) + drawn(b) + cleared(b.size()));
}

// Work of several passes shown as records: 3000 steps over 1000 records.
TEST_F(DbtoolProgress, StepsOfSeveralPassesAreShownAsRecords) {
  Terminal term(80);
  withStderr(term.slave, [] {
    Progress p;
    progressStart(&p, "check", 3000);
    progressShowAs(&p, 1000);
    fakeNow = 1000;
    progressStep(&p, 1500);
    progressEnd(&p);
  });
  const std::string a = "dbtool: check: 500 of 1000 records, 500/s, 1 s left";
  EXPECT_EQ(term.close(), drawn(a) + cleared(a.size()));
}

// ---- The commands -------------------------------------------------------------

// Makes database "t" of n records of 32 bytes with two indexes.
void makeDb(int n) {
  const KeyDef keys[] = {{0, 8}, {8, 8}, {-1, 0}};
  btCreate("t", 32, keys, 0);
  int h = btOpen("t");
  ASSERT_GT(h, 0);
  for (int i = 0; i < n; i++) {
    char rec[33] = {};
    std::snprintf(rec, sizeof rec, "a%07db%07d", (i * 37) % 1009, i);
    ASSERT_EQ(btAdd(h, reinterpret_cast<uint8_t*>(rec)), 1);
  }
  ASSERT_EQ(btClose(h), 1);
}

// Runs a command in this process with standard error on a terminal and
// standard output into out.txt; the clock moves 100 ms at every reading.
// Returns what the terminal got.
std::string onTerminal(int (*cmd)(int, char**), std::vector<std::string> args, int* status, int outFd = -1) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Terminal term(200);
  int out = outFd >= 0 ? outFd : open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  fakeStep = 100;
  withStderr(term.slave, [&] { *status = cmd(static_cast<int>(args.size()), argv.data()); }, out);
  fakeStep = 0;
  if (outFd < 0) close(out);
  return term.close();
}

// Every line drawn must be of the command, within its total, and the last
// must be cleared.
void expectProgressLines(const std::string& got, const std::string& what, int total) {
  ASSERT_FALSE(got.empty());
  const std::string head = "\rdbtool: " + what + ": ";
  size_t at = 0, lines = 0, last = 0;
  while (at < got.size() && got.compare(at, head.size(), head) == 0) {
    size_t end = got.find('\r', at + 1);
    ASSERT_NE(end, std::string::npos) << got;
    std::string line = got.substr(at + 1, end - at - 1);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    long done = std::atol(line.c_str() + head.size() - 1);
    EXPECT_LE(done, total) << line;
    EXPECT_EQ(line.substr(0, head.size() - 1 + std::to_string(done).size()), head.substr(1) + std::to_string(done));
    EXPECT_EQ(line.find(" of " + std::to_string(total) + " records"), head.size() - 1 + std::to_string(done).size())
        << line;
    last = line.size();
    lines++;
    at = end;
  }
  EXPECT_GE(lines, 2u) << got;
  EXPECT_EQ(got.substr(at), cleared(last)) << got;
}

TEST_F(DbtoolProgress, CheckAuditAndDumpShowTheirLine) {
  makeDb(300);
  int status = -1;
  std::string got = onTerminal(cmdCheck, {"check", "t"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile("out.txt"), hex("4f 4b 0a"));  // "OK\n": the output is untouched
  expectProgressLines(got, "check", 300);

  got = onTerminal(cmdDump, {"dump", "t", "--format", "json"}, &status);
  EXPECT_EQ(status, 0);
  expectProgressLines(got, "dump", 300);

  // --quiet: nothing on the terminal.
  EXPECT_EQ(onTerminal(cmdCheck, {"check", "t", "--quiet"}, &status), "");
  EXPECT_EQ(onTerminal(cmdDump, {"dump", "t", "--quiet"}, &status), "");
  progressQuiet(false);

  // A dump whose records go to the terminal too shows them, not the line.
  Terminal out(80);
  EXPECT_EQ(onTerminal(cmdDump, {"dump", "t"}, &status, out.slave), "");
  EXPECT_NE(out.close().find("record 2:"), std::string::npos);
}

TEST_F(DbtoolProgress, AuditShowsItsLineAndQuietTurnsItOff) {
  ASSERT_EQ(run("mksample", {"old", "-n", "200", "--indexes", "3"}).status, 0);
  ASSERT_EQ(run("dbmove", {"old", "new"}).status, 0);
  int status = -1;
  std::string got = onTerminal(cmdAudit, {"audit", "old", "new"}, &status);
  EXPECT_EQ(status, 0);
  const std::string ok = "OK: 200 records, header and 3 indexes match\n";
  EXPECT_EQ(readFile("out.txt"), Bytes(ok.begin(), ok.end()));
  expectProgressLines(got, "audit", 200);
  EXPECT_EQ(onTerminal(cmdAudit, {"audit", "old", "new", "--quiet"}, &status), "");
  EXPECT_EQ(status, 0);
}

// Text met on the terminal after a progress line of `what` was drawn: the
// line was cleared just before it.
void expectClearedBefore(const std::string& got, const std::string& text, const std::string& what) {
  size_t at = got.find(text);
  ASSERT_NE(at, std::string::npos) << got;
  size_t lineStart = got.rfind("\rdbtool: " + what + ": ", at);
  ASSERT_NE(lineStart, std::string::npos) << got;
  size_t end = got.find('\r', lineStart + 1);
  std::string line = got.substr(lineStart + 1, end - lineStart - 1);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  EXPECT_EQ(got.substr(end, at - end), cleared(line.size())) << got;
}

// Problem lines on the same terminal are never written into the line: the
// line is cleared before each of them.
TEST_F(DbtoolProgress, CheckClearsTheLineBeforeEachProblem) {
  makeDb(300);
  Bytes nx1 = readFile("t.nx1");
  nx1[HDR_INUSE] = 1;
  writeFile("t.nx1", nx1);
  Terminal term(200);
  int status = -1;
  std::vector<std::string> args{"check", "t"};
  char* argv[] = {args[0].data(), args[1].data(), nullptr};
  fakeStep = 100;
  withStderr(term.slave, [&] { status = cmdCheck(2, argv); }, term.slave);
  fakeStep = 0;
  EXPECT_EQ(status, 1);
  const std::string got = term.close();
  expectClearedBefore(got, "t.nx1: marked in use", "check");
  EXPECT_EQ(got.substr(got.size() - 16), "1 problem found\n");
}

// The same for the notes audit writes on standard error while it works.
TEST_F(DbtoolProgress, AuditClearsTheLineBeforeANote) {
  ASSERT_EQ(run("mksample", {"old", "-n", "200", "--indexes", "3"}).status, 0);
  ASSERT_EQ(run("dbmove", {"old", "new"}).status, 0);
  Bytes nx1 = readFile("new.nx1");
  nx1[HDR_INUSE] = 1;
  writeFile("new.nx1", nx1);
  int status = -1;
  std::string got = onTerminal(cmdAudit, {"audit", "old", "new"}, &status);
  EXPECT_EQ(status, 0);
  expectClearedBefore(got, "dbtool: new.nx1: marked in use", "audit");
}

}  // namespace
