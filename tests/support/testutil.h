// Shared verbs of the test suite: a fresh temporary directory per test,
// whole-file reads and writes, hex fixtures, and running the built programs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

using Bytes = std::vector<uint8_t>;

// One fault of a table of cases: from the nth call of op on (1 = the next
// one), count calls (-1: every one) fail the way how says.
struct FaultCase {
  const char* what;
  PlOp op;
  PlFault how = PL_FAIL;
  long nth = 1;
  long count = 1;
  void inject() const { plFaultAt(op, nth, how, count); }
};

// Each test runs in a fresh temporary directory, which becomes the working
// directory, and is removed afterwards. The platform seam is reset on both
// ends.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir;  // absolute path

 private:
  std::string oldCwd;
};

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);
bool exists(const std::string& path);
// "ab 2a 00" -> bytes; white space is ignored.
Bytes hex(const std::string& text);
std::string toHex(const Bytes& b);
// The lines of text, without their line ends.
std::vector<std::string> splitLines(const std::string& text);

// Path of a built program ("dbmove", "mksample", "dbtool").
std::string binPath(const std::string& program);
// The same program where any user may run it: a copy in a folder that
// every user may enter, for a test that runs it as another user (the
// build tree may lie in a folder that only its owner can enter, as root's
// home does).
std::string binPathForAnyone(const std::string& program);

struct RunResult {
  int status;          // exit status, or 128 + signal number
  std::string out;     // standard output
  std::string err;     // standard error
  std::string both;    // both channels as one pipe saw them (when merged)
};
// In a child process: runs the program at path (a built program's name,
// or a path with a slash) with args in place of this process; status 127
// when it cannot be started.
[[noreturn]] void execProgram(const std::string& program, const std::vector<std::string>& args);
// Waits for the child pid: its exit status, or 128 + the signal that ended it.
int exitStatusOf(int pid);
// A pseudo-terminal that passes the bytes as written (raw), columns wide:
// its master end, and its other end in *slave.
int openRawTerminal(int columns, int* slave);
// Runs program with args in the current directory, its standard output
// going to the file outPath (such as /dev/full, which takes no byte) and
// its standard error caught in err.
RunResult runWithOutputTo(const std::string& program, const std::vector<std::string>& args,
                          const std::string& outPath);
// Runs argv[0] = program with args in the current directory. With merge,
// standard error goes to the same pipe as standard output (result in both
// and out). input, when given, is fed to standard input.
RunResult run(const std::string& program, const std::vector<std::string>& args, bool merge = false,
              const std::string* input = nullptr);
