// newsystem: a C++17 program that works on the database of a version-3
// system, the layout dbmove writes, through the engine's interface.
//
//   newsystem NAME            lists the database NAME that dbmove made
//   newsystem NAME --create   first creates NAME as dbmove would, with
//                             three sample records
//
// It checks that the key directory is the conversion's, walks the records
// in the order of index 1, shows the key fields and the two numbers at the
// end of each record, asks index 2 for each record's entry, and checks that
// the walk met btCount records. Exits 0 when all held, 1 with a message.
//
//   c++ -std=c++17 newsystem.cpp $(pkg-config --cflags --libs dbmove-engine)
#include <dbmove/db.h>
#include <dbmove/version.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The version-3 record as dbmove writes it: 1388 bytes; twelve text fields
// in the first 214 bytes (each a text ended by a NUL within its width),
// numbers and three 200-byte blocks up to 824, zeros, and two 32-bit
// little-endian numbers at 1380 and 1384. Indexes 0, 1 and 2 lie over the
// first 16 bytes of the text fields at 0, 27 and 183; all allow duplicates.
constexpr int V3_RECLEN = 1388;
struct TextField {
  int offset;
  int width;
};
constexpr TextField V3_KEY_FIELDS[] = {{0, 16}, {27, 16}, {183, 31}};
constexpr int V3_KEY_LEN = 16;
constexpr int V3_NUMBER_A = 1380;
constexpr int V3_NUMBER_B = 1384;
constexpr int V3_KEYS = sizeof V3_KEY_FIELDS / sizeof V3_KEY_FIELDS[0];

int fail(const std::string& what) {
  std::fprintf(stderr, "newsystem: %s\n", what.c_str());
  return 1;
}

std::string text(const uint8_t* rec, TextField f) {
  const char* p = reinterpret_cast<const char*>(rec) + f.offset;
  return std::string(p, strnlen(p, static_cast<size_t>(f.width)));
}

void putText(uint8_t* rec, TextField f, const char* s) {
  std::memcpy(rec + f.offset, s, strnlen(s, static_cast<size_t>(f.width - 1)));
}

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool isConversionLayout(const KeyDir& dir) {
  if (dir.nKeys != V3_KEYS) return false;
  for (int k = 0; k < V3_KEYS; k++)
    if (dir.defs[k].offset != V3_KEY_FIELDS[k].offset || dir.defs[k].length != V3_KEY_LEN) return false;
  return true;
}

bool exists(const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}

int create(const std::string& name) {
  if (exists(name + ".dt")) return fail(name + ".dt exists already");
  KeyDef keys[V3_KEYS + 1];
  for (int k = 0; k < V3_KEYS; k++) keys[k] = KeyDef{static_cast<int16_t>(V3_KEY_FIELDS[k].offset), V3_KEY_LEN};
  keys[V3_KEYS] = KeyDef{-1, 0};
  btCreate(name.c_str(), V3_RECLEN, keys, 1);  // returns only when it succeeded

  int h = btOpen(name.c_str());
  if (h <= 0) return fail("the new database " + name + " does not open");
  static const char* const SAMPLES[][3] = {
      {"Andersen", "Market", "Bridge"}, {"Okafor", "Harbour", "Mill"}, {"Lindqvist", "Abbey", "Bridge"}};
  uint32_t number = 100;
  for (const auto& s : SAMPLES) {
    uint8_t rec[V3_RECLEN] = {};
    for (int k = 0; k < V3_KEYS; k++) putText(rec, V3_KEY_FIELDS[k], s[k]);
    put32(rec + V3_NUMBER_A, number++);
    put32(rec + V3_NUMBER_B, number++);
    if (btAdd(h, rec) != 1) return fail("btAdd refused a sample record");
  }
  btClose(h);
  std::printf("created %s with %zu records\n", name.c_str(), sizeof SAMPLES / sizeof SAMPLES[0]);
  return 0;
}

int list(const std::string& name) {
  int h = btOpen(name.c_str());
  if (h <= 0) return fail("cannot open " + name + " (missing, or marked in use)");
  // The record buffers below are V3_RECLEN bytes: only a database with the
  // conversion's key directory is taken to have that record length.
  if (!isConversionLayout(btSlotOf(h)->keyDir)) {
    btClose(h);
    return fail(name + " does not have the key directory of a converted system");
  }
  int32_t count = btCount(h);
  if (count < 0) {
    btClose(h);
    return fail(name + ": the data file and its indexes disagree");
  }
  if (btSetInx(h, 1) == -1) return fail("btSetInx refused the handle");

  int32_t seen = 0;
  uint8_t rec[V3_RECLEN];
  if (btFirst(h, rec) == 1) {
    do {
      seen++;
      int32_t n = btCurrent(h, nullptr);
      std::printf("record %d: %-16s %-16s %-16s %u %u\n", static_cast<int>(n), text(rec, V3_KEY_FIELDS[0]).c_str(),
                  text(rec, V3_KEY_FIELDS[1]).c_str(), text(rec, V3_KEY_FIELDS[2]).c_str(),
                  static_cast<unsigned>(get32(rec + V3_NUMBER_A)), static_cast<unsigned>(get32(rec + V3_NUMBER_B)));
      // Index 2 holds the record under the first 16 bytes of its field.
      uint8_t key[KEY_BUFFER] = {};
      std::memcpy(key, rec + V3_KEY_FIELDS[2].offset, V3_KEY_LEN);
      if (btFindInx(h, 2, key, n) != n) {
        btClose(h);
        return fail("record " + std::to_string(n) + " has no entry in index 2");
      }
    } while (seen <= count && btNext(h, rec) == 1 && btStatus() != NAV_LAST);
  }
  btClose(h);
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
