// What dbmove says when a run fails, case by case: the prescribed lines
// stay byte for byte as they are on standard output, the lines it adds on
// standard error name the cause and what to do, the exit status is that of
// the prescribed run, and doing what the lines say (fix the cause, remove
// the files they name) makes the next run succeed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "convert/layout.h"
#include "db/db.h"
#include "platform/coding.h"
#include "platform/version.h"
#include "recfile/recfile.h"
#include "tests/support/dbmove_lines.h"
#include "tests/support/holder.h"
#include "tests/support/testutil.h"

namespace {

constexpr int RECORDS = 5000;
constexpr uid_t NOBODY = 65534;


int count(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
  return n;
}

// How the run is started.
enum How {
  PLAIN,         // as a user would
  SIZE_LIMIT,    // RLIMIT_FSIZE of `limit` bytes, SIGXFSZ left as it is
  INTERRUPT,     // SIGINT once `limit` progress lines have been read
  UNPRIVILEGED,  // as a user who may not write the folder
};

struct Outcome {
  int status = -1;   // exit status, or 128 + signal
  std::string out, err;
};

// Runs dbmove with the arguments, both channels read through pipes (a file
// would fall under the size limit as well).
Outcome runDbmove(const std::vector<std::string>& args, How how, long limit) {
  std::fflush(stdout);
  // Another user may not reach the build tree: that run gets a copy.
  std::string path = how == UNPRIVILEGED ? binPathForAnyone("dbmove") : binPath("dbmove");
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    if (how == SIZE_LIMIT) {
      rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(126);
    }
    if (how == UNPRIVILEGED && geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(125);
    execProgram(path, args);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* into[2] = {&o.out, &o.err};
  bool sent = false;
  int open = 2;
  while (open > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
        continue;
      }
      into[i]->append(buf, static_cast<size_t>(got));
    }
    if (how == INTERRUPT && !sent && count(o.out, "       transferring - ") >= limit) {
      kill(pid, SIGINT);
      sent = true;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// The names a failed run tells the user to remove: those of its "rm" line
// and those it says are in the way.
std::vector<std::string> namedForRemoval(const std::string& err) {
  std::vector<std::string> names;
  std::istringstream lines(err);
  std::string line;
  auto words = [&](const std::string& s) {
    std::istringstream w(s);
    std::string name;
    while (w >> name) names.push_back(name);
  };
  while (std::getline(lines, line)) {
    if (line.rfind(RM, 0) == 0) words(line.substr(RM.size()));
    const std::string exists = "exists already:";
    if (size_t at = line.find(exists); at != std::string::npos) {
      words(line.substr(at + exists.size(), line.find(';') - at - exists.size()));
    }
    if (size_t at = line.find(" existed before this run"); at != std::string::npos) {
      words(line.substr(std::strlen("dbmove: "), at - std::strlen("dbmove: ")));
    }
  }
  return names;
}

class DbmoveMessages : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    RunResult r = run("mksample", {"old", "-n", std::to_string(RECORDS), "--seed", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* f : {"old.hdr", "old.dt", "old.nx0"}) original.push_back(readFile(f));
  }
  void TearDown() override {
    chmod(dir.c_str(), 0700);
    TempDirTest::TearDown();
  }
  std::vector<Bytes> oldFiles() {
    std::vector<Bytes> b;
    for (const char* f : {"old.hdr", "old.dt", "old.nx0"}) b.push_back(exists(f) ? readFile(f) : Bytes{});
    return b;
  }
  void restoreOld() {
    const char* files[] = {"old.hdr", "old.dt", "old.nx0"};
    for (size_t i = 0; i < original.size(); i++) writeFile(files[i], original[i]);
  }
  // Every byte of the old system as it was made.
  void expectOldUnchanged(const std::string& what) {
    const char* files[] = {"old.hdr", "old.dt", "old.nx0"};
    for (size_t i = 0; i < original.size(); i++) EXPECT_TRUE(readFile(files[i]) == original[i]) << what << ": " << files[i];
  }
  std::vector<Bytes> original;
};

struct Case {
  const char* what;
  std::function<void()> setup;  // what is wrong before the run
  std::vector<std::string> args;
  How how;
  long limit;
  int status;
  std::string out;  // prescribed, byte for byte ("*" in place of the progress lines: all of them)
  std::string err;  // prescribed and added
  std::function<void()> fix;    // what the user does about the cause; nullptr: no retry
};

void damage16(const char* file, int at, int16_t v) {
  Bytes b = readFile(file);
  put16(&b[static_cast<size_t>(at)], v);
  writeFile(file, b);
}

TEST_F(DbmoveMessages, EveryFailureNamesItsCauseAndTheRetryWorks) {
  const std::vector<std::string> OLD_NEW = {"old", "new"};
  const std::string FULL_RUN = "*";
  std::unique_ptr<Holder> holder;  // another program that has old open
  const Case cases[] = {
      {"no arguments", [] {}, {}, PLAIN, 0, 1, "", "usage: dbmove <oldsys> <newsys>\n", nullptr},
      {"a folder in the name makes it too long", [] {}, {"old", "dir/newer"}, PLAIN, 0, 1, "",
       "dir/newer must be less than 9 chars\n"
       "dbmove: dir/newer has 9 characters; a system name has at most 8, a folder in it included: choose a new name "
       "of at most 8 characters (for another folder or disk, a short link to it: ln -s /big o; dbmove old o/new)\n",
       [] {}},
      {"an empty new name", [] {}, {"old", ""}, PLAIN, 0, 1, "",
       "dbmove: the name of the new system is empty (an unset shell variable?): nothing was created; give it a name "
       "of 1 to 8 characters\n",
       [] {}},
      {"the new name given with its extension", [] {}, {"old", "new.hdr"}, PLAIN, 0, 1, "",
       "dbmove: new.hdr ends in .hdr, the extension of a file of a system: nothing was created; give the system's "
       "name without it (dbmove old new)\n",
       [] {}},
      {"a folder for the new name", [] { mkdir("o", 0755); }, {"old", "o/"}, PLAIN, 0, 1, "",
       "dbmove: o/ names a folder, not the new system: nothing was created; add the system's name to it (o/new), "
       "within 8 characters in all\n",
       [] {}},
      {"the old name given with its extension", [] {}, {"old.hdr", "new"}, PLAIN, 0, 1,
       "can't open old.hdr.hdr - file corrupted, use backup data\n",
       "dbmove: old.hdr.hdr: No such file or directory\n" + NOT_IN_FOLDER +
           "dbmove: give the old system's name without its extension: old\n",
       [] {}},
      {"old header missing", [] { std::rename("old.hdr", "keep.hdr"); }, OLD_NEW, PLAIN, 0, 1,
       "can't open old.hdr - file corrupted, use backup data\n",
       "dbmove: old.hdr: No such file or directory\n" + NOT_IN_FOLDER, [] { std::rename("keep.hdr", "old.hdr"); }},
      {"old header of one byte", [] { std::rename("old.hdr", "keep.hdr"), writeFile("old.hdr", hex("02")); },
       OLD_NEW, PLAIN, 0, 1, "can't read old.hdr - file corrupted, use backup data\n",
       "dbmove: old.hdr holds 1 byte, a version-2 header 329: restore it from a backup\n",
       [] { std::rename("keep.hdr", "old.hdr"); }},
      {"old header already at version 3", [] { damage16("old.hdr", 0, 0x2aab); }, OLD_NEW, PLAIN, 0, 1,
       "wrong version old.hdr\n",
       "dbmove: old.hdr is a version-3 header already (it begins with AB 2A): old needs no conversion\n", nullptr},
      {"old data file marked in use", [] { damage16("old.dt", HDR_INUSE, 1); }, OLD_NEW, PLAIN, 0, 1, "",
       "can't open old - file corrupted use backup data\n"
       "dbmove: old.dt is marked in use: it was not closed properly\n" + CHECK_OR_RECOVER,
       [] { damage16("old.dt", HDR_INUSE, 0); }},  // what a recovery gives back
      {"an application has the old system open", [&] { holder = std::make_unique<Holder>("old", true); }, OLD_NEW,
       PLAIN, 0, 1, "",
       "can't open old - file corrupted use backup data\n"
       "dbmove: a program has old open (old.dt is locked): stop it (or let it close the database), then run dbmove "
       "again\n",
       [&] { EXPECT_EQ(holder->release(), 0); }},
      {"no file of the old system can be read",
       [] {
         for (const char* f : {"old.hdr", "old.dt", "old.nx0"}) chmod(f, 0);
       },
       OLD_NEW, UNPRIVILEGED, 0, 1, "can't open old.hdr - file corrupted, use backup data\n",
       "dbmove: old.hdr: Permission denied\n"
       "dbmove: these files of old cannot be read: old.hdr old.dt old.nx0; dbmove only reads them: make them "
       "readable (chmod u+r old.hdr old.dt old.nx0; if they are not yours, their owner must), then run dbmove "
       "again\n",
       [] { for (const char* f : {"old.hdr", "old.dt", "old.nx0"}) chmod(f, 0444); }},
      {"the old indexes cannot be read", [] { chmod("old.nx0", 0); }, OLD_NEW, UNPRIVILEGED, 0, 1, "",
       "can't open old - file corrupted use backup data\n"
       "dbmove: old.nx0: Permission denied\n"
       "dbmove: these files of old cannot be read: old.nx0; dbmove only reads them: make them readable (chmod u+r "
       "old.nx0; if they are not yours, their owner must), then run dbmove again\n",
       [] { chmod("old.nx0", 0444); }},
      // Another run's conversion into the same name, still open there.
      {"another run has the new system open",
       [&] {
         ASSERT_EQ(runDbmove({"old", "new"}, PLAIN, 0).status, 0);
         holder = std::make_unique<Holder>("new", true);
       },
       OLD_NEW, PLAIN, 0, 1, "",
       "dbmove: another run is creating the new system new (new.dt is open in another program): nothing of it was "
       "created by this run; wait for that run to end, or choose another name\n",
       [&] {
         EXPECT_EQ(holder->release(), 0);
         for (const char* f : {"new.hdr", "new.dt", "new.nx0", "new.nx1", "new.nx2"}) std::remove(f);
       }},
      {"old index missing", [] { std::rename("old.nx0", "keep.nx0"); }, OLD_NEW, PLAIN, 0, 1, "",
       "can't open old - file corrupted use backup data\n"
       "dbmove: old.nx0 is missing: the key directory of old.dt lists it\n" + MISSING_NX0,
       [] { std::rename("keep.nx0", "old.nx0"); }},
      {"the same system twice", [] {}, {"old", "./old"}, PLAIN, 0, 1, "",
       "dbmove: old and ./old name the same system: give the new system a name of its own\n", [] {}},
      {"an index of the new system exists", [] { writeFile("new.nx1", hex("01")); }, OLD_NEW, PLAIN, 0, 1, "",
       "dbmove: the new system new exists already: new.nx1; remove those files or choose another name\n", [] {}},
      {"the new header exists", [] { writeFile("new.hdr", hex("01 02")); }, OLD_NEW, PLAIN, 0, 1, "",
       "dbmove: the new system new exists already: new.hdr; remove those files or choose another name\n", [] {}},
      {"the working folder cannot be written", [this] { chmod(dir.c_str(), 0555); }, OLD_NEW, UNPRIVILEGED, 0, 1, "",
       "dbmove: the folder . cannot be written (Permission denied): nothing of new was created; run dbmove in a "
       "folder where you may create files (it makes the new system in the current folder)\n",
       [this] { chmod(dir.c_str(), 0777); }},
      {"a file-size limit of 0", [] {}, OLD_NEW, SIZE_LIMIT, 0, 1, "",
       "dbmove: the file-size limit lets no file of new be written (File too large): nothing was created; raise it "
       "(ulimit -f unlimited), then run dbmove again\n",
       [] {}},
      {"the disk runs full in the middle of the transfer", [] {}, OLD_NEW, SIZE_LIMIT, 1500000, 1,
       START + FULL_RUN + DONE, "", [] {}},
      // Stopped while more output is to come than a pipe holds: the run is
      // still in the middle of the transfer.
      {"interrupted in the middle of the transfer", [] {}, OLD_NEW, INTERRUPT, RECORDS * 2 / 5, 128 + SIGINT, "",
       "dbmove: interrupted after # of 5000 records; new is incomplete\n" + RM_ALL, [] {}},
  };
  // The old system is written by the user running the test; the
  // unprivileged run reads it, and never needs to write it.
  for (const char* f : {"old.hdr", "old.dt", "old.nx0"}) chmod(f, 0644);
  chmod(dir.c_str(), 0777);
  if (geteuid() != 0) GTEST_LOG_(INFO) << "not root: the folder case runs as this user";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    const std::vector<Bytes> spoiled = oldFiles();
    Outcome r = runDbmove(c.args, c.how, c.limit);
    EXPECT_EQ(r.status, c.status);
    if (c.how == INTERRUPT) {
      // Standard output is cut where the signal came; what got out is the
      // prescribed start and whole progress lines.
      EXPECT_EQ(r.out.substr(0, START.size()), START);
      EXPECT_EQ(r.err.substr(0, FS_CREATED.size()), FS_CREATED);
      // The count is what the run had read when the signal came: at least
      // the progress lines that got out, at most all of them.
      const std::string err = r.err.substr(FS_CREATED.size());
      const size_t at = c.err.find('#');
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(err.substr(0, at), c.err.substr(0, at));
      const size_t end = err.find(' ', at);
      ASSERT_NE(end, std::string::npos) << err;
      const int got = std::atoi(err.substr(at, end - at).c_str());
      EXPECT_GE(got, count(r.out, "       transferring - "));
      EXPECT_LT(got, RECORDS);
      EXPECT_EQ(err.substr(end), c.err.substr(at + 1));
      // The new files stay marked in use: the next open refuses them.
      Bytes dt = readFile("new.dt");
      ASSERT_GE(dt.size(), static_cast<size_t>(HEADER_SIZE));
      EXPECT_EQ(get16(&dt[HDR_INUSE]), 1);
    } else if (c.out.find(FULL_RUN) != std::string::npos) {
      // Every record has its progress line; the losses are counted.
      EXPECT_EQ(count(r.out, "       transferring - "), RECORDS);
      EXPECT_EQ(r.out.substr(0, START.size()), START);
      EXPECT_TRUE(r.out.ends_with("\n" + DONE));
      const int32_t added = get32(&readFile("new.dt")[HDR_RECCOUNT]) - 1;
      const int lost = RECORDS - added;
      ASSERT_GT(lost, 10);
      EXPECT_EQ(r.err.substr(0, FS_CREATED.size()), FS_CREATED);
      EXPECT_EQ(count(r.err, " could not be added to new\n"), 11);
      EXPECT_NE(r.err.find("dbmove: and " + std::to_string(lost - 10) + " more records could not be added to new\n"),
                std::string::npos);
      EXPECT_TRUE(r.err.ends_with(RM_ALL + "dbmove: " + std::to_string(added) + " of " + std::to_string(RECORDS) +
                                  " records moved; " + std::to_string(lost) + " could not be added: File too large\n"))
          << r.err;
    } else {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(oldFiles() == spoiled) << "the old system was changed";
    if (c.fix == nullptr) {
      restoreOld();
      continue;
    }
    // Do what the lines say, then run again: the conversion succeeds.
    c.fix();
    for (const std::string& f : namedForRemoval(r.err)) EXPECT_EQ(std::remove(f.c_str()), 0) << f;
    Outcome again = runDbmove({"old", "new"}, PLAIN, 0);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, FS_CREATED + "dbmove: " + std::to_string(RECORDS) + " records moved from old to new\n");
    EXPECT_EQ(count(again.out, "       transferring - "), RECORDS);
    EXPECT_EQ(run("dbtool", {"check", "new", "--quiet"}).out, "OK\n");
    expectOldUnchanged(c.what);
    for (const char* f : {"new.hdr", "new.dt", "new.nx0", "new.nx1", "new.nx2"}) std::remove(f);
  }
}

// An archive copy: every file of the old system mode 444, converted as it
// is by a user who may not write them (root runs it as nobody; root
// ignores the modes, so every byte and every time of the old files is
// compared as well).
TEST_F(DbmoveMessages, AReadOnlyOldSystemConvertsAsItIs) {
  const char* files[] = {"old.hdr", "old.dt", "old.nx0"};
  struct stat before[3];
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(chmod(files[i], 0444), 0);
    ASSERT_EQ(stat(files[i], &before[i]), 0);
  }
  chmod(dir.c_str(), 0777);
  Outcome r = runDbmove({"old", "new"}, UNPRIVILEGED, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, FS_CREATED + "dbmove: " + std::to_string(RECORDS) + " records moved from old to new\n");
  EXPECT_EQ(count(r.out, "       transferring - "), RECORDS);
  EXPECT_EQ(run("dbtool", {"audit", "old", "new"}).status, 0);
  expectOldUnchanged("read-only");
  for (int i = 0; i < 3; i++) {
    struct stat after;
    ASSERT_EQ(stat(files[i], &after), 0);
    EXPECT_EQ(after.st_mode, before[i].st_mode) << files[i];
    EXPECT_EQ(after.st_mtim.tv_sec, before[i].st_mtim.tv_sec) << files[i];
    EXPECT_EQ(after.st_mtim.tv_nsec, before[i].st_mtim.tv_nsec) << files[i];
    EXPECT_EQ(after.st_ctim.tv_nsec, before[i].st_ctim.tv_nsec) << files[i];
  }
}

// Damage to the old database is answered with the commands that convert
// every record it holds; followed as printed (after the files the run
// names are removed), they end in an audit that finds the conversion
// faithful, with every live record of the old data file.
TEST_F(DbmoveMessages, ThePathOutOfADamagedOldSystemWorksAsPrinted) {
  struct Damage {
    const char* what;
    std::function<void()> spoil;
    bool whole = true;  // old.dt keeps every record (else: what recover reads of it)
  } damages[] = {
      {"old.dt marked in use", [] { damage16("old.dt", HDR_INUSE, 1); }},
      {"old.nx0 missing", [] { std::remove("old.nx0"); }},
      {"old.dt cut in half", [] {
         Bytes dt = readFile("old.dt");
         dt.resize(dt.size() / 2);
         writeFile("old.dt", dt);
       }, false},
      {"a leaf of old.nx0 cut short of its items", [] {
         Bytes nx = readFile("old.nx0");
         const int16_t keyLen = get16(&nx[HDR_KEYLEN]);
         const size_t node = HEADER_SIZE + static_cast<size_t>(nodeRecLen(keyLen));  // record 2, a leaf
         nx[node] = static_cast<uint8_t>(nx[node] - 1);  // its last item is no longer counted
         writeFile("old.nx0", nx);
       }},
  };
  const std::string PATH = "dbmove: to convert every record that old holds: ";
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    restoreOld();
    d.spoil();
    Outcome r = runDbmove({"old", "new"}, PLAIN, 0);
    EXPECT_EQ(r.status, 1);
    const size_t at = r.err.find(PATH);
    ASSERT_NE(at, std::string::npos) << r.err;
    for (const std::string& f : namedForRemoval(r.err)) EXPECT_EQ(std::remove(f.c_str()), 0) << f;
    std::string commands = r.err.substr(at + PATH.size(), r.err.find('\n', at) - at - PATH.size());
    RunResult last;
    for (size_t from = 0; from <= commands.size();) {
      size_t end = commands.find("; ", from);
      if (end == std::string::npos) end = commands.size();
      std::istringstream words(commands.substr(from, end - from));
      std::vector<std::string> argv;
      for (std::string w; words >> w;) argv.push_back(w);
      from = end + 2;
      ASSERT_FALSE(argv.empty());
      if (argv[0] == "cp") {
        writeFile(argv[2], readFile(argv[1]));
        continue;
      }
      const std::string program = argv[0];
      argv.erase(argv.begin());
      last = run(program, argv);
      EXPECT_LE(last.status, 1) << commands << "\n" << last.err;
    }
    EXPECT_EQ(last.status, 0) << "the audit at the end: " << last.out << last.err;
    const Bytes dt = readFile("old.dt");
    const int32_t whole = static_cast<int32_t>((dt.size() - HEADER_SIZE) / OLD_RECLEN) - 1;
    int h = btOpen("new");
    ASSERT_GT(h, 0);
    if (d.whole) {
      EXPECT_EQ(btCount(h), get32(&dt[HDR_RECCOUNT]) - 1) << "a record of old.dt is missing from new";
    } else {
      EXPECT_EQ(btCount(h), whole) << "a whole record of old.dt is missing from new";
    }
    EXPECT_EQ(btClose(h), 1);
    for (const char* f : {"new.hdr", "new.dt", "new.nx0", "new.nx1", "new.nx2", "fixed.hdr", "fixed.dt", "fixed.nx0"})
      std::remove(f);
  }
}

// Names of Latin-1 or control bytes: dbmove's own lines show them escaped
// as dbtool shows bytes, the prescribed lines print them as given, and the
// commands it prints quote them so that the shell takes them as they are:
// followed through bash, the printed way out of a damaged system works.
TEST_F(DbmoveMessages, NamesOfOtherBytesAreEscapedAndItsCommandsStillWork) {
  const std::string OLD = "caf\xe9", NEW = "n\x01w";
  ASSERT_EQ(run("mksample", {OLD, "-n", "20"}).status, 0);
  Outcome r = runDbmove({OLD, NEW}, PLAIN, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "dbmove: fs created " + NEW + "\ndbmove: 20 records moved from caf\\xe9 to n\\x01w\n");
  EXPECT_EQ(r.out.substr(0, startLines(OLD, NEW).size()), startLines(OLD, NEW));
  for (const char* ext : {".hdr", ".dt", ".nx0", ".nx1", ".nx2"}) EXPECT_EQ(std::remove((NEW + ext).c_str()), 0);

  damage16((OLD + ".dt").c_str(), HDR_INUSE, 1);
  r = runDbmove({OLD, NEW}, PLAIN, 0);
  EXPECT_EQ(r.status, 1);
  const std::string PATH = "dbmove: to convert every record that caf\\xe9 holds: ";
  EXPECT_EQ(r.err, "can't open " + OLD + " - file corrupted use backup data\n"
                   "dbmove: caf\\xe9.dt is marked in use: it was not closed properly\n"
                   "dbmove: dbtool check $'caf\\xe9' shows its state\n" + PATH +
                   "dbtool recover $'caf\\xe9' fixed; cp $'caf\\xe9.hdr' fixed.hdr; dbmove fixed $'n\\x01w'; "
                   "dbtool audit fixed $'n\\x01w'\n");
  const size_t at = r.err.find(PATH);
  ASSERT_NE(at, std::string::npos);
  std::string commands = r.err.substr(at + PATH.size());
  commands.pop_back();
  const std::string bin = binPath("dbmove").substr(0, binPath("dbmove").rfind('/'));
  RunResult sh = run("/bin/bash", {"-c", "PATH=" + bin + ":$PATH; " + commands + " >/dev/null"});
  EXPECT_EQ(sh.status, 0) << sh.err;
  int h = btOpen(NEW.c_str());
  ASSERT_GT(h, 0);
  EXPECT_EQ(btCount(h), 20);
  EXPECT_EQ(btClose(h), 1);
}

// What could not be written to standard output is said on standard error;
// the status stays that of the run (here a conversion that succeeded).
TEST_F(DbmoveMessages, AFullStandardOutputIsSaid) {
  RunResult r = runWithOutputTo("dbmove", {"old", "new"}, "/dev/full");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, FS_CREATED + "dbmove: standard output could not be written: No space "
                                              "left on device\ndbmove: " + std::to_string(RECORDS) +
                                              " records moved from old to new\n");
  EXPECT_EQ(run("dbtool", {"audit", "old", "new"}).status, 0);
}

// The same on a read-only mount (a bind mount of the old system's folder,
// in a mount namespace of the run's own; where none can be made, as for a
// user who may not, the test says so and ends).
TEST_F(DbmoveMessages, AnOldSystemOnAReadOnlyMountConvertsAsItIs) {
  ASSERT_EQ(mkdir("ro", 0755), 0);
  for (const char* ext : {".hdr", ".dt", ".nx0"}) {
    ASSERT_EQ(std::rename((std::string("old") + ext).c_str(), (std::string("ro/old") + ext).c_str()), 0);
  }
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(125);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(125);
    if (mount("ro", "ro", nullptr, MS_BIND, nullptr) != 0) _exit(125);
    if (mount("ro", "ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) _exit(125);
    int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || open("ro/probe", O_WRONLY | O_CREAT, 0644) >= 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    std::string path = binPath("dbmove");
    execl(path.c_str(), path.c_str(), "ro/old", "new", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "no read-only mount can be made here";
  ASSERT_NE(WEXITSTATUS(status), 126) << "the mount is not read-only";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Bytes e = readFile("err.txt");
  EXPECT_EQ(std::string(e.begin(), e.end()),
            FS_CREATED + "dbmove: " + std::to_string(RECORDS) + " records moved from ro/old to new\n");
  EXPECT_EQ(run("dbtool", {"audit", "ro/old", "new"}).status, 0);
  const char* files[] = {"old.hdr", "old.dt", "old.nx0"};
  for (size_t i = 0; i < original.size(); i++) {
    EXPECT_TRUE(readFile(std::string("ro/") + files[i]) == original[i]) << files[i];
  }
}

// Two runs into one new name started together: whatever the timing, at
// most one succeeds, and the files a loser names for removal are never
// the winner's: removing them leaves the winner's conversion whole.
TEST_F(DbmoveMessages, TwoRunsIntoOneNameNeverNameTheOthersFiles) {
  int metAtWork = 0;
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::fflush(stdout);
    pid_t pids[2];
    for (int i = 0; i < 2; i++) {
      pids[i] = fork();
      if (pids[i] == 0) {
        std::string out = "out" + std::to_string(i), err = "err" + std::to_string(i);
        if (std::freopen(out.c_str(), "w", stdout) == nullptr || std::freopen(err.c_str(), "w", stderr) == nullptr)
          _exit(126);
        std::string path = binPath("dbmove");
        execl(path.c_str(), path.c_str(), "old", "new", static_cast<char*>(nullptr));
        _exit(127);
      }
    }
    int statuses[2], won = -1;
    for (int i = 0; i < 2; i++) {
      int st = 0;
      waitpid(pids[i], &st, 0);
      statuses[i] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (statuses[i] == 0) won = i;
    }
    EXPECT_FALSE(statuses[0] == 0 && statuses[1] == 0) << "both runs succeeded";
    for (int i = 0; i < 2; i++) {
      if (statuses[i] == 0) continue;
      EXPECT_EQ(statuses[i], 1);
      Bytes e = readFile("err" + std::to_string(i));
      const std::string err(e.begin(), e.end());
      EXPECT_NE(err.find("dbmove: "), std::string::npos) << "a failed run without a word";
      EXPECT_EQ(err.find(RM), std::string::npos) << "the loser claims files as its own:\n" << err;
      // The loser finds the winner at work, or (had it come after the
      // winner's end) a new system that exists; nothing else.
      const std::string AT_WORK =
          "dbmove: another run is creating the new system new (new.dt is open in another program): nothing of it "
          "was created by this run; wait for that run to end, or choose another name\n";
      if (err == AT_WORK) metAtWork++;
      else EXPECT_NE(err.find("dbmove: the new system new exists already:"), std::string::npos) << err;
    }
    if (won >= 0) {
      EXPECT_EQ(run("dbtool", {"audit", "old", "new"}).status, 0);
    }
    for (const char* f : {"new.hdr", "new.dt", "new.nx0", "new.nx1", "new.nx2"}) std::remove(f);
  }
  // A conversion of 5000 records outlasts the start of a second run.
  EXPECT_GT(metAtWork, 0);
  expectOldUnchanged("two runs");
}

// Why the database layer refused to open: the reason it records for the
// last refused open names the file and the kind of refusal.
TEST_F(DbmoveMessages, OpenRefusalsNameTheFileAndTheReason) {
  struct Refusal {
    const char* what;
    std::function<void()> spoil;
    int16_t why, fileWhy;
    const char* file;
  } cases[] = {
      {"missing data file", [] { std::rename("old.dt", "keep.dt"); }, BT_REFUSED_FILE, BT_FILE_SYSTEM, "old.dt"},
      {"index marked in use", [] { damage16("old.nx0", HDR_INUSE, 1); }, BT_REFUSED_FILE, BT_FILE_IN_USE,
       "old.nx0"},
      {"index header cut short", [] { writeFile("old.nx0", Bytes(20, 0)); }, BT_REFUSED_FILE, BT_FILE_HEADER,
       "old.nx0"},
      {"an index in the place of the data file", [] { writeFile("old.dt", readFile("old.nx0")); },
       BT_REFUSED_NOT_DATA, 0, "old.dt"},
  };
  const Bytes dt = readFile("old.dt"), nx = readFile("old.nx0");
  for (const Refusal& c : cases) {
    c.spoil();
    EXPECT_EQ(btOpen("old"), 0) << c.what;
    const BtRefusal* r = btOpenRefusal();
    EXPECT_EQ(r->why, c.why) << c.what;
    EXPECT_EQ(r->fileWhy, c.fileWhy) << c.what;
    EXPECT_STREQ(r->file, c.file) << c.what;
    if (c.fileWhy == BT_FILE_SYSTEM) {
      EXPECT_EQ(r->err, ENOENT) << c.what;
    }
    writeFile("old.dt", dt);
    writeFile("old.nx0", nx);
    std::remove("keep.dt");
  }
  int db = btOpen("old");
  ASSERT_NE(db, 0);
  EXPECT_EQ(btCount(db), RECORDS);
  EXPECT_EQ(btClose(db), 1);
}

}  // namespace

namespace {

class DbtoolMessages : public TempDirTest {};

TEST_F(DbtoolMessages, VersionEndOfOptionsAndAFullStandardOutput) {
  for (const char* opt : {"--version", "-V"}) {
    RunResult r = run("dbtool", {opt});
    EXPECT_EQ(r.status, 0) << opt;
    EXPECT_EQ(r.out, std::string("dbtool ") + DBMOVE_VERSION + "\n") << opt;
  }
  EXPECT_EQ(run("mksample", {"--version"}).out, std::string("mksample ") + DBMOVE_VERSION + "\n");

  // After "--" a name that begins with '-' is a name, not an option.
  ASSERT_EQ(run("mksample", {"-x", "-n", "5"}).status, 2);  // mksample takes it for an option
  ASSERT_EQ(run("mksample", {"dashx", "-n", "5"}).status, 0);
  for (const char* ext : {".hdr", ".dt", ".nx0"}) std::rename((std::string("dashx") + ext).c_str(), (std::string("-x") + ext).c_str());
  EXPECT_EQ(run("dbtool", {"check", "-x"}).status, 2);
  RunResult r = run("dbtool", {"check", "--", "-x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "OK\n");

  // What could not be written to standard output fails the command.
  RunResult full = runWithOutputTo("dbtool", {"dump", "--", "-x"}, "/dev/full");
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err, "dbtool: standard output could not be written: No space left on device\n");
}

}  // namespace
