// Record files: the 157-byte header as created and as flushed, the file
// table, direct record I/O, the in-use protection, damaged headers, and
// what each of them does when the platform fails underneath.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"

namespace {

Bytes zeros(size_t n) { return Bytes(n, 0); }

// The stored name field: the characters, then zeros up to NAME_SIZE (65). A name of 64 characters
// still leaves one NUL at the end. The copy does not check the length, so callers must pass a name
// that fits.
Bytes nameField(const std::string& name) {
  Bytes b(NAME_SIZE, 0);
  std::copy(name.begin(), name.end(), b.begin());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Cuts the file at HEADER_SIZE but never pads it. A shorter file comes back short, so field() may
// only be used on the result when the header is known to be whole.
Bytes headerOf(const std::string& path) {
  Bytes b = readFile(path);
  b.resize(std::min<size_t>(b.size(), HEADER_SIZE));
  return b;
}

// Little-endian field of a header read from disk.
int32_t field(const Bytes& h, int off, int width) {
  // A width other than 2 reads four bytes, so callers pass 2 or 4 to match the field.
  return width == 2 ? get16(h.data() + off) : get32(h.data() + off);
}

// Runs body in a child process that then ends through plExit, the way a
// program ends without closing its files. Returns the child's exit status.
int inChild(const std::function<int()>& body) {
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(stdout);
  pid_t pid = fork();
  // The child must not return from here, or it would go on to run the rest of the test beside its
  // parent. It starts with a copy of the file table, so slots open in the parent look open in the
  // child too.
  if (pid == 0) plExit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status; 128 keeps that apart from the small codes the
  // bodies return. Failed expectations inside the child would not reach the parent, so bodies
  // report through their return value.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Fixture for files that live in the process-wide file table. Many tests expect slot 0 from their
// first filOpen, which holds only because TearDown empties the table after each test.
class RecFile : public TempDirTest {
 protected:
  void TearDown() override {
    // Faults go first: one still armed could hit the closes below and leave a file half flushed.
    // The files are closed before the base class tears down the directory they lie in.
    plFaultReset();
    for (int i = 0; i < MAX_FILES; i++)
      if (filSlot(i)->handle != 0) (void)filClose(i);  // cleanup: each test judged its files
    (void)pagFlushAll();  // cleanup
    TempDirTest::TearDown();
  }

  // A data file of recLen-byte records, open, holding `count` records whose
  // every byte is the record number.
  int makeData(const std::string& name, int16_t recLen, int count = 0) {
    EXPECT_EQ(filCreate(name.c_str(), recLen, FILE_DATA, 0), 0);
    int s = filOpen(name.c_str());
    EXPECT_GE(s, 0);
    // Any count above 0 leaves the file marked in use with its slot busy, since no flush follows;
    // with count 0 the next write is the one that has to set the mark. Several tests depend on
    // this difference.
    for (int n = 1; n <= count; n++) writeRec(s, n, static_cast<uint8_t>(n));
    return s;
  }

  // Writes one record filled with a single byte value and raises the slot's recCount by hand where
  // n lies beyond it, standing in for filAlloc. The new count reaches the disk at the next flush
  // or close.
  void writeRec(int s, int32_t n, uint8_t fill) {
    Bytes rec(static_cast<size_t>(filRecLen(s)), fill);
    EXPECT_EQ(filWriteRec(s, n, rec.data()), filRecLen(s));
    if (n > filSlot(s)->recCount) filSlot(s)->recCount = n;
  }

  // Writes bytes into the file at off, as damage from outside.
  void damage(const std::string& name, size_t off, const Bytes& bytes) {
    // Rewrites the whole file without going through the file table, so an open slot would not
    // learn of the change. The tests call it on closed files only. A patch past the end grows the
    // file, with zeros in any gap.
    Bytes b = readFile(name);
    if (b.size() < off + bytes.size()) b.resize(off + bytes.size());
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(off));
    writeFile(name, b);
  }

  // Handle 0 marks a free slot, so the comparison adds 1 for each slot in use.
  int openSlots() {
    int n = 0;
    for (int i = 0; i < MAX_FILES; i++) n += filSlot(i)->handle != 0;
    return n;
  }
};

// ---- Creation ----------------------------------------------------------------

TEST_F(RecFile, NewDataFileHeaderIsByteExact) {
  // For a data file the record length is stored twice, as keyLen and as recLen: 1388 is 0x056c,
  // hence 6c05 in both places. The parts add up to 65 + 26 + 60 + 6 = 157 bytes.
  ASSERT_EQ(filCreate("people.dt", 1388, FILE_DATA, 0), 0);
  // 7, type 6, keyLen 1388, freeHead 0, recLen 1388, root, keyCount,
  // recCount, inUse 0, reserved, dups 0, seqNo 0.
  Bytes expect = cat({nameField("people.dt"),
                      hex("0700 0600 6c05 00000000 6c05 00000000 00000000 00000000 0000"),
                      zeros(60), hex("0000 00000000")});
  EXPECT_EQ(toHex(readFile("people.dt")), toHex(expect));
}

// Decoding and encoding again gives back every byte (a flush rewrites
// foreign reserved bytes and odd values as it found them), except the name
// field, which is written up to its NUL and zero-filled.
TEST_F(RecFile, HeaderEncodesBackToTheBytesItWasDecodedFrom) {
  // A step of 7 gives each of the 157 positions a different byte, so two fields swapped or shifted
  // by the codec would show. The name is then laid over the start, because that field does not
  // survive as arbitrary bytes.
  Bytes raw(HEADER_SIZE);
  for (int i = 0; i < HEADER_SIZE; i++) raw[static_cast<size_t>(i)] = static_cast<uint8_t>(0x80 + i * 7);
  const Bytes name = nameField("any.dt");
  std::copy(name.begin(), name.end(), raw.begin());
  FileHeader h;
  filDecodeHeader(raw.data(), &h);
  EXPECT_EQ(h.fileType, static_cast<int16_t>(get16(raw.data() + HDR_FILETYPE)));
  EXPECT_EQ(h.seqNo, get32(raw.data() + HDR_SEQNO));
  // The pattern in raw contains no 0xff, so a byte the encoder leaves unwritten stands out.
  Bytes again(HEADER_SIZE, 0xff);
  filEncodeHeader(&h, again.data());
  EXPECT_EQ(toHex(again), toHex(raw));

  // "any.dt" ends with its NUL at byte 6, so bytes 10 and 64 are both leftovers behind the name.
  // Encoding must drop them while the fields after the name stay as they were.
  raw[HDR_NAME + 10] = 'x';  // a byte after the name's NUL
  raw[HDR_NAME + NAME_SIZE - 1] = 'y';
  filDecodeHeader(raw.data(), &h);
  filEncodeHeader(&h, again.data());
  EXPECT_EQ(toHex(Bytes(again.begin(), again.begin() + NAME_SIZE)), toHex(name));
  EXPECT_EQ(toHex(Bytes(again.begin() + NAME_SIZE, again.end())), toHex(Bytes(raw.begin() + NAME_SIZE, raw.end())));
}

// Duplicates add 3 to the stored key length, and the node length is 14 * keyLen + 89. Key 16 with
// duplicates gives 19 and 14 * 19 + 89 = 355 (0x0163); without them it gives 16 and 313 (0x0139).
// Key 17 with duplicates and key 20 without store the same lengths and differ only in the dups
// field.
TEST_F(RecFile, NewIndexHeadersAreByteExact) {
  struct Case {
    int16_t key;
    int16_t dups;
    const char* fields;  // bytes 65..90: 7, type, keyLen, freeHead, recLen, root, counts, inUse
    const char* tail;    // bytes 151..156: dups, seqNo
  } cases[] = {
      {16, 1, "0700 0100 1300 00000000 6301 00000000 00000000 00000000 0000", "0100 00000000"},
      {16, 0, "0700 0100 1000 00000000 3901 00000000 00000000 00000000 0000", "0000 00000000"},
      {17, 1, "0700 0100 1400 00000000 7101 00000000 00000000 00000000 0000", "0100 00000000"},
      {17, 0, "0700 0100 1100 00000000 4701 00000000 00000000 00000000 0000", "0000 00000000"},
      {18, 0, "0700 0100 1200 00000000 5501 00000000 00000000 00000000 0000", "0000 00000000"},
      {20, 0, "0700 0100 1400 00000000 7101 00000000 00000000 00000000 0000", "0000 00000000"},
  };
  for (const Case& c : cases) {
    std::string name = "k" + std::to_string(c.key) + "d" + std::to_string(c.dups) + ".nx0";
    SCOPED_TRACE(name);
    ASSERT_EQ(filCreate(name.c_str(), c.key, FILE_INDEX, c.dups), 0);
    Bytes expect = cat({nameField(name), hex(c.fields), zeros(60), hex(c.tail)});
    EXPECT_EQ(toHex(readFile(name)), toHex(expect));
  }
}

// A stored key length may be at most 20. With duplicates 3 is added first, so 18 becomes 21 and is
// refused, while 17 is the longest that passes. Each case also checks that no file is left behind.
TEST_F(RecFile, CreateRefusesBadArgumentsAndCreatesNothing) {
  std::string name65(65, 'n');
  struct Case {
    const char* what;
    std::string name;
    int16_t length, type, dups;
  } cases[] = {
      {"key length 18 with duplicates", "a.nx0", 18, FILE_INDEX, 1},
      {"key length 21", "b.nx0", 21, FILE_INDEX, 0},
      {"key length 0", "c.nx0", 0, FILE_INDEX, 0},
      {"negative record length", "d.dt", -5, FILE_DATA, 0},
      {"record length 0", "e.dt", 0, FILE_DATA, 0},
      {"file type 2", "f.dt", 10, 2, 0},
      {"name of 65 characters", name65, 10, FILE_DATA, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(filCreate(c.name.c_str(), c.length, c.type, c.dups), -1);
    EXPECT_FALSE(exists(c.name));
  }
  // The longest name that fits: 64 characters and the closing NUL fill the 65-byte field exactly.
  std::string name64(64, 'n');
  EXPECT_EQ(filCreate(name64.c_str(), 10, FILE_DATA, 0), 0);
  Bytes created = headerOf(name64);
  created.resize(NAME_SIZE);
  EXPECT_EQ(toHex(created), toHex(nameField(name64)));
}

TEST_F(RecFile, CreateLeavesAnExistingFileAlone) {
  Bytes before = hex("01 02 03 04 05");
  writeFile("old.dt", before);
  EXPECT_EQ(filCreate("old.dt", 8, FILE_DATA, 0), -1);
  EXPECT_EQ(readFile("old.dt"), before);
}

TEST_F(RecFile, CreateNeverTruncatesAFileThatAppearsAfterTheExistenceTest) {
  // The existence test opens for reading; make that open miss so the file
  // looks absent, as if it were created just after the test.
  Bytes before = hex("aa bb cc");
  writeFile("race.dt", before);
  plFaultAt(PL_OPEN, 1, PL_FAIL);
  EXPECT_EQ(filCreate("race.dt", 8, FILE_DATA, 0), -1);
  EXPECT_EQ(readFile("race.dt"), before);
}

TEST_F(RecFile, CreateFailsWhenTheHeaderCannotBeWritten) {
  const FaultCase cases[] = {
      {"creation fails", PL_OPEN, PL_FAIL, 1},
      {"reopen fails", PL_OPEN, PL_FAIL, 2},
      {"header write fails", PL_WRITE, PL_FAIL, 1},
      {"header write is short", PL_WRITE, PL_SHORT, 1},
      {"final close fails", PL_CLOSE, PL_FAIL, 2},
  };
  int i = 0;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "f" + std::to_string(i++) + ".dt";
    plFaultReset();
    c.inject();
    EXPECT_EQ(filCreate(name.c_str(), 8, FILE_DATA, 0), -1);
    EXPECT_FALSE(exists(name));  // a failed create takes back the file it made
  }
  plFaultReset();
  plDiskSpace(100);
  EXPECT_EQ(filCreate("full.dt", 8, FILE_DATA, 0), -1);
  EXPECT_FALSE(exists("full.dt"));  // the partly written file too
  // A file that was there already is never touched.
  plFaultReset();
  writeFile("old.dt", hex("01 02"));
  EXPECT_EQ(filCreate("old.dt", 8, FILE_DATA, 0), -1);
  EXPECT_EQ(readFile("old.dt"), hex("01 02"));
}

// ---- The file table ------------------------------------------------------------

TEST_F(RecFile, TenFilesOpenTheEleventhIsRefusedAndAFreedSlotIsReused) {
  for (int i = 0; i <= MAX_FILES; i++)
    ASSERT_EQ(filCreate(("f" + std::to_string(i) + ".dt").c_str(), 4, FILE_DATA, 0), 0);
  // Slots are handed out from the lowest free one, so f0.dt to f9.dt get 0 to 9. With the table
  // full, closing slot 4 leaves it as the only place f10.dt can go.
  for (int i = 0; i < MAX_FILES; i++) EXPECT_EQ(filOpen(("f" + std::to_string(i) + ".dt").c_str()), i);
  EXPECT_EQ(filOpen("f10.dt"), -1);
  EXPECT_EQ(openSlots(), MAX_FILES);
  ASSERT_EQ(filClose(4), 0);
  EXPECT_EQ(filSlot(4)->handle, 0);
  EXPECT_EQ(filOpen("f10.dt"), 4);
  EXPECT_STREQ(filSlot(4)->name, "f10.dt");
}

TEST_F(RecFile, OpenTakesCountsAndLengthsFromTheHeader) {
  ASSERT_EQ(filCreate("ix.nx0", 16, FILE_INDEX, 1), 0);
  // freeHead 9, root 4, keyCount 30, recCount 12, seqNo 77
  damage("ix.nx0", HDR_FREEHEAD, hex("09000000"));
  // Root, keyCount and recCount lie next to each other, so one patch of twelve bytes sets all
  // three: 4, 0x1e = 30 and 0x0c = 12. freeHead needs its own patch because recLen lies between.
  damage("ix.nx0", HDR_ROOT, hex("04000000 1e000000 0c000000"));
  damage("ix.nx0", HDR_SEQNO, hex("4d000000"));
  int s = filOpen("ix.nx0");
  ASSERT_EQ(s, 0);
  const FileSlot* f = filSlot(s);
  EXPECT_EQ(f->fileType, FILE_INDEX);
  EXPECT_EQ(f->keyLen, 19);
  EXPECT_EQ(f->recLen, 355);
  EXPECT_EQ(f->dups, 1);
  EXPECT_EQ(f->freeHead, 9);
  EXPECT_EQ(f->root, 4);
  EXPECT_EQ(f->keyCount, 30);
  EXPECT_EQ(f->recCount, 12);
  EXPECT_EQ(f->seqNo, 77);
  EXPECT_EQ(f->busy, 0);
  EXPECT_EQ(filCount(s), 30);  // an index counts keys, not nodes
  // The slot holds the stored length of 19; filKeyLen takes off the 3 that duplicates add and
  // gives back the 16 passed to filCreate.
  EXPECT_EQ(filKeyLen(s), 16);
  EXPECT_EQ(filDups(s), 1);
  EXPECT_EQ(filRecLen(s), 355);
  EXPECT_EQ(filEmpty(s), 0);
}

TEST_F(RecFile, CountsAndEmptinessOfADataFile) {
  int s = makeData("d.dt", 12);
  EXPECT_EQ(filCount(s), 0);
  EXPECT_EQ(filEmpty(s), -1);  // -1, not 1
  EXPECT_EQ(filKeyLen(s), 12);
  // No record is written: both functions answer from the slot's count, not from the size of the
  // file. For a data file that count is recCount.
  filSlot(s)->recCount = 3;
  filSlot(s)->keyCount = 99;  // not what a data file counts
  EXPECT_EQ(filCount(s), 3);
  EXPECT_EQ(filEmpty(s), 0);
}

TEST_F(RecFile, OpenRefusesMissingFilesAndOverlongNames) {
  EXPECT_EQ(filOpen("absent.dt"), -1);
  ASSERT_EQ(filCreate("ok.dt", 4, FILE_DATA, 0), 0);
  std::string longName(65, 'x');
  // filCreate would not make a file with this name, so it is written directly. Its contents are a
  // valid header, which leaves the length of the name as the only ground for refusal.
  writeFile(longName, readFile("ok.dt"));
  EXPECT_EQ(filOpen(longName.c_str()), -1);
  plFaultAt(PL_OPEN, 1, PL_FAIL);
  EXPECT_EQ(filOpen("ok.dt"), -1);
  EXPECT_EQ(openSlots(), 0);
  // The injected failure applied to one open only. Getting slot 0 now also shows that none of the
  // refused opens kept a slot.
  EXPECT_EQ(filOpen("ok.dt"), 0);
}

// Each case damages a freshly created file; filOpen must refuse it, leave
// it byte for byte as it was and keep no slot.
TEST_F(RecFile, OpenRefusesDamagedHeaders) {
  // Bytes to put at a header offset. An empty initializer leaves the pointer null, which the loop
  // reads as no second patch.
  struct Patch {
    int off;
    const char* bytes;
  };
  // A bad key length is paired with the record length that belongs to it, so that the length check
  // alone cannot be what refuses the file: 14 * 0 + 89 = 89, 14 * 21 + 89 = 383, 14 * 3 + 89 =
  // 131. Key length 3 with duplicates is bad because nothing remains for the key itself.
  // Conversely, 314 is one more than the 313 that key length 16 requires.
  struct Case {
    const char* what;
    int16_t type, length, dups;
    Patch p1, p2;
  } cases[] = {
      {"in use", FILE_DATA, 20, 0, {HDR_INUSE, "0100"}, {}},
      {"in use, any non-zero value", FILE_INDEX, 8, 0, {HDR_INUSE, "0001"}, {}},
      {"file type 2", FILE_DATA, 20, 0, {HDR_FILETYPE, "0200"}, {}},
      {"file type 0", FILE_INDEX, 8, 0, {HDR_FILETYPE, "0000"}, {}},
      {"data record length 0", FILE_DATA, 20, 0, {HDR_RECLEN, "0000"}, {}},
      {"data record length -1", FILE_DATA, 20, 0, {HDR_RECLEN, "ffff"}, {}},
      {"index key length 0 (recLen 89)", FILE_INDEX, 8, 0, {HDR_KEYLEN, "0000"}, {HDR_RECLEN, "5900"}},
      {"index key length 21 (recLen 383)", FILE_INDEX, 8, 0, {HDR_KEYLEN, "1500"}, {HDR_RECLEN, "7f01"}},
      {"index key length 3 with duplicates (recLen 131)", FILE_INDEX, 8, 1, {HDR_KEYLEN, "0300"},
       {HDR_RECLEN, "8300"}},
      {"index recLen 314 for key length 16", FILE_INDEX, 16, 0, {HDR_RECLEN, "3a01"}, {}},
      {"index recLen 0", FILE_INDEX, 16, 0, {HDR_RECLEN, "0000"}, {}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "bad" + std::to_string(i++);
    ASSERT_EQ(filCreate(name.c_str(), c.length, c.type, c.dups), 0);
    damage(name, static_cast<size_t>(c.p1.off), hex(c.p1.bytes));
    if (c.p2.bytes != nullptr) damage(name, static_cast<size_t>(c.p2.off), hex(c.p2.bytes));
    Bytes before = readFile(name);
    EXPECT_EQ(filOpen(name.c_str()), -1);
    EXPECT_EQ(readFile(name), before);
    EXPECT_EQ(openSlots(), 0);
  }
}

// Allocation counts on from recCount and freeing counts down: a count no
// allocation can reach would overflow them.
TEST_F(RecFile, OpenRefusesARecordCountOutsideTwentyFourBits) {
  // Counts are little-endian: "00000001" is 2^24, just too large, and "ffffff00" is 16,777,215,
  // the largest accepted. The slot is 0 for that last case because the refused files before it
  // held none.
  struct Case {
    const char* what;
    int16_t type;
    const char* count;
    int slot;
  } cases[] = {
      {"data, 2^31 - 1", FILE_DATA, "ffffff7f", -1},
      {"data, -2^31", FILE_DATA, "00000080", -1},
      {"data, -1", FILE_DATA, "ffffffff", -1},
      {"index, 2^24", FILE_INDEX, "00000001", -1},
      {"data, 2^24 - 1", FILE_DATA, "ffffff00", 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "count" + std::to_string(i++);
    ASSERT_EQ(filCreate(name.c_str(), 8, c.type, 0), 0);
    damage(name, HDR_RECCOUNT, hex(c.count));
    int s = filOpen(name.c_str());
    EXPECT_EQ(s, c.slot);
    if (s >= 0) {
      // The file opens at the limit, but the next record would be number 2^24, so allocation has
      // to fail.
      EXPECT_EQ(filAlloc(s), -1);
      EXPECT_EQ(filClose(s), 0);
    }
  }
}

// Insertion counts keys up and deletion down; an index holds at most 14
// keys in each of 16,777,215 nodes.
TEST_F(RecFile, OpenRefusesAKeyCountNoIndexCanReach) {
  // The limit is 14 * 16,777,215 = 234,881,010 = 0x0dfffff2, stored as "f2ffff0d". The case before
  // it is that value plus one; the first three are 2^31 - 1, -2^31 and -1.
  struct Case {
    const char* count;
    int slot;
  } cases[] = {{"ffffff7f", -1}, {"00000080", -1}, {"ffffffff", -1}, {"f3ffff0d", -1}, {"f2ffff0d", 0}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::string name = "keys" + std::to_string(i++);
    ASSERT_EQ(filCreate(name.c_str(), 4, FILE_INDEX, 0), 0);
    damage(name, HDR_KEYCOUNT, hex(c.count));
    int s = filOpen(name.c_str());
    EXPECT_EQ(s, c.slot);
    if (s >= 0) {
      EXPECT_EQ(filCount(s), 14 * MAX_3BYTE);
      EXPECT_EQ(filClose(s), 0);
    }
  }
}

TEST_F(RecFile, OpenRefusesAHeaderShorterThan157Bytes) {
  ASSERT_EQ(filCreate("short.dt", 20, FILE_DATA, 0), 0);
  Bytes h = readFile("short.dt");
  // The missing byte is the last one of seqNo, so every other field is still whole and valid. Even
  // so the file must be refused and not completed on disk.
  h.resize(HEADER_SIZE - 1);
  writeFile("short.dt", h);
  EXPECT_EQ(filOpen("short.dt"), -1);
  EXPECT_EQ(readFile("short.dt"), h);
  writeFile("empty.dt", {});
  EXPECT_EQ(filOpen("empty.dt"), -1);
  EXPECT_EQ(openSlots(), 0);
}

// With duplicates the accepted keys run from 1 to 17, stored as 4 to 20; without them from 1 to
// 20. 32767 is the largest record length an int16_t can hold.
TEST_F(RecFile, OpenAcceptsTheLimitsOfEachType) {
  struct Case {
    int16_t type, length, dups;
  } cases[] = {{FILE_INDEX, 1, 0}, {FILE_INDEX, 20, 0}, {FILE_INDEX, 1, 1},
               {FILE_INDEX, 17, 1}, {FILE_DATA, 1, 0}, {FILE_DATA, 32767, 0}};
  int i = 0;
  for (const Case& c : cases) {
    std::string name = "ok" + std::to_string(i++);
    SCOPED_TRACE(name);
    ASSERT_EQ(filCreate(name.c_str(), c.length, c.type, c.dups), 0);
    int s = filOpen(name.c_str());
    EXPECT_GE(s, 0);
    if (s >= 0) {
      EXPECT_EQ(filClose(s), 0);
    }
  }
}

// ---- Record I/O ------------------------------------------------------------------

TEST_F(RecFile, RecordsLieAfterTheHeaderInNumberOrder) {
  int s = makeData("d.dt", 4);
  Bytes r2 = hex("21 22 23 24"), r1 = hex("11 12 13 14"), r3 = hex("31 32 33 34");
  EXPECT_EQ(filWriteRec(s, 2, r2.data()), 4);
  EXPECT_EQ(filWriteRec(s, 1, r1.data()), 4);
  EXPECT_EQ(filWriteRec(s, 3, r3.data()), 4);
  ASSERT_EQ(filFlush(s), 0);  // record 3, appended, may wait until then
  Bytes file = readFile("d.dt");
  ASSERT_EQ(file.size(), 157u + 12u);
  EXPECT_EQ(toHex(Bytes(file.begin() + 157, file.end())), "11 12 13 14 21 22 23 24 31 32 33 34");
  uint8_t buf[4];
  EXPECT_EQ(filReadRec(s, 2, buf), 4);
  EXPECT_EQ(toHex(Bytes(buf, buf + 4)), "21 22 23 24");
}

TEST_F(RecFile, RecordsThatCannotExistAreNeitherReadNorWritten) {
  int s = makeData("d.dt", 1388, 2);
  Bytes before = readFile("d.dt");
  Bytes rec(1388, 0x5a);
  struct Case {
    const char* what;
    int32_t n;
  } cases[] = {
      {"beyond the end", 3},
      {"record 0", 0},
      {"negative", -1},
      {"offset above 2^31 - 1", 1547180},
      // (n - 1) * 1388 wraps to 4 in 32 bits: a wrapped offset would land
      // inside record 1
      {"offset that wraps in 32 bits", 820004564},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(filReadRec(s, c.n, rec.data()), 0);
    // Record 3 comes right after the two existing ones, where a write is a legal append. It is
    // therefore tested for reading only; the other numbers must fail both ways.
    if (c.n != 3) {
      EXPECT_EQ(filWriteRec(s, c.n, rec.data()), 0);
    }
    EXPECT_EQ(readFile("d.dt"), before);
  }
}

// The offset is 157 + (n - 1) * recLen, and -1 if it does not fit in 31 bits or an argument is not
// positive. With length 1, record 2147483491 starts at exactly 2147483647 and the next one is
// refused. With length 1388, record 1547179 starts at 2147483221 and the one after it would pass
// the limit.
TEST_F(RecFile, RecordOffsetsAreComputedWithoutOverflow) {
  struct Case {
    int32_t n;
    int recLen;
    int64_t offset;
  } cases[] = {
      {1, 1388, 157},         {2, 1388, 1545},          {1547179, 1388, 2147483221},
      {1547180, 1388, -1},    {820004564, 1388, -1},    {0, 1388, -1},
      {INT32_MIN, 1388, -1},  {INT32_MAX, 1, -1},       {2147483491, 1, 2147483647},
      {2147483492, 1, -1},    {1, 0, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(filRecOffset(c.n, c.recLen), c.offset) << "n " << c.n << " recLen " << c.recLen;
}

TEST_F(RecFile, ShortOrFailedTransfersReturnZero) {
  struct Case {
    FaultCase fault;
    bool write;
  } cases[] = {
      {{"short read", PL_READ, PL_SHORT}, false},  {{"failed read", PL_READ, PL_FAIL}, false},
      {{"failed seek on read", PL_SEEK, PL_FAIL}, false}, {{"short write", PL_WRITE, PL_SHORT}, true},
      {{"failed write", PL_WRITE, PL_FAIL}, true},  {{"failed seek on write", PL_SEEK, PL_FAIL}, true},
  };
  int s = makeData("d.dt", 10, 2);  // busy already: the next write goes straight to the record
  Bytes in(10, 0), out(10, 0x77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.what);
    plFaultReset();
    c.fault.inject();
    int got = c.write ? filWriteRec(s, 2, out.data()) : filReadRec(s, 2, in.data());
    EXPECT_EQ(got, 0);
  }
  plFaultReset();
  // The short write left the first half of the record changed.
  Bytes file = readFile("d.dt");
  EXPECT_EQ(toHex(Bytes(file.begin() + 167, file.end())), "77 77 77 77 77 02 02 02 02 02");
}

TEST_F(RecFile, AFullDiskCutsAWriteShort) {
  int s = makeData("d.dt", 10, 2);
  Bytes rec(10, 0x33);
  plDiskSpace(4);
  EXPECT_EQ(filWriteRec(s, 3, rec.data()), 0);
  EXPECT_EQ(filWriteRec(s, 1, rec.data()), 0);  // nothing left at all
  // The four bytes that fitted, appended, waited for that write.
  EXPECT_EQ(readFile("d.dt").size(), 157u + 20u + 4u);
  plDiskSpace(-1);
  EXPECT_EQ(filWriteRec(s, 3, rec.data()), 10);
  Bytes back(10, 0);
  EXPECT_EQ(filReadRec(s, 3, back.data()), 10);
  EXPECT_EQ(back, rec);
}

TEST_F(RecFile, AFullDiskBeforeTheFirstWriteStopsTheInUseMark) {
  int s = makeData("d.dt", 10);
  Bytes rec(10, 0x33);
  // The record's 10 bytes would fit into 100, so the failure below can only come from the mark
  // that has to be written first.
  plDiskSpace(100);  // less than a header
  EXPECT_EQ(filWriteRec(s, 1, rec.data()), 0);
  EXPECT_EQ(readFile("d.dt").size(), 157u);  // nothing of the record written
}

// ---- The in-use protection ---------------------------------------------------------

TEST_F(RecFile, TheFirstWriteMarksTheFileInUseOnceUntilTheNextFlush) {
  // The slot's busy flag decides whether a write has to mark the header: the first write sets it,
  // later ones rely on it, and a flush clears it so that the following write marks again. Calls
  // are compared as differences because the counters already include creation and opening.
  int s = makeData("d.dt", 10);
  Bytes rec(10, 1);
  EXPECT_EQ(field(headerOf("d.dt"), HDR_INUSE, 2), 0);
  uint8_t buf[10];
  EXPECT_EQ(filReadRec(s, 1, buf), 0);  // reading never marks
  EXPECT_EQ(field(headerOf("d.dt"), HDR_INUSE, 2), 0);

  long w = plCalls(PL_WRITE);
  EXPECT_EQ(filWriteRec(s, 1, rec.data()), 10);
  EXPECT_EQ(plCalls(PL_WRITE) - w, 2);  // the mark, then the record
  EXPECT_EQ(field(headerOf("d.dt"), HDR_INUSE, 2), 1);
  EXPECT_EQ(filSlot(s)->busy, 1);

  w = plCalls(PL_WRITE);
  long r = plCalls(PL_READ);
  EXPECT_EQ(filWriteRec(s, 2, rec.data()), 10);
  EXPECT_EQ(plCalls(PL_WRITE) - w, 1);  // the header is not touched again
  EXPECT_EQ(plCalls(PL_READ) - r, 0);

  ASSERT_EQ(filFlush(s), 0);
  EXPECT_EQ(field(headerOf("d.dt"), HDR_INUSE, 2), 0);
  EXPECT_EQ(filSlot(s)->busy, 0);
  w = plCalls(PL_WRITE);
  EXPECT_EQ(filWriteRec(s, 2, rec.data()), 10);
  EXPECT_EQ(plCalls(PL_WRITE) - w, 2);
  EXPECT_EQ(field(headerOf("d.dt"), HDR_INUSE, 2), 1);
}

TEST_F(RecFile, TheMarkChangesOnlyTheInUseFlag) {
  int s = makeData("d.dt", 10, 3);
  ASSERT_EQ(filFlush(s), 0);
  Bytes flushed = headerOf("d.dt");
  // The slot now says 9 while the header on disk says 3. The mark must not carry the 9 along:
  // until a flush, the header keeps the values of the last one.
  filSlot(s)->recCount = 9;
  Bytes rec(10, 4);
  EXPECT_EQ(filWriteRec(s, 4, rec.data()), 10);
  Bytes marked = headerOf("d.dt");
  flushed[HDR_INUSE] = 1;
  EXPECT_EQ(toHex(marked), toHex(flushed));  // still the flushed recCount 3
}

TEST_F(RecFile, AFailedMarkWritesNothingAndIsTriedAgainBeforeTheNextRecord) {
  int s = makeData("d.dt", 10);
  Bytes rec(10, 1);
  // The first write to reach the platform is the mark. Since busy stays 0 when it fails, the next
  // filWriteRec tries the mark again, which accounts for the two writes counted below.
  plFaultAt(PL_WRITE, 1, PL_FAIL);
  EXPECT_EQ(filWriteRec(s, 1, rec.data()), 0);
  EXPECT_EQ(readFile("d.dt").size(), 157u);
  EXPECT_EQ(field(headerOf("d.dt"), HDR_INUSE, 2), 0);
  EXPECT_EQ(filSlot(s)->busy, 0);
  // No record reaches the disk before the mark does.
  long w = plCalls(PL_WRITE);
  EXPECT_EQ(filWriteRec(s, 1, rec.data()), 10);
  EXPECT_EQ(plCalls(PL_WRITE) - w, 2);
  EXPECT_EQ(field(headerOf("d.dt"), HDR_INUSE, 2), 1);
  EXPECT_EQ(filSlot(s)->busy, 1);
}

TEST_F(RecFile, AFileLeftWithUnflushedWritesIsRefusedAndStaysUnchanged) {
  int s = makeData("d.dt", 10, 2);
  ASSERT_EQ(filClose(s), 0);
  // A run that opens, adds record 3 and exits without flushing.
  int status = inChild([] {
    int c = filOpen("d.dt");
    if (c < 0 || filAlloc(c) != 3) return 1;
    Bytes rec(10, 0x33);
    return filWriteRec(c, 3, rec.data()) == 10 ? 0 : 2;
  });
  ASSERT_EQ(status, 0);
  Bytes after = readFile("d.dt");
  EXPECT_EQ(after.size(), 157u + 20u) << "record 3, appended, waited and went with the process";
  EXPECT_EQ(field(after, HDR_INUSE, 2), 1);
  EXPECT_EQ(field(after, HDR_RECCOUNT, 4), 2);  // the count of the last flush
  EXPECT_EQ(filOpen("d.dt"), -1);
  EXPECT_EQ(readFile("d.dt"), after);
  EXPECT_EQ(openSlots(), 0);
}

TEST_F(RecFile, AFileOnlyReadIsNotMarked) {
  int s = makeData("d.dt", 10, 2);
  ASSERT_EQ(filClose(s), 0);
  Bytes before = readFile("d.dt");
  int status = inChild([] {
    int c = filOpen("d.dt");
    uint8_t buf[10];
    // The conditional covers the whole && expression: 0 only if the file opened and all 10 bytes
    // were read.
    return c >= 0 && filReadRec(c, 2, buf) == 10 ? 0 : 1;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(readFile("d.dt"), before);
  EXPECT_EQ(filOpen("d.dt"), 0);
}

// ---- Flush and close ---------------------------------------------------------------

TEST_F(RecFile, FlushWritesTheSlotValuesAndTheOpenNameIntoTheHeader) {
  // Created under a long name, opened under a short one: the name field
  // takes the short one and nothing of the long one survives after it.
  ASSERT_EQ(filCreate("./././ix.nx0", 16, FILE_INDEX, 1), 0);
  damage("ix.nx0", HDR_RESERVED + 10, hex("5a"));  // foreign bytes in the reserved area stay
  int s = filOpen("ix.nx0");
  ASSERT_EQ(s, 0);
  FileSlot* f = filSlot(s);
  // The values use the bytes 01 to 0b once each, so a field written to the wrong place or in the
  // wrong byte order cannot match by chance. 0x030405, for instance, must appear as 05040300.
  f->freeHead = 0x0102;
  f->recCount = 0x030405;
  f->keyCount = 0x0607;
  f->root = 0x08;
  f->seqNo = 0x090a0b;
  // The node length for a stored key length of 19. Writing it puts the file in use, which gives
  // the flush below a mark to clear.
  Bytes node(355, 0);
  ASSERT_EQ(filWriteRec(s, 1, node.data()), 355);
  ASSERT_EQ(filFlush(s), 0);
  Bytes reserved = zeros(60);
  reserved[10] = 0x5a;
  Bytes expect = cat({nameField("ix.nx0"),
                      hex("0700 0100 1300 02010000 6301 08000000 07060000 05040300 0000"), reserved,
                      hex("0100 0b0a0900")});
  EXPECT_EQ(toHex(headerOf("ix.nx0")), toHex(expect));
  EXPECT_EQ(f->busy, 0);
  EXPECT_NE(f->handle, 0);
  // Closing flushes the same values, and the file opens again.
  ASSERT_EQ(filClose(s), 0);
  EXPECT_EQ(toHex(headerOf("ix.nx0")), toHex(expect));
  s = filOpen("ix.nx0");
  ASSERT_EQ(s, 0);
  EXPECT_EQ(filSlot(s)->recCount, 0x030405);
  EXPECT_EQ(filSlot(s)->seqNo, 0x090a0b);
}

TEST_F(RecFile, AFailedFlushKeepsTheSlotOpenAndCanBeRepeated) {
  const FaultCase cases[] = {
      {"header read fails", PL_READ, PL_FAIL},
      {"header read is short", PL_READ, PL_SHORT},
      {"header write fails", PL_WRITE, PL_FAIL},
      {"header write is short", PL_WRITE, PL_SHORT},
  };
  int s = makeData("d.dt", 10, 2);
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    plFaultReset();
    c.inject();
    EXPECT_EQ(filFlush(s), -1);
    plFaultReset();
    EXPECT_NE(filSlot(s)->handle, 0);
    EXPECT_EQ(filSlot(s)->recCount, 2);
    EXPECT_EQ(filFlush(s), 0);
    Bytes h = headerOf("d.dt");
    EXPECT_EQ(field(h, HDR_RECCOUNT, 4), 2);
    EXPECT_EQ(field(h, HDR_INUSE, 2), 0);
    EXPECT_EQ(field(h, HDR_RECLEN, 2), 10);
    writeRec(s, 1, 1);  // in use again for the next case
  }
}

TEST_F(RecFile, AFlushOpensNothingAndKeepsTheFileUsableInItsSlot) {
  int s = makeData("d.dt", 10, 2);
  // Every open from here on would fail: a flush that reopened the file to
  // hand its writes to the system would fail with it.
  plFaultReset();
  plFaultAt(PL_OPEN, 1, PL_FAIL, -1);
  EXPECT_EQ(filFlush(s), 0);
  EXPECT_EQ(plCalls(PL_OPEN), 0);
  plFaultReset();
  EXPECT_EQ(field(headerOf("d.dt"), HDR_INUSE, 2), 0);
  EXPECT_EQ(field(headerOf("d.dt"), HDR_RECCOUNT, 4), 2);
  writeRec(s, 3, 0x33);
  uint8_t buf[10];
  EXPECT_EQ(filReadRec(s, 3, buf), 10);
  EXPECT_EQ(buf[9], 0x33);
  ASSERT_EQ(filClose(s), 0);
  EXPECT_EQ(field(headerOf("d.dt"), HDR_RECCOUNT, 4), 3);
  EXPECT_EQ(readFile("d.dt").size(), 157u + 30u);
}

TEST_F(RecFile, FlushKeepsTheHandleItSynced) {
  int s = makeData("d.dt", 10, 1);
  long opens = plCalls(PL_OPEN), closes = plCalls(PL_CLOSE);
  ASSERT_EQ(filFlush(s), 0);
  EXPECT_EQ(plCalls(PL_OPEN) - opens, 0);
  EXPECT_EQ(plCalls(PL_CLOSE) - closes, 0);
  writeRec(s, 2, 2);
  ASSERT_EQ(filFlush(s), 0);
  EXPECT_EQ(readFile("d.dt").size(), 157u + 20u);
}

TEST_F(RecFile, AFailedCloseAfterTheFlushStillFreesTheSlot) {
  int s = makeData("d.dt", 10, 1);
  // The flush closes nothing; the close proper fails.
  plFaultAt(PL_CLOSE, 1, PL_FAIL);
  // The result reports the failed close although the header was flushed before it. There is
  // nothing left to retry, as the slot is already free.
  EXPECT_EQ(filClose(s), -1);
  plFaultReset();
  EXPECT_EQ(field(headerOf("d.dt"), HDR_INUSE, 2), 0);
  // The descriptor is gone either way; the slot must not keep it.
  EXPECT_EQ(filSlot(s)->handle, 0);
  // The open succeeds because the flush had cleared the in-use mark, and it gets the same slot
  // because that one is free again.
  EXPECT_EQ(filOpen("d.dt"), s);
}

}  // namespace
