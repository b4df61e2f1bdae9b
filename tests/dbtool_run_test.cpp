// dbtool run: scripts with their expected output written out by hand, the
// quoting and number corners, malformed lines, abort and create failures,
// and where the script comes from.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/coding.h"
#include "tests/support/testutil.h"

namespace {

// The flag fills bytes 89 and 90 of a data or index file, so a file needs at least 91 bytes before
// it can be read.
constexpr size_t HDR_INUSE_AT = 89;  // 16-bit in-use flag of every file header
// Record number 1 is taken by the directory, which is why the first record added to a new database
// comes out as `cur=2` throughout these tests.
constexpr size_t RECORD1_AT = 157;   // record 1 of the data file: the key directory

// Each test passes a script to the real program in a child process and compares exit status,
// standard output and standard error with literal text. The program works in the test's own
// directory, so a test can check the files it left under the same relative names and reuse them in
// a second run.
class DbtoolRun : public TempDirTest {
 protected:
  // Feeds the script to `dbtool run` on standard input.
  RunResult script(const std::string& text) { return run("dbtool", {"run"}, false, &text); }

  // Runs the script and expects a clean end with exactly this output.
  void expectOutput(const std::string& text, const std::string& out) {
    // Standard error must be empty too, so scripts that provoke a diagnostic, such as a refused
    // open, can't use this helper and call `script` directly.
    RunResult r = script(text);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, out);
  }

  // Gives 1 for a file left marked, 0 for one closed properly, and -1 for one too short to hold
  // the flag. As -1 equals neither expected value, a truncated file fails the check whichever
  // state the test wants.
  static int inUse(const std::string& file) {
    Bytes b = readFile(file);
    if (b.size() < HDR_INUSE_AT + 2) return -1;
    return get16(b.data() + HDR_INUSE_AT);
  }
};

// ---- Every command, on small databases -----------------------------------------

TEST_F(DbtoolRun, MaintenanceAndNavigation) {
  // The first argument is the script, the second its output, one line per command and none for the
  // comment. Index 0 orders the records brown (4), jones (3), smith (2), so `first` gives 4 and
  // two `next` give 3 and 2. Arriving at the last record by `next` still reports -3; only the step
  // beyond it reports -1 and leaves 2 current.
  expectOutput(
      "create book 24 0 0:8 8:8\n"
      "open book\n"
      "first 1\n"
      "show 1 0 4\n"
      "add 1 0=smith 8=anna\n"
      "add 1 0=jones 8=carl\n"
      "add 1 0=brown 8=bob\n"
      "# an equal surname is refused by index 0; brown stays current\n"
      "add 1 0=SMITH 8=zed\n"
      "count 1\n"
      "first 1\n"
      "next 1\n"
      "next 1\n"
      "next 1\n"
      "prev 1\n"
      "last 1\n"
      "status\n"
      "show 1 0 16\n"
      "update 1 0=smith 8=Anne\n"
      "show 1 8 4\n"
      "delete 1\n"
      "add 1 0=adams\n"
      "count 1\n"
      "sync 1\n"
      "close 1\n"
      "count 1\n",
      "create 1\n"
      "open 1\n"
      "first 0 cur=0 status=-2\n"
      "show \"\\x00\\x00\\x00\\x00\"\n"
      "add 1 cur=2\n"
      "add 1 cur=3\n"
      "add 1 cur=4\n"
      "add 0 cur=4\n"
      "count 3\n"
      "first 1 cur=4 status=-2\n"
      "next 1 cur=3 status=-3\n"
      "next 1 cur=2 status=-3\n"
      "next 1 cur=2 status=-1\n"
      "prev 1 cur=3 status=-3\n"
      "last 1 cur=2 status=-1\n"
      "status -1\n"
      "show \"smith\\x00\\x00\\x00anna\\x00\\x00\\x00\\x00\"\n"
      "update 1 cur=2\n"
      "show \"Anne\"\n"
      // smith was last: the new last record, jones, becomes current
      "delete 1 cur=3\n"
      // the freed number 2 is the top of the free chain
      "add 1 cur=2\n"
      "count 3\n"
      "sync 1\n"
      "close 1\n"
      "count -1\n");
}

TEST_F(DbtoolRun, LookupWithDuplicates) {
  // Keys compare without regard to case, and equal keys follow record number: index 0 holds lyon
  // (3), paris (2), Paris (4). `seek` takes the first key not below the text, so m gives 2, while
  // zzz lies past the end and gives the last, 4. A refused `goto` or `setinx` reports `cur=0`,
  // whereas a failed `find` keeps the current record. `findinx 1 1 tx 3` gives 0 because tx
  // belongs to record 4, and the final `status` shows that `findinx` left the -2 of `first` alone.
  expectOutput(
      "create city 16 1 0:8 8:8\n"
      "open city\n"
      "add 1 0=paris 8=fr\n"
      "add 1 0=lyon 8=fr\n"
      "add 1 0=Paris 8=tx\n"
      "find 1 0=PARIS\n"
      "next 1\n"
      "find 1 0=rome\n"
      "seek 1 0=m\n"
      "seek 1 0=zzz\n"
      "seek 1 0=a\n"
      "goto 1 1\n"
      "goto 1 4\n"
      "goto 1 9\n"
      "setinx 1 2\n"
      "goto 1 3\n"
      "setinx 1 1\n"
      "first 1\n"
      "findinx 1 1 FR 0\n"
      "findinx 1 1 fr 3\n"
      "findinx 1 1 tx 3\n"
      "findinx 1 5 fr 0\n"
      "findinx 1 0 lyon 0\n"
      "findinx 1 0 \"\" 0\n"
      "status\n",
      "create 1\n"
      "open 1\n"
      "add 1 cur=2\n"
      "add 1 cur=3\n"
      "add 1 cur=4\n"
      "find 1 cur=2\n"
      "next 1 cur=4 status=-3\n"
      "find 0 cur=4\n"
      "seek 1 cur=2\n"
      "seek 1 cur=4\n"
      "seek 1 cur=3\n"
      "goto 0 cur=0\n"
      "goto 1 cur=4\n"
      "goto 0 cur=0\n"
      "setinx 0 cur=0\n"
      "goto 1 cur=3\n"
      "setinx 1 cur=3\n"
      "first 1 cur=2 status=-2\n"
      "findinx 2\n"
      "findinx 3\n"
      "findinx 0\n"
      "findinx 0\n"
      "findinx 3\n"
      "findinx 0\n"
      "status -2\n");
}

TEST_F(DbtoolRun, IndexAdministration) {
  // The records are 20 bytes long, so a 3-byte key at 18 would end at 21 and is refused, while one
  // at 17 ends exactly at 20 and is accepted. The last argument of `addinx` turns on the progress
  // text, whose keys appear in record order (dog, cat), not key order. Deleting index 0 moves the
  // later indexes down by one.
  expectOutput(
      "create pets 20 0 0:6\n"
      "open pets\n"
      "add 1 0=rex 6=dog\n"
      "add 1 0=tom 6=cat\n"
      "addinx 1 6 3 1\n"
      "setinx 1 1\n"
      "first 1\n"
      "next 1\n"
      "addinx 1 18 3 0\n"
      "addinx 1 17 3 0\n"
      "delinx 1 0\n"
      "delinx 1 5\n"
      "count 1\n"
      "close 1\n",
      "create 1\n"
      "open 1\n"
      "add 1 cur=2\n"
      "add 1 cur=3\n"
      "1: Creating and opening index file 'pets.nx1'\n"
      "2: Inserting key 'dog'...\r"
      "2: Inserting key 'cat'...\r"
      "\n3: All done!\n\n"
      "addinx 1\n"
      "setinx 1 cur=3\n"
      "first 1 cur=3 status=-2\n"
      "next 1 cur=2 status=-3\n"
      "addinx 0\n"
      "addinx 1\n"
      "delinx 1 cur=2\n"
      "delinx 0 cur=2\n"
      "count 2\n"
      "close 1\n");
  // Three indexes less one leave the numbers 0 and 1, so the highest index file must be gone and
  // not the lowest.
  EXPECT_TRUE(exists("pets.nx1"));
  EXPECT_FALSE(exists("pets.nx2"));
  // nKeys 2, then the former indexes 1 and 2: (6, 3) and (17, 3)
  Bytes dt = readFile("pets.dt");
  // This has to be fatal: the iterators built next would run past the end of a shorter buffer.
  ASSERT_GE(dt.size(), RECORD1_AT + 20);
  // The values are 16-bit with the low byte first, so 11 00 is 17. The last two bytes are where a
  // third key's offset would stand; zero there shows that the old third entry was cleared after
  // the others moved down.
  EXPECT_EQ(toHex(Bytes(dt.begin() + RECORD1_AT, dt.begin() + RECORD1_AT + 12)),
            "02 00 06 00 03 00 11 00 03 00 00 00");
}

// A bad handle is an ordinary result for these commands: the script goes on and ends with status
// 0. `show` differs, and stops the script for a handle that isn't open. No record length is known
// for handle 7, so the offset 30000 can't be rejected.
TEST_F(DbtoolRun, InvalidHandleGivesMinusOneAndLeavesStatus) {
  // Handle 7 is not open; the record is checked for its form only.
  expectOutput(
      "close 7\n"
      "sync 0\n"
      "count 11\n"
      "add 7 30000=abc\n"
      "update -1 0=x:00\n"
      "delete 7\n"
      "first 7\n"
      "next 7\n"
      "prev 7\n"
      "last 7\n"
      "find 7 0=a\n"
      "seek 7\n"
      "goto 7 2\n"
      "setinx 7 0\n"
      "findinx 7 0 a 0\n"
      "addinx 7 0 4 1\n"
      "delinx 7 1\n"
      "status\n",
      "close -1\n"
      "sync -1\n"
      "count -1\n"
      "add -1 cur=-1\n"
      "update -1 cur=-1\n"
      "delete -1 cur=-1\n"
      "first -1 cur=-1 status=0\n"
      "next -1 cur=-1 status=0\n"
      "prev -1 cur=-1 status=0\n"
      "last -1 cur=-1 status=0\n"
      "find -1 cur=-1\n"
      "seek -1 cur=-1\n"
      "goto -1 cur=-1\n"
      "setinx -1 cur=-1\n"
      "findinx -1\n"
      "addinx -1\n"
      "delinx -1 cur=-1\n"
      "status 0\n");
}

TEST_F(DbtoolRun, FindInxCutsTextToTwentyBytes) {
  // The 23-character text matches after losing XYZ. The last lookup has only 19 characters and
  // finds nothing, which shows that the whole key is compared and not a prefix.
  expectOutput(
      "create k 24 0 0:20\n"
      "open k\n"
      "add 1 0=abcdefghijklmnopqrst\n"
      "findinx 1 0 abcdefghijklmnopqrstXYZ 0\n"
      "findinx 1 0 ABCDEFGHIJKLMNOPQRST 2\n"
      "findinx 1 0 abcdefghijklmnopqrs 0\n",
      "create 1\n"
      "open 1\n"
      "add 1 cur=2\n"
      "findinx 2\n"
      "findinx 2\n"
      "findinx 0\n");
}

TEST_F(DbtoolRun, EndOfInputClosesEveryDatabase) {
  // The script has no `close`, and its last line has no newline but must still be carried out.
  // Both databases number their records separately, so each starts at 2.
  expectOutput(
      "create a 16 0 0:4\ncreate b 16 0 0:4\nopen a\nopen b\nadd 1 0=one\nadd 2 0=two\nadd 2 0=six",
      "create 1\ncreate 1\nopen 1\nopen 2\nadd 1 cur=2\nadd 1 cur=2\nadd 1 cur=3\n");
  // Data and index files each carry their own flag, so all four have to be checked.
  for (const char* f : {"a.dt", "a.nx0", "b.dt", "b.nx0"}) EXPECT_EQ(inUse(f), 0) << f;
  // A new process numbers its handles from 1 again, so b, which was handle 2, is now handle 1.
  // Index order is six, two, which makes record 2 the last.
  expectOutput("open b\ncount 1\nlast 1\nshow 1 0 3\n",
               "open 1\ncount 2\nlast 1 cur=2 status=-1\nshow \"two\"\n");
}

// ---- Tokens, quoting and record fields ----------------------------------------------

TEST_F(DbtoolRun, RecordFieldsAndQuoting) {
  // The record is examined in two windows, bytes 0 to 7 and bytes 14 to 15, which is enough to see
  // where a field landed and that the rest stayed zero.
  struct Case {
    const char* fields;  // the rest of an `add 1` line
    const char* head;    // `show 1 0 8` of the 16-byte record added
    const char* tail;    // `show 1 14 2`
  };
  // The expected tail of each record whose fields leave the last two bytes untouched.
  const char* Z2 = "\\x00\\x00";
  // These strings are escaped twice, once for C++ and once for the script, and `show` prints
  // quotes, backslashes and unprintable bytes as lower-case \xHH. A field splits at its first '=',
  // so `0=a=b` stores a=b. In `2=ab 3=XY` the a goes to byte 2 and b to byte 3, then X replaces
  // the b and Y lands at byte 4.
  const Case cases[] = {
      {"\"0=a b\"", "a b\\x00\\x00\\x00\\x00\\x00", Z2},
      {"\"0=\\\\\\\"\\x41\\xff\"", "\\x5c\\x22A\\xff\\x00\\x00\\x00\\x00", Z2},
      {"\"0=\\xAb\"", "\\xab\\x00\\x00\\x00\\x00\\x00\\x00\\x00", Z2},
      {"0=a\"b\\c", "a\\x22b\\x5cc\\x00\\x00\\x00", Z2},  // '"' and '\' are plain bytes unquoted
      {"0=x:00ff7e20", "\\x00\\xff~ \\x00\\x00\\x00\\x00", Z2},
      {"\"0=x:4142\"", "AB\\x00\\x00\\x00\\x00\\x00\\x00", Z2},
      {"0=x:", "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00", Z2},
      {"0=", "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00", Z2},
      {"2=ab 3=XY", "\\x00\\x00aXY\\x00\\x00\\x00", Z2},  // later fields overwrite earlier ones
      {"0=a=b 6==", "a=b\\x00\\x00\\x00=\\x00", Z2},
      {"0=#x\t \t5=y", "#x\\x00\\x00\\x00y\\x00\\x00", Z2},
      {"14=ok", "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00", "ok"},  // up to the last byte
      {"16=", "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00", Z2},    // nothing, at the very end
  };
  for (const Case& c : cases) {
    // The closing `show 1 16 0` asks for zero bytes at the very end of the record, which is
    // allowed and prints an empty string.
    RunResult r = script(std::string("create q 16 1 0:4\nopen q\nadd 1 ") + c.fields +
                         "\nshow 1 0 8\nshow 1 14 2\nshow 1 16 0\n");
    EXPECT_EQ(r.status, 0) << c.fields << "\n" << r.err;
    EXPECT_EQ(r.out, std::string("create 1\nopen 1\nadd 1 cur=2\nshow \"") + c.head + "\"\nshow \"" +
                         c.tail + "\"\nshow \"\"\n")
        << c.fields;
    // `create` refuses a name whose data file exists, so both files must go before the next case.
    for (const char* f : {"q.dt", "q.nx0"}) std::remove(f);
  }
}

TEST_F(DbtoolRun, BlanksCommentsAndQuotedWords) {
  RunResult r = script(
      "# a comment\n"
      "\n"
      "   \t  \n"
      "  \t# an indented comment\n"
      "\"status\"\n"
      "\tstatus  \t\n"
      "status # only a leading '#' makes a comment\n");
  EXPECT_EQ(r.out, "status 0\nstatus 0\n");
  EXPECT_EQ(r.err, "dbtool: line 7: wrong number of arguments (status)\n");
  EXPECT_EQ(r.status, 2);
}

// ---- Malformed lines -----------------------------------------------------------------

TEST_F(DbtoolRun, MalformedLineStopsClosesAndExitsTwo) {
  // Lines 1-5 open a database and write to it; line 6 is bad, line 7 never runs.
  const std::string prelude = "create m 16 0 0:4\nopen m\n# comment\n\nadd 1 0=abcd\n";
  struct Case {
    const char* line;
    const char* message;
  };
  // The numeric cases lie one step outside the range: H and K are 16-bit, so 32768 and -32769
  // fail, and N is 32-bit, so 2147483648 fails. `14=abc` would end at 17 in a 16-byte record, and
  // `17=` starts beyond the end although it stores nothing. `add 7 abc` shows that the form of a
  // field is judged before the handle. The field with raw control bytes checks that the message
  // prints them escaped.
  const Case cases[] = {
      {"frob 1", "unknown command 'frob'"},
      {"\"count 1\"", "unknown command 'count 1'"},
      {"count", "wrong number of arguments (count H)"},
      {"goto 1 2 3", "wrong number of arguments (goto H N)"},
      {"findinx 1 0 a", "wrong number of arguments (findinx H K TEXT N)"},
      {"abort now", "wrong number of arguments (abort)"},
      {"create m2 16", "wrong number of arguments (create NAME RECLEN DUPS OFF:LEN ...)"},
      {"count one", "bad number 'one' for H"},
      {"count 1x", "bad number '1x' for H"},
      {"count -", "bad number '-' for H"},
      {"count +1", "bad number '+1' for H"},
      {"count 32768", "bad number '32768' for H"},
      {"setinx 1 -32769", "bad number '-32769' for K"},
      {"goto 1 2147483648", "bad number '2147483648' for N"},
      {"findinx 1 0 a 99999999999999999999", "bad number '99999999999999999999' for N"},
      {"addinx 1 0 4 yes", "bad number 'yes' for VERBOSE"},
      {"show 1 0 x", "bad number 'x' for LEN"},
      {"add 1 \"0=a\"b", "text right after a closing quote"},
      {"add 1 \"0=ab", "missing closing quote"},
      {"add 1 \"0=a\\\"", "missing closing quote"},
      {"add 1 \"0=\\n\"", "bad escape in quotes (only \\\\, \\\" and \\xHH)"},
      {"add 1 \"0=\\x4g\"", "bad escape in quotes (only \\\\, \\\" and \\xHH)"},
      {"add 1 abc", "bad record field 'abc' (want OFF=TEXT or OFF=x:HEX)"},
      {"add 1 x=abc", "bad record field 'x=abc' (want OFF=TEXT or OFF=x:HEX)"},
      {"add 7 abc", "bad record field 'abc' (want OFF=TEXT or OFF=x:HEX)"},
      {"add 1 0=x:abc", "bad hex in record field '0=x:abc'"},
      {"find 1 0=x:zz", "bad hex in record field '0=x:zz'"},
      {"add 1 14=abc", "record field '14=abc' does not fit the 16-byte record"},
      {"update 1 -1=a", "record field '-1=a' does not fit the 16-byte record"},
      {"seek 1 17=", "record field '17=' does not fit the 16-byte record"},
      {"add 1 \"0=\\x01\"x", "text right after a closing quote"},
      {"add 1 15=\x01\x7f", "record field '15=\\x01\\x7f' does not fit the 16-byte record"},
      {"show 7 0 1", "show: no open database has handle 7"},
      {"show 1 10 7", "show: 7 bytes from offset 10 do not fit the 16-byte record"},
      {"show 1 0 -1", "show: -1 bytes from offset 0 do not fit the 16-byte record"},
      {"show 1 -1 1", "show: 1 bytes from offset -1 do not fit the 16-byte record"},
      {"create m2 16 0 4", "bad key '4' (want OFF:LEN)"},
      {"create m2 16 0 0:4:2", "bad key '0:4:2' (want OFF:LEN)"},
  };
  for (const Case& c : cases) {
    // The `count 1` after the bad line would print something if the script went on, so the exact
    // output check below also proves that it stopped.
    RunResult r = script(prelude + c.line + "\ncount 1\n");
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_EQ(r.out, "create 1\nopen 1\nadd 1 cur=2\n") << c.line;
    EXPECT_EQ(r.err, std::string("dbtool: line 6: ") + c.message + "\n") << c.line;
    // Leaving with status 2 still closes the open database, unlike `abort`, so its files can be
    // opened again.
    EXPECT_EQ(inUse("m.dt"), 0) << c.line;
    EXPECT_EQ(inUse("m.nx0"), 0) << c.line;
    // Matters for the `create m2` cases: their arguments are rejected before a file is made.
    EXPECT_FALSE(exists("m2.dt")) << c.line;
    for (const char* f : {"m.dt", "m.nx0"}) std::remove(f);
  }
}

// ---- Abort and engine exits -------------------------------------------------------------

TEST_F(DbtoolRun, AbortEndsAtOnceLeavingFilesInUse) {
  // `count` and `close` stand after `abort` to show that neither runs. The record added before it
  // is still reported, so output already produced isn't lost.
  RunResult r = script("create a 16 0 0:4\nopen a\nadd 1 0=abcd\nabort\ncount 1\nclose 1\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "create 1\nopen 1\nadd 1 cur=2\n");
  EXPECT_EQ(r.err, "");
  // The flag stays set because nothing closed the database, and that is what makes the next open
  // fail.
  EXPECT_EQ(inUse("a.dt"), 1);
  // The files marked in use are refused from now on, and the refusal says
  // why and what helps.
  RunResult again = script("open a\n");
  // A refused open is a result of the script, not an error in it, so the run still ends with 0.
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "open 0\n");
  EXPECT_EQ(again.err,
            "dbtool: line 1: a.dt is marked in use: it was not closed properly; dbtool check a shows its state, "
            "dbtool recover a NEWNAME copies its records into a sound database\n");
}

// A refused open prints "open 0" as ever and one line on standard error
// naming the file and the cause; the run goes on.
TEST_F(DbtoolRun, ARefusedOpenSaysWhyOnStandardError) {
  // Ends the message where files exist but can't be used as they are. Missing files, a second open
  // and an overlong name get no such advice.
  const std::string wayOut = "; dbtool check a shows its state, dbtool recover a NEWNAME copies its records into a sound database";
  // One character more than the 60 a name may have.
  const std::string longName(61, 'n');
  struct Case {
    const char* what;
    const char* damage;  // shell command run on a fresh database a (two indexes)
    std::string script, out, err;
  };
  const Case cases[] = {
      {"no such database", "true", "open nosuch\ncount 1\n", "open 0\ncount -1\n",
       "dbtool: line 1: nosuch.dt: No such file or directory\n"},
      {"an index file missing", "rm a.nx1", "open a\n", "open 0\n", "dbtool: line 1: a.nx1: No such file or directory\n"},
      {"an index file cut inside its header", "head -c 100 a.nx0 > cut && mv cut a.nx0", "open a\n", "open 0\n",
       "dbtool: line 1: a.nx0: its header is damaged or cut short" + wayOut + "\n"},
      {"a data file in the place of an index", "cp a.dt a.nx0", "open a\n", "open 0\n",
       "dbtool: line 1: a.nx0 is not an index file" + wayOut + "\n"},
      {"an index in the place of the data file", "cp a.nx1 a.dt", "open a\n", "open 0\n",
       "dbtool: line 1: a.dt is not the data file of a database, or its key directory is damaged" + wayOut + "\n"},
      {"opened twice", "true", "open a\n# again\nopen a\n", "open 1\nopen 0\n",
       "dbtool: line 3: a.dt is open already in this run: use its handle\n"},
      {"a name too long", "true", "open " + longName + "\n", "open 0\n",
       "dbtool: line 1: " + longName + ": the name is longer than 60 characters\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two keys give the files a.nx0 and a.nx1 that the damage commands name. If this or the damage
    // fails, the case would test something else, so both checks are fatal.
    ASSERT_EQ(script("create a 16 0 0:4 4:4\n").status, 0);
    ASSERT_EQ(std::system(c.damage), 0);
    RunResult r = script(c.script);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // A case may have removed one of these already; the failed removal is harmless and its result
    // is ignored.
    for (const char* f : {"a.dt", "a.nx0", "a.nx1"}) std::remove(f);
  }
}

TEST_F(DbtoolRun, AbortWithNothingOpen) {
  // `abort` gives status 3 even with no database to leave in use, and the second `status` must not
  // run.
  RunResult r = script("status\nabort\nstatus\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "status 0\n");
}

TEST_F(DbtoolRun, CreateFailureEndsWithStatusOneAndItsCause) {
  // Three bytes that are no valid database: the mere existence of the file must block `create`,
  // and the contents are compared again at the end.
  writeFile("old.dt", hex("01 02 03"));
  const std::string bad = "dbtool: line 2: can't create f: a bad key list, record length or name (see dbtool run --help)\n";
  struct Case {
    std::string line;
    std::string err;
  };
  // Each of these lines is well formed, so it gets past the argument checks that end with status 2
  // and fails in the creation itself, with status 1. The six keys fit easily into 40 bytes, so
  // only their number is wrong. In `-1:4 0:4` the negative offset comes first and leaves no key.
  std::vector<Case> cases = {
      {"create f 16 0", bad},                                 // no key
      {"create f 40 0 0:2 2:2 4:2 6:2 8:2 10:2", bad},        // six keys
      {"create f 5 0 0:4", bad},                              // too short for the directory
      {"create f 32 0 0:21", bad},                            // key longer than 20
      {"create f 32 1 0:4 4:18", bad},                        // 18 bytes + suffix with duplicates
      {"create f 16 0 -1:4 0:4", bad},                        // the list ends at once
      {"create old 16 0 0:4",
       "dbtool: line 2: can't create old: it exists already (old.dt): choose another name or remove it\n"},
  };
  const std::string longName(61, 'a');
  cases.push_back(Case{"create " + longName + " 16 0 0:4",
                       "dbtool: line 2: can't create " + longName +
                           ": a bad key list, record length or name (see dbtool run --help)\n"});
  for (const Case& c : cases) {
    // The second `status` must print nothing, since a failed `create` ends the script, unlike a
    // refused `open`.
    RunResult r = script("status\n" + c.line + "\nstatus\n");
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.out, "status 0\n") << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
    // A failed create leaves nothing behind.
    for (const char* f : {"f.dt", "f.nx0", "f.nx1"}) EXPECT_FALSE(exists(f)) << c.line << ": " << f;
  }
  // Removing leftovers after a failed `create` must not touch a file that was there before.
  EXPECT_EQ(toHex(readFile("old.dt")), "01 02 03");
}

TEST_F(DbtoolRun, CreateThatFailsHalfwayNamesTheCauseAndLeavesNothing) {
  // A file-size limit of 512 bytes lets the headers be written, not the
  // 1000-byte key directory record.
  const std::string cmd = "ulimit -f 1; echo 'create f 1000 0 0:4 4:4' | exec '" + binPath("dbtool") + "' run";
  RunResult r = run("/bin/sh", {"-c", cmd});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "dbtool: line 1: can't create f: File too large\n");
  // The header files had been written by the time the directory record failed, so their absence
  // shows that `create` removed them again.
  for (const char* f : {"f.dt", "f.nx0", "f.nx1"}) EXPECT_FALSE(exists(f)) << f;
}

// The databases still open at the end of the input are closed; one whose
// index cannot be written back then makes the run fail, named, instead of
// ending 0. bash's `ulimit -f 1` allows 1024 bytes: the data file stays
// below, the three-node index goes past.
TEST_F(DbtoolRun, CloseAtTheEndThatFailsEndsWithStatusOne) {
  // The 20-byte key fills the whole record, which makes the index grow faster than the data. With
  // the directory there are 31 records of 20 bytes; from offset 157 they end at byte 777, below
  // the limit of 1024.
  std::string text = "create f 20 0 0:20\nopen f\n";
  std::string out = "create 1\nopen 1\n";
  // Starting at 100 gives each key three digits, so text order equals numeric order. Record
  // numbers run from 2 to 31.
  for (int n = 0; n < 30; n++) {
    text += "add 1 0=k" + std::to_string(100 + n) + "\n";
    out += "add 1 cur=" + std::to_string(n + 2) + "\n";
  }
  // Exceeding the limit normally kills a process by SIGXFSZ. Ignoring the signal carries over
  // through `exec`, so the write returns an error that the program can report. With `-c`, the
  // argument after the command text becomes `$0`, here the path of the program.
  RunResult r = run("/bin/bash", {"-c", "ulimit -f 1 && trap '' XFSZ && exec \"$0\" run", binPath("dbtool")}, false, &text);
  EXPECT_EQ(r.status, 1) << r.err;
  // Every add succeeded and was reported; the failure appears only in the close at the end of the
  // input.
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "dbtool: can't close f completely: its last changes may not be on the disk\n");
  // With the flag still set, a later open is refused instead of trusting an index that may be
  // incomplete.
  EXPECT_EQ(inUse("f.dt"), 1) << "the data file must stay marked in use";
}

TEST_F(DbtoolRun, NegativeOffsetEndsTheKeyList) {
  // The entry -1:0 ends the list, so 4:4 is ignored and the text at offset 4 is stored without an
  // index.
  expectOutput("create f 16 0 0:4 -1:0 4:4\nopen f\nadd 1 0=ab 4=cd\ncount 1\n",
               "create 1\nopen 1\nadd 1 cur=2\ncount 1\n");
  EXPECT_TRUE(exists("f.nx0"));
  EXPECT_FALSE(exists("f.nx1"));
}

// ---- Where the script comes from ------------------------------------------------------

TEST_F(DbtoolRun, ScriptFromFileOrStandardInput) {
  const std::string text = "# from anywhere\nstatus\n";
  writeFile("s.txt", Bytes(text.begin(), text.end()));
  // It prints two lines where the file prints one, so the output alone tells which source was
  // read.
  const std::string other = "status\nstatus\n";  // standard input, when it is not read
  RunResult fromFile = run("dbtool", {"run", "s.txt"}, false, &other);
  EXPECT_EQ(fromFile.status, 0);
  EXPECT_EQ(fromFile.out, "status 0\n");
  // A single dash names standard input, the same source as giving no argument.
  RunResult dash = run("dbtool", {"run", "-"}, false, &other);
  EXPECT_EQ(dash.status, 0);
  EXPECT_EQ(dash.out, "status 0\nstatus 0\n");
  // An empty script is valid: nothing is printed and the status is 0.
  RunResult empty = run("dbtool", {"run"}, false, nullptr);  // standard input is /dev/null
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
}

TEST_F(DbtoolRun, UnreadableScriptAndBadUsage) {
  // A script that can't be read ends with status 2, the same as a malformed line or wrong usage,
  // but the message has no line number.
  RunResult missing = run("dbtool", {"run", "nosuch.txt"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "dbtool: nosuch.txt: No such file or directory\n");
  // A directory can be opened for reading on some systems and fails only when read, so it is
  // tested apart from the missing file.
  RunResult dir = run("dbtool", {"run", "."});
  EXPECT_EQ(dir.status, 2);
  EXPECT_EQ(dir.err, "dbtool: .: Is a directory\n");
  RunResult two = run("dbtool", {"run", "a", "b"});
  EXPECT_EQ(two.status, 2);
  EXPECT_EQ(two.err,
            "dbtool: run: unexpected argument 'b'\nusage: dbtool run [FILE]\n(dbtool --help lists every command)\n");
  RunResult option = run("dbtool", {"run", "--frob"});
  EXPECT_EQ(option.status, 2);
  EXPECT_EQ(option.err,
            "dbtool: run: unknown option '--frob'\nusage: dbtool run [FILE]\n(dbtool --help lists every command)\n");
  RunResult help = run("dbtool", {"run", "--help"});
  EXPECT_EQ(help.status, 0);
  // Searching backwards from position 0 can match only at the start, so this checks that the help
  // begins with the usage line.
  EXPECT_EQ(help.out.rfind("usage: dbtool run [FILE]\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("findinx H K TEXT N"), std::string::npos);
}

TEST_F(DbtoolRun, LineNumbersCountEveryPhysicalLine) {
  RunResult r = script("# 1\n\n\t\nstatus\n# 5\n\n\nfrob\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "status 0\n");
  EXPECT_EQ(r.err, "dbtool: line 8: unknown command 'frob'\n");
}

}  // namespace
