// dbtool audit: a clean conversion passes; every difference seeded into the
// new system afterwards (with the engine, or a few bytes patched) is found
// and named by its exact line; old records that old index 0 misses are
// reported; both systems are only read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "convert/layout.h"
#include "db/db_tools.h"
#include "platform/coding.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"
#include "tools/dbtool/json.h"

namespace {

// Deletions start at the first record, so (60 + 6) / 7 = 9 records go and 51 stay live. The tests
// compute this count as live, but JsonCarriesTheSameFindings spells out 51, and the seeds use new
// records up to 12, so a change here reaches further than this line.
constexpr int RECORDS = 60;

// The fixture rebuilds both systems for each test, so a test may damage either one. Its helpers
// name the files relative to the working directory. New record 1 is the key directory, so entry i
// of old index 0 (from 0) becomes new record i + 2; the pairs of numbers in the tests, such as
// record 5 with oldRecordAt(3), follow from that.
class DbtoolAudit : public TempDirTest {
 protected:
  // A version-2 system of 60 records (every 7th deleted, so the old data
  // file has a free chain and index order differs from file order) and
  // its conversion.
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal failure here makes the test framework skip the test body, so no test runs against a
    // half-built pair of systems.
    ASSERT_EQ(run("mksample", {"old", "-n", std::to_string(RECORDS), "--delete", "7", "--indexes", "3"}).status, 0);
    ASSERT_EQ(run("dbmove", {"old", "new"}).status, 0);
  }

  static RunResult audit(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"audit", "old", "new"};
    args.insert(args.end(), more.begin(), more.end());
    return run("dbtool", args);
  }

  // The old record number behind entry i (0-based) of old index 0.
  static int32_t oldRecordAt(int i) {
    // Each line of the keys listing ends in a record number, so the text after the last space is
    // parsed. The listing is made afresh from the old files, so the answer depends on their state
    // at the time of the call: a test that alters old index 0 has to ask first.
    std::vector<std::string> keys = splitLines(run("dbtool", {"keys", "old"}).out);
    // The function returns a value, which rules out the fatal ASSERT macros; i must lie below the
    // number of live records.
    EXPECT_LT(i, static_cast<int>(keys.size()));
    return std::stoi(keys[static_cast<size_t>(i)].substr(keys[static_cast<size_t>(i)].rfind(' ') + 1));
  }

  // Runs f on the new database opened through the engine.
  static void withNew(const std::function<void(int)>& f) {
    int h = btOpen("new");
    ASSERT_GT(h, 0);
    // A fatal assertion inside f returns from f alone, so the close below still runs. The files
    // must be closed before the audit or pokeFile works on them.
    f(h);
    ASSERT_EQ(btClose(h), 1);
  }
  static Bytes recordOf(int h, int32_t r) {
    // The buffer has the new record length, so this helper fits the new database; the test that
    // reads an old record brings its own buffer of OLD_RECLEN bytes.
    Bytes b(NEW_RECLEN);
    EXPECT_EQ(btGoto(h, r), 1);
    EXPECT_EQ(btCurrent(h, b.data()), r);
    return b;
  }
  static void rewrite(int h, int32_t r, const Bytes& rec) {
    // btUpdate takes no record number and works on the current record, so the goto has to come
    // first.
    ASSERT_EQ(btGoto(h, r), 1);
    ASSERT_EQ(btUpdate(h, rec.data()), 1);
  }
  // Takes the entry of record r, whose key is text, out of index k of the
  // open database h.
  static void dropEntry(int h, int k, int32_t r, const std::string& text) {
    // The ix functions take the slot of an index file, not the database handle, so the slot is
    // looked up from the open database.
    int slot = btSlotOf(h)->indexSlot[k];
    // The key is padded with zeros to the full buffer, and text must fit in KEY_BUFFER bytes.
    uint8_t key[KEY_BUFFER] = {};
    std::memcpy(key, text.data(), text.size());
    // The find also places the index on the entry that the delete below takes out. Passing the
    // record number picks the entry of r itself. The data record stays, which is what leaves the
    // index and the data file at odds.
    ASSERT_EQ(ixFindExact(slot, key, r), r);
    ASSERT_EQ(ixDelete(slot, nullptr), r);
  }
  static void pokeFile(const std::string& file, long off, uint8_t value) {
    // The file is read whole, changed at one place and written back, past the engine, so nothing
    // else in the system is adjusted to match. off must lie inside the file.
    Bytes b = readFile(file);
    b[static_cast<size_t>(off)] = value;
    writeFile(file, b);
  }
  static std::string hex2(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v);
    return buf;
  }
  // The key text index k of the new database holds for record r.
  static std::string keyOf(const Bytes& rec, int k) {
    const KeyDef& d = MV_NEW_KEYS[k];
    std::string s(reinterpret_cast<const char*>(rec.data() + d.offset), static_cast<size_t>(d.length));
    // The key ends at its first zero byte; when the field is filled to its full length, find gives
    // npos and substr keeps the whole text.
    return s.substr(0, s.find('\0'));
  }
};

// One seeded difference: what is done to the new system, and the lines it
// must produce (the count of differences included).
struct Seed {
  const char* what;
  // The function does the damage and returns the expected lines in output order, with the count of
  // differences last. It does both because the lines quote bytes and record numbers that are known
  // only once the systems exist.
  std::function<std::vector<std::string>()> seed;
};

TEST_F(DbtoolAudit, ACleanConversionPasses) {
  RunResult r = audit();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  int live = RECORDS - (RECORDS + 6) / 7;
  // The line states 51 records: the key directory, record 1 of new.dt, is not counted here.
  EXPECT_EQ(r.out, "OK: " + std::to_string(live) + " records, header and 3 indexes match\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(DbtoolAudit, EverySeededDifferenceIsFoundWithItsLine) {
  const int live = RECORDS - (RECORDS + 6) / 7;
  // This is the start of the count line, which follows whenever the two totals differ; each seed
  // adds its own number, such as 50 after one deletion.
  const std::string count = "old.nx0 reaches " + std::to_string(live) + " records, new.dt holds ";
  const Seed SEEDS[] = {
      {"a text field", [&] {
         Bytes before;
         withNew([&](int h) {
           Bytes rec = before = recordOf(h, 5);
           // Flipping one bit makes sure the byte differs whatever it held. Byte 60 is the second
           // byte of the field at 59, so the line must name the differing byte and not just the
           // start of the field.
           rec[60] = static_cast<uint8_t>(rec[60] ^ 0x20);
           rewrite(h, 5, rec);
         });
         return std::vector<std::string>{"record 5: text at 59 (31 bytes) differs at byte 60: " + hex2(before[60] ^ 0x20) +
                                         ", should be " + hex2(before[60]) + " (old record " +
                                         std::to_string(oldRecordAt(3)) + ")",
                                         "1 difference"};
       }},
      {"a number moved to the end", [&] {
         Bytes before;
         withNew([&](int h) {
           Bytes rec = before = recordOf(h, 9);
           // The byte wraps from 255 to 0, and the cast in the expected line wraps the same way.
           rec[1386]++;
           rewrite(h, 9, rec);
         });
         return std::vector<std::string>{"record 9: number at 1384 (4 bytes) differs at byte 1386: " +
                                         hex2(static_cast<uint8_t>(before[1386] + 1)) + ", should be " + hex2(before[1386]) +
                                         " (old record " + std::to_string(oldRecordAt(7)) + ")",
                                         "1 difference"};
       }},
      {"bytes no field reaches", [&] {
         withNew([&](int h) {
           Bytes rec = recordOf(h, 2);
           rec[900] = 1;
           // Byte 418 is set after byte 900 but reported before it, since the lines of one record
           // follow the order of offsets. The second line names the whole run 824..1379 and then
           // the byte within it.
           rec[418] = 7;
           rewrite(h, 2, rec);
         });
         std::string old = " (old record " + std::to_string(oldRecordAt(0)) + ")";
         return std::vector<std::string>{"record 2: zero byte 418 differs at byte 418: 0x07, should be 0x00" + old,
                                         "record 2: zero bytes 824..1379 differ at byte 900: 0x01, should be 0x00" + old,
                                         "2 differences"};
       }},
      {"a missing record", [&] {
         withNew([&](int h) {
           // Record 7 belongs to oldRecordAt(5), counted from 0, and the message counts entries
           // from 1, hence entry 6. The gap must not shift the pairing: the records after it still
           // match their own entries, so just the missing record and the count are reported.
           ASSERT_EQ(btGoto(h, 7), 1);
           ASSERT_EQ(btDelete(h), 1);
         });
         return std::vector<std::string>{"old record " + std::to_string(oldRecordAt(5)) +
                                             " (entry 6 of old.nx0) is missing from new.dt",
                                         count + std::to_string(live - 1), "2 differences"};
       }},
      {"an extra record", [&] {
         withNew([&](int h) {
           Bytes rec = recordOf(h, 3);
           // A fresh conversion fills records 2 to live + 1, so the added copy becomes record live
           // + 2 = 53. It equals record 3, yet an entry pairs with one record, so the copy is left
           // over and reported.
           ASSERT_EQ(btAdd(h, rec.data()), 1);
         });
         return std::vector<std::string>{"record " + std::to_string(live + 2) + " of new.dt matches no entry of old.nx0",
                                         count + std::to_string(live + 1), "2 differences"};
       }},
      {"two records swapped", [&] {
         withNew([&](int h) {
           // Both records are read before either is written, or the second write would put back
           // what the first one stored. The audit must report one swap, not two records full of
           // field differences.
           Bytes a = recordOf(h, 11), b = recordOf(h, 12);
           rewrite(h, 11, b);
           rewrite(h, 12, a);
         });
         return std::vector<std::string>{"records 11 and 12 of new.dt are swapped (old records " +
                                             std::to_string(oldRecordAt(9)) + " and " + std::to_string(oldRecordAt(10)) + ")",
                                         "1 difference"};
       }},
      // The pairing runs behind the walk of old index 0: its last entries
      // are paired after the walk has ended.
      {"the last record missing", [&] {
         withNew([&](int h) {
           // Record live + 1 = 52 is the last one and belongs to entry 51, so no later record
           // follows to show the gap.
           ASSERT_EQ(btGoto(h, live + 1), 1);
           ASSERT_EQ(btDelete(h), 1);
         });
         return std::vector<std::string>{"old record " + std::to_string(oldRecordAt(live - 1)) + " (entry " +
                                             std::to_string(live) + " of old.nx0) is missing from new.dt",
                                         count + std::to_string(live - 1), "2 differences"};
       }},
      {"the last two records swapped", [&] {
         withNew([&](int h) {
           Bytes a = recordOf(h, live), b = recordOf(h, live + 1);
           rewrite(h, live, b);
           rewrite(h, live + 1, a);
         });
         return std::vector<std::string>{"records " + std::to_string(live) + " and " + std::to_string(live + 1) +
                                             " of new.dt are swapped (old records " + std::to_string(oldRecordAt(live - 2)) +
                                             " and " + std::to_string(oldRecordAt(live - 1)) + ")",
                                         "1 difference"};
       }},
      {"a header byte in a block", [&] {
         // The header is read before the poke, so h[40] still holds the right value for both
         // halves of the expected line. The block covers bytes 35 to 170.
         Bytes h = readFile("new.hdr");
         pokeFile("new.hdr", 40, static_cast<uint8_t>(h[40] + 1));
         return std::vector<std::string>{"new.hdr: block at 35 (136 bytes) differs at byte 40: " +
                                             hex2(static_cast<uint8_t>(h[40] + 1)) + ", should be " + hex2(h[40]),
                                         "1 difference"};
       }},
      {"the dropped header bytes and the version word", [&] {
         pokeFile("new.hdr", 11, 0x41);
         // The word takes up bytes 328 and 329, the last two of the 330-byte header. Just the
         // second is changed, so the line gives the word's start and the differing byte
         // separately.
         pokeFile("new.hdr", 329, 0x2B);
         return std::vector<std::string>{"new.hdr: byte 11 (always 0) differs at byte 11: 0x41, should be 0x00",
                                         "new.hdr: version word at 328 differs at byte 329: 0x2b, should be 0x2a",
                                         "2 differences"};
       }},
      {"a header cut short", [&] {
         Bytes h = readFile("new.hdr");
         // The cut also loses the version word, but a wrong length is reported alone, without a
         // line for each absent field.
         h.resize(300);
         writeFile("new.hdr", h);
         return std::vector<std::string>{"new.hdr: 300 bytes long, should be 330", "1 difference"};
       }},
      {"an index entry missing", [&] {
         Bytes rec;
         withNew([&](int h) {
           rec = recordOf(h, 9);
           // Removing an entry lowers the key count of the index too, so one act gives two lines:
           // 50 keys against 52 records counted with the key directory, and the record without an
           // entry.
           ASSERT_NO_FATAL_FAILURE(dropEntry(h, 1, 9, keyOf(rec, 1)));
         });
         return std::vector<std::string>{"new.nx1: key count " + std::to_string(live - 1) + ", but new.dt counts " +
                                             std::to_string(live + 1) + " records (the key directory and " +
                                             std::to_string(live) + " data records)",
                                         "new.nx1: record 9 of new.dt has no entry", "2 differences"};
       }},
      {"an index entry with the wrong key", [&] {
         Bytes rec;
         withNew([&](int h) {
           rec = recordOf(h, 9);
           ASSERT_NO_FATAL_FAILURE(dropEntry(h, 2, 9, keyOf(rec, 2)));
           uint8_t wrong[KEY_BUFFER] = "Zzz";
           // Deleting and inserting leaves the key count as it was, so a comparison of counts
           // cannot find this; the entry's key has to be compared with the record it points to.
           ASSERT_EQ(ixInsert(btSlotOf(h)->indexSlot[2], wrong, 9), 9);  // a text of its own keeps suffix 0
         });
         return std::vector<std::string>{"new.nx2: entry \"Zzz\" (suffix 0) -> record 9: the record's key is \"" + keyOf(rec, 2) + "\"",
                                         "1 difference"};
       }},
  };
  for (const Seed& s : SEEDS) {
    SCOPED_TRACE(s.what);
    // The new system is removed and converted again for each seed, so that no damage carries over
    // into the next case. The old system is kept, as the seeds do not write to it.
    for (const char* ext : {".hdr", ".dt", ".nx0", ".nx1", ".nx2"}) std::remove((std::string("new") + ext).c_str());
    ASSERT_EQ(run("dbmove", {"old", "new"}).status, 0);
    // A passing audit just before the seed shows that whatever is found afterwards comes from the
    // seed.
    ASSERT_EQ(audit().status, 0);
    std::vector<std::string> want = s.seed();
    RunResult r = audit();
    EXPECT_EQ(r.status, 1) << r.out;
    // The vectors are compared whole, so an extra line or a different order fails as well.
    EXPECT_EQ(splitLines(r.out), want) << r.out;
    // The JSON document holds the same lines, one object each.
    RunResult j = audit({"--json"});
    EXPECT_EQ(j.status, 1);
    JsonValue doc;
    ASSERT_EQ(jsonRead(j.out.data(), j.out.size(), &doc).why, nullptr) << j.out;
    const std::vector<JsonValue>& lines = doc.member("lines")->items;
    // The last wanted line is the count, which JSON carries as the differences member and not as
    // an entry of lines; hence the one more.
    ASSERT_EQ(lines.size() + 1, want.size()) << j.out;
    for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i].member("text")->text, want[i]);
    EXPECT_EQ(std::to_string(doc.member("differences")->integer) + (doc.member("differences")->integer == 1 ? " difference" : " differences"),
              want.back());
  }
}

// Each kind of difference carries its numbers as members: the JSON lines
// of one seeded difference of each kind, whole.
TEST_F(DbtoolAudit, JsonLinesCarryRecordNumbersAndFields) {
  const int live = RECORDS - (RECORDS + 6) / 7;
  const std::string o3 = std::to_string(oldRecordAt(3)), o5 = std::to_string(oldRecordAt(5));
  const std::string o9 = std::to_string(oldRecordAt(9)), o10 = std::to_string(oldRecordAt(10));
  Bytes five;
  withNew([&](int h) {
    // The untouched record is kept in five for the want value; the copy gets 0x7e, which the JSON
    // shows as the decimal 126 and the text as 0x7e.
    Bytes rec = five = recordOf(h, 5);
    rec[60] = 0x7e;
    rewrite(h, 5, rec);
    Bytes a = recordOf(h, 11), b = recordOf(h, 12);
    rewrite(h, 11, b);
    rewrite(h, 12, a);
    ASSERT_EQ(btGoto(h, 7), 1);
    // Record 7 goes after the swap of 11 and 12, but the lines still come in record order: field,
    // missing, swapped, then the count.
    ASSERT_EQ(btDelete(h), 1);
  });
  RunResult r = audit({"--json"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> got = splitLines(r.out);
  // Six lines: the opening with the totals, one for each of the four differences, and the closing
  // bracket. Each difference but the last ends in a comma.
  ASSERT_EQ(got.size(), 6u) << r.out;
  const std::string L = std::to_string(live), L1 = std::to_string(live - 1);
  EXPECT_EQ(got[0], "{\"old\":\"old\",\"new\":\"new\",\"oldRecords\":" + L + ",\"newRecords\":" + L1 +
                        ",\"faithful\":false,\"differences\":4,\"lines\":[");
  EXPECT_EQ(got[1], "{\"kind\":\"field\",\"record\":5,\"oldRecord\":" + o3 +
                        ",\"field\":\"text\",\"at\":59,\"length\":31,\"byte\":60,\"got\":126,\"want\":" +
                        std::to_string(five[60]) + ",\"text\":\"record 5: text at 59 (31 bytes) differs at byte 60: 0x7e, should be " +
                        hex2(five[60]) + " (old record " + o3 + ")\"},");
  EXPECT_EQ(got[2], "{\"kind\":\"missing\",\"oldRecord\":" + o5 + ",\"entry\":6,\"text\":\"old record " + o5 +
                        " (entry 6 of old.nx0) is missing from new.dt\"},");
  EXPECT_EQ(got[3], "{\"kind\":\"swapped\",\"records\":[11,12],\"oldRecords\":[" + o9 + "," + o10 +
                        "],\"text\":\"records 11 and 12 of new.dt are swapped (old records " + o9 + " and " + o10 + ")\"},");
  EXPECT_EQ(got[4], "{\"kind\":\"count\",\"reached\":" + L + ",\"holds\":" + L1 + ",\"text\":\"old.nx0 reaches " + L +
                        " records, new.dt holds " + L1 + "\"}");
  EXPECT_EQ(got[5], "]}");

  // A problem of the verification names its file, its kind and its record.
  withNew([&](int h) { ASSERT_NO_FATAL_FAILURE(dropEntry(h, 1, 9, keyOf(recordOf(h, 9), 1))); });
  r = audit({"--json"});
  EXPECT_NE(r.out.find("\n{\"kind\":\"index\",\"file\":\"new.nx1\",\"check\":\"no entry\",\"record\":9,"
                       "\"text\":\"new.nx1: record 9 of new.dt has no entry\"}"),
            std::string::npos)
      << r.out;
}

TEST_F(DbtoolAudit, OldRecordsThatIndexZeroMissesAreReported) {
  // Take one entry out of old index 0 before converting: dbmove cannot
  // reach the record, and the new system looks complete on its own.
  for (const char* ext : {".hdr", ".dt", ".nx0", ".nx1", ".nx2"}) std::remove((std::string("new") + ext).c_str());
  // The number has to be taken before the entry is dropped, since afterwards the listing has a
  // different record at place 4.
  int32_t lost = oldRecordAt(4);
  int h = btOpen("old");
  ASSERT_GT(h, 0);
  ASSERT_EQ(btGoto(h, lost), 1);
  Bytes rec(OLD_RECLEN);
  ASSERT_EQ(btCurrent(h, rec.data()), lost);
  // The key of old index 0 is taken from the first 16 bytes of the record. The record itself stays
  // in old.dt, in use but out of the index's reach.
  ASSERT_NO_FATAL_FAILURE(dropEntry(h, 0, lost, std::string(rec.begin(), rec.begin() + 16)));
  ASSERT_EQ(btClose(h), 1);
  run("dbmove", {"old", "new"});
  // The new system must pass its own check, which shows that the loss can be seen only by
  // comparing it with the old one.
  ASSERT_EQ(run("dbtool", {"check", "new"}).out, "OK\n");
  RunResult r = audit();
  EXPECT_EQ(r.status, 1);
  // There is no count line: the index reaches 50 records and new.dt holds 50, so the totals agree.
  EXPECT_EQ(splitLines(r.out), (std::vector<std::string>{"old record " + std::to_string(lost) +
                                                        " of old.dt is not reached by old.nx0, so it was not converted",
                                                    "1 difference"}));
  EXPECT_NE(audit({"--json"}).out.find("\n{\"kind\":\"unreached\",\"oldRecord\":" + std::to_string(lost) + ",\"text\":"),
            std::string::npos);
}

// An old data file left marked in use may hold a stale free chain; as
// recover does, the audit then judges a record free by the zero bytes after
// its link, so that free records are not called "not converted" and a
// record holding data is not called free.
TEST_F(DbtoolAudit, AStaleFreeChainOfAnOldFileInUseIsJudgedByZeroBytes) {
  const Bytes sound = readFile("old.dt");
  // Records are numbered from 1, so record n starts (n - 1) record lengths after the file header.
  // The first four bytes of a free record hold the number of the next free one.
  auto link = [&sound](int32_t n) { return get32(sound.data() + HEADER_SIZE + (n - 1) * OLD_RECLEN); };
  const int32_t head = get32(sound.data() + HDR_FREEHEAD);
  ASSERT_NE(head, 0);
  // At least two free records are needed, so that the head can be left off and a chain still
  // remains.
  const int32_t second = link(head);
  ASSERT_NE(second, 0);
  const int32_t liveRecord = oldRecordAt(0);
  const int live = RECORDS - (RECORDS + 6) / 7;
  const std::string ok = "OK: " + std::to_string(live) + " records, header and 3 indexes match\n";
  const std::string inUse = "dbtool: old.dt: marked in use (not closed properly); read as it lies on disk\n";
  auto judged = [](const std::string& list, int n) {
    // The wording changes between one record and several, and the list must come in ascending
    // order, as everyFree builds it.
    return "dbtool: old.dt: " + std::to_string(n) + (n == 1 ? " record" : " records") +
           " on no sound free chain judged free by " + (n == 1 ? "its" : "their") +
           " zero bytes, as recover judges them: " + list + "\n";
  };
  std::string everyFree;  // mksample deleted every 7th record: 2, 9, 16 ...
  // Record 1 is the key directory, so the deleted records are 2, 9, 16 and so on up to 58: nine,
  // which is also 60 / 7 + 1.
  for (int32_t r = 2; r <= RECORDS + 1; r += 7) everyFree += (everyFree.empty() ? "" : ", ") + std::to_string(r);
  struct Case {
    const char* what;
    bool markInUse;
    int32_t newHead;
    std::string out, err;
    int status;
  };
  const Case CASES[] = {
      {"the last record freed is off the chain", true, second, ok, inUse + judged(std::to_string(head), 1), 0},
      {"the same, the file closed", false, second, ok, judged(std::to_string(head), 1), 0},
      // Its link leads nowhere: every free record is judged by its bytes.
      {"the head names a record in use again", true, liveRecord, ok, inUse + judged(everyFree, RECORDS / 7 + 1), 0},
      {"in use, the chain sound", true, head, ok, inUse, 0},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    // Each case starts from the sound bytes, so the mark and the head of the case before are gone.
    Bytes b = sound;
    b[HDR_INUSE] = c.markInUse ? 1 : 0;
    put32(b.data() + HDR_FREEHEAD, c.newHead);
    writeFile("old.dt", b);
    RunResult r = audit();
    EXPECT_EQ(r.out, c.out);
    // The notices go to the error output and leave the result at OK with status 0; they are not
    // differences.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  // A record that holds data and that old index 0 does not reach is still
  // not converted, also when the zero bytes judge.
  Bytes b = sound;
  b[HDR_INUSE] = 1;
  put32(b.data() + HDR_FREEHEAD, second);
  // Byte 100 lies past the four link bytes, so the record is no longer zero after its link. It is
  // off the chain and holds data, and so counts as a record that was not converted.
  b[static_cast<size_t>(HEADER_SIZE + (head - 1) * OLD_RECLEN + 100)] = 'x';
  writeFile("old.dt", b);
  RunResult r = audit();
  EXPECT_EQ(r.out, "old record " + std::to_string(head) + " of old.dt is not reached by old.nx0, so it was not converted\n"
                   "1 difference\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(DbtoolAudit, ManyDifferencesAreListedTwentyOfAKind) {
  Bytes h = readFile("new.dt");
  // Byte 1380 of every new record: the first byte of the moved number.
  int32_t records = (static_cast<int32_t>(h.size()) - HEADER_SIZE) / NEW_RECLEN;
  // The loop starts at 2 to leave the key directory in record 1 alone. Flipping a bit changes the
  // byte whatever its value, so each of the 51 data records differs in one field.
  for (int32_t r = 2; r <= records; r++) h[static_cast<size_t>(HEADER_SIZE + (r - 1) * NEW_RECLEN + 1380)] ^= 1;
  writeFile("new.dt", h);
  RunResult r = audit();
  std::vector<std::string> out = splitLines(r.out);
  // Twenty findings, the line for the remaining 31 and the total make 22.
  ASSERT_EQ(out.size(), 22u) << r.out;
  // The 46 characters end just before the byte number, so the comparison does not depend on the
  // values in the record.
  EXPECT_EQ(out[0].substr(0, 46), "record 2: number at 1380 (4 bytes) differs at ");
  EXPECT_EQ(out[20], std::to_string(records - 1 - 20) + " more field differences");
  EXPECT_EQ(out[21], std::to_string(records - 1) + " differences");

  // In JSON the count line is of a kind of its own.
  RunResult j = audit({"--json"});
  JsonValue doc;
  ASSERT_EQ(jsonRead(j.out.data(), j.out.size(), &doc).why, nullptr) << j.out;
  const std::vector<JsonValue>& lines = doc.member("lines")->items;
  // One fewer than in the text output, since the total is a member of the document and not a line.
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0].member("record")->integer, 2);
  EXPECT_EQ(lines[0].member("byte")->integer, 1380);
  EXPECT_EQ(lines[20].member("kind")->text, "more");
  EXPECT_EQ(lines[20].member("of")->text, "field");
  EXPECT_EQ(lines[20].member("count")->integer, records - 1 - 20);
  // The line for the rest stands for many records, so it must carry no record number; member gives
  // a null pointer for a name that is absent.
  EXPECT_EQ(lines[20].member("record"), nullptr);

  // --all lists every one.
  std::vector<std::string> all = splitLines(audit({"--all"}).out);
  // 51 findings and the total make 52 lines, which happens to equal the number of records with the
  // key directory.
  ASSERT_EQ(all.size(), static_cast<size_t>(records));
  // Index records - 2 is the last finding, just before the total. The length 9 covers "record "
  // and ": ", to which the digits of the number are added.
  EXPECT_EQ(all[records - 2].substr(0, 9 + std::to_string(records).size()), "record " + std::to_string(records) + ": ");
  EXPECT_EQ(all.back(), std::to_string(records - 1) + " differences");
  EXPECT_EQ(audit({"--quiet"}).out, std::to_string(records - 1) + " differences\n");
}

TEST_F(DbtoolAudit, ReadsOnlyAndAcceptsFilesMarkedInUse) {
  pokeFile("old.dt", HDR_INUSE, 1);
  pokeFile("new.nx1", HDR_INUSE, 1);
  std::vector<Bytes> before;
  const char* files[] = {"old.hdr", "old.dt", "old.nx0", "old.nx1", "old.nx2", "new.hdr", "new.dt", "new.nx0", "new.nx1", "new.nx2"};
  // The files are copied after the marks are set, so the comparison at the end also shows that the
  // audit leaves the marks in place.
  for (const char* f : files) before.push_back(readFile(f));
  RunResult r = audit();
  // A mark is a notice on the error output and no difference, so the status stays 0.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("dbtool: old.dt: marked in use"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dbtool: new.nx1: marked in use"), std::string::npos) << r.err;
  for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(readFile(files[i]), before[i]) << files[i];
}

TEST_F(DbtoolAudit, JsonCarriesTheSameFindings) {
  RunResult clean = audit({"--json"});
  EXPECT_EQ(clean.status, 0);
  // With no findings the whole document is on one line; line breaks come in only around the
  // entries of lines.
  EXPECT_EQ(clean.out, "{\"old\":\"old\",\"new\":\"new\",\"oldRecords\":51,\"newRecords\":51,\"faithful\":true,"
                       "\"differences\":0,\"lines\":[]}\n");
  pokeFile("new.hdr", 11, 0x41);
  RunResult r = audit({"--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"old\":\"old\",\"new\":\"new\",\"oldRecords\":51,\"newRecords\":51,\"faithful\":false,"
                   "\"differences\":1,\"lines\":[\n"
                   "{\"kind\":\"header\",\"file\":\"new.hdr\",\"field\":\"zero byte\",\"at\":11,\"length\":1,\"byte\":11,"
                   "\"got\":65,\"want\":0,\"text\":\"new.hdr: byte 11 (always 0) differs at byte 11: 0x41, should be 0x00\"}\n"
                   "]}\n");
}

TEST_F(DbtoolAudit, SystemsThatCannotBeReadEndWithTwo) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* message;
  };
  const Case CASES[] = {
      {"no new data file", [] { std::remove("new.dt"); }, "dbtool: new.dt: cannot be opened for reading: No such file or directory\n"},
      {"no old header", [] { std::remove("old.hdr"); }, "dbtool: old.hdr: cannot be opened for reading: No such file or directory\n"},
      {"old header of version 3", [] { writeFile("old.hdr", readFile("new.hdr")); },
       "dbtool: old.hdr: holds a version-3 header, not version 2\n"},
      {"the systems the wrong way round", [] {
         // The old header is left in place, so it still passes as version 2 and the record length
         // of the data file is what stops the audit.
         for (const char* ext : {".dt", ".nx0"}) {
           Bytes b = readFile(std::string("new") + ext);
           writeFile(std::string("old") + ext, b);
         }
       },
       "dbtool: old.dt: holds records of 1388 bytes, not 833: not a version-2 database\n"},
      {"no old index 0", [] { std::remove("old.nx0"); }, "dbtool: old.nx0: cannot be opened for reading: No such file or directory\n"},
      {"no new header", [] { std::remove("new.hdr"); }, "dbtool: new.hdr: cannot be opened for reading: No such file or directory\n"},
      {"no old data file", [] { std::remove("old.dt"); }, "dbtool: old.dt: cannot be opened for reading: No such file or directory\n"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    std::string saved = dir + "/saved";
    // Copies of both systems are set aside and put back after the case, which also brings back
    // files that the damage removed. Without this, a later case would fail with the message of an
    // earlier one.
    ASSERT_EQ(std::system(("mkdir -p " + saved + " && cp old.* new.* " + saved).c_str()), 0);
    c.damage();
    RunResult r = audit();
    EXPECT_EQ(r.status, 2);
    // Status 2 means that no comparison was made, so nothing may appear on the normal output that
    // could be taken for a result.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
    ASSERT_EQ(std::system(("cp " + saved + "/* . && rm -r " + saved).c_str()), 0);
  }
  // Leaving out the new system also ends with 2, not with the 1 that stands for differences.
  EXPECT_EQ(run("dbtool", {"audit", "old"}).status, 2);
  // A folder in place of a data file is called one.
  for (const std::string dt : {"old.dt", "new.dt"}) {
    SCOPED_TRACE(dt);
    ASSERT_EQ(std::rename(dt.c_str(), "kept"), 0);
    ASSERT_EQ(std::system(("mkdir " + dt).c_str()), 0);
    RunResult r = audit();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "dbtool: " + dt + ": is a folder, not a data file\n");
    // The empty folder must go before the kept file can take its name again, and the old data file
    // must be back before the turn of new.dt.
    ASSERT_EQ(std::remove(dt.c_str()), 0);
    ASSERT_EQ(std::rename("kept", dt.c_str()), 0);
  }
  // A header that opens and cannot be read gives the system's reason too.
  std::remove("new.hdr");
  // A folder can be opened for reading but fails at the first read, so the message says "cannot be
  // read", unlike the absent header above, which "cannot be opened".
  ASSERT_EQ(std::system("mkdir new.hdr"), 0);
  RunResult r = audit();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "dbtool: new.hdr: cannot be read: Is a directory\n");
}

}  // namespace
