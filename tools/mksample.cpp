// mksample: writes a realistic version-2 system for demonstrations and
// tests: NAME.hdr (329 bytes) and a database of 833-byte records made
// through the engine, deterministic for a given seed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/layout.h"
#include "db/db.h"
#include "platform/coding.h"
#include "platform/platform.h"
#include "platform/version.h"
#include "recfile/recfile.h"

namespace {

const char* USAGE =
    "usage: mksample NAME [-n RECORDS] [--seed S] [--indexes K] [--delete D]\n"
    "       mksample --version\n"
    "\n"
    "Writes the version-2 system NAME: NAME.hdr and the database NAME.dt,\n"
    "NAME.nx0 ... of 833-byte records, RECORDS of them (default 2000), from\n"
    "the seed S (default 1). Index 0 lies over the field at 0 (16 bytes);\n"
    "--indexes K gives the database K indexes (1..3: also the fields at 27\n"
    "and 183). --delete D deletes every D-th record afterwards, so that the\n"
    "data file has a free chain. All indexes allow duplicate keys.\n";

// xorshift64*: small, fast and the same everywhere.
struct Rng {
  // Must not be 0: the shifts and xors would keep it 0 and every draw would be 0.
  uint64_t s;
  uint32_t next() {
    // Each draw advances the one state that the header and all records share, so adding, dropping
    // or moving a draw changes the bytes made after it for the same seed.
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return static_cast<uint32_t>((s * 2685821657736338717ULL) >> 32);
  }
  // Gives 0..n-1; n must not be 0.
  uint32_t below(uint32_t n) { return next() % n; }
};

// The literal with \xf1 is split because the 'e' after it is a hex digit and would be taken into
// the escape. The list's length and order decide what a draw picks, so editing it changes the
// samples.
const char* NAMES[] = {"Smith", "SMITH", "smith", "Jones", "Miller", "Brown", "Garcia", "Meyer",
                       "M\xfcller", "Novak", "O'Brien", "de la Cruz", "Lee", "Nguyen", "Kowalski",
                       "Rossi", "Dubois", "Andersen", ("Y\xe1\xf1" "ez"), "Schmidt"};
const char* WORDS[] = {"North", "river", "Oak", "Street", "Lane", "Hill", "Station", "Park",
                       "Caf\xe9", "Market", "Bridge", "Mill", "Garden", "Harbour", "Castle"};

// Taking the array by reference keeps its length N, so the draw follows the list when entries are
// added.
template <size_t N>
const char* pick(Rng& r, const char* (&list)[N]) {
  return list[r.below(N)];
}

// A text field of the given width: text, its NUL, zeros or stray bytes.
void text(Rng& r, uint8_t* f, int width, const std::string& s) {
  // Cuts the text to leave room for its NUL: 20 bytes in a field of width 16 give n = 15 and the
  // NUL at f[15].
  int n = static_cast<int>(s.size()) < width - 1 ? static_cast<int>(s.size()) : width - 1;
  std::memcpy(f, s.data(), static_cast<size_t>(n));
  f[n] = 0;
  // About one field in four gets stray bytes after the NUL; the others keep the zeros that
  // makeRecord put there. The choice costs one draw either way.
  if (r.below(4) == 0) {
    for (int i = n + 1; i < width; i++) f[i] = static_cast<uint8_t>(r.next());
  }
}

std::string phrase(Rng& r, int words) {
  std::string s = pick(r, WORDS);
  for (int i = 1; i < words; i++) s += std::string(" ") + pick(r, WORDS);
  return s;
}

// A record's bytes in the order the seeds of existing samples expect: the
// texts, the 16-bit numbers, the blocks, the bytes the conversion drops,
// then the two 32-bit numbers (the last one the serial).
void makeRecord(Rng& r, int32_t serial, uint8_t* rec) {
  // The caller reuses one buffer, so the previous record has to be wiped; text() relies on these
  // zeros.
  std::memset(rec, 0, OLD_RECLEN);
  std::vector<const MvField*> texts, shorts, blocks, longs;
  std::vector<bool> taken(OLD_RECLEN, false);
  for (int i = 0; i < MV_RECORD.count; i++) {
    const MvField* f = &MV_RECORD.fields[i];
    // The kind is tested before the size, so a 2-byte text or block is not taken for a number.
    // Each group keeps the table's order, which the fixed positions below depend on: at least two
    // texts and two 32-bit numbers are needed.
    if (f->kind == MV_TEXT) texts.push_back(f);
    else if (f->kind == MV_BLOCK) blocks.push_back(f);
    else if (f->size == 2) shorts.push_back(f);
    else longs.push_back(f);
    for (int b = 0; b < f->size; b++) taken[static_cast<size_t>(f->from + b)] = true;
  }
  text(r, rec + texts[0]->from, texts[0]->size, pick(r, NAMES));
  char num[16];
  // Serial 42 becomes "0000042"; the longest 32-bit value still fits num with its NUL.
  std::snprintf(num, sizeof num, "%07d", static_cast<int>(serial));
  text(r, rec + texts[1]->from, texts[1]->size, num);
  // One to three words. The phrase is built before text() runs, so its draws come ahead of the one
  // for stray bytes.
  for (size_t i = 2; i < texts.size(); i++)
    text(r, rec + texts[i]->from, texts[i]->size, phrase(r, 1 + static_cast<int>(r.below(3))));
  for (const MvField* f : shorts) put16(rec + f->from, static_cast<int32_t>(r.next()));
  for (const MvField* f : blocks) {
    for (int i = 0; i < f->size; i++) rec[f->from + i] = static_cast<uint8_t>(r.next());
  }
  // Bytes that no field of the table covers get random values, so they are not simply zero.
  for (int off = 0; off < OLD_RECLEN; off++) {
    if (!taken[static_cast<size_t>(off)]) rec[off] = static_cast<uint8_t>(r.next());
  }
  put32(rec + longs[0]->from, static_cast<int32_t>(r.next()));
  put32(rec + longs[1]->from, serial);
}

void makeHeader(Rng& r, const char* name) {
  uint8_t h[OLD_HDR_SIZE];
  // Random bytes go in first and the known fields over them; whatever is not overwritten below
  // stays random.
  for (uint8_t& b : h) b = static_cast<uint8_t>(r.next());
  put16(h, 2);  // version 2
  // The header's two text fields, each with its NUL.
  std::vector<const MvField*> texts;
  for (int i = 0; i < MV_HEADER.count; i++) {
    if (MV_HEADER.fields[i].kind == MV_TEXT) texts.push_back(&MV_HEADER.fields[i]);
  }
  // The literal's own NUL follows the written one, so the 4 bytes are 'V', '2' and two NULs; the 8
  // bytes of the next copy end in two NULs likewise.
  std::memcpy(h + texts[0]->from, "V2\0", 4);
  std::memcpy(h + texts[1]->from, "SAMPLE\0", 8);
  std::string file = std::string(name) + ".hdr";
  int fd = plCreate(file.c_str());
  // A short write counts as a failure, and so does a failed close.
  if (fd < 0 || plWrite(fd, h, sizeof h) != static_cast<int32_t>(sizeof h) || plClose(fd) != 0) {
    plErr("mksample: can't write %s\n", file.c_str());
    plExit(1);
  }
}

long number(const char* s) {
  char* end;
  long v = std::strtol(s, &end, 10);
  // The empty string needs its own test, because strtol leaves end at its terminating NUL and the
  // second test would let it pass; "12x" stops at 'x' and is refused.
  if (*s == '\0' || *end != '\0' || v < 0) {
    plErr("mksample: bad number '%s'\n%s", s, USAGE);
    plExit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = nullptr;
  long records = 2000, seed = 1, indexes = 1, every = 0;
  for (int a = 1; a < argc; a++) {
    std::string arg = argv[a];
    // An option without its value matches none of the branches that need one and ends in the error
    // branch, since it starts with '-'.
    bool hasValue = a + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      plOut("%s", USAGE);
      return 0;
    } else if (arg == "--version") {
      plOut("mksample %s\n", DBMOVE_VERSION);
      return 0;
    } else if (arg == "-n" && hasValue) records = number(argv[++a]);
    else if (arg == "--seed" && hasValue) seed = number(argv[++a]);
    else if (arg == "--indexes" && hasValue) indexes = number(argv[++a]);
    else if (arg == "--delete" && hasValue) every = number(argv[++a]);
    else if (name == nullptr && arg[0] != '-') name = argv[a];
    else {
      plErr("mksample: unexpected argument '%s'\n%s", arg.c_str(), USAGE);
      return 2;
    }
  }
  if (name == nullptr || indexes < 1 || indexes > 3 || std::strlen(name) > 8) {
    plErr("%s", USAGE);
    return 2;
  }
  // btCreate ends the program without a word when a file exists: say which
  // before anything is written.
  for (const char* ext : {".hdr", ".dt", ".nx0", ".nx1", ".nx2"}) {
    // All five names are tried whatever --indexes says, so a leftover .nx2 stops even a run with
    // one index.
    std::string file = std::string(name) + ext;
    if (filExists(file.c_str())) {
      plErr("mksample: %s exists already\n", file.c_str());
      return 1;
    }
  }
  // Seed 0 gives the state 1; without the + 1 it would be the 0 that the generator can't leave.
  Rng r{static_cast<uint64_t>(seed) * 0x9E3779B97F4A7C15ULL + 1};
  makeHeader(r, name);
  // The old system is indexed by the first of the fields the new one is.
  KeyDef keys[MV_NEW_NKEYS + 1];
  std::copy(MV_NEW_KEYS, MV_NEW_KEYS + MV_NEW_NKEYS + 1, keys);
  // Ends the key list early: with --indexes 1 the end mark goes to keys[1] and only keys[0]
  // remains. The check above keeps indexes at 1..3.
  keys[indexes] = KeyDef{-1, 0};
  btCreate(name, OLD_RECLEN, keys, 1);
  int db = btOpen(name);
  if (db == 0) {
    plErr("mksample: can't open %s\n", name);
    return 1;
  }
  static uint8_t rec[OLD_RECLEN];
  for (long i = 1; i <= records; i++) {
    makeRecord(r, static_cast<int32_t>(i), rec);
    if (btAdd(db, rec) != 1) {
      plErr("mksample: can't add record %ld to %s\n", i, name);
      return 1;
    }
  }
  long deleted = 0;
  if (every > 0) {
    // Record numbers run here from 2 to records + 1: 10 records with --delete 3 try 2, 5, 8 and
    // 11. One that can't be reached or deleted is passed over and not counted.
    for (long n = 2; n <= records + 1; n += every) {
      if (btGoto(db, static_cast<int32_t>(n)) == 1 && btDelete(db) == 1) deleted++;
    }
  }
  // The count is taken while the handle is still open, and the sync result is judged only after
  // btClose, so a failed sync does not skip the close.
  int synced = btSync(db);
  long count = btCount(db);
  int closed = btClose(db);
  if (synced != 1 || closed != 1) {
    plErr("mksample: can't write %s completely\n", name);
    return 1;
  }
  plOut("mksample: %s: %ld records (%ld deleted), %ld index%s\n", name, count, deleted, indexes,
        indexes == 1 ? "" : "es");
  return 0;
}
