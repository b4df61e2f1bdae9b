// The command line and the header stage of dbmove, run as a program in a
// fresh directory: the usage and name checks, the old header's open, read
// and version tests, the new header's creation, and the 330-byte header
// built byte for byte from the 329-byte one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "convert/layout.h"
#include "db/db.h"
#include "tests/support/dbmove_lines.h"
#include "tests/support/testutil.h"

namespace {

const std::string USAGE = "usage: dbmove <oldsys> <newsys>\n";
const std::string HEADER_START = "Transferring header information\n";
const std::string CANT_READ_OLD = "can't read old.hdr - file corrupted, use backup data\n";
const std::string VERSION3 =
    "dbmove: old.hdr is a version-3 header already (it begins with AB 2A): old needs no conversion\n";

// The line that follows the refusal of a name for its length.
// The prescribed line and the advice for each kind of name: an old name
// with a folder in it, a bare old name, the new name.
enum NameKind { OLD_WITH_FOLDER, OLD_BARE, NEW_NAME };
std::string tooLong(const std::string& name, NameKind kind) {
  const std::string start = name + " must be less than 9 chars\ndbmove: " + name + " has " +
                            std::to_string(name.size()) + " characters; a system name has at most 8";
  if (kind == OLD_WITH_FOLDER) {
    return start + ", a folder in it included: dbmove works in the current folder, so change to the folder of the "
                   "system and give its bare name\n";
  }
  if (kind == OLD_BARE) {
    return start + ": give its files a short name as links (for f in " + name +
           ".*; do ln -s \"$f\" \"s.${f##*.}\"; done), then run dbmove s NEWNAME\n";
  }
  return start + ", a folder in it included: choose a new name of at most 8 characters (for another folder or "
                 "disk, a short link to it: ln -s /big o; dbmove old o/new)\n";
}

// Everything a successful run of OLD => NEW prints on standard output when
// the old database holds no records.
std::string successOut(const std::string& o, const std::string& n) { return startLines(o, n) + DONE; }

// A version-2 header whose every byte differs from its neighbours, so that a
// byte copied to the wrong place or dropped shows: byte i is 0x40 + i % 97
// (never 0), the text fields hold "ab", a NUL and a stray byte, and
// "SAMPLE", a NUL and a stray byte.
Bytes patternHeader(size_t size = 329, uint16_t version = 2) {
  Bytes h(size);
  for (size_t i = 0; i < size; i++) h[i] = static_cast<uint8_t>(0x40 + i % 97);
  h[0] = static_cast<uint8_t>(version & 0xff);
  h[1] = static_cast<uint8_t>(version >> 8);
  if (size >= 34) {
    std::memcpy(&h[12], "ab\0Z", 4);
    std::memcpy(&h[26], "SAMPLE\0Q", 8);
  }
  return h;
}

// The new header that the field rules make of the first 329 bytes of old:
// bytes 2..326 in place, byte 11 and every byte after a text field's NUL
// zero, byte 327 zero, the version mark AB 2A at 0 and at 328.
Bytes expectedHeader(const Bytes& old) {
  Bytes n(old.begin(), old.begin() + 329);
  n.push_back(0);
  n[0] = 0xab, n[1] = 0x2a;
  n[11] = 0;
  for (auto [at, width] : {std::pair{12, 4}, std::pair{26, 8}}) {
    bool cleared = false;
    for (int i = at; i < at + width; i++) {
      if (cleared) n[i] = 0;
      if (n[i] == 0) cleared = true;
    }
  }
  n[327] = 0;
  n[328] = 0xab, n[329] = 0x2a;
  return n;
}

class DbmoveCli : public TempDirTest {
 protected:
  // An empty version-2 database; the run opens it before the header
  // transfer, so every case that gets that far needs one.
  void makeOldDb(const std::string& name = "old") {
    const KeyDef keys[] = {{0, 16}, {-1, 0}};
    ASSERT_EQ(btCreate(name.c_str(), OLD_RECLEN, keys, 1), 1);
  }
  void makeOld(const Bytes& header, const std::string& name = "old") {
    writeFile(name + ".hdr", header);
    makeOldDb(name);
  }
  // The names of the files in the working directory.
  std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const char* f : {"old.hdr", "old.dt", "old.nx0", "new.hdr", "new.dt", "new.nx0", "new.nx1",
                          "new.nx2"}) {
      if (exists(f)) names.push_back(f);
    }
    return names;
  }
};

using Names = std::vector<std::string>;

TEST_F(DbmoveCli, WrongArgumentCountPrintsUsageAndTouchesNothing) {
  for (const Names& args : {Names{}, Names{"old"}, Names{"old", "new", "more"}}) {
    RunResult r = run("dbmove", args);
    EXPECT_EQ(r.status, 1) << args.size() << " arguments";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, USAGE);
  }
  EXPECT_EQ(files(), Names{});
}

TEST_F(DbmoveCli, NamesOfNineCharactersAreRefusedOldOneFirst) {
  struct Case {
    std::string oldName, newName, err;
  } cases[] = {
      {"abcdefghi", "new", tooLong("abcdefghi", OLD_BARE)},
      {"old", "abcdefghi", tooLong("abcdefghi", NEW_NAME)},
      {"abcdefghi", "ABCDEFGHIJ", tooLong("abcdefghi", OLD_BARE)},
      {"a/b/c/d/e", "new", tooLong("a/b/c/d/e", OLD_WITH_FOLDER)},  // every character counts
      {"../dd/old", "new", tooLong("../dd/old", OLD_WITH_FOLDER)},
  };
  for (const Case& c : cases) {
    RunResult r = run("dbmove", {c.oldName, c.newName});
    EXPECT_EQ(r.status, 1) << c.oldName << " " << c.newName;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(files(), Names{});
}

TEST_F(DbmoveCli, NamesOfEightCharactersAreAccepted) {
  makeOld(patternHeader(), "abcdefgh");
  RunResult r = run("dbmove", {"abcdefgh", "newsys12"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, successOut("abcdefgh", "newsys12"));
  EXPECT_EQ(r.err, "dbmove: fs created newsys12\ndbmove: 0 records moved from abcdefgh to newsys12\n");
  EXPECT_EQ(readFile("newsys12.hdr"), expectedHeader(patternHeader()));
}

// Refusals of the old header that come before the old database is opened:
// nothing of the new system may exist afterwards, and no database is needed.
TEST_F(DbmoveCli, OldHeaderRefusedBeforeAnythingNewExists) {
  struct Case {
    const char* what;
    bool present;
    Bytes header;
    std::string out, err;
  } cases[] = {
      {"missing", false, {}, "can't open old.hdr - file corrupted, use backup data\n",
       "dbmove: old.hdr: No such file or directory\n" + NOT_IN_FOLDER},
      {"0 bytes", true, {}, CANT_READ_OLD, "dbmove: old.hdr holds 0 bytes, a version-2 header 329: restore it from a backup\n"},
      {"1 byte", true, hex("02"), CANT_READ_OLD,
       "dbmove: old.hdr holds 1 byte, a version-2 header 329: restore it from a backup\n"},
      {"version word AB 2A", true, patternHeader(329, 0x2aab), "wrong version old.hdr\n", VERSION3},
      {"version 3, only the word", true, hex("ab 2a"), "wrong version old.hdr\n", VERSION3},
  };
  for (const Case& c : cases) {
    if (c.present) writeFile("old.hdr", c.header);
    RunResult r = run("dbmove", {"old", "new"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(files(), c.present ? Names{"old.hdr"} : Names{}) << c.what;
    if (c.present) {
      EXPECT_EQ(readFile("old.hdr"), c.header) << c.what;
    }
    unlink("old.hdr");
  }
}

// Header sizes and version words that pass the first test: the size decides
// in the header transfer, after the new database has been created.
TEST_F(DbmoveCli, HeaderSizesAndVersionWords) {
  struct Case {
    size_t size;
    uint16_t version;
    bool converts;
  } cases[] = {
      {2, 2, false}, {328, 2, false}, {329, 2, true}, {400, 2, true}, {329, 0, true}, {329, 0x1234, true},
      {329, 0xab2a, true},  // the bytes 2A AB are not the version-3 mark
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, version " + std::to_string(c.version));
    Bytes old = patternHeader(c.size, c.version);
    makeOld(old);
    RunResult r = run("dbmove", {"old", "new"});
    if (c.converts) {
      EXPECT_EQ(r.err, "dbmove: fs created new\ndbmove: 0 records moved from old to new\n");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, successOut("old", "new"));
      EXPECT_EQ(toHex(readFile("new.hdr")), toHex(expectedHeader(old)));
    } else {
      EXPECT_EQ(r.err, "dbmove: fs created new\ndbmove: old.hdr holds " + std::to_string(c.size) +
                           " bytes, a version-2 header 329: restore it from a backup\n" + RM_ALL);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, HEADER_START + "    old.hdr => new.hdr\n" + CANT_READ_OLD);
      EXPECT_TRUE(exists("new.hdr"));
      EXPECT_EQ(readFile("new.hdr"), Bytes{});  // created empty and left so
    }
    EXPECT_EQ(readFile("old.hdr"), old);
    for (const char* f : {"old.hdr", "old.dt", "old.nx0", "new.hdr", "new.dt", "new.nx0", "new.nx1", "new.nx2"})
      unlink(f);
  }
}

TEST_F(DbmoveCli, HeaderFieldRules) {
  // Each case changes the pattern header and names the new bytes it expects.
  struct Case {
    const char* what;
    int at;
    Bytes oldBytes;
    int newAt;
    Bytes newBytes;
  } cases[] = {
      {"byte 11 is dropped", 10, hex("0a ff 00"), 10, hex("0a 00 00")},
      {"bytes 327 and 328 are dropped", 325, hex("01 02 ee ff"), 325, hex("01 02 00 ab 2a")},
      {"stray bytes after the NUL at 12", 12, hex("61 00 7a 7a"), 12, hex("61 00 00 00")},
      {"empty text at 12", 12, hex("00 41 42 43"), 12, hex("00 00 00 00")},
      {"stray bytes after the NUL at 26", 26, hex("41 42 00 43 44 45 46 47"), 26, hex("41 42 00 00 00 00 00 00")},
      {"text at 12 without a NUL kept within its width", 12, hex("41 42 43 44"), 11, hex("00 41 42 43 44 50")},
      {"text at 26 without a NUL kept within its width", 26, hex("31 32 33 34 35 36 37 38 ff"), 26,
       hex("31 32 33 34 35 36 37 38 ff")},
      {"bytes 22..25 keep their order", 22, hex("01 02 03 04"), 22, hex("01 02 03 04")},
      {"numbers at 2 and 6 copied byte for byte", 2, hex("00 00 00 80 ff ff ff ff 00"), 2,
       hex("00 00 00 80 ff ff ff ff 00")},
      {"a zero inside a block does not end it", 35, hex("00 00 00"), 34, hex("62 00 00 00 66")},
  };
  for (const Case& c : cases) {
    Bytes old = patternHeader();
    std::copy(c.oldBytes.begin(), c.oldBytes.end(), old.begin() + c.at);
    makeOld(old);
    RunResult r = run("dbmove", {"old", "new"});
    EXPECT_EQ(r.status, 0) << c.what;
    Bytes got = readFile("new.hdr");
    ASSERT_EQ(got.size(), 330u) << c.what;
    EXPECT_EQ(toHex(Bytes(got.begin() + c.newAt, got.begin() + c.newAt + static_cast<long>(c.newBytes.size()))),
              toHex(c.newBytes))
        << c.what;
    // Every other byte follows the general rules as well.
    EXPECT_EQ(toHex(got), toHex(expectedHeader(old))) << c.what;
    for (const char* f : {"old.hdr", "old.dt", "old.nx0", "new.hdr", "new.dt", "new.nx0", "new.nx1", "new.nx2"})
      unlink(f);
  }
}

TEST_F(DbmoveCli, ExistingNewHeaderIsLeftAloneAndNothingIsCreated) {
  makeOld(patternHeader());
  const Bytes before = hex("de ad be ef 00 01");
  writeFile("new.hdr", before);
  RunResult r = run("dbmove", {"old", "new"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "dbmove: the new system new exists already: new.hdr; remove those files or choose another name\n");
  EXPECT_EQ(readFile("new.hdr"), before);
  EXPECT_FALSE(exists("new.dt"));
}

TEST_F(DbmoveCli, NewHeaderThatCanBeNeitherCreatedNorOpened) {
  makeOld(patternHeader());
  // A link to nowhere: creating the name fails (it exists), opening it too.
  ASSERT_EQ(symlink("no-such-dir/x", "new.hdr"), 0);
  RunResult r = run("dbmove", {"old", "new"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "dbmove: fs created new\ndbmove: couldn't create new.hdr\ndbmove: new.hdr: No such file or directory\n" +
                       RM_DB);
}

}  // namespace
