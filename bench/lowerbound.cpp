// The lower bound of a conversion: read the old data file, build each new
// record, write the new data file (157-byte header, record 1 for the key
// directory, then the records) and three key lists sorted as the new
// indexes order them (NEW.k0 .. NEW.k2: 16 key bytes and the 4-byte record
// number per entry). No B-tree: the least work that yields the same data in
// the same orders. Every output file is synced before the program exits.
//
// usage: lowerbound OLD NEW
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/oldsys.h"

namespace {

const char* PROG = "lowerbound";

FILE* createOut(const std::string& name) {
  FILE* f = std::fopen(name.c_str(), "wbx");
  if (f == nullptr) bench::die(PROG, "can't create " + name);
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  return f;
}

void put(FILE* f, const void* p, size_t n, const std::string& name) {
  if (std::fwrite(p, 1, n, f) != n) bench::die(PROG, "can't write " + name);
}

void finish(FILE* f, const std::string& name) {
  if (std::fflush(f) != 0 || fsync(fileno(f)) != 0 || std::fclose(f) != 0) bench::die(PROG, "can't write " + name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OLD NEW\n", PROG);
    return 2;
  }
  const std::string newDt = std::string(argv[2]) + ".dt";
  FILE* out = createOut(newDt);
  uint8_t header[HEADER_SIZE] = {};
  put16(header + HDR_SEVEN, 7);
  put16(header + HDR_FILETYPE, FILE_DATA);
  put16(header + HDR_KEYLEN, NEW_RECLEN);
  put16(header + HDR_RECLEN, NEW_RECLEN);
  put(out, header, sizeof header, newDt);
  static uint8_t newRec[NEW_RECLEN];
  put(out, newRec, NEW_RECLEN, newDt);  // record 1: the key directory's place

  std::vector<bench::KeyEntry> keys[MV_NEW_NKEYS];
  int32_t written = 1, seq = 0;
  bench::forEachOldRecord(PROG, argv[1], [&](int32_t, const uint8_t* oldRec) {
    mvBuildRecord(oldRec, newRec);
    put(out, newRec, NEW_RECLEN, newDt);
    written++;
    seq++;
    for (int k = 0; k < MV_NEW_NKEYS; k++) {
      bench::KeyEntry e;
      std::memcpy(e.key, newRec + bench::keyOffset(k), bench::KEY_TEXT);
      e.recNo = written;
      e.seq = seq;
      keys[k].push_back(e);
    }
  });
  // The final counts, as a closing header would hold them.
  put32(header + HDR_RECCOUNT, written);
  if (std::fflush(out) != 0 || pwrite(fileno(out), header, HEADER_SIZE, 0) != HEADER_SIZE)
    bench::die(PROG, "can't write " + newDt);
  finish(out, newDt);

  for (int k = 0; k < MV_NEW_NKEYS; k++) {
    std::sort(keys[k].begin(), keys[k].end(), bench::keyLess);
    const std::string name = std::string(argv[2]) + ".k" + std::to_string(k);
    FILE* f = createOut(name);
    for (const bench::KeyEntry& e : keys[k]) {
      uint8_t entry[bench::KEY_TEXT + 4];
      std::memcpy(entry, e.key, bench::KEY_TEXT);
      put32(entry + bench::KEY_TEXT, e.recNo);
      put(f, entry, sizeof entry, name);
    }
    finish(f, name);
  }
  std::printf("lowerbound: %d records\n", written - 1);
  return 0;
}
