// newsystem: a C++17 program that embeds the conversion's layout. It works
// on the database of a version-3 system, as dbmove writes it, through the
// engine's interface and the layout tables of <dbmove/layout.h>.
//
//   newsystem NAME            lists the database NAME that dbmove made
//   newsystem NAME --create   first creates NAME as dbmove would and adds
//                             three version-2 records converted on the way
//                             (mvBuildRecord)
//
// It checks that the key directory is the conversion's, walks the records
// in the order of index 1, shows the key fields and the two numbers at the
// end of each record, asks index 2 for each record's entry, and checks that
// the walk met btCount records. Exits 0 when all held, 1 with a message.
//
//   c++ -std=c++17 newsystem.cpp $(pkg-config --cflags --libs dbmove-engine)
#include <dbmove/db.h>
#include <dbmove/layout.h>
#include <dbmove/version.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// The two 32-bit numbers that end an old record, and where they land.
constexpr int OLD_NUMBER_A = 825;
constexpr int OLD_NUMBER_B = 829;

// The engine's reason for the failure goes with the message.
int fail(const std::string& what) {
  std::fprintf(stderr, "newsystem: %s: %s\n", what.c_str(), btErrorText(btError()));
  return 1;
}

// The field of the old record that starts at from.
const MvField* oldField(int from) {
  for (int i = 0; i < MV_RECORD.count; i++)
    if (MV_RECORD.fields[i].from == from) return &MV_RECORD.fields[i];
  return nullptr;
}

// A text field of the new layout, by the offset of one of its bytes.
std::string text(const uint8_t* rec, int offset) {
  const MvField* f = mvFieldAtNew(MV_RECORD, offset);
  const char* p = reinterpret_cast<const char*>(rec) + f->to;
  return std::string(p, strnlen(p, static_cast<size_t>(f->size)));
}

// Puts s into the old record's text field that the new key k comes from.
void putKeyText(uint8_t* oldRec, int k, const char* s) {
  const MvField* f = mvFieldAtNew(MV_RECORD, MV_NEW_KEYS[k].offset);
  std::memcpy(oldRec + f->from, s, strnlen(s, static_cast<size_t>(f->size - 1)));
}

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool isConversionLayout(const KeyDir& dir) {
  if (dir.nKeys != MV_NEW_NKEYS) return false;
  for (int k = 0; k < MV_NEW_NKEYS; k++)
    if (dir.defs[k].offset != MV_NEW_KEYS[k].offset || dir.defs[k].length != MV_NEW_KEYS[k].length) return false;
  return true;
}

int create(const std::string& name) {
  if (btTryCreate(name.c_str(), NEW_RECLEN, MV_NEW_KEYS, MV_NEW_DUPS) != 1) return fail("cannot create " + name);

  int h = btOpen(name.c_str());
  if (h <= 0) return fail("the new database " + name + " does not open");
  static const char* const SAMPLES[][3] = {
      {"Andersen", "Market", "Bridge"}, {"Okafor", "Harbour", "Mill"}, {"Lindqvist", "Abbey", "Bridge"}};
  uint32_t number = 100;
  for (const auto& s : SAMPLES) {
    uint8_t oldRec[OLD_RECLEN] = {};
    for (int k = 0; k < MV_NEW_NKEYS; k++) putKeyText(oldRec, k, s[k]);
    put32(oldRec + OLD_NUMBER_A, number++);
    put32(oldRec + OLD_NUMBER_B, number++);
    uint8_t rec[NEW_RECLEN];
    mvBuildRecord(oldRec, rec);
    if (btAdd(h, rec) != 1) return fail("btAdd refused a sample record");
  }
  if (btClose(h) != 1) return fail("btClose could not write " + name + " completely");
  std::printf("created %s with %zu records\n", name.c_str(), std::size(SAMPLES));
  return 0;
}

int list(const std::string& name) {
  int h = btOpen(name.c_str());
  if (h <= 0) return fail("cannot open " + name + " (missing, or marked in use)");
  // The record buffers below are NEW_RECLEN bytes: only a database with the
  // conversion's key directory is taken to have that record length.
  KeyDir dir;
  if (btKeyDirOf(h, &dir) != 1 || !isConversionLayout(dir)) {
    (void)btClose(h);  // only read
    return fail(name + " does not have the key directory of a converted system");
  }
  int32_t count = btCount(h);
  if (count < 0) {
    (void)btClose(h);  // only read
    return fail(name + ": the data file and its indexes disagree");
  }
  if (btSetInx(h, 1) == -1) return fail("btSetInx refused the handle");

  int32_t seen = 0;
  const int numberA = oldField(OLD_NUMBER_A)->to;
  const int numberB = oldField(OLD_NUMBER_B)->to;
  uint8_t rec[NEW_RECLEN];
  if (btFirst(h, rec) == 1) {
    do {
      seen++;
      int32_t n = btCurrent(h, nullptr);
      std::printf("record %d: %-16s %-16s %-16s %u %u\n", static_cast<int>(n), text(rec, MV_NEW_KEYS[0].offset).c_str(),
                  text(rec, MV_NEW_KEYS[1].offset).c_str(), text(rec, MV_NEW_KEYS[2].offset).c_str(),
                  static_cast<unsigned>(get32(rec + numberA)), static_cast<unsigned>(get32(rec + numberB)));
      // Index 2 holds the record under the first bytes of its field.
      uint8_t key[KEY_BUFFER] = {};
      std::memcpy(key, rec + MV_NEW_KEYS[2].offset, static_cast<size_t>(MV_NEW_KEYS[2].length));
      if (btFindInx(h, 2, key, n) != n) {
        (void)btClose(h);  // only read
        return fail("record " + std::to_string(n) + " has no entry in index 2");
      }
    } while (seen <= count && btNext(h, rec) == 1 && btStatus() != NAV_LAST);
  }
  (void)btClose(h);  // only read
  if (seen != count)
    return fail("the walk met " + std::to_string(seen) + " records, btCount says " + std::to_string(count));
  std::printf("%s: %d records in the order of index 1 (engine %s)\n", name.c_str(), static_cast<int>(count),
              DBMOVE_VERSION);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool make = argc == 3 && std::strcmp(argv[2], "--create") == 0;
  if (argc != 2 && !make) {
    std::fprintf(stderr, "usage: newsystem NAME [--create]\n");
    return 2;
  }
  if (make && create(argv[1]) != 0) return 1;
  return list(argv[1]);
}
