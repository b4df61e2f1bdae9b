// dbtool load: a JSON dump loads back into a database whose dump is the
// same, byte for byte, with every live record's bytes at its number, also
// after the dump went through another JSON writer; bad dumps are refused
// with the line that is wrong and leave nothing behind; a load that fails
// or is interrupted names what is left. And the JSON reader beneath it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/coding.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"
#include "db/db_tools.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/escape.h"
#include "tools/dbtool/json.h"
#include "tools/dbtool/place.h"
#include "tools/dbtool/progress.h"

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

// The placement beneath load and recover: reserved numbers are put on the
// free chain so that btAdd takes them in the order given, and the rest stay
// on the chain in that order; a failure names the number it met.
TEST_F(DbtoolLoad, PlacedNumbersAreHandedOutInTheOrderGiven) {
  const KeyDef keys[] = {{0, 4}, {-1, 0}};
  ASSERT_EQ(btTryCreate("p", 8, keys, 0), 1);
  int h = btOpen("p");
  ASSERT_GT(h, 0);
  ASSERT_EQ(placeReserve(h, 2, 7), 0);
  ASSERT_EQ(placeChain(h, {5, 2, 7, 3, 4, 6}), 0);
  for (int32_t want : {5, 2}) {
    Bytes rec(8, 0);
    std::snprintf(reinterpret_cast<char*>(rec.data()), 8, "r%d", want);
    ASSERT_EQ(btAdd(h, rec.data()), 1);
    EXPECT_EQ(btCurrent(h, nullptr), want);
  }
  // Nothing is reserved twice: the next number is the chain's head.
  EXPECT_EQ(placeReserve(h, 9, 9), 9);
  EXPECT_EQ(btError(), BT_OK);
  EXPECT_EQ(placeChain(h, {7}), 0);
  // Numbers are released from the last: the bad one stops the rest.
  EXPECT_EQ(placeChain(h, {8, 1}), 1);
  EXPECT_EQ(btError(), BT_ERR_ARGUMENT);
  ASSERT_EQ(btClose(h), 1);
  // The chain holds the others as given, 8 never freed.
  auto chainOf = [](const Bytes& dt) {
    std::vector<int32_t> chain;
    for (int32_t n = get32(dt.data() + HDR_FREEHEAD); n != 0 && chain.size() < 10;
         n = get32(dt.data() + HEADER_SIZE + (n - 1) * 8))
      chain.push_back(n);
    return chain;
  };
  const Bytes dt = readFile("p.dt");
  EXPECT_EQ(chainOf(dt), (std::vector<int32_t>{7, 3, 4, 6}));
  EXPECT_EQ(run("dbtool", {"check", "p"}).out, "OK\n");
  // load leaves the numbers no record names on the chain, lowest first.
  const std::string dump = "{\"recordLength\":8,\"duplicates\":0,\"keys\":[[0,4]]}\n"
                           "{\"record\":6,\"bytes\":\"6100000000000000\"}\n"
                           "{\"record\":3,\"bytes\":\"6200000000000000\"}\n";
  ASSERT_EQ(run("dbtool", {"load", "q"}, false, &dump).status, 0);
  EXPECT_EQ(chainOf(readFile("q.dt")), (std::vector<int32_t>{2, 4, 5}));
  EXPECT_EQ(run("dbtool", {"check", "q"}).out, "OK\n");
  // A database opened for reading takes no number and frees none.
  h = btOpenRead("p");
  ASSERT_GT(h, 0);
  EXPECT_EQ(placeReserve(h, 8, 9), 8);
  EXPECT_EQ(btError(), BT_ERR_READ_ONLY);
  EXPECT_EQ(placeChain(h, {2}), 2);
  EXPECT_EQ(btError(), BT_ERR_READ_ONLY);
  ASSERT_EQ(btClose(h), 1);
  EXPECT_EQ(readFile("p.dt"), dt);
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
      {"a pretty-printed file", "{\n  \"recordLength\": 8,\n  \"duplicates\": 0,\n  \"keys\": [[0, 4]]\n}\n", 2,
       "line 1: the object does not end on its line: load reads one JSON object per line, as dump writes them "
       "(jq -c . puts each object of a pretty-printed file on one line)"},
      {"a key above U+00FF", HEAD + "{\"record\":2,\"keys\":[\"abc\\u20ac\"],\"bytes\":\"6162636400000000\"}\n", 2,
       "line 2: key 0 holds the character U+20AC, which is no byte (a key's characters are its bytes, U+0000 to U+00FF)"},
      {"a key beyond U+FFFF in UTF-8", HEAD + "{\"record\":2,\"keys\":[\"\xf0\x9f\x98\x80\"],\"bytes\":\"6162636400000000\"}\n", 2,
       "line 2: key 0 holds the character U+1F600, which is no byte (a key's characters are its bytes, U+0000 to U+00FF)"},
      {"half a surrogate pair", HEAD + "{\"record\":2,\"keys\":[\"\\ud83d\"],\"bytes\":\"6162636400000000\"}\n", 2,
       "line 2: a \\u escape of half a surrogate pair"},
      {"a byte that is not UTF-8", HEAD + "{\"record\":2,\"keys\":[\"abc\xe9\"],\"bytes\":\"6162636400000000\"}\n", 2,
       "line 2: a byte that is not UTF-8 inside a string"},
      {"a record number with a fraction", HEAD + "{\"record\":2.5,\"bytes\":\"6162636400000000\"}\n", 2,
       "line 2: record number 2.5 is not a whole number"},
      {"a record number too high, as an exponent", HEAD + "{\"record\":1.6777216e7,\"bytes\":\"6162636400000000\"}\n", 2,
       "line 2: record number 1.6777216e7 out of range (2 to 16777215; record 1 holds the key directory)"},
      {"an index without duplicates after one with them",
       "{\"recordLength\":8,\"duplicates\":1,\"indexDuplicates\":[1,0],\"keys\":[[0,4],[4,4]]}\n", 2,
       "line 1: index 1 allows no duplicates after an index that allows them: an index added to a database allows "
       "duplicates, so such a database cannot be made"},
      {"a setting missing for an index", "{\"recordLength\":8,\"duplicates\":0,\"indexDuplicates\":[0],\"keys\":[[0,4],[4,4]]}\n",
       2, "line 1: \"indexDuplicates\" must list 0 or 1 for each of the 2 keys"},
      {"duplicates that are not those of the index followed",
       "{\"recordLength\":16,\"duplicates\":1,\"indexDuplicates\":[0,1],\"keys\":[[0,4],[4,4]],\"index\":0}\n", 2,
       "line 1: \"duplicates\" must be the setting of the index followed (index 0 in \"indexDuplicates\")"},
      {"a key too long for its index with duplicates",
       "{\"recordLength\":40,\"duplicates\":0,\"indexDuplicates\":[0,1],\"keys\":[[0,20],[20,18]]}\n", 2,
       "line 1: key 1 must be [offset,length], 1 to 20 bytes (17 with duplicates) inside the record"},
      {"a key twice where duplicates are not allowed", HEAD + A + B + "{\"record\":7,\"bytes\":\"6162636400000001\"}\n", 1,
       "line 4: record 7 could not be added: the key is in an index that allows no duplicates already"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    writeFile("in.jsonl", Bytes(c.input.begin(), c.input.end()));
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
  writeFile("ld.nx0", Bytes{1, 2, 3});
  RunResult r = run("dbtool", {"load", "ld", "in.jsonl"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "dbtool: ld.nx0 exists already: load creates a new database only\n");
  EXPECT_EQ(readFile("ld.nx0"), (Bytes{1, 2, 3}));
}

// ---- The JSON reader ---------------------------------------------------------------

// Reads text from a heap block of exactly its size, so that a look past its
// end is an error the sanitizers see.
JsonError readExactly(const std::string& text, JsonValue* v) {
  std::vector<char> block(text.begin(), text.end());
  return jsonRead(block.data(), block.size(), v);
}

TEST(JsonReader, StringsAreTheirCodePointsHoweverWritten) {
  struct Case {
    const char* json;
    std::string utf8;  // what the string reads as
  };
  const Case CASES[] = {
      {"\"caf\\u00e9\"", "caf\xc3\xa9"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"\\u00E9\"", "\xc3\xa9"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},  // a surrogate pair is one code point
      {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
      {"\"\\u20ac\xe2\x82\xac\"", "\xe2\x82\xac\xe2\x82\xac"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\\u0000\x7f\"", std::string("\0\x7f", 2)},
      {"\"\"", ""},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.json);
    JsonValue v;
    JsonError e = readExactly(c.json, &v);
    ASSERT_EQ(e.why, nullptr) << e.why;
    EXPECT_EQ(v.type, JsonValue::STRING);
    EXPECT_EQ(v.text, c.utf8);
  }
  // Code points up to U+00FF are bytes; the first one above is named.
  std::string bytes;
  uint32_t wide = 0;
  EXPECT_TRUE(jsonLatin1("caf\xc3\xa9\x7f\xc2\x80", &bytes, &wide));
  EXPECT_EQ(bytes, "caf\xe9\x7f\x80");
  for (const auto& [utf8, cp] : std::vector<std::pair<std::string, uint32_t>>{
           {"a\xc4\x80", 0x100}, {"\xe2\x82\xac", 0x20ac}, {"x\xf0\x9f\x98\x80y", 0x1f600}}) {
    EXPECT_FALSE(jsonLatin1(utf8, &bytes, &wide));
    EXPECT_EQ(wide, cp);
  }
}

// The one reader of hex digits (load's "bytes", JSON's \u, a script's \xHH
// and x:HEX): either case, and every neighbour of the digit ranges refused.
TEST(HexDigits, EitherCaseReadsAndEveryOtherCharacterIsRefused) {
  struct Case {
    std::string hex;
    bool ok;
    Bytes bytes;  // hexToBytes's result when ok
  };
  const Case CASES[] = {
      {"", true, {}},
      {"00ff7e20", true, {0x00, 0xff, 0x7e, 0x20}},
      {"AbCdEF09", true, {0xab, 0xcd, 0xef, 0x09}},
      {"abc", false, {}}, {"0", false, {}},  // an odd count
      {"0/", false, {}}, {"0:", false, {}}, {"@0", false, {}}, {"G0", false, {}},  // around 0-9 and A-F
      {"`0", false, {}}, {"0g", false, {}}, {" 0", false, {}}, {std::string("0\0", 2), false, {}},
      {"00ff\xe9\xe9", false, {}}, {"0x", false, {}},  // a byte above 0x7F
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.hex);
    Bytes out(c.hex.size() / 2, 0xAA);
    EXPECT_EQ(hexToBytes(c.hex.data(), c.hex.size(), out.data()), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.bytes);
    }
  }
  uint32_t v = 7;
  EXPECT_TRUE(hexValue("00e9", 4, &v));
  EXPECT_EQ(v, 0xe9u);
  EXPECT_TRUE(hexValue("FFFFffff", 8, &v));
  EXPECT_EQ(v, 0xffffffffu);
  EXPECT_TRUE(hexValue("12345678", 8, &v));
  EXPECT_EQ(v, 0x12345678u);
  EXPECT_FALSE(hexValue("00g9", 4, &v));
  EXPECT_EQ(v, 0x12345678u);  // untouched when refused
  // Through the JSON reader: a \u escape takes either case, nothing else.
  JsonValue j;
  EXPECT_EQ(readExactly("\"\\u00Fe\"", &j).why, nullptr);
  EXPECT_EQ(j.text, "\xc3\xbe");
  JsonValue k;
  EXPECT_STREQ(readExactly("\"\\u00g9\"", &k).why, "a bad \\u escape");
}

TEST(JsonReader, NumbersThatAreWholeReadAsIntegers) {
  struct Case {
    const char* json;
    bool whole;
    long long integer;
  };
  const Case CASES[] = {
      {"2", true, 2},          {"2.0", true, 2},         {"2e0", true, 2},       {"20e-1", true, 2},
      {"0.2E+1", true, 2},     {"-0", true, 0},          {"0.000e5", true, 0},   {"-16777215", true, -16777215},
      {"1e3", true, 1000},     {"100e-2", true, 1},      {"2.5", false, 0},      {"1e-400", false, 0},
      {"123456789012345678", true, 123456789012345678LL},
      {"1e30", true, JSON_BIG}, {"-99999999999999999999", true, -JSON_BIG}, {"1e999999999999", true, JSON_BIG},
      {"5e-999999999999", false, 0},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.json);
    JsonValue v;
    JsonError e = readExactly(c.json, &v);
    ASSERT_EQ(e.why, nullptr) << e.why;
    EXPECT_EQ(v.type, JsonValue::NUMBER);
    EXPECT_EQ(v.text, c.json);
    EXPECT_EQ(v.whole, c.whole);
    if (c.whole) {
      EXPECT_EQ(v.integer, c.integer);
    }
  }
}

TEST(JsonReader, MalformedTextIsRefusedWithinItsBounds) {
  struct Case {
    std::string json;
    size_t length;  // bytes given to the reader (the rest lies beyond its end)
    const char* why;
    bool endsEarly;
  };
  const Case CASES[] = {
      {"\"ab\"", 3, "a string without its closing quote", false},
      {"true", 3, "not JSON", false},
      {"\"\\u00e9\"", 6, "a bad \\u escape", false},
      {"\"\\ud83d\\ude00\"", 8, "a \\u escape of half a surrogate pair", false},
      {"\"\\ud83d\"", 8, "a \\u escape of half a surrogate pair", false},
      {"\"\\ud83d\\u0041\"", 14, "a \\u escape of half a surrogate pair", false},
      {"\"\\ude00\"", 8, "a \\u escape of the second half of a surrogate pair without its first", false},
      {"\"\xc3\xa9\"", 2, "a byte that is not UTF-8 inside a string", false},
      {"\"\xc0\x80\"", 4, "a byte that is not UTF-8 inside a string", false},          // overlong
      {"\"\xed\xa0\x80\"", 5, "a byte that is not UTF-8 inside a string", false},      // a surrogate
      {"\"\xf4\x90\x80\x80\"", 6, "a byte that is not UTF-8 inside a string", false},  // above U+10FFFF
      {"\"\xe9t\xe9\"", 5, "a byte that is not UTF-8 inside a string", false},         // Latin-1
      {"\"a\x01\"", 4, "a control character inside a string", false},
      {"\"\\x41\"", 6, "a bad escape inside a string", false},
      {"012", 3, "a number with a leading zero", false},
      {"1.", 2, "a number without digits after its point", false},
      {"1e+", 3, "a number without digits in its exponent", false},
      {".5", 2, "not JSON", false},
      {"{\"a\":1,\"a\":2}", 13, "a member named twice", false},
      {"{\"a\" 1}", 7, "a member name without its colon", false},
      {"{1:2}", 5, "an object member without a quoted name", false},
      {"[1 2]", 5, "an array without its closing bracket", false},
      {"{", 1, "the line ends too early", true},
      {"{\"a\":1,", 7, "the line ends too early", true},
      {"{\"a\":1}", 6, "an object without its closing brace", true},
      {"[[1,2]", 6, "an array without its closing bracket", true},
      {"{} {}", 5, "text after the value", false},
      {"", 0, "the line ends too early", true},
      {std::string(100, '['), 100, "nested too deeply", false},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.json.substr(0, c.length));
    JsonValue v;
    JsonError e = readExactly(c.json.substr(0, c.length), &v);
    ASSERT_NE(e.why, nullptr);
    EXPECT_STREQ(e.why, c.why);
    EXPECT_EQ(e.endsEarly, c.endsEarly);
    EXPECT_LE(e.at, c.length);
  }
  // White space anywhere between tokens; members keep their order.
  JsonValue v;
  JsonError e = readExactly(" \t{ \"b\" :\t[ 1 , {\"c\" : null} ] ,\"a\":true }\r\n", &v);
  ASSERT_EQ(e.why, nullptr) << e.why;
  EXPECT_EQ(v.names, (std::vector<std::string>{"b", "a"}));
  ASSERT_NE(v.member("b"), nullptr);
  EXPECT_EQ(v.member("b")->items.size(), 2u);
  EXPECT_EQ(v.member("b")->items[1].names, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(v.member("a")->boolean);
  EXPECT_EQ(v.member("z"), nullptr);
  // As deep as a dump goes, and deeper, is read.
  std::string deep = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
  EXPECT_EQ(readExactly(deep, &v).why, nullptr);
}

// Damaged lines of every kind: each is read or refused within its bounds
// (a heap block of its exact size, so that the sanitizers see any look past
// it), and what is refused stops inside it.
TEST(JsonReader, DamagedLinesAreReadOrRefusedWithinTheirBounds) {
  const std::vector<std::string> LINES = {
      "{\"recordLength\":12,\"duplicates\":1,\"indexDuplicates\":[0,1],\"keys\":[[0,4],[6,4]],\"index\":0}",
      "{\"record\": 2.0e0, \"keys\": [\"caf\xc3\xa9\", \"\\\"\\u007f\\ud83d\\ude00\"], \"bytes\": \"636166e9\"}",
  };
  const char NASTY[] = {'"', '\\', 'u', '{', '[', ']', '}', ',', ':', '0', '-', 'e', '.', ' ', '\xc3', '\xf0', '\x80', '\0'};
  uint64_t seed = 88172645463325252ULL;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  int read = 0, refused = 0;
  for (int round = 0; round < 20000; round++) {
    std::string line = LINES[static_cast<size_t>(round) % LINES.size()];
    for (int k = 0, n = 1 + static_cast<int>(next() % 3); k < n; k++) {
      size_t at = next() % line.size();
      switch (next() % 4) {
        case 0: line[at] = NASTY[next() % sizeof NASTY]; break;
        case 1: line.resize(at); break;
        case 2: line.insert(at, 1, NASTY[next() % sizeof NASTY]); break;
        default: line.erase(at, 1); break;
      }
      if (line.empty()) line = "{";
    }
    JsonValue v;
    JsonError e = readExactly(line, &v);
    if (e.why == nullptr) read++;
    else refused++;
    ASSERT_LE(e.at, line.size()) << line;
  }
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

// ---- Dumps through other JSON writers ------------------------------------------------

// A small database whose dump holds what JSON writers write differently:
// bytes above 0x7f (raw UTF-8 or \u00HH), control bytes, 0x7f, quotes and
// backslashes in keys, bytes e2 80 ac that are three characters (not one
// UTF-8 euro sign), duplicates and a free record.
const char* ENCODINGS_SCRIPT =
    "create e 12 1 0:4 6:4\nopen e\nadd 1 0=x:636166e9 6=x:227f5c01 10=x:ffc3\nadd 1 0=x:636166e9 6=abc\n"
    "add 1 0=Zed 6=x:e280ac\nadd 1 0=x:01020304 6=x:2f000000 11=x:7f\ngoto 1 3\ndelete 1\nclose 1\n";
const std::string ENCODINGS_DUMP =
    "{\"recordLength\":12,\"duplicates\":1,\"keys\":[[0,4],[6,4]],\"index\":0,\"reverse\":false}\n"
    "{\"record\":5,\"keys\":[\"\\u0001\\u0002\\u0003\\u0004\",\"/\"],\"bytes\":\"0102030400002f000000007f\"}\n"
    "{\"record\":2,\"keys\":[\"caf\\u00e9\",\"\\\"\\u007f\\\\\\u0001\"],\"bytes\":\"636166e90000227f5c01ffc3\"}\n"
    "{\"record\":4,\"keys\":[\"Zed\",\"\\u00e2\\u0080\\u00ac\"],\"bytes\":\"5a6564000000e280ac000000\"}\n";
// That dump as other writers gave it back (made once, byte for byte).
struct Reencoding {
  const char* writer;
  std::string text;
};
const Reencoding REENCODINGS[] = {
    {"python3 json.dumps(ensure_ascii=False)",
     "{\"recordLength\": 12, \"duplicates\": 1, \"keys\": [[0, 4], [6, 4]], \"index\": 0, \"reverse\": false}\n"
     "{\"record\": 5, \"keys\": [\"\\u0001\\u0002\\u0003\\u0004\", \"/\"], \"bytes\": \"0102030400002f000000007f\"}\n"
     "{\"record\": 2, \"keys\": [\"caf\xc3\xa9\", \"\\\"\x7f\\\\\\u0001\"], \"bytes\": \"636166e90000227f5c01ffc3\"}\n"
     "{\"record\": 4, \"keys\": [\"Zed\", \"\xc3\xa2\xc2\x80\xc2\xac\"], \"bytes\": \"5a6564000000e280ac000000\"}\n"},
    {"python3 json.dumps(ensure_ascii=True, sort_keys=True)",
     "{\"duplicates\": 1, \"index\": 0, \"keys\": [[0, 4], [6, 4]], \"recordLength\": 12, \"reverse\": false}\n"
     "{\"bytes\": \"0102030400002f000000007f\", \"keys\": [\"\\u0001\\u0002\\u0003\\u0004\", \"/\"], \"record\": 5}\n"
     "{\"bytes\": \"636166e90000227f5c01ffc3\", \"keys\": [\"caf\\u00e9\", \"\\\"\\u007f\\\\\\u0001\"], \"record\": 2}\n"
     "{\"bytes\": \"5a6564000000e280ac000000\", \"keys\": [\"Zed\", \"\\u00e2\\u0080\\u00ac\"], \"record\": 4}\n"},
    {"python3, members reversed, numbers as floats and exponents, wide separators",
     "{\"reverse\" : false , \"index\" : 0 , \"keys\" : [[0 , 4] , [6 , 4]] , \"duplicates\" : 1 , \"recordLength\" : 120e-1}\n"
     "{\"bytes\" : \"0102030400002f000000007f\" , \"keys\" : [\"\\u0001\\u0002\\u0003\\u0004\" , \"/\"] , \"record\" : 5.0}\n"
     "{\"bytes\" : \"636166e90000227f5c01ffc3\" , \"keys\" : [\"caf\xc3\xa9\" , \"\\\"\x7f\\\\\\u0001\"] , \"record\" : 2e0}\n"
     "{\"bytes\" : \"5a6564000000e280ac000000\" , \"keys\" : [\"Zed\" , \"\xc3\xa2\xc2\x80\xc2\xac\"] , \"record\" : 4.0}\n"},
    {"jq -c .",
     "{\"recordLength\":12,\"duplicates\":1,\"keys\":[[0,4],[6,4]],\"index\":0,\"reverse\":false}\n"
     "{\"record\":5,\"keys\":[\"\\u0001\\u0002\\u0003\\u0004\",\"/\"],\"bytes\":\"0102030400002f000000007f\"}\n"
     "{\"record\":2,\"keys\":[\"caf\xc3\xa9\",\"\\\"\\u007f\\\\\\u0001\"],\"bytes\":\"636166e90000227f5c01ffc3\"}\n"
     "{\"record\":4,\"keys\":[\"Zed\",\"\xc3\xa2\xc2\x80\xc2\xac\"],\"bytes\":\"5a6564000000e280ac000000\"}\n"},
    {"escapes where none are needed, CRLF line ends, blank lines",
     "{\"\\u0072ecordLength\":12,\"duplicates\":1.0,\"keys\":[[0,4],[6,4]],\"index\":0,\"reverse\":false}\r\n"
     "\r\n"
     "{\"record\":5,\"keys\":[\"\\u0001\\u0002\\u0003\\u0004\",\"\\/\"],\"bytes\":\"\\u0030102030400002f000000007F\"}\r\n"
     "{\"record\":2,\"keys\":[\"caf\\u00E9\",\"\\u0022\\u007f\\u005c\\u0001\"],\"bytes\":\"636166E90000227F5C01FFC3\"}\r\n"
     "{\"record\":4,\"keys\":[\"Zed\",\"\\u00e2\\u0080\\u00ac\"],\"bytes\":\"5a6564000000e280ac000000\"}\r\n"},
};

TEST_F(DbtoolLoad, DumpsRewrittenByOtherJsonWritersLoadAsTheDumpItself) {
  script(ENCODINGS_SCRIPT);
  ASSERT_EQ(run("dbtool", {"dump", "e", "--format", "json"}).out, ENCODINGS_DUMP);
  int n = 0;
  for (const Reencoding& r : REENCODINGS) {
    SCOPED_TRACE(r.writer);
    std::string name = "r" + std::to_string(n++);
    writeFile(name + ".jsonl", Bytes(r.text.begin(), r.text.end()));
    RunResult l = run("dbtool", {"load", name, name + ".jsonl"});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(run("dbtool", {"dump", name, "--format", "json"}).out, ENCODINGS_DUMP);
    EXPECT_EQ(liveRecords(name + ".dt"), liveRecords("e.dt"));
  }
}

// The writers themselves, where the machine has them, on a sample system
// (names and words with bytes above 0x7f, three indexes, free records).
TEST_F(DbtoolLoad, DumpsRewrittenByPythonAndJqHereLoadBack) {
  const char* PY =
      "import json, sys\n"
      "how = sys.argv[1]\n"
      "for line in sys.stdin:\n"
      "    o = json.loads(line)\n"
      "    if how == \"float\" and \"record\" in o: o[\"record\"] = float(o[\"record\"])\n"
      "    print(json.dumps(o, ensure_ascii=(how == \"ascii\"), sort_keys=(how != \"utf8\")))\n";
  struct Writer {
    const char* tool;
    std::string command;
  };
  const Writer WRITERS[] = {
      {"python3", "python3 -c \"$PY\" utf8"},
      {"python3", "python3 -c \"$PY\" ascii"},
      {"python3", "python3 -c \"$PY\" float"},
      {"jq", "jq -c ."},
  };
  ASSERT_EQ(run("mksample", {"old", "-n", "300", "--delete", "7", "--indexes", "3"}).status, 0);
  RunResult d = run("dbtool", {"dump", "old", "--format", "json", "--index", "1"});
  ASSERT_EQ(d.status, 0);
  writeFile("dump.jsonl", Bytes(d.out.begin(), d.out.end()));
  int ran = 0, n = 0;
  for (const Writer& w : WRITERS) {
    SCOPED_TRACE(w.command);
    if (run("/bin/sh", {"-c", std::string("command -v ") + w.tool}).status != 0) continue;
    std::string name = "w" + std::to_string(n++);
    std::string env = std::string("export PYTHONIOENCODING=utf-8 PY='") + PY + "'; ";
    RunResult t = run("/bin/sh", {"-c", env + w.command + " < dump.jsonl > " + name + ".jsonl"});
    ASSERT_EQ(t.status, 0) << t.err;
    ASSERT_NE(readFile(name + ".jsonl"), readFile("dump.jsonl"));  // rewritten indeed
    RunResult l = run("dbtool", {"load", name, name + ".jsonl"});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(run("dbtool", {"dump", name, "--format", "json", "--index", "1"}).out, d.out);
    ran++;
  }
  if (ran == 0) GTEST_SKIP() << "neither python3 nor jq is installed";
}

TEST_F(DbtoolLoad, IndexesKeepTheirOwnDuplicatesSetting) {
  // Index 0 allows no duplicates; index 1, added, allows them and holds
  // "aa" three times and "bb" twice.
  script("create m 12 0 0:4\nopen m\nadd 1 0=k1 6=aa\nadd 1 0=k2 6=bb\nadd 1 0=k3 6=aa\n"
         "addinx 1 6 4 0\nadd 1 0=k4 6=aa\nadd 1 0=k5 6=bb\nclose 1\n");
  RunResult d0 = run("dbtool", {"dump", "m", "--format", "json"});
  RunResult d1 = run("dbtool", {"dump", "m", "--format", "json", "--index", "1", "--reverse"});
  ASSERT_EQ(d0.status, 0) << d0.err;
  ASSERT_EQ(d1.status, 0) << d1.err;
  EXPECT_EQ(splitLines(d0.out)[0],
            "{\"recordLength\":12,\"duplicates\":0,\"indexDuplicates\":[0,1],\"keys\":[[0,4],[6,4]],\"index\":0,"
            "\"reverse\":false}");
  EXPECT_EQ(splitLines(d1.out)[0],
            "{\"recordLength\":12,\"duplicates\":1,\"indexDuplicates\":[0,1],\"keys\":[[0,4],[6,4]],\"index\":1,"
            "\"reverse\":true}");
  roundTrip("m", "c0", {});
  roundTrip("m", "c1", {"--index", "1", "--reverse"});
  // Each index of the copies as in the original: unique entries without a
  // sequence suffix, duplicates in their order with theirs.
  for (const char* copy : {"c0", "c1"}) {
    for (const char* k : {"0", "1"}) {
      SCOPED_TRACE(std::string(copy) + " index " + k);
      EXPECT_EQ(run("dbtool", {"keys", copy, "--index", k}).out, run("dbtool", {"keys", "m", "--index", k}).out);
    }
  }
  EXPECT_EQ(run("dbtool", {"keys", "c1", "--index", "0"}).out, "\"k1\" 2\n\"k2\" 3\n\"k3\" 4\n\"k4\" 5\n\"k5\" 6\n");
  // The copy refuses a second key where the original does.
  // An index file that cannot be read leaves its setting unknown: said, and
  // the dump fails.
  ASSERT_EQ(std::rename("m.nx1", "m.nx1~"), 0);
  RunResult u = run("dbtool", {"dump", "m", "--format", "json"});
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.err,
            "dbtool: m.nx1: cannot be opened for reading: No such file or directory\n"
            "dbtool: m.dt: whether index 1 allows duplicates is not known; the first line gives it the setting of index 0\n");
  EXPECT_EQ(splitLines(u.out)[0], "{\"recordLength\":12,\"duplicates\":0,\"keys\":[[0,4],[6,4]],\"index\":0,\"reverse\":false}");
  ASSERT_EQ(std::rename("m.nx1~", "m.nx1"), 0);
  const std::string more = "open c0\nadd 1 0=k1 6=zz\nadd 1 0=k9 6=aa\nclose 1\n";
  EXPECT_EQ(run("dbtool", {"run"}, false, &more).out, "open 1\nadd 0 cur=0\nadd 1 cur=7\nclose 1\n");
}

// ---- Failures that end a load ------------------------------------------------------

// Starts dbtool with standard input from inFd (-1: /dev/null), standard
// output to outPath and standard error to err.txt, under a file-size limit
// of `limit` bytes when it is above 0; closeFd is closed in the child. With
// fault, the command runs in the child itself with the fault set, and the
// calls it made of the fault's kind go to calls.txt.
pid_t startDbtool(const std::vector<std::string>& args, int inFd, const char* outPath, long limit = 0, int closeFd = -1,
                  const FaultCase* fault = nullptr) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (closeFd >= 0) close(closeFd);
  int in = inFd >= 0 ? inFd : open("/dev/null", O_RDONLY);
  int out = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  if (limit > 0) {
    rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(126);
  }
  std::string path = binPath("dbtool");
  std::vector<std::string> copy = args;
  std::vector<char*> argv{path.data()};
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (fault != nullptr) {
    plFaultReset();
    fault->inject();
    const int status = cmdLoad(static_cast<int>(copy.size()), argv.data() + 1);
    const long calls = plCalls(fault->op);
    if (std::FILE* f = std::fopen("calls.txt", "w")) {
      std::fprintf(f, "%ld", calls);
      std::fclose(f);
    }
    plExit(status);
  }
  execv(path.c_str(), argv.data());
  _exit(127);
}


std::string errText() {
  Bytes b = readFile("err.txt");
  return std::string(b.begin(), b.end());
}

// Waits (at most 20 s) until the file exists; false when the child ended first.
bool awaitFile(pid_t pid, const std::string& file) {
  for (int i = 0; i < 20000; i++) {
    if (exists(file)) return true;
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(DbtoolLoad, AFailedWriteNamesTheSystemsReasonAndLeavesNothing) {
  ASSERT_EQ(run("mksample", {"old", "-n", "400", "--indexes", "3"}).status, 0);
  RunResult d = run("dbtool", {"dump", "old", "--format", "json"});
  writeFile("old.jsonl", Bytes(d.out.begin(), d.out.end()));
  // The data file may not grow past 100,000 bytes (its 400 records take
  // 333,357): the file-size limit, as a full disk, fails a write.
  pid_t pid = startDbtool({"load", "ld", "old.jsonl"}, -1, "out.txt", 100000);
  EXPECT_EQ(exitStatusOf(pid), 1);
  std::string err = errText();
  EXPECT_EQ(err, "dbtool: ld.dt: could not be written: File too large\ndbtool: ld: not loaded; the files this run made are removed\n");
  EXPECT_FALSE(anyFileOf("ld"));
  EXPECT_EQ(readFile("out.txt"), Bytes{});
  // Under 600 bytes a file the create itself fails half-way: the data
  // file's header fits, its record 1 (833 bytes) does not.
  pid = startDbtool({"load", "ld", "old.jsonl"}, -1, "out.txt", 600);
  EXPECT_EQ(exitStatusOf(pid), 1);
  EXPECT_EQ(errText(), "dbtool: ld: cannot be created: File too large\ndbtool: ld: not loaded; the files this run made are removed\n");
  EXPECT_FALSE(anyFileOf("ld"));
  // Standard input that cannot be kept: its copy is not left either.
  int in = open("old.jsonl", O_RDONLY);
  pid = startDbtool({"load", "ld"}, in, "out.txt", 100000);
  close(in);
  EXPECT_EQ(exitStatusOf(pid), 2);
  EXPECT_EQ(errText(), "dbtool: ld.load~: cannot hold standard input: File too large\n");
  EXPECT_FALSE(anyFileOf("ld"));
}

// Every call of the platform that a load makes fails in turn (the input's
// and the spool file's too): the load either succeeds with the database
// whole, or names the cause and leaves none of its files.
TEST_F(DbtoolLoad, EveryFailedCallIsNamedAndLeavesNothing) {
  ASSERT_EQ(run("mksample", {"old", "-n", "30", "--delete", "4", "--indexes", "2"}).status, 0);
  const std::string dump = run("dbtool", {"dump", "old", "--format", "json", "--index", "1"}).out;
  writeFile("old.jsonl", Bytes(dump.begin(), dump.end()));
  const std::string loaded =
      "loaded " + std::to_string(std::count(dump.begin(), dump.end(), '\n') - 1) + " records into ld\n";
  const FaultCase KINDS[] = {{"open", PL_OPEN},   {"read", PL_READ},   {"write", PL_WRITE},
                             {"seek", PL_SEEK},   {"close", PL_CLOSE}, {"sync", PL_SYNC},
                             {"short read", PL_READ, PL_SHORT},        {"short write", PL_WRITE, PL_SHORT}};
  for (bool fromStdin : {false, true}) {
    for (FaultCase fault : KINDS) {
      for (fault.nth = 1;; fault.nth++) {
        SCOPED_TRACE(std::string(fromStdin ? "standard input, " : "") + fault.what + " fault at call " +
                     std::to_string(fault.nth));
        int in = fromStdin ? open("old.jsonl", O_RDONLY) : -1;
        std::vector<std::string> args{"load", "ld"};
        if (!fromStdin) args.push_back("old.jsonl");
        const int status = exitStatusOf(startDbtool(args, in, "out.txt", 0, -1, &fault));
        if (in >= 0) close(in);
        const Bytes out = readFile("out.txt");
        const std::string err = errText();
        if (status == 0) {
          EXPECT_EQ(std::string(out.begin(), out.end()), loaded);
          EXPECT_EQ(run("dbtool", {"dump", "ld", "--format", "json", "--index", "1"}).out, dump);
          EXPECT_EQ(run("dbtool", {"check", "ld"}).out, "OK\n");
        } else {
          EXPECT_TRUE(status == 1 || status == 2) << status;
          EXPECT_EQ(err.rfind("dbtool: ", 0), 0u) << err;
          // The cause: the failed call's reason.
          EXPECT_NE(err.find(": Input/output error\n"), std::string::npos) << err;
          EXPECT_FALSE(anyFileOf("ld")) << err;
        }
        for (const char* ext : {".dt", ".nx0", ".nx1", ".load~"}) std::remove(("ld" + std::string(ext)).c_str());
        const Bytes calls = readFile("calls.txt");
        std::remove("calls.txt");
        if (HasFatalFailure() || calls.empty() || std::stol(std::string(calls.begin(), calls.end())) < fault.nth) break;
      }
      EXPECT_GT(fault.nth, 1) << fault.what << ": load made no such call";
    }
  }
}

TEST_F(DbtoolLoad, AStandardOutputThatFailsSaysTheDatabaseIsLoaded) {
  script("create u 8 0 0:4\nopen u\nadd 1 0=abcd\nadd 1 0=efgh\nclose 1\n");
  RunResult d = run("dbtool", {"dump", "u", "--format", "json"});
  writeFile("u.jsonl", Bytes(d.out.begin(), d.out.end()));
  pid_t pid = startDbtool({"load", "v", "u.jsonl"}, -1, "/dev/full");
  EXPECT_EQ(exitStatusOf(pid), 1);  // a failure, not "nothing could be done" (2)
  EXPECT_EQ(errText(), "dbtool: standard output could not be written: No space left on device; v was loaded all the same (2 records)\n");
  EXPECT_EQ(run("dbtool", {"dump", "v", "--format", "json"}).out, d.out);
  EXPECT_EQ(run("dbtool", {"check", "v"}).out, "OK\n");
}

TEST_F(DbtoolLoad, AnInterruptNamesWhatIsLeftAndTheCommandThatRemovesIt) {
  // While standard input is read: only its copy exists.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t pid = startDbtool({"load", "ld"}, pipeFds[0], "out.txt", 0, pipeFds[1]);
  close(pipeFds[0]);
  ASSERT_TRUE(write(pipeFds[1], "{\"recordLength\"", 15) == 15);
  ASSERT_TRUE(awaitFile(pid, "ld.load~"));
  kill(pid, SIGINT);
  EXPECT_EQ(exitStatusOf(pid), 128 + SIGINT);
  close(pipeFds[1]);
  const std::string STDIN_LEFT =
      "dbtool: load interrupted; nothing of ld was created\n"
      "dbtool: to try again, first remove the files this run created: rm -f ld.load~\n";
  EXPECT_EQ(errText(), STDIN_LEFT);
  EXPECT_EQ(run("/bin/sh", {"-c", splitLines(STDIN_LEFT)[1].substr(splitLines(STDIN_LEFT)[1].find("rm -f"))}).status, 0);
  EXPECT_FALSE(anyFileOf("ld"));

  // While the database is made: each of its files.
  ASSERT_EQ(run("mksample", {"old", "-n", "10000", "--indexes", "3"}).status, 0);
  RunResult d = run("dbtool", {"dump", "old", "--format", "json"});
  writeFile("old.jsonl", Bytes(d.out.begin(), d.out.end()));
  pid = startDbtool({"load", "ld", "old.jsonl"}, -1, "out.txt");
  ASSERT_TRUE(awaitFile(pid, "ld.nx2"));
  kill(pid, SIGTERM);
  EXPECT_EQ(exitStatusOf(pid), 128 + SIGTERM);
  const std::string BUILD_LEFT =
      "dbtool: load interrupted; ld is incomplete\n"
      "dbtool: to try again, first remove the files this run created: rm -f ld.dt ld.nx0 ld.nx1 ld.nx2\n";
  EXPECT_EQ(errText(), BUILD_LEFT);
  EXPECT_TRUE(exists("ld.dt"));
  // The advice followed, the retry loads.
  EXPECT_EQ(run("/bin/sh", {"-c", splitLines(BUILD_LEFT)[1].substr(splitLines(BUILD_LEFT)[1].find("rm -f"))}).status, 0);
  EXPECT_FALSE(anyFileOf("ld"));
  RunResult l = run("dbtool", {"load", "ld", "old.jsonl"});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(run("dbtool", {"dump", "ld", "--format", "json"}).out, d.out);
}

// ---- The progress line -----------------------------------------------------------

int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow += 100; }  // 100 ms pass at every look

TEST_F(DbtoolLoad, ATerminalShowsHowFarTheLoadIsAndQuietTurnsItOff) {
  ASSERT_EQ(run("mksample", {"old", "-n", "300"}).status, 0);
  RunResult d = run("dbtool", {"dump", "old", "--format", "json"});
  writeFile("old.jsonl", Bytes(d.out.begin(), d.out.end()));
  // A pseudo-terminal as standard error, read by a thread so that no write
  // waits; standard output to a file.
  auto onTerminal = [](std::vector<std::string> args, int* status) {
    int slave = -1;
    const int master = openRawTerminal(80, &slave);
    std::string got;
    std::thread reader([&] {
      char buf[4096];
      for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    std::fflush(stdout);
    int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int savedErr = dup(2), savedOut = dup(1);
    dup2(slave, 2);
    dup2(out, 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    progressClock(fakeClock);
    *status = cmdLoad(static_cast<int>(args.size()), argv.data());
    progressClock(nullptr);
    std::fflush(stdout);
    dup2(savedErr, 2);
    dup2(savedOut, 1);
    for (int fd : {savedErr, savedOut, out, slave}) close(fd);
    reader.join();
    close(master);
    return got;
  };
  int status = -1;
  std::string got = onTerminal({"load", "ld", "old.jsonl"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile("out.txt"), hex("6c 6f 61 64 65 64 20 33 30 30 20 72 65 63 6f 72 64 73 20 69 6e 74 6f 20 6c 64 0a"));
  // Lines drawn in place, "N of TOTAL records", then cleared; nothing else
  // reaches the terminal. Until every line is checked TOTAL is reckoned
  // from the length of the first record's line; then it is the count.
  ASSERT_EQ(got.rfind("\rdbtool: load: ", 0), 0u) << got;
  EXPECT_EQ(got.find('\n'), std::string::npos) << got;
  size_t clear = got.rfind('\r', got.size() - 2);
  ASSERT_NE(clear, std::string::npos);
  EXPECT_EQ(got.substr(clear + 1, got.size() - clear - 2).find_first_not_of(' '), std::string::npos) << got;
  EXPECT_EQ(got.back(), '\r');
  std::vector<int> done, total;
  for (size_t at = got.find("dbtool: load: "); at != std::string::npos; at = got.find("dbtool: load: ", at + 1)) {
    std::string line = got.substr(at, got.find('\r', at) - at);
    size_t of = line.find(" of ");
    ASSERT_NE(of, std::string::npos) << line;
    EXPECT_NE(line.find(" records, ", of), std::string::npos) << line;
    done.push_back(std::stoi(line.substr(14)));
    total.push_back(std::stoi(line.substr(of + 4)));
    EXPECT_NEAR(total.back(), 300, 15) << line;
  }
  ASSERT_GE(done.size(), 2u) << got;
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end())) << got;
  EXPECT_GT(done.back(), 150);  // into the second pass
  EXPECT_EQ(total.back(), 300);
  EXPECT_LE(done.back(), 300);
  EXPECT_EQ(run("dbtool", {"dump", "ld", "--format", "json"}).out, d.out);
  // --quiet: not a byte.
  EXPECT_EQ(onTerminal({"load", "lq", "old.jsonl", "--quiet"}, &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run("dbtool", {"dump", "lq", "--format", "json"}).out, d.out);
}

}  // namespace
