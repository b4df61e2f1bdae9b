/*
 * Gives each test its own working directory and runs programs as child processes whose output
 * comes back as strings. A run forks, points the child's standard channels at temporary files,
 * replaces the child with the program, waits for its end and only then reads the files back.
 * Waiting first cannot stall on a full pipe, because the output goes to files. Byte and text
 * helpers serve the comparisons in the tests.
 */
#include "tests/support/testutil.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/platform.h"

void TempDirTest::SetUp() {
  plFaultReset();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  oldCwd = cwd;
  std::string tmpl = (std::filesystem::temp_directory_path() / "dbmove-test-XXXXXX").string();
  // mkdtemp replaces the X characters inside tmpl itself, so dir must be taken from it afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir = tmpl;
  ASSERT_EQ(chdir(dir.c_str()), 0);
}

void TempDirTest::TearDown() {
  plFaultReset();
  // The process has to leave the directory before it is removed; if it cannot go back, the
  // directory stays. The error code keeps a failed removal from throwing.
  if (chdir(oldCwd.c_str()) != 0) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A file that cannot be opened gives no bytes, just as an empty one does.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Bytes hex(const std::string& text) {
  Bytes out;
  // The first digit of a pair waits here, -1 meaning none. For "2a", hi becomes 2 and the second
  // digit gives 2 * 16 + 10 = 42. A last digit without a partner adds no byte.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// A final line end adds no empty line, but empty lines within the text are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string toHex(const Bytes& b) {
  std::string s;
  // Room for a space, two digits and the NUL.
  char buf[4];
  for (size_t i = 0; i < b.size(); i++) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
    s += buf;
  }
  return s;
}

std::string binPath(const std::string& program) { return std::string(DBMOVE_BIN_DIR) + "/" + program; }

namespace {

// A folder of copies of the programs that every user may enter, made once
// per test process and removed at its end.
struct SharedBin {
  std::string dir;
  // Runs when the test process exits normally. A forked child that ends through _exit skips it, so
  // the folder stays for the parent.
  ~SharedBin() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};
SharedBin sharedBin;

}  // namespace

std::string binPathForAnyone(const std::string& program) {
  namespace fs = std::filesystem;
  if (sharedBin.dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "dbmove-bin-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return binPath(program);
    sharedBin.dir = tmpl;
    // mkdtemp makes a folder that only its owner may enter, so the others get read and enter
    // rights here.
    fs::permissions(tmpl, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  const fs::path copy = fs::path(sharedBin.dir) / program;
  std::error_code ec;
  // A copy from an earlier call is reused; if copying fails, the caller gets the build path
  // instead.
  if (!fs::exists(copy)) fs::copy_file(binPath(program), copy, ec);
  return ec ? binPath(program) : copy.string();
}

namespace {

std::string drain(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

}  // namespace

void execProgram(const std::string& program, const std::vector<std::string>& args) {
  std::string path = program.find('/') == std::string::npos ? binPath(program) : program;
  // execv wants writable char pointers, so argv points into path and this copy, which must live
  // until the call.
  std::vector<std::string> copy = args;
  std::vector<char*> argv{path.data()};
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(path.c_str(), argv.data());
  // _exit leaves out the exit handlers and stream flushing inherited from the parent.
  _exit(127);
}

int exitStatusOf(int pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int openRawTerminal(int columns, int* slave) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  *slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(*slave, 0);
  termios t{};
  EXPECT_EQ(tcgetattr(*slave, &t), 0);
  cfmakeraw(&t);  // the bytes as written, no line-end translation
  EXPECT_EQ(tcsetattr(*slave, TCSANOW, &t), 0);
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = 24;
  EXPECT_EQ(ioctl(*slave, TIOCSWINSZ, &ws), 0);
  return master;
}

RunResult runWithOutputTo(const std::string& program, const std::vector<std::string>& args,
                          const std::string& outPath) {
  std::fflush(stdout);
  std::string errPath = "/tmp/dbmove-run-err-XXXXXX";
  int errFd = mkstemp(errPath.data());
  pid_t pid = fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 126 marks a failed redirection, apart from the 127 of execProgram.
    if (out < 0 || errFd < 0 || dup2(out, 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
    execProgram(program, args);
  }
  RunResult r;
  r.status = exitStatusOf(pid);
  ::lseek(errFd, 0, SEEK_SET);
  // The child wrote through a duplicate that shares this descriptor's offset, hence the rewind
  // before reading.
  r.err = drain(errFd);
  ::close(errFd);
  ::unlink(errPath.c_str());
  return r;
}

RunResult run(const std::string& program, const std::vector<std::string>& args, bool merge,
              const std::string* input) {
  std::fflush(stdout);
  std::string outPath = "/tmp/dbmove-run-out-XXXXXX", errPath = "/tmp/dbmove-run-err-XXXXXX";
  int outFd = mkstemp(outPath.data());
  int errFd = mkstemp(errPath.data());
  std::string inPath = "/tmp/dbmove-run-in-XXXXXX";
  int inFd = -1;
  if (input != nullptr) {
    inFd = mkstemp(inPath.data());
    if (::write(inFd, input->data(), input->size()) < 0) std::abort();
    ::lseek(inFd, 0, SEEK_SET);
  }
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    // Without input the program meets end of file at once instead of waiting on the test's own
    // standard input.
    dup2(inFd >= 0 ? inFd : devnull, 0);
    dup2(outFd, 1);
    // When merged, both channels share one file offset, so their writes land in the order made and
    // err comes back empty.
    dup2(merge ? outFd : errFd, 2);
    execProgram(program, args);
  }
  RunResult r;
  r.status = exitStatusOf(pid);
  ::lseek(outFd, 0, SEEK_SET);
  ::lseek(errFd, 0, SEEK_SET);
  r.out = drain(outFd);
  r.err = drain(errFd);
  if (merge) r.both = r.out;
  ::close(outFd);
  ::close(errFd);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  if (inFd >= 0) {
    ::close(inFd);
    ::unlink(inPath.c_str());
  }
  return r;
}
