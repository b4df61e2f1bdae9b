// dbtool load: a JSON dump loads back into a database whose dump is the
// same, byte for byte, with every live record's bytes at its number; bad
// dumps are refused with the line that is wrong and leave nothing behind.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/coding.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"

namespace {

// Runs the command-line programs and judges load by their status, their output and the files on
// disk. Tests build a source database with mksample or a dbtool script, then hand it to roundTrip,
// which dumps it, loads the dump under a new name and compares both sides. liveRecords reads the
// data file directly, so the comparison does not rest on dbtool alone. Each copy needs its own
// name, because load refuses a base whose files exist.
class DbtoolLoad : public TempDirTest {
 protected:
  // Live data records of a data file, by number (the free chain is sound).
  static std::map<int32_t, Bytes> liveRecords(const std::string& file) {
    Bytes b = readFile(file);
    int recLen = get16(b.data() + HDR_RECLEN);
    // The division drops a partial record at the end. With 12-byte records, HEADER_SIZE + 60 bytes
    // give 5, record 1 included.
    int32_t records = static_cast<int32_t>((b.size() - HEADER_SIZE) / static_cast<size_t>(recLen));
    std::vector<bool> free(static_cast<size_t>(records) + 1, false);
    // A free record holds the number of the next free one in its first four bytes. The walk ends
    // at a number outside 2 to records, such as 0, or at one already marked, so a cycle ends too.
    for (int32_t n = get32(b.data() + HDR_FREEHEAD); n >= 2 && n <= records && !free[static_cast<size_t>(n)];
         n = get32(b.data() + HEADER_SIZE + static_cast<long>(n - 1) * recLen))
      free[static_cast<size_t>(n)] = true;
    std::map<int32_t, Bytes> live;
    // Starts at 2 because record 1 holds the key directory, not data.
    for (int32_t n = 2; n <= records; n++) {
      if (free[static_cast<size_t>(n)]) continue;
      // Records count from 1: with length 12, record 3 starts at HEADER_SIZE + 24.
      auto at = b.begin() + HEADER_SIZE + static_cast<long>(n - 1) * recLen;
      live[n] = Bytes(at, at + recLen);
    }
    return live;
  }

  static bool anyFileOf(const std::string& base) {
    // A leftover with another ending would go unseen, so a new kind of file belongs in this list.
    for (const char* ext : {".dt", ".nx0", ".nx1", ".nx2", ".nx3", ".nx4", ".load~"}) {
      if (exists(base + ext)) return true;
    }
    return false;
  }

  // Dumps src with the options, loads the dump into dst, and proves the
  // round trip.
  static void roundTrip(const std::string& src, const std::string& dst, const std::vector<std::string>& order) {
    std::vector<std::string> dump{"dump", src, "--format", "json"};
    dump.insert(dump.end(), order.begin(), order.end());
    RunResult d = run("dbtool", dump);
    ASSERT_EQ(d.status, 0) << d.err;
    writeFile(dst + ".jsonl", Bytes(d.out.begin(), d.out.end()));
    RunResult l = run("dbtool", {"load", dst, dst + ".jsonl"});
    ASSERT_EQ(l.status, 0) << l.err;
    // The second dump must take the same options: the first line of a dump states index and
    // reverse, and the records follow in that order, so equal databases would otherwise print
    // different text.
    dump[1] = dst;
    EXPECT_EQ(run("dbtool", dump).out, d.out);
    EXPECT_EQ(run("dbtool", {"check", dst}).out, "OK\n");
    // Compares the files themselves by record number, which would show an error that dump and load
    // share.
    EXPECT_EQ(liveRecords(dst + ".dt"), liveRecords(src + ".dt"));
  }

  // Feeds the text to dbtool run on standard input. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  static void script(const std::string& text) {
    RunResult r = run("dbtool", {"run"}, false, &text);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
};

TEST_F(DbtoolLoad, DumpsOfSampleSystemsLoadBackExactly) {
  // Duplicates, free records, bytes above 0x7f in names and blocks.
  ASSERT_EQ(run("mksample", {"old", "-n", "400", "--delete", "6", "--indexes", "3"}).status, 0);
  ASSERT_EQ(run("dbmove", {"old", "new"}).status, 0);
  roundTrip("old", "a", {});
  roundTrip("old", "b", {"--index", "2", "--reverse"});
  roundTrip("new", "c", {"--index", "1"});
}

TEST_F(DbtoolLoad, DuplicatesKeepTheirOrderWhereRecordNumbersDisagree) {
  // "x" is added as record 2, "x" again as 3; 2 is deleted and its number
  // taken by a third "x": index 0 holds 3 before 2. A unique second index
  // over the byte at 4, and bytes above 0x7f.
  script("create u 12 1 0:2 4:1\nopen u\nadd 1 0=x 4=a 8=x:ff80\nadd 1 0=x 4=b\ngoto 1 2\ndelete 1\n"
         "add 1 0=x 4=c 11=x:c3\nadd 1 0=y 4=d\nadd 1 0=y 4=e\ngoto 1 4\ndelete 1\nclose 1\n");
  RunResult d = run("dbtool", {"dump", "u", "--format", "json"});
  // The y records get numbers 4 and 5 and 4 is then deleted, which leaves 3, 2 and 5. In record 2,
  // 63 at offset 4 is the second key, c, and c3 at offset 11 is the high byte from the script.
  EXPECT_EQ(d.out,
            "{\"recordLength\":12,\"duplicates\":1,\"keys\":[[0,2],[4,1]],\"index\":0,\"reverse\":false}\n"
            "{\"record\":3,\"keys\":[\"x\",\"b\"],\"bytes\":\"780000006200000000000000\"}\n"
            "{\"record\":2,\"keys\":[\"x\",\"c\"],\"bytes\":\"7800000063000000000000c3\"}\n"
            "{\"record\":5,\"keys\":[\"y\",\"e\"],\"bytes\":\"790000006500000000000000\"}\n");
  roundTrip("u", "v", {});
  // This dump lists 5, 2, 3, so a load that simply kept line order would put 2 before 3 in index 0
  // and the copy would dump differently.
  roundTrip("u", "w", {"--reverse"});
  // The number no record names is free in the copy too.
  EXPECT_EQ(get32(readFile("v.dt").data() + HDR_FREEHEAD), 4);
}

TEST_F(DbtoolLoad, ReadsStandardInputAndLeavesNoSpoolFile) {
  script("create u 8 0 0:4\nopen u\nadd 1 0=abcd\nadd 1 0=efgh\nclose 1\n");
  std::string dump = run("dbtool", {"dump", "u", "--format", "json"}).out;
  RunResult l = run("dbtool", {"load", "v"}, false, &dump);
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.out, "loaded 2 records into v\n");
  EXPECT_FALSE(exists("v.load~"));
  EXPECT_EQ(run("dbtool", {"dump", "v", "--format", "json"}).out, dump);
}

TEST_F(DbtoolLoad, BadDumpsAreRefusedWithTheirLineAndLeaveNothing) {
  const std::string HEAD = "{\"recordLength\":8,\"duplicates\":0,\"keys\":[[0,4]],\"index\":0,\"reverse\":false}\n";
  const std::string A = "{\"record\":2,\"keys\":[\"abcd\"],\"bytes\":\"6162636400000000\"}\n";
  // Leaves out "keys", which a record may do; its key, efgh, comes from the bytes.
  const std::string B = "{\"record\":3,\"bytes\":\"65666768000000ff\"}\n";
  struct Case {
    const char* what;
    std::string input;
    int status;
    const char* message;
  };
  const Case CASES[] = {
      {"empty input", "", 2, "line 1: empty input: the first line must describe the database"},
      {"a first line that is no object", "record 2\n", 2, "line 1: not a JSON object"},
      {"a record length too small", "{\"recordLength\":5,\"duplicates\":0,\"keys\":[[0,4]]}\n", 2,
       "line 1: \"recordLength\" must be a record length of 6 to 32767 bytes"},
      {"a key beyond the record", "{\"recordLength\":8,\"duplicates\":0,\"keys\":[[6,4]]}\n", 2,
       "line 1: key 0 must be [offset,length], 1 to 20 bytes (17 with duplicates) inside the record"},
      {"an unknown member", HEAD + A + "{\"record\":3,\"bytes\":\"6162636400000000\",\"colour\":1}\n", 2,
       "line 3: unknown member \"colour\" in a record"},
      {"a line cut short", HEAD + A + "{\"record\":3,\"bytes\":\"6162\n", 2, "line 3: a string without its closing quote"},
      {"text after the object", HEAD + A + "{\"record\":3,\"bytes\":\"6566676800000000\"} x\n", 2,
       "line 3: text after the object"},
      {"bytes of the wrong length", HEAD + "{\"record\":2,\"bytes\":\"61626364000000\"}\n", 2,
       "line 2: \"bytes\" must be 16 hex digits (the record length in bytes, two digits each)"},
      {"bytes that are not hex", HEAD + "{\"record\":2,\"bytes\":\"616263640000zz00\"}\n", 2,
       "line 2: \"bytes\" must be 16 hex digits (the record length in bytes, two digits each)"},
      {"a record number twice", HEAD + A + B + "\n" + A, 2, "line 5: record 2 appears twice (first on line 2)"},
      {"record 1", HEAD + "{\"record\":1,\"bytes\":\"6162636400000000\"}\n", 2,
       "line 2: record number 1 out of range (2 to 16777215; record 1 holds the key directory)"},
      {"a record number too high", HEAD + "{\"record\":16777216,\"bytes\":\"6162636400000000\"}\n", 2,
       "line 2: record number 16777216 out of range (2 to 16777215; record 1 holds the key directory)"},
      {"a record without its number", HEAD + "{\"bytes\":\"6162636400000000\"}\n", 2,
       "line 2: a record without its \"record\" number"},
      {"keys that do not match the bytes", HEAD + "{\"record\":2,\"keys\":[\"abce\"],\"bytes\":\"6162636400000000\"}\n", 2,
       "line 2: key 0 does not match the record's bytes (leave \"keys\" out when you change the bytes)"},
      {"a key twice where duplicates are not allowed", HEAD + A + B + "{\"record\":7,\"bytes\":\"6162636400000001\"}\n", 1,
       "line 4: record 7 was refused (its key in an index that allows no duplicates is there already, or a write failed)"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    writeFile("in.jsonl", Bytes(c.input.begin(), c.input.end()));
    // Every case loads into the same name, so a file left by one would make the next fail as an
    // existing database.
    RunResult r = run("dbtool", {"load", "ld", "in.jsonl"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("dbtool: in.jsonl: ") + c.message + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(anyFileOf("ld"));
    // The same through standard input, also without a file left behind.
    RunResult s = run("dbtool", {"load", "ld"}, false, &c.input);
    EXPECT_EQ(s.status, c.status);
    EXPECT_NE(s.err.find(std::string("dbtool: standard input: ") + c.message + "\n"), std::string::npos) << s.err;
    EXPECT_FALSE(anyFileOf("ld"));
  }
  // FILE is read twice: what is not a regular file is refused.
  RunResult p = run("dbtool", {"load", "ld", "."});
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.err, "dbtool: .: not a regular file (it is read twice; give it on standard input instead)\n");
  EXPECT_FALSE(anyFileOf("ld"));
  // A database that exists is never touched.
  writeFile("in.jsonl", Bytes(HEAD.begin(), HEAD.end()));
  // One index file without a data file must be enough for load to refuse.
  writeFile("ld.nx0", Bytes{1, 2, 3});
  RunResult r = run("dbtool", {"load", "ld", "in.jsonl"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "dbtool: ld.nx0 exists already: load creates a new database only\n");
  EXPECT_EQ(readFile("ld.nx0"), (Bytes{1, 2, 3}));
}

}  // namespace
