// What both yardsticks share: reading every live record of an old data file
// with large sequential reads (record 1, the key directory, and the records
// of the free chain are skipped), the three keys of a new record, and the
// order of the new indexes (case-insensitive over a..z, then by arrival).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/layout.h"
#include "recfile/recfile.h"

namespace bench {

// The length of each key of the new database (MV_NEW_KEYS), and where key
// k lies in a new record.
constexpr int KEY_TEXT = 16;
inline int keyOffset(int k) { return MV_NEW_KEYS[k].offset; }

[[noreturn]] inline void die(const char* prog, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", prog, what.c_str());
  std::exit(1);
}

// Calls each(recNo, oldRecord) for every live record of NAME.dt in file
// order. Exits with a message when the file cannot be read.
template <typename Each>
void forEachOldRecord(const char* prog, const std::string& name, Each each) {
  std::string file = name + ".dt";
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) die(prog, "can't open " + file);
  uint8_t raw[HEADER_SIZE];
  FileHeader h;
  if (std::fread(raw, 1, HEADER_SIZE, f) != HEADER_SIZE) die(prog, "can't read the header of " + file);
  filDecodeHeader(raw, &h);
  if (h.fileType != FILE_DATA || h.recLen != OLD_RECLEN) die(prog, file + " is not an old data file");
  std::vector<uint8_t> buf(static_cast<size_t>(OLD_RECLEN) * 4096);
  std::vector<bool> isFree;
  // The free chain first, so that its records are skipped.
  for (int32_t n = h.freeHead, steps = 0; n > 0 && steps <= MAX_3BYTE; steps++) {
    if (static_cast<size_t>(n) >= isFree.size()) isFree.resize(static_cast<size_t>(n) + 1);
    if (isFree[static_cast<size_t>(n)]) break;
    isFree[static_cast<size_t>(n)] = true;
    uint8_t link[4];
    if (std::fseek(f, static_cast<long>(filRecOffset(n, OLD_RECLEN)), SEEK_SET) != 0 ||
        std::fread(link, 1, 4, f) != 4)
      break;
    n = get32(link);
  }
  std::fseek(f, HEADER_SIZE, SEEK_SET);
  int32_t recNo = 1;
  size_t got;
  while ((got = std::fread(buf.data(), OLD_RECLEN, 4096, f)) > 0) {
    for (size_t i = 0; i < got; i++, recNo++) {
      if (recNo == 1) continue;
      if (static_cast<size_t>(recNo) < isFree.size() && isFree[static_cast<size_t>(recNo)]) continue;
      each(recNo, buf.data() + i * OLD_RECLEN);
    }
  }
  std::fclose(f);
}

inline int fold(uint8_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// The text of a key: its first 16 bytes up to the first NUL.
inline std::string keyText(const uint8_t* rec, int k) {
  const char* p = reinterpret_cast<const char*>(rec + keyOffset(k));
  return std::string(p, strnlen(p, KEY_TEXT));
}

struct KeyEntry {
  uint8_t key[KEY_TEXT];
  int32_t recNo;
  int32_t seq;  // arrival, which orders equal keys
};

inline bool keyLess(const KeyEntry& a, const KeyEntry& b) {
  for (int i = 0; i < KEY_TEXT; i++) {
    int d = fold(a.key[i]) - fold(b.key[i]);
    if (d != 0) return d < 0;
    if (a.key[i] == 0) break;
  }
  return a.seq < b.seq;
}

}  // namespace bench
