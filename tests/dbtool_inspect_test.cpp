// dbtool info, dump and keys: their output pinned on a tiny database; all
// four read-only commands leave every byte of the files as it was, work on
// files marked in use, and never crash on damaged files.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/coding.h"
#include "platform/platform.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"

namespace {

using Files = std::map<std::string, Bytes>;

// Fixture for the read-only commands. Its helpers build databases through the engine in the test's
// own process and close them, and tool() then runs dbtool on the finished files and returns its
// output, error text and status. snapshot() is taken before and after such runs, so a changed byte
// shows up as unequal maps. The helpers that use ASSERT macros must return void, because a failed
// ASSERT returns from the function it stands in.
class DbtoolInspect : public TempDirTest {
 protected:
  // The tiny database "t": 16-byte records, index 0 over the 6 bytes at 0,
  // index 1 over the 4 bytes at 8, duplicates allowed. Records 2, 4 and 5
  // are live (Smith, SMITH, smith: suffixes 0, 1, 2); record 3 (Lee) was
  // deleted and heads the data file's free chain.
  static void makeTiny() {
    // The entry with offset -1 ends the key list. The last argument of btCreate allows duplicates,
    // which index 0 needs here: Smith, SMITH and smith differ only in case and count as equal
    // keys.
    const KeyDef keys[] = {{0, 6}, {8, 4}, {-1, 0}};
    btCreate("t", 16, keys, 1);
    int h = btOpen("t");
    ASSERT_GT(h, 0);
    // Each string is one 16-byte record, spaced by field: 6 bytes for index 0, 2 bytes no index
    // covers, 4 bytes for index 1 and 4 trailing bytes. The quote, brace, control and 0xff bytes
    // are there to exercise the escaping of the output formats.
    const char* RECORDS[] = {
        "536d69746800 0000 6222717b 00000000",  // Smith, b"q{
        "4c6565000000 0000 79000000 01020304",  // Lee, y
        "534d49544800 0000 61010000 5a000a7f",  // SMITH, a\x01
        "736d69746800 0000 63000000 ffffffff",  // smith, c
    };
    // Record 1 of the data file is the key directory, so the four adds land in records 2 to 5 in
    // this order. The pinned outputs depend on those numbers.
    for (const char* r : RECORDS) ASSERT_EQ(btAdd(h, hex(r).data()), 1);
    // btDelete acts on the record that btGoto has just made current, so the two calls must stay
    // together.
    ASSERT_EQ(btGoto(h, 3), 1);
    ASSERT_EQ(btDelete(h), 1);
    // Closing clears the in-use flag. Without it the files would stay marked, and info and the
    // other commands would print something else than the pinned text.
    ASSERT_EQ(btClose(h), 1);
  }

  // A database with splits, merges and free chains in every file.
  static void makeLarger(const char* name, int records) {
    // Both keys must be unique because this database is created without duplicates.
    const KeyDef keys[] = {{0, 10}, {10, 12}, {-1, 0}};
    btCreate(name, 40, keys, 0);
    int h = btOpen(name);
    ASSERT_GT(h, 0);
    for (int i = 1; i <= records; i++) {
      Bytes r(40, 0);
      // 100003 is prime, so i * 7919 mod 100003 differs for every i below it, and the keys arrive
      // in scattered order. For i = 1 the key is k0007919, for i = 13 it is k0002944.
      std::snprintf(reinterpret_cast<char*>(r.data()), 10, "k%07d", (i * 7919) % 100003);
      // The serial number keeps this key unique, while the leading letter cycles through 26
      // values, so index 1 has an order unlike that of index 0.
      std::snprintf(reinterpret_cast<char*>(r.data()) + 10, 12, "%c%09d", 'A' + i % 26, i);
      ASSERT_EQ(btAdd(h, r.data()), 1);
    }
    // Deletes every third record, starting at 2 to spare the key directory in record 1. With 1500
    // records that removes 2, 5, ... 1499, which is 500 of them, and leaves 1000.
    for (int n = 2; n <= records + 1; n += 3) {
      ASSERT_EQ(btGoto(h, n), 1);
      ASSERT_EQ(btDelete(h), 1);
    }
    ASSERT_EQ(btClose(h), 1);
  }

  // Reads the data file and index files 0 to indexes - 1 whole, keyed by file name, so two
  // snapshots can be compared with ==.
  static Files snapshot(const std::string& base, int indexes) {
    Files f;
    f[base + ".dt"] = readFile(base + ".dt");
    for (int k = 0; k < indexes; k++) {
      std::string n = base + ".nx" + std::to_string(k);
      f[n] = readFile(n);
    }
    return f;
  }

  // Writes each file back from the given snapshot with only the in-use byte changed. It works on a
  // copy of the bytes, so the caller's snapshot stays unmarked.
  static void markInUse(const Files& files) {
    for (const auto& [name, bytes] : files) {
      Bytes b = bytes;
      b[HDR_INUSE] = 1;
      writeFile(name, b);
    }
  }

  // Every read-only command with every option.
  static std::vector<std::vector<std::string>> everyCommand(const std::string& n) {
    // The first word of each entry is the command and the last word differs between entries of the
    // same command; FilesMarkedInUseAreReadAsTheyLie builds its lookup keys from those two.
    // Options appear both as separate words and joined with an equals sign, so both spellings are
    // run.
    return {{"info", n},
            {"info", n, "--json"},
            {"check", n},
            {"check", n, "--quiet"},
            {"keys", n},
            {"keys", n, "--index", "1"},
            {"dump", n},
            {"dump", n, "--index", "1", "--reverse"},
            {"dump", n, "--format", "json"},
            {"dump", n, "--format=hex", "--index=1"}};
  }

  // Writes 300 records (synced once after 101) and ends the process without
  // closing, as a crash would.
  static void crashWhileWriting(const char* name) {
    // Duplicates must be allowed here: the 12 bytes of index 1 stay zero in all 300 records, so
    // they share one key there. The keys of index 0 are distinct, since 31 and 1000 have no common
    // factor.
    const KeyDef keys[] = {{0, 10}, {10, 12}, {-1, 0}};
    btCreate(name, 40, keys, 1);
    int h = btOpen(name);
    for (int i = 0; i < 300; i++) {
      Bytes r(40, 0);
      std::snprintf(reinterpret_cast<char*>(r.data()), 10, "k%05d", (i * 31) % 1000);
      if (btAdd(h, r.data()) != 1) plExit(1);  // the crash must leave these records
      if (i == 100 && btSync(h) != 1) plExit(1);
    }
    // Status 3 tells the waiting test that all writes succeeded and the process stopped on
    // purpose; the failures above leave with 1 instead. There must be no btClose before this, or
    // the files would not be left marked in use.
    plExit(3);
  }

  static RunResult tool(const std::vector<std::string>& args) { return run("dbtool", args); }
};

// ---- Output, pinned on the tiny database ----------------------------------------------

TEST_F(DbtoolInspect, KeysListsEntriesInOrderWithSuffixes) {
  makeTiny();
  // Each line gives the key, its suffix and its record number. Equal keys sort by suffix, which
  // follows the order they were added: Smith 0, SMITH 1, smith 2. Lee was deleted and must not
  // appear.
  RunResult r = tool({"keys", "t"});
  EXPECT_EQ(r.out,
            "\"Smith\" 0 2\n"
            "\"SMITH\" 1 4\n"
            "\"smith\" 2 5\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The brace in the key is escaped because the text format of dump uses braces for repeat counts.
  // All three keys differ here, so each suffix is 0.
  r = tool({"keys", "t", "--index", "1"});
  EXPECT_EQ(r.out,
            "\"a\\x01\" 0 4\n"
            "\"b\\\"q\\{\" 0 2\n"
            "\"c\" 0 5\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(DbtoolInspect, DumpShowsRecordsInIndexOrderInEachFormat) {
  makeTiny();
  // Text format: a heading with the keys of both indexes, then the whole record. Three zero bytes
  // are written out singly, while a run of four equal bytes is folded, as in \0{4} for the tail of
  // record 2 and \xff{4} for record 5.
  RunResult r = tool({"dump", "t"});
  EXPECT_EQ(r.out,
            "record 2: \"Smith\" \"b\\\"q\\{\"\n"
            "  \"Smith\\0\\0\\0b\\\"q\\{\\0{4}\"\n"
            "record 4: \"SMITH\" \"a\\x01\"\n"
            "  \"SMITH\\0\\0\\0a\\x01\\0\\0Z\\0\\x0a\\x7f\"\n"
            "record 5: \"smith\" \"c\"\n"
            "  \"smith\\0\\0\\0c\\0\\0\\0\\xff{4}\"\n");
  EXPECT_EQ(r.status, 0);

  r = tool({"dump", "t", "--index", "1", "--reverse", "--format", "json"});
  EXPECT_EQ(r.out,
            "{\"recordLength\":16,\"duplicates\":1,\"keys\":[[0,6],[8,4]],\"index\":1,\"reverse\":true}\n"
            "{\"record\":5,\"keys\":[\"smith\",\"c\"],\"bytes\":\"736d69746800000063000000ffffffff\"}\n"
            "{\"record\":2,\"keys\":[\"Smith\",\"b\\\"q{\"],\"bytes\":\"536d6974680000006222717b00000000\"}\n"
            "{\"record\":4,\"keys\":[\"SMITH\",\"a\\u0001\"],\"bytes\":\"534d495448000000610100005a000a7f\"}\n");
  EXPECT_EQ(r.status, 0);

  // With no --index the order is that of index 0, here reversed. The closing line of each record
  // is its length in hexadecimal, 10 for 16 bytes.
  r = tool({"dump", "t", "--format", "hex", "--reverse"});
  EXPECT_EQ(r.out,
            "record 5: \"smith\" \"c\"\n"
            "00000000  73 6d 69 74 68 00 00 00  63 00 00 00 ff ff ff ff  |smith...c.......|\n"
            "00000010\n"
            "record 4: \"SMITH\" \"a\\x01\"\n"
            "00000000  53 4d 49 54 48 00 00 00  61 01 00 00 5a 00 0a 7f  |SMITH...a...Z...|\n"
            "00000010\n"
            "record 2: \"Smith\" \"b\\\"q\\{\"\n"
            "00000000  53 6d 69 74 68 00 00 00  62 22 71 7b 00 00 00 00  |Smith...b\"q{....|\n"
            "00000010\n");
  EXPECT_EQ(r.status, 0);
}

// A damaged data file cannot flood standard error: entries whose records
// cannot be shown are named 20 for each reason, then one line counts the
// rest; --all names every one. The records that can be shown are.
TEST_F(DbtoolInspect, DumpNamesTwentyUnshownRecordsOfAKindThenCountsTheRest) {
  // "c": 60 records of 8 bytes, keys k002 .. k061 at records 2 .. 61.
  constexpr int RECLEN = 8, LAST = 61;
  // The key is exactly the four characters k and the three-digit record number. As records are
  // added in ascending order, key order and record number order are the same, which lets the loop
  // below predict the output by counting.
  const KeyDef keys[] = {{0, 4}, {-1, 0}};
  btCreate("c", RECLEN, keys, 0);
  int h = btOpen("c");
  ASSERT_GT(h, 0);
  for (int n = 2; n <= LAST; n++) {
    Bytes rec(RECLEN, 0);
    std::snprintf(reinterpret_cast<char*>(rec.data()), RECLEN, "k%03d", n);
    ASSERT_EQ(btAdd(h, rec.data()), 1);
  }
  ASSERT_EQ(btClose(h), 1);
  // Each case starts from these bytes. Only c.dt is ever altered; c.nx0 keeps all 60 entries, so
  // the lost or freed records are still named by the index.
  const Bytes pristine = readFile("c.dt");
  // Byte offset of record n, counted from 1 behind the header. Record 2 starts at 157 + 8 = 165.
  auto recordAt = [](int n) { return static_cast<size_t>(HEADER_SIZE + (n - 1) * RECLEN); };
  auto named = [](int n, const char* why) {
    char line[120];
    std::snprintf(line, sizeof line, "dbtool: c.nx0: entry \"k%03d\" names record %d, %s\n", n, n, why);
    return std::string(line);
  };
  const char* BEYOND = "beyond the end of the data file";
  struct Case {
    const char* what;
    int kept;   // the records left in the data file, the key directory included
    int freed;  // records 2 .. freed+1 put on the free chain while live
    bool all;
    int named;          // lines naming an entry
    const char* count;  // the line counting the rest, or empty
  };
  // The counts follow from LAST = 61. Keeping 41 records loses 42 to 61, which is 20 and just fits
  // the limit; keeping 40 loses 21, so one is counted. Freeing 23 covers records 2 to 24, of which
  // 20 are named and 3 counted. The singular wording for a rest of one is pinned too.
  const Case CASES[] = {
      {"20 past the end: all named", LAST - 20, 0, false, 20, ""},
      {"21 past the end: one counted", LAST - 21, 0, false, 20, "dbtool: c.nx0: 1 more entry names a record beyond the end of the data file\n"},
      {"45 past the end", LAST - 45, 0, false, 20, "dbtool: c.nx0: 25 more entries name records beyond the end of the data file\n"},
      {"45 past the end, --all", LAST - 45, 0, true, 45, ""},
      {"23 free", LAST, 23, false, 20, "dbtool: c.nx0: 3 more entries name free records\n"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    // Cuts exactly at a record boundary, so no partial record is left to cause other messages.
    // With 41 records kept the file is 157 + 41 * 8 = 485 bytes long.
    Bytes dt(pristine.begin(), pristine.begin() + static_cast<long>(recordAt(c.kept + 1)));
    if (c.freed > 0) {
      // The chain 2 -> 3 -> ... -> freed+1 through live records.
      put32(dt.data() + HDR_FREEHEAD, 2);
      // The link takes the first four bytes of a free record, over its key. For 23 freed records,
      // record 23 links to 24, and 24 gets 0, which ends the chain.
      for (int n = 2; n <= c.freed + 1; n++) put32(dt.data() + recordAt(n), n <= c.freed ? n + 1 : 0);
    }
    writeFile("c.dt", dt);
    std::vector<std::string> args{"dump", "c"};
    if (c.all) args.push_back("--all");
    RunResult r = tool(args);
    std::string err, out;
    int listed = 0;
    // Builds the expected output in key order. listed grows only for records that cannot be shown,
    // so just the first c.named of them get a line, and the remaining records must all appear on
    // standard output.
    for (int n = 2; n <= LAST; n++) {
      const bool gone = n > c.kept, isFree = n <= c.freed + 1;
      if ((gone || isFree) && listed++ < c.named) err += named(n, gone ? BEYOND : "a free record");
      if (!gone && !isFree) out += "record " + std::to_string(n) + ":";
    }
    EXPECT_EQ(r.err, err + c.count);
    std::string shown;
    // Collects the "record N:" start of each heading and then skips to the end of that line, so
    // the comparison checks which records were shown and in what order, but not their contents.
    for (size_t at = 0; (at = r.out.find("record ", at)) != std::string::npos; at = r.out.find('\n', at))
      shown += r.out.substr(at, r.out.find(':', at) + 1 - at);
    EXPECT_EQ(shown, out);
    // Records that cannot be shown give status 1 even when the others were printed; 2 is kept for
    // input that cannot be read at all.
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(DbtoolInspect, HexDumpFoldsRepeatedLines) {
  // 70 bytes make four full lines of 16 and one of 6. The lines at 10, 20 and 30 hexadecimal are
  // all zero, so the first is printed and one asterisk stands for the other two.
  const KeyDef keys[] = {{0, 4}, {-1, 0}};
  btCreate("w", 70, keys, 0);
  int h = btOpen("w");
  ASSERT_GT(h, 0);
  Bytes rec(70, 0);
  std::memcpy(rec.data(), "wide", 4);
  // A nonzero last byte makes the short final line end in visible text, which pins the padding
  // before its text column.
  rec[69] = 0x41;
  ASSERT_EQ(btAdd(h, rec.data()), 1);
  ASSERT_EQ(btClose(h), 1);
  EXPECT_EQ(tool({"dump", "w", "--format", "hex"}).out,
            "record 2: \"wide\"\n"
            "00000000  77 69 64 65 00 00 00 00  00 00 00 00 00 00 00 00  |wide............|\n"
            "00000010  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000040  00 00 00 00 00 41                                 |.....A|\n"
            "00000046\n");
}

TEST_F(DbtoolInspect, InfoShowsHeadersKeyDirectoryAndTreeShape) {
  makeTiny();
  // The numbers follow from the tiny database. The data file is 157 + 5 * 16 = 237 bytes; its
  // record count of 4 leaves out the free record 3 but includes the key directory, hence 3 data
  // records. An index key is 3 bytes longer than its field, 6 + 3 = 9, and 3 items of 14 give a
  // fill of 21%. The sequence counter of index 0 is 2, the highest suffix given out.
  RunResult r = tool({"info", "t"});
  EXPECT_EQ(r.out,
            "database t: 3 data records, 2 indexes\n"
            "t.dt\n"
            "  name field        \"t.dt\"\n"
            "  constant          7\n"
            "  type              6 (data)\n"
            "  key length        16\n"
            "  record length     16\n"
            "  record count      4\n"
            "  key count         0\n"
            "  root              0\n"
            "  free-chain head   3\n"
            "  in use            0\n"
            "  duplicates        0\n"
            "  sequence counter  0\n"
            "  file length       237 (header and 5 records)\n"
            "  key directory     2 indexes\n"
            "    index 0         offset 0, length 6\n"
            "    index 1         offset 8, length 4\n"
            "t.nx0\n"
            "  name field        \"t.nx0\"\n"
            "  constant          7\n"
            "  type              1 (index)\n"
            "  key length        9\n"
            "  record length     215\n"
            "  record count      1\n"
            "  key count         3\n"
            "  root              1\n"
            "  free-chain head   0\n"
            "  in use            0\n"
            "  duplicates        1\n"
            "  sequence counter  2\n"
            "  file length       372 (header and 1 record)\n"
            "  height            1\n"
            "  nodes             1, 0 free records\n"
            "  fill              3.00 items per node of 14 (21%)\n"
            "t.nx1\n"
            "  name field        \"t.nx1\"\n"
            "  constant          7\n"
            "  type              1 (index)\n"
            "  key length        7\n"
            "  record length     187\n"
            "  record count      1\n"
            "  key count         3\n"
            "  root              1\n"
            "  free-chain head   0\n"
            "  in use            0\n"
            "  duplicates        1\n"
            "  sequence counter  0\n"
            "  file length       344 (header and 1 record)\n"
            "  height            1\n"
            "  nodes             1, 0 free records\n"
            "  fill              3.00 items per node of 14 (21%)\n");
  EXPECT_EQ(r.status, 0);

  // The JSON form carries the same values, and also states partial and problems as zero where the
  // text form says nothing about them.
  r = tool({"info", "t", "--json"});
  EXPECT_EQ(r.out,
            "{\"database\":\"t\",\"dataRecords\":3,\"indexes\":2,\"files\":[\n"
            "{\"file\":\"t.dt\",\"name\":\"t.dt\",\"constant\":7,\"type\":6,\"keyLength\":16,\"recordLength\":16,"
            "\"recordCount\":4,\"keyCount\":0,\"root\":0,\"freeHead\":3,\"inUse\":0,\"dups\":0,\"seqNo\":0,"
            "\"length\":237,\"records\":5,\"partial\":0,"
            "\"keyDirectory\":[{\"offset\":0,\"length\":6},{\"offset\":8,\"length\":4}]},\n"
            "{\"file\":\"t.nx0\",\"name\":\"t.nx0\",\"constant\":7,\"type\":1,\"keyLength\":9,\"recordLength\":215,"
            "\"recordCount\":1,\"keyCount\":3,\"root\":1,\"freeHead\":0,\"inUse\":0,\"dups\":1,\"seqNo\":2,"
            "\"length\":372,\"records\":1,\"partial\":0,"
            "\"height\":1,\"nodes\":1,\"freeRecords\":0,\"fill\":3.00,\"problems\":0},\n"
            "{\"file\":\"t.nx1\",\"name\":\"t.nx1\",\"constant\":7,\"type\":1,\"keyLength\":7,\"recordLength\":187,"
            "\"recordCount\":1,\"keyCount\":3,\"root\":1,\"freeHead\":0,\"inUse\":0,\"dups\":1,\"seqNo\":0,"
            "\"length\":344,\"records\":1,\"partial\":0,"
            "\"height\":1,\"nodes\":1,\"freeRecords\":0,\"fill\":3.00,\"problems\":0}\n"
            "]}\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(DbtoolInspect, InfoMeasuresATallTree) {
  // After the deletes 1000 keys remain, and that number forces the height. Two levels hold at most
  // 14 + 15 * 14 = 224 keys, and four levels need at least 1 + 2 * 7 + 16 * 7 + 128 * 7 = 1023.
  makeLarger("big", 1500);
  RunResult r = tool({"info", "big"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("database big: 1000 data records, 2 indexes\n"), std::string::npos) << r.out;
  // 1000 keys in nodes of 7..14: three levels, never a fill below half.
  EXPECT_NE(r.out.find("  height            3\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("problems"), std::string::npos) << r.out;
  EXPECT_EQ(tool({"keys", "big"}).out.size() > 0, true);
}

// ---- Read only, also on files marked in use ------------------------------------------------

TEST_F(DbtoolInspect, CommandsLeaveEveryByteUnchanged) {
  makeTiny();
  // The small database has single-node trees and the large one has splits and free chains, so the
  // commands are tried on both kinds.
  makeLarger("big", 400);
  for (const char* base : {"t", "big"}) {
    Files before = snapshot(base, 2);
    for (const auto& args : everyCommand(base)) {
      RunResult r = tool(args);
      // Both databases are sound, so a status other than 0 means a command misread them.
      EXPECT_EQ(r.status, 0) << args[0] << " " << base << ": " << r.err;
    }
    EXPECT_EQ(snapshot(base, 2), before) << base;
  }
}

TEST_F(DbtoolInspect, FilesMarkedInUseAreReadAsTheyLie) {
  makeTiny();
  Files sound = snapshot("t", 2);
  std::map<std::string, std::string> out;
  // Output of each command on the properly closed files, the reference for the marked ones below.
  for (const auto& args : everyCommand("t")) out[args[0] + args.back()] = tool(args).out;
  markInUse(sound);
  ASSERT_EQ(btOpen("t"), 0);  // the engine refuses them
  // Taken after the engine's refused open, so the last comparison of this test concerns the tools
  // alone.
  Files marked = snapshot("t", 2);

  RunResult r = tool({"info", "t"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  in use            1 (marked in use: not closed properly)\n"), std::string::npos);
  for (const auto& args : everyCommand("t")) {
    // These two report the flag on standard output, so their text does change; they are checked
    // separately. The others must print the same as before and give the warning only on standard
    // error.
    if (args[0] == "info" || args[0] == "check") continue;
    r = tool(args);
    EXPECT_EQ(r.out, out[args[0] + args.back()]) << args[0];
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.err.find("t.dt: marked in use (not closed properly); read as it lies on disk"), std::string::npos);
  }
  // One problem for each of the three files and no more: the counts and trees are still right,
  // since only the flag byte was changed.
  r = tool({"check", "t"});
  EXPECT_EQ(r.out,
            "t.dt: marked in use (written and not closed properly; its header counts may be stale)\n"
            "t.nx0: marked in use (written and not closed properly; its header counts may be stale)\n"
            "t.nx1: marked in use (written and not closed properly; its header counts may be stale)\n"
            "3 problems found\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(snapshot("t", 2), marked);
}

// A run that ends without closing leaves the files marked in use, with stale
// headers and index pages that never left the cache. The engine refuses the
// database; the tools still read it, change nothing, and check says why.
TEST_F(DbtoolInspect, ACrashedDatabaseCanBeInspected) {
  // The statement runs in a child process, so the engine's open files and cached pages vanish with
  // it and this process can try to open the database afresh. Any exit status but 3 fails the test.
  EXPECT_EXIT(crashWhileWriting("c"), ::testing::ExitedWithCode(3), "");
  ASSERT_EQ(readFile("c.dt")[HDR_INUSE], 1);
  ASSERT_EQ(btOpen("c"), 0);
  Files before = snapshot("c", 2);
  for (const auto& args : everyCommand("c")) {
    RunResult r = tool(args);
    // What reached the disk may not be consistent, so 1 is accepted as well as 0. Status 2 would
    // mean the files could not be read.
    EXPECT_LT(r.status, 2) << args[0] << ": " << r.err;
  }
  RunResult r = tool({"check", "c"});
  EXPECT_NE(r.out.find("c.dt: marked in use"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(snapshot("c", 2), before);
}

// ---- Damaged files: never a crash, never a write ----------------------------------------------

// Damage of many kinds, drawn from a fixed seed: bytes overwritten in the
// header or the records, 0xff runs (huge counts and numbers), files cut at
// any length. Every command ends with 0, 1 or 2 and a proper last line.
TEST_F(DbtoolInspect, DamagedFilesNeverCrashTheCommands) {
  makeLarger("d", 120);
  Files pristine = snapshot("d", 2);
  std::vector<std::string> names;
  for (const auto& [n, b] : pristine) names.push_back(n);
  // A fixed start value gives the same damage on every run, so a failing round can be repeated. It
  // must not be zero: the shifts and xors below would then yield zero forever.
  uint64_t seed = 0x2545F4914F6CDD1DULL;
  // Returns a number from 0 to n - 1 and advances the state. Adding or removing a call changes all
  // later rounds.
  auto next = [&seed](uint64_t n) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed % n;
  };
  for (int round = 0; round < 80; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Restores all the files first, so each round has one damaged file and the damage does not
    // pile up.
    for (const auto& [n, b] : pristine) writeFile(n, b);
    const std::string& victim = names[next(names.size())];
    Bytes b = pristine[victim];
    switch (next(4)) {
      case 0:  // a few random bytes anywhere
        for (int i = 0; i < 4; i++) b[next(b.size())] = static_cast<uint8_t>(next(256));
        break;
      case 1:  // a header field of four 0xff bytes
        // The start lies between 65 and 152, so the last byte written is at most 155 and stays
        // inside the 157-byte header.
        for (int i = 0, at = 65 + static_cast<int>(next(88)); i < 4; i++) b[static_cast<size_t>(at + i)] = 0xff;
        break;
      case 2:  // cut short
        // The new length is 0 to one less than the old, so the file always gets shorter and may
        // end up empty.
        b.resize(next(b.size()));
        break;
      default:  // a node's or record's first bytes (count, child, link)
        // The start is drawn from the whole area behind the header, so it can fall inside a record
        // as well as at its beginning. Leaving out the last 4 bytes keeps all four writes within
        // the file.
        for (int i = 0, at = HEADER_SIZE + static_cast<int>(next(b.size() - HEADER_SIZE - 4)); i < 4; i++)
          b[static_cast<size_t>(at + i)] = static_cast<uint8_t>(next(256));
    }
    writeFile(victim, b);
    Files damaged = snapshot("d", 2);
    for (const auto& args : everyCommand("d")) {
      RunResult r = tool(args);
      ASSERT_LE(r.status, 2) << args[0] << " crashed on " << victim;
      // Under the sanitizers a bad access ends the program with status 1.
      ASSERT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
      // Status 1 is a normal answer for a damaged file, so a sanitizer report can only be told
      // apart by its text.
      ASSERT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
      // With status 2 the file could not be read and there is no verdict to look for.
      if (args[0] == "check" && r.status != 2) {
        // Searches backwards from before the final newline to find where the last line starts. For
        // the single line "OK" nothing is found, and npos + 1 wraps to 0, which takes the whole
        // output.
        std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
        EXPECT_TRUE(last == "OK\n" || last.find(" found\n") != std::string::npos) << r.out;
      }
    }
    // Compared with the damaged state, not the sound one: the tools must not repair anything
    // either.
    EXPECT_EQ(snapshot("d", 2), damaged);
  }
}

// ---- Manners: help, usage, unreadable input ------------------------------------------------

TEST_F(DbtoolInspect, HelpTextsAnswerOnStandardOutput) {
  RunResult r = tool({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* cmd : {"info NAME", "check NAME", "dump NAME", "keys NAME", "run [FILE]"})
    EXPECT_NE(r.out.find(cmd), std::string::npos) << cmd;
  for (const char* cmd : {"info", "check", "dump", "keys"}) {
    r = tool({cmd, "--help"});
    EXPECT_EQ(r.status, 0) << cmd;
    // rfind with position 0 matches only at the very start, so this tests that the help begins
    // with the usage line.
    EXPECT_EQ(r.out.rfind(std::string("usage: dbtool ") + cmd + " NAME", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << cmd;
  }
  // Without arguments the usage text is an error: it goes to standard error with status 2, unlike
  // the requested help above.
  r = tool({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("usage: dbtool COMMAND", 0), 0u);
}

TEST_F(DbtoolInspect, BadUsageAndUnreadableInputExitWithTwo) {
  makeTiny();
  struct Case {
    std::vector<std::string> args;
    const char* err;  // the first line on standard error
  };
  // Two kinds of bad index are told apart. 5 and -1 are outside 0..4 and rejected as usage,
  // whatever the database; 2 is a proper number, but this database has only indexes 0 and 1, so
  // the message names its data file.
  const Case CASES[] = {
      {{"frob", "t"}, "dbtool: unknown command 'frob' (dbtool --help lists the commands)"},
      {{"info"}, "dbtool: info: no database named"},
      {{"info", "t", "--yaml"}, "dbtool: info: unknown option '--yaml'"},
      {{"dump", "t", "--format", "xml"}, "dbtool: dump: --format wants text, json or hex"},
      {{"dump", "t", "--index"}, "dbtool: dump: --index wants a number 0..4"},
      {{"dump", "t", "--index", "-1"}, "dbtool: dump: --index wants a number 0..4"},
      {{"keys", "t", "--index", "5"}, "dbtool: keys: --index wants a number 0..4"},
      {{"keys", "t", "--index", "2"}, "dbtool: t.dt: no index 2 (the database has 2)"},
      {{"dump", "t", "u"}, "dbtool: dump: unexpected argument 'u'"},
      {{"keys", "t", "-"}, "dbtool: keys: unknown option '-'"},
      {{"keys", "t", "u"}, "dbtool: keys: unexpected argument 'u'"},
      {{"recover", "t", "--frob"}, "dbtool: recover: unknown option '--frob'"},
      {{"recover", "t"}, "dbtool: recover: name the damaged and the new database"},
      {{"recover", "t", "u", "v"}, "dbtool: recover: unexpected argument 'v'"},
      {{"audit", "t"}, "dbtool: audit: name the old and the new system"},
      {{"audit", "t", "u", "v"}, "dbtool: audit: unexpected argument 'v'"},
      {{"keys", "nope"}, "dbtool: nope.dt: cannot be opened for reading: No such file or directory"},
      {{"dump", "nope"}, "dbtool: nope.dt: cannot be opened for reading: No such file or directory"},
      {{"info", "nope"}, "dbtool: nope.dt: cannot be opened for reading: No such file or directory"},
      {{"info", "folder"}, "dbtool: folder.dt: is a folder, not a data file"},
  };
  ASSERT_EQ(mkdir("folder.dt", 0755), 0);
  for (const Case& c : CASES) {
    RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    // Only the first line is compared, so usage hints may follow it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
  }
  // An index file that is a folder: info shows the rest and names it.
  ASSERT_EQ(std::remove("t.nx1"), 0);
  ASSERT_EQ(mkdir("t.nx1", 0755), 0);
  RunResult r = tool({"info", "t"});
  // The report still goes out for the readable files, but the status says that it is incomplete.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "dbtool: t.nx1: is a folder, not an index file\n");
  EXPECT_EQ(r.out.substr(0, 35), "database t: 3 data records, 2 index");
}

// Files that cannot be read say so, naming the file, on standard error.
TEST_F(DbtoolInspect, DamagedHeadersAreNamedOnStandardError) {
  makeTiny();
  Files sound = snapshot("t", 2);
  struct Case {
    const char* what;
    const char* file;
    Bytes bytes;  // the file's new contents
    std::vector<std::string> args;
    const char* err;
  };
  Bytes badType = sound["t.nx1"];
  badType[HDR_FILETYPE] = 6;  // an index file that says it holds data
  Bytes badDir = sound["t.dt"];
  // The count is two bytes with the low one first, and it was 2, so clearing this byte alone makes
  // it 0.
  badDir[HEADER_SIZE] = 0;  // a key directory of 0 indexes
  // An index file is named only by commands that read it, so the wrong type in t.nx1 is tried with
  // keys on index 1 and with info, which reads them all.
  const Case CASES[] = {
      {"a data file of 20 bytes", "t.dt", hex("74 2e 64 74 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
       {"dump", "t"}, "dbtool: t.dt: shorter than its 157-byte header"},
      {"an index of type 6", "t.nx1", badType, {"keys", "t", "--index", "1"},
       "dbtool: t.nx1: file type is not 1 (index file)"},
      {"an index of type 6", "t.nx1", badType, {"info", "t"}, "dbtool: t.nx1: file type is not 1 (index file)"},
      {"no indexes", "t.dt", badDir, {"keys", "t"}, "dbtool: t.dt: key directory: key count is not 1..5"},
  };
  for (const Case& c : CASES) {
    // Puts back all the files, as the case before may have damaged a different one.
    for (const auto& [n, b] : sound) writeFile(n, b);
    writeFile(c.file, c.bytes);
    RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 2) << c.what;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << c.what;
  }
}

}  // namespace
