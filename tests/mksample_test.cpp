// mksample: bad usage says what is wrong before the usage text and creates
// nothing; output that cannot be written and a failed write are named, and
// a failed run leaves no file of the system.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {

class Mksample : public TempDirTest {
 protected:
  static bool anyFileOf(const std::string& name) {
    for (const char* ext : {".hdr", ".dt", ".nx0", ".nx1", ".nx2"}) {
      if (exists(name + ext)) return true;
    }
    return false;
  }

  // Runs mksample with standard output to outPath and standard error to
  // err.txt, under a file-size limit of `limit` bytes when it is above 0.
  static int runTo(const std::vector<std::string>& args, const char* outPath, long limit = 0) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
      rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      if (limit > 0 && setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(126);
      execProgram("mksample", args);
    }
    return exitStatusOf(pid);
  }

  static std::string errText() {
    Bytes b = readFile("err.txt");
    return std::string(b.begin(), b.end());
  }
};

TEST_F(Mksample, BadUsageSaysWhatIsWrongFirst) {
  const std::string USAGE = run("mksample", {"--help"}).out;
  ASSERT_NE(USAGE.find("usage: mksample NAME"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    const char* wrong;
  };
  const Case CASES[] = {
      {{}, "no name given"},
      {{"-n", "5"}, "no name given"},
      {{""}, "the name is empty (the files would be .hdr, .dt ...)"},
      {{"toolongname"}, "'toolongname' has 11 characters; a system name has at most 8"},
      {{"old.hdr"}, "give the name without its extension: old"},
      {{"old.nx0"}, "give the name without its extension: old"},
      {{"dir/"}, "'dir/' names a folder; give the name of the system in it"},
      {{"old", "--indexes", "9"}, "--indexes 9: a sample has 1 to 3 indexes"},
      {{"old", "--indexes", "0"}, "--indexes 0: a sample has 1 to 3 indexes"},
      {{"old", "-n", "16777215"}, "-n 16777215: a database holds at most 16777214 records"},
      {{"old", "-n"}, "-n wants a number after it"},
      {{"old", "--seed", "x"}, "--seed wants a number of 0 or more, not 'x'"},
      {{"old", "--delete", "-3"}, "--delete wants a number of 0 or more, not '-3'"},
      {{"old", "-n", "99999999999999999999"}, "-n wants a number of 0 or more, not '99999999999999999999'"},
      {{"old", "new"}, "unexpected argument 'new' (one name only)"},
      {{"old", "--colour"}, "unknown option '--colour'"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.wrong);
    RunResult r = run("mksample", c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("mksample: ") + c.wrong + "\n" + USAGE);
    EXPECT_FALSE(anyFileOf("old") || anyFileOf("toolongname") || anyFileOf("") || anyFileOf("old.hdr"));
  }
  // A folder within the 8 characters is a name as dbmove takes it.
  ASSERT_EQ(run("/bin/mkdir", {"d"}).status, 0);
  RunResult r = run("mksample", {"d/s", "-n", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "mksample: d/s: 3 records (0 deleted), 1 index\n");
  EXPECT_TRUE(exists("d/s.hdr") && exists("d/s.dt") && exists("d/s.nx0"));
}

TEST_F(Mksample, OutputThatCannotBeWrittenIsNamed) {
  // The text is all that --help and --version do: without it they fail.
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(runTo({option}, "/dev/full"), 1);
    EXPECT_EQ(errText(), "mksample: standard output could not be written: No space left on device\n");
  }
  // A system written is sound, but its closing line is lost: said, with
  // what is there.
  EXPECT_EQ(runTo({"old", "-n", "20"}, "/dev/full"), 1);
  EXPECT_EQ(errText(), "mksample: standard output could not be written: No space left on device; old was written all the same\n");
  EXPECT_EQ(run("dbtool", {"check", "old"}).out, "OK\n");
}

TEST_F(Mksample, AFailedWriteNamesTheReasonAndLeavesNoFile) {
  struct Case {
    long limit;        // bytes a file may hold
    const char* what;  // the start of the first line
  };
  const Case CASES[] = {
      {200, "mksample: can't write old.hdr: File too large"},  // the header is 329 bytes
      {600, "mksample: can't create old: File too large"},     // the create fails half-way
      {50000, "mksample: can't add record "},                  // 100 records of 833 bytes
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(runTo({"old", "-n", "100", "--indexes", "3"}, "out.txt", c.limit), 1);
    std::string err = errText();
    EXPECT_EQ(err.rfind(c.what, 0), 0u) << err;
    EXPECT_EQ(splitLines(err)[0].substr(splitLines(err)[0].size() - 16), ": File too large") << err;
    EXPECT_EQ(err.substr(err.find('\n') + 1), "mksample: old: not written; the files this run made are removed\n");
    EXPECT_FALSE(anyFileOf("old"));
    EXPECT_EQ(readFile("out.txt"), Bytes{});
  }
  // A system in the way is left as it is.
  writeFile("old.nx1", Bytes{7});
  RunResult r = run("mksample", {"old", "-n", "5", "--indexes", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mksample: old.nx1 exists already\n");
  EXPECT_EQ(readFile("old.nx1"), Bytes{7});
  EXPECT_FALSE(exists("old.hdr") || exists("old.dt"));
}

}  // namespace
