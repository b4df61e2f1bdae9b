// mksample: writes a realistic version-2 system for demonstrations and
// tests: NAME.hdr (329 bytes) and a database of 833-byte records made
// through the engine, deterministic for a given seed.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/layout.h"
#include "convert/refusal.h"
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

// Record 1 of a data file holds the key directory; numbers have 24 bits.
constexpr long MAX_RECORDS = 16777214;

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

// False after a line naming the file and the system's reason (and with the
// file, when it was made, removed again).
bool makeHeader(Rng& r, const char* name) {
  uint8_t h[OLD_HDR_SIZE];
  for (uint8_t& b : h) b = static_cast<uint8_t>(r.next());
  put16(h, 2);  // version 2
  // The header's two text fields, each with its NUL.
  std::vector<const MvField*> texts;
  for (int i = 0; i < MV_HEADER.count; i++) {
    if (MV_HEADER.fields[i].kind == MV_TEXT) texts.push_back(&MV_HEADER.fields[i]);
  }
  std::memcpy(h + texts[0]->from, "V2\0", 4);
  std::memcpy(h + texts[1]->from, "SAMPLE\0", 8);
  std::string file = std::string(name) + ".hdr";
  int fd = plCreate(file.c_str());
  bool ok = fd >= 0 && plWrite(fd, h, sizeof h) == static_cast<int32_t>(sizeof h);
  int err = plError();
  if (fd >= 0 && plClose(fd) != 0 && ok) {
    ok = false;
    err = plError();
  }
  if (!ok) {
    plErr("mksample: can't write %s: %s\n", file.c_str(), plErrorText(err));
    if (fd >= 0) (void)plRemove(file.c_str());  // made by this run
  }
  return ok;
}

struct Sample {
  const char* name;
  long records, indexes, every;
  long count = 0, deleted = 0;
  bool headerMade = false, databaseMade = false;  // the files this run made
};

// The database of the sample, its records made from r; false after the
// message.
bool makeDatabase(Rng& r, Sample* s) {
  // The old system is indexed by the first of the fields the new one is.
  KeyDef keys[MV_NEW_NKEYS + 1];
  std::copy(MV_NEW_KEYS, MV_NEW_KEYS + MV_NEW_NKEYS + 1, keys);
  keys[s->indexes] = KeyDef{-1, 0};
  // A create that fails removes what it made, and nothing else.
  if (btTryCreate(s->name, OLD_RECLEN, keys, 1) != 1) {
    plErr("mksample: can't create %s: %s\n", s->name, mvBtReason());
    return false;
  }
  s->databaseMade = true;
  int db = btOpen(s->name);
  if (db == 0) {
    plErr("mksample: can't open %s: %s\n", s->name, mvBtReason());
    return false;
  }
  static uint8_t rec[OLD_RECLEN];
  bool ok = true;
  for (long i = 1; i <= s->records && ok; i++) {
    makeRecord(r, static_cast<int32_t>(i), rec);
    if (btAdd(db, rec) != 1) {
      plErr("mksample: can't add record %ld to %s: %s\n", i, s->name, mvBtReason());
      ok = false;
    }
  }
  if (ok && s->every > 0) {
    for (long n = 2; n <= s->records + 1; n += s->every) {
      if (btGoto(db, static_cast<int32_t>(n)) == 1 && btDelete(db) == 1) s->deleted++;
    }
  }
  if (ok && btSync(db) != 1) {
    plErr("mksample: can't write %s completely: %s\n", s->name, mvBtReason());
    ok = false;
  }
  s->count = btCount(db);
  if (btClose(db) != 1 && ok) {
    plErr("mksample: can't close %s: %s\n", s->name, mvBtReason());
    ok = false;
  }
  return ok;
}

// Bad usage: what is wrong, then the usage text; status 2.
[[noreturn]] void usage(const std::string& wrong) {
  plErr("mksample: %s\n%s", wrong.c_str(), USAGE);
  plExit(2);
}

long number(const char* option, const char* s) {
  char* end;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (*s == '\0' || *end != '\0' || v < 0 || errno != 0)
    usage(std::string(option) + " wants a number of 0 or more, not '" + s + "'");
  return v;
}

// Why name cannot name a version-2 system (at most 8 characters, a folder
// in it included, as dbmove takes it), or empty.
std::string badName(const std::string& name) {
  if (name.empty()) return "the name is empty (the files would be .hdr, .dt ...)";
  if (name.back() == '/') return "'" + name + "' names a folder; give the name of the system in it";
  if (name.size() > 8) return "'" + name + "' has " + std::to_string(name.size()) + " characters; a system name has at most 8";
  for (const char* ext : {".hdr", ".dt", ".nx0", ".nx1", ".nx2", ".nx3", ".nx4"}) {
    size_t n = std::strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0)
      return "give the name without its extension: " + name.substr(0, name.size() - n);
  }
  return "";
}

// What was printed must have reached standard output; otherwise the cause
// is said. For --help and --version the output is the whole work.
int outcome(int status) {
  const int err = plOutFailed();
  if (err == 0) return status;
  plErr("mksample: standard output could not be written%s%s\n", err > 0 ? ": " : "", err > 0 ? plErrorText(err) : "");
  return 1;
}

// What the command line asks for.
struct Request {
  const char* name = nullptr;
  long records = 2000, seed = 1, indexes = 1, every = 0;
};

// Reads the arguments; a bad one ends the program with the usage, --help
// and --version with their answer.
Request parseArgs(int argc, char** argv) {
  Request q;
  for (int a = 1; a < argc; a++) {
    std::string arg = argv[a];
    if (arg == "--help" || arg == "-h") {
      plOut("%s", USAGE);
      plExit(outcome(0));
    } else if (arg == "--version") {
      plOut("mksample %s\n", DBMOVE_VERSION);
      plExit(outcome(0));
    } else if (arg == "-n" || arg == "--seed" || arg == "--indexes" || arg == "--delete") {
      if (a + 1 >= argc) usage(arg + " wants a number after it");
      long v = number(arg.c_str(), argv[++a]);
      if (arg == "-n") q.records = v;
      else if (arg == "--seed") q.seed = v;
      else if (arg == "--indexes") q.indexes = v;
      else q.every = v;
    } else if (q.name == nullptr && (arg.empty() || arg[0] != '-')) {
      q.name = argv[a];
    } else if (arg[0] == '-') {
      usage("unknown option '" + arg + "'");
    } else {
      usage("unexpected argument '" + arg + "' (one name only)");
    }
  }
  return q;
}

// Ends the program with the usage when the request cannot be met.
void refuseBadRequest(const Request& q) {
  if (q.name == nullptr) usage("no name given");
  if (std::string why = badName(q.name); !why.empty()) usage(why);
  if (q.indexes < 1 || q.indexes > 3) usage("--indexes " + std::to_string(q.indexes) + ": a sample has 1 to 3 indexes");
  if (q.records > MAX_RECORDS)
    usage("-n " + std::to_string(q.records) + ": a database holds at most " + std::to_string(MAX_RECORDS) + " records");
}

// btCreate ends the program without a word when a file exists: says which
// before anything is written. True when one does.
bool anyExists(const char* name) {
  for (const char* ext : {".hdr", ".dt", ".nx0", ".nx1", ".nx2"}) {
    std::string file = std::string(name) + ext;
    if (filExists(file.c_str())) {
      plErr("mksample: %s exists already\n", file.c_str());
      return true;
    }
  }
  return false;
}

// Writes the header and the database; false after the message, with the
// files this run made removed.
bool writeSample(const Request& q, Sample* sample) {
  Rng r{static_cast<uint64_t>(q.seed) * 0x9E3779B97F4A7C15ULL + 1};
  sample->headerMade = makeHeader(r, q.name);
  if (sample->headerMade && makeDatabase(r, sample)) return true;
  std::vector<std::string> made;
  if (sample->headerMade) made.push_back(std::string(q.name) + ".hdr");
  if (sample->databaseMade) {
    made.push_back(std::string(q.name) + ".dt");
    for (long k = 0; k < q.indexes; k++) made.push_back(std::string(q.name) + ".nx" + std::to_string(k));
  }
  for (const std::string& f : made) (void)plRemove(f.c_str());
  plErr("mksample: %s: not written; the files this run made are removed\n", q.name);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const Request q = parseArgs(argc, argv);
  refuseBadRequest(q);
  if (anyExists(q.name)) return 1;
  plIgnoreFileSizeSignal();
  Sample sample{q.name, q.records, q.indexes, q.every};
  if (!writeSample(q, &sample)) return 1;
  plOut("mksample: %s: %ld records (%ld deleted), %ld index%s\n", q.name, sample.count, sample.deleted, q.indexes,
        q.indexes == 1 ? "" : "es");
  // The system is written and sound, only the report of it is lost: a
  // failure all the same, with a line that says what is there.
  if (const int err = plOutFailed(); err != 0) {
    plErr("mksample: standard output could not be written%s%s; %s was written all the same\n", err > 0 ? ": " : "",
          err > 0 ? plErrorText(err) : "", q.name);
    return 1;
  }
  return 0;
}
