// dbtool audit: proves that a version-3 system is what the conversion of a
// version-2 system must be. It rebuilds what the conversion writes with the
// layout tables of convert/layout.h and compares it with what lies on disk:
// every byte of the new header, every record of the old index 0 against the
// new data records in record-number order (field by field), the old live
// records that index 0 does not reach, the new key directory, and the new
// indexes record for record (the verification of check). Both systems are
// only read, also when they are marked in use.
//
// Both walks hold one node per tree level and a few records; what grows with
// the systems is a byte per data record for the free chains and a bit per
// record for what the indexes reach (see check.cpp for the verification).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "convert/layout.h"
#include "platform/coding.h"
#include "platform/platform.h"
#include "tools/dbtool/cli.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/escape.h"
#include "tools/dbtool/progress.h"
#include "tools/dbtool/rawdb.h"

namespace {

const char* USAGE = "usage: dbtool audit OLD NEW [--all] [--json] [--quiet]\n";
const char* HELP =
    "usage: dbtool audit OLD NEW [--all] [--json] [--quiet]\n"
    "\n"
    "Proves that the version-3 system NEW is the conversion of the version-2\n"
    "system OLD, reading both and writing neither (files marked in use are\n"
    "read as they lie, and named on standard error):\n"
    "  - every byte of NEW.hdr against the header built from OLD.hdr;\n"
    "  - every record reached by OLD.nx0, in its order, against the records of\n"
    "    NEW.dt in record-number order, field by field; old records that\n"
    "    OLD.nx0 does not reach (where OLD.dt is marked in use or its free\n"
    "    chain is broken or miscounted, a record whose bytes after its 4-byte\n"
    "    link are all zero counts as free, as recover judges it); the number\n"
    "    of records on both sides;\n"
    "  - the key directory of NEW (fields 0, 27, 183, 16 bytes, duplicates)\n"
    "    and every index of NEW against its records, as check does.\n"
    "Prints one line per difference (at most 20 of a kind, then a count), then\n"
    "\"OK: N records, header and 3 indexes match\" or \"N differences\".\n"
    "\n"
    "  --all    list every difference\n"
    "  --json   one JSON document instead of text: each difference with its\n"
    "           kind, record numbers, field and bytes as members\n"
    "  --quiet  print only the last line (with --json: the whole document),\n"
    "           and no progress line\n"
    "\n"
    "On a terminal, a line on standard error shows how far the audit is.\n"
    "\n"
    "Exit status: 0 NEW is faithful, 1 differences found, 2 bad usage, a\n"
    "system that cannot be read, or (NEW faithful) standard output that could\n"
    "not be written.\n";

// Lines listed of each kind before the rest are only counted.
constexpr int MAX_LISTED = 20;

enum Kind { K_HEADER, K_FIELD, K_MISSING, K_EXTRA, K_SWAPPED, K_UNREACHED, K_COUNT, K_OLDINDEX, K_KEYS, K_INDEX, KINDS };
const char* KIND_NAMES[KINDS] = {"header", "field", "missing", "extra", "swapped",
                                 "unreached", "count", "old index", "key directory", "index"};

// One listed difference: its text, and for JSON its members (record
// numbers, the field, the bytes) rendered as ",\"name\":value" ...
struct Line {
  Kind kind;
  std::string text;
  std::string members;
  bool more = false;  // counts the differences of its kind not listed
};

struct Audit {
  std::string oldBase, newBase;
  int differences = 0;
  int kindCount[KINDS] = {};
  bool all = false;  // list every difference
  std::vector<Line> lines;  // at most MAX_LISTED of each kind
  RawDb old, neu;
  std::vector<uint8_t> oldFree, newFree;  // records on each data file's free chain
  int32_t oldEntries = 0;  // entries of old index 0 that name an old live record
  int32_t newLive = 0;
  Progress line;
  int64_t steps = 0;  // of the progress: see startProgress
};

// Steps of the progress: an entry of the first walk of old index 0, an
// entry paired by the second (two records read and built), then the steps
// of the verification of NEW.
constexpr int64_t STEP_REACHED = 1, STEP_PAIRED = 2;

void step(Audit& a, int64_t steps) {
  a.steps += steps;
  progressStep(&a.line, a.steps);
}

void startProgress(Audit& a) {
  int64_t oldRecords = a.old.data.records > 1 ? a.old.data.records - 1 : 0;
  progressStart(&a.line, "audit",
                oldRecords * (STEP_REACHED + STEP_PAIRED) + checkSteps(a.neu.data.records, MV_NEW_NKEYS));
  progressShowAs(&a.line, oldRecords);
}

void recordRun(int off, int* start, int* end);

// Counts a difference; returns its line when it is listed, for the caller
// to give it its members, else nullptr.
Line* differ(Audit& a, Kind kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

Line* differ(Audit& a, Kind kind, const char* fmt, ...) {
  a.differences++;
  if (++a.kindCount[kind] > MAX_LISTED && !a.all) return nullptr;
  char msg[400];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  a.lines.push_back(Line{kind, msg, ""});
  return &a.lines.back();
}

void num(Line* l, const char* name, long long v) {
  if (l != nullptr) l->members += std::string(",\"") + name + "\":" + std::to_string(v);
}

void str(Line* l, const char* name, const std::string& v) {
  if (l != nullptr) l->members += std::string(",\"") + name + "\":" + jsonText(v);
}

// The part of the new header or a new record that byte off belongs to, as
// members: "field" (the field's kind, "version word", "zero byte" of the
// header or "zero bytes" of a record), "at" and "length".
void partMembers(Line* l, const MvLayout& layout, int off) {
  if (l == nullptr) return;
  const bool header = &layout == &MV_HEADER;
  const MvField* f = mvFieldAtNew(layout, off);
  int start = off, end = off;
  const char* field = header ? "zero byte" : "zero bytes";
  if (f != nullptr) {
    field = mvKindName(f->kind);
    start = f->to;
    end = f->to + f->size - 1;
  } else if (header && (off < 2 || off >= NEW_HDR_SIZE - 2)) {
    field = "version word";
    start = off < 2 ? 0 : NEW_HDR_SIZE - 2;
    end = start + 1;
  } else if (!header) {
    recordRun(off, &start, &end);
  }
  str(l, "field", field);
  num(l, "at", start);
  num(l, "length", end - start + 1);
}

// The first different byte and its two values.
void byteMembers(Line* l, int off, int got, int want) {
  num(l, "byte", off);
  num(l, "got", got);
  num(l, "want", want);
}

// ---- Opening --------------------------------------------------------------------

void noteInUse(const RawFile& f) {
  if (f.whole && f.h.inUse != 0) progressHide();  // the new indexes are opened while the line is shown
  if (f.whole && f.h.inUse != 0)
    plErr("dbtool: %s: marked in use (not closed properly); read as it lies on disk\n", f.name.c_str());
}

// Reads a header file whole (at most limit bytes); returns why it cannot be
// read, with the system's reason, or an empty text.
std::string readHeaderFile(const std::string& name, std::vector<uint8_t>* bytes, int limit) {
  int fd = plOpenRead(name.c_str());
  if (fd < 0) return rawOpenFailure(name);
  bytes->assign(static_cast<size_t>(limit), 0);
  int32_t got = plRead(fd, bytes->data(), limit);
  int err = plError();
  (void)plClose(fd);  // opened for reading only
  if (got < 0) return std::string("cannot be read: ") + plErrorText(err);
  bytes->resize(static_cast<size_t>(got));
  return "";
}

bool cannotRead(const std::string& file, const char* why) {
  plErr("dbtool: %s: %s\n", file.c_str(), why);
  return false;
}

bool openData(const std::string& base, RawDb* db, int16_t recLen, const char* version) {
  if (cliIsFolder(rawDataName(base))) return cannotRead(rawDataName(base), "is a folder, not a data file");
  if (!rawOpenData(base, db, false)) return false;
  noteInUse(db->data);
  if (db->data.h.recLen != recLen) {
    char why[120];
    std::snprintf(why, sizeof why, "holds records of %d bytes, not %d: not a %s database", db->data.h.recLen,
                  recLen, version);
    return cannotRead(db->data.name, why);
  }
  return true;
}

// ---- The header -------------------------------------------------------------------

// The name of byte off of the new header: its field, or what it holds alone.
std::string headerPart(int off) {
  const MvField* f = mvFieldAtNew(MV_HEADER, off);
  char buf[80];
  if (f != nullptr) std::snprintf(buf, sizeof buf, "%s at %d (%d bytes)", mvKindName(f->kind), f->to, f->size);
  else if (off < 2 || off >= NEW_HDR_SIZE - 2) std::snprintf(buf, sizeof buf, "version word at %d", off < 2 ? 0 : NEW_HDR_SIZE - 2);
  else std::snprintf(buf, sizeof buf, "byte %d (always 0)", off);
  return buf;
}

// The first different byte of every part (field, version word, zero byte)
// of two headers or records, one line each; part(off) names the part of a
// byte and first(off) its first byte.
template <typename Name, typename Start>
void compareParts(const uint8_t* want, const uint8_t* got, int n, Name part, Start first,
                  void (*line)(void*, int, const std::string&, int, int, int), void* ctx) {
  for (int off = 0; off < n; off++) {
    if (want[off] == got[off]) continue;
    line(ctx, first(off), part(off), off, got[off], want[off]);
    // The rest of this part is covered by its line.
    int start = first(off);
    while (off + 1 < n && first(off + 1) == start) off++;
  }
}

int headerStart(int off) {
  const MvField* f = mvFieldAtNew(MV_HEADER, off);
  if (f != nullptr) return f->to;
  if (off < 2) return 0;
  if (off >= NEW_HDR_SIZE - 2) return NEW_HDR_SIZE - 2;
  return off;
}

struct HeaderCtx {
  Audit* a;
  const std::string* file;
};

void headerLine(void* ctx, int, const std::string& part, int off, int got, int want) {
  HeaderCtx& h = *static_cast<HeaderCtx*>(ctx);
  Line* l = differ(*h.a, K_HEADER, "%s: %s differs at byte %d: 0x%02x, should be 0x%02x", h.file->c_str(),
                   part.c_str(), off, got, want);
  str(l, "file", *h.file);
  partMembers(l, MV_HEADER, off);
  byteMembers(l, off, got, want);
}

bool auditHeader(Audit& a) {
  std::string oldName = a.oldBase + ".hdr", newName = a.newBase + ".hdr";
  std::vector<uint8_t> oldHdr, newHdr;
  std::string why = readHeaderFile(oldName, &oldHdr, OLD_HDR_SIZE);
  if (!why.empty()) return cannotRead(oldName, why.c_str());
  if (static_cast<int>(oldHdr.size()) < OLD_HDR_SIZE) {
    char cut[80];
    std::snprintf(cut, sizeof cut, "%zu bytes, shorter than a version-2 header (%d)", oldHdr.size(), OLD_HDR_SIZE);
    return cannotRead(oldName, cut);
  }
  if (getU16(oldHdr.data()) == HDR_VERSION3) return cannotRead(oldName, "holds a version-3 header, not version 2");
  why = readHeaderFile(newName, &newHdr, NEW_HDR_SIZE + 1);
  if (!why.empty()) return cannotRead(newName, why.c_str());
  uint8_t want[NEW_HDR_SIZE];
  mvBuildHeader(oldHdr.data(), want);
  int have = static_cast<int>(newHdr.size());
  if (have != NEW_HDR_SIZE) {
    Line* l = differ(a, K_HEADER, "%s: %s bytes long, should be %d", newName.c_str(),
                     have > NEW_HDR_SIZE ? "more than 330" : std::to_string(have).c_str(), NEW_HDR_SIZE);
    str(l, "file", newName);
    if (have < NEW_HDR_SIZE) num(l, "fileLength", have);
    num(l, "wantLength", NEW_HDR_SIZE);
  }
  newHdr.resize(NEW_HDR_SIZE, 0);
  HeaderCtx ctx{&a, &newName};
  compareParts(want, newHdr.data(), have < NEW_HDR_SIZE ? have : NEW_HDR_SIZE, headerPart, headerStart, headerLine,
               &ctx);
  return true;
}

// ---- The records --------------------------------------------------------------------

// The part of a new record that byte off belongs to: its field, or the run
// of zero bytes that no field reaches.
void recordRun(int off, int* start, int* end) {
  const MvField* f = mvFieldAtNew(MV_RECORD, off);
  if (f != nullptr) {
    *start = f->to;
    *end = f->to + f->size - 1;
    return;
  }
  *start = *end = off;
  while (*start > 0 && mvFieldAtNew(MV_RECORD, *start - 1) == nullptr) --*start;
  while (*end + 1 < NEW_RECLEN && mvFieldAtNew(MV_RECORD, *end + 1) == nullptr) ++*end;
}

std::string recordPart(int off) {
  const MvField* f = mvFieldAtNew(MV_RECORD, off);
  char buf[80];
  if (f != nullptr) {
    std::snprintf(buf, sizeof buf, "%s at %d (%d bytes)", mvKindName(f->kind), f->to, f->size);
  } else {
    int start, end;
    recordRun(off, &start, &end);
    if (start == end) std::snprintf(buf, sizeof buf, "zero byte %d", start);
    else std::snprintf(buf, sizeof buf, "zero bytes %d..%d", start, end);
  }
  return buf;
}

int recordStart(int off) {
  // Worked out once for every byte: a damaged record may differ in all of
  // them, and walking a long run of zero bytes again for each of its bytes
  // made one record cost the run's length squared.
  static int starts[NEW_RECLEN];
  static bool known = false;
  if (!known) {
    for (int i = 0; i < NEW_RECLEN; i++) {
      int end;
      recordRun(i, &starts[i], &end);
    }
    known = true;
  }
  return starts[off];
}

struct RecordCtx {
  Audit* a;
  int32_t newRec;
  int32_t oldRec;
};

void recordLine(void* ctx, int, const std::string& part, int off, int got, int want) {
  RecordCtx& r = *static_cast<RecordCtx*>(ctx);
  const char* verb = part.rfind("zero bytes", 0) == 0 ? "differ" : "differs";
  Line* l = differ(*r.a, K_FIELD, "record %d: %s %s at byte %d: 0x%02x, should be 0x%02x (old record %d)", r.newRec,
                   part.c_str(), verb, off, got, want, r.oldRec);
  num(l, "record", r.newRec);
  num(l, "oldRecord", r.oldRec);
  partMembers(l, MV_RECORD, off);
  byteMembers(l, off, got, want);
}

bool same(const uint8_t* x, const uint8_t* y) { return std::memcmp(x, y, NEW_RECLEN) == 0; }

int32_t nextLive(const Audit& a, int32_t r) {
  for (r++; r <= a.neu.data.records; r++) {
    if (!a.newFree[static_cast<size_t>(r)]) return r;
  }
  return 0;
}

// Why an entry of old index 0 names no old live record, or nullptr.
const char* notConvertible(const Audit& a, int32_t recNo) {
  if (recNo < 2) return recNo == 1 ? "the key directory" : "no record";
  if (recNo > a.old.data.records) return "beyond the end of the data file";
  if (a.oldFree[static_cast<size_t>(recNo)]) return "a free record";
  return nullptr;
}

struct OrderCtx {
  Audit* a;
  std::vector<bool>* seen;  // old records reached
  int32_t entry;
};

// Entries that name no old live record are differences themselves; the
// others mark their record as reached.
void markReached(void* ctx, const uint8_t* key, int32_t, int32_t recNo) {
  OrderCtx& o = *static_cast<OrderCtx*>(ctx);
  Audit& a = *o.a;
  o.entry++;
  step(a, STEP_REACHED);
  const char* why = notConvertible(a, recNo);
  if (why != nullptr) {
    Line* l = differ(a, K_OLDINDEX, "%s: entry %d %s names record %d, %s", a.old.index[0].name.c_str(), o.entry,
                     quoteKey(key).c_str(), recNo, why);
    str(l, "file", a.old.index[0].name);
    num(l, "entry", o.entry);
    if (l != nullptr) l->members += ",\"key\":" + jsonKey(key);
    num(l, "oldRecord", recNo);
    return;
  }
  (*o.seen)[static_cast<size_t>(recNo)] = true;
}

void oldTreeProblem(void* ctx, int32_t node, const char* msg) {
  Audit& a = *static_cast<Audit*>(ctx);
  Line* l = differ(a, K_OLDINDEX, "%s: %s", a.old.index[0].name.c_str(), msg);
  str(l, "file", a.old.index[0].name);
  if (node != 0) num(l, "node", node);
}

bool zeroAfterLink(const RawFile& f, int32_t r) {
  std::vector<uint8_t> rec(static_cast<size_t>(f.h.recLen));
  if (!rawRead(f, r, rec.data())) return false;
  for (size_t i = FREE_LINK_SIZE; i < rec.size(); i++) {
    if (rec[i] != 0) return false;
  }
  return true;
}

// Which old records are free. A file left marked in use may hold a stale
// free chain (a head that misses the last records freed, or names a record
// used again since), and so may one whose chain is broken or disagrees
// with the header's count: there, as recover judges such a file, a record
// whose bytes after the 4-byte link are all zero is free and one with data
// after it is not. Returns whether the zero bytes judge.
bool judgeOldFree(Audit& a) {
  int32_t freeCount;
  const RawFile& dt = a.old.data;
  int chainProblems = rawDataFreeChain(dt, nullptr, nullptr, &a.oldFree, &freeCount);
  bool counted = static_cast<int64_t>(dt.h.recCount) + freeCount == dt.records;
  if (dt.h.inUse == 0 && chainProblems == 0 && counted) return false;
  for (int32_t r = 2; r <= dt.records; r++) {
    uint8_t& free = a.oldFree[static_cast<size_t>(r)];
    if (free && !zeroAfterLink(dt, r)) free = 0;
  }
  return true;
}

// The first walk of old index 0: the tree's problems, the entries that name
// no live record, and the old live records no entry reaches.
void walkOldIndex(Audit& a) {
  bool byZeros = judgeOldFree(a);
  std::vector<bool> seen(static_cast<size_t>(a.old.data.records) + 1, false);
  const RawFile& ix = a.old.index[0];
  // The tree check visits the entries in key order holding one node per level.
  TreeView view = rawTreeView(ix);
  OrderCtx o{&a, &seen, 0};
  TreeStats stats{};
  // Each problem reaches the audit through oldTreeProblem.
  (void)ixCheckTree(&view, oldTreeProblem, &a, &stats, markReached, &o);
  const std::string& dt = a.old.data.name;
  std::vector<int32_t> judged;
  for (int32_t r = 2; r <= a.old.data.records; r++) {
    if (a.oldFree[static_cast<size_t>(r)] || seen[static_cast<size_t>(r)]) continue;
    if (byZeros && zeroAfterLink(a.old.data, r)) {
      judged.push_back(r);
      continue;
    }
    Line* l = differ(a, K_UNREACHED, "old record %d of %s is not reached by %s, so it was not converted", r,
                     dt.c_str(), ix.name.c_str());
    num(l, "oldRecord", r);
  }
  if (!judged.empty()) {
    std::string list;
    for (size_t i = 0; i < judged.size() && i < MAX_LISTED; i++) list += (i ? ", " : "") + std::to_string(judged[i]);
    if (judged.size() > MAX_LISTED) list += ", ...";
    progressHide();
    plErr("dbtool: %s: %zu record%s on no sound free chain judged free by %s zero bytes, as recover judges them: %s\n",
          dt.c_str(), judged.size(), judged.size() == 1 ? "" : "s", judged.size() == 1 ? "its" : "their", list.c_str());
  }
}

// The second walk of old index 0 pairs the old records in index order with
// the new live records in number order. Where a pair differs, one step of
// look-ahead tells a missing, an extra or two swapped records from a record
// whose fields differ, so the pairing runs one entry behind the walk: it
// holds the next two entries, two records of each side and a window of new
// records, whatever the number of records.
struct Pairing {
  Audit* a;
  uint8_t oldRec[OLD_RECLEN];
  uint8_t want[2][NEW_RECLEN];
  uint8_t got[2][NEW_RECLEN];
  RawWindow newRecords;
  int32_t pending[2];  // old record numbers of entries i and i + 1
  int held = 0;        // entries in pending
  int32_t i = 0;       // number of entries paired so far (0-based number of pending[0])
  int32_t r = 0;       // the new live record paired with entry i; 0 when none is left
};

// The new record that pending entry k must become; false when it cannot be read.
bool expected(Pairing& p, int k, int slot) {
  if (!rawRead(p.a->old.data, p.pending[k], p.oldRec)) return false;
  mvBuildRecord(p.oldRec, p.want[slot]);
  return true;
}

bool actual(Pairing& p, int32_t r, int slot) {
  const uint8_t* rec = rawWindowRead(&p.newRecords, r);
  if (rec == nullptr) return false;
  std::memcpy(p.got[slot], rec, NEW_RECLEN);
  return true;
}

void consume(Pairing& p, int k) {
  if (k == 1) p.pending[0] = p.pending[1];
  p.held -= k;
  p.i += k;
}

void missing(Pairing& p) {
  Audit& a = *p.a;
  Line* l = differ(a, K_MISSING, "old record %d (entry %d of %s) is missing from %s", p.pending[0], p.i + 1,
                   a.old.index[0].name.c_str(), a.neu.data.name.c_str());
  num(l, "oldRecord", p.pending[0]);
  num(l, "entry", p.i + 1);
}

void extra(Audit& a, int32_t rec) {
  Line* l = differ(a, K_EXTRA, "record %d of %s matches no entry of %s", rec, a.neu.data.name.c_str(),
                   a.old.index[0].name.c_str());
  num(l, "record", rec);
}

void fieldDifferences(Pairing& p) {
  RecordCtx ctx{p.a, p.r, p.pending[0]};
  compareParts(p.want[0], p.got[0], NEW_RECLEN, recordPart, recordStart, recordLine, &ctx);
}

// One step of the pairing for the entry pending[0], with pending[1] as its
// look-ahead when held is 2 (at the end of the walk it may be 1).
void pairStep(Pairing& p) {
  Audit& a = *p.a;
  if (p.r == 0) {
    missing(p);
    return consume(p, 1);
  }
  bool okWant = expected(p, 0, 0);
  bool okGot = actual(p, p.r, 0);
  if (!okWant) {
    num(differ(a, K_OLDINDEX, "old record %d cannot be read", p.pending[0]), "oldRecord", p.pending[0]);
    return consume(p, 1);
  }
  if (!okGot) {
    num(differ(a, K_FIELD, "record %d of %s cannot be read", p.r, a.neu.data.name.c_str()), "record", p.r);
    p.r = nextLive(a, p.r);
    return consume(p, 1);
  }
  if (same(p.want[0], p.got[0])) {
    p.r = nextLive(a, p.r);
    return consume(p, 1);
  }
  int32_t r2 = nextLive(a, p.r);
  bool haveWant1 = p.held == 2 && expected(p, 1, 1);
  bool haveGot1 = r2 != 0 && actual(p, r2, 1);
  if (haveWant1 && haveGot1 && same(p.got[0], p.want[1]) && same(p.got[1], p.want[0])) {
    Line* l = differ(a, K_SWAPPED, "records %d and %d of %s are swapped (old records %d and %d)", p.r, r2,
                     a.neu.data.name.c_str(), p.pending[0], p.pending[1]);
    if (l != nullptr)
      l->members += ",\"records\":[" + std::to_string(p.r) + "," + std::to_string(r2) + "],\"oldRecords\":[" +
                    std::to_string(p.pending[0]) + "," + std::to_string(p.pending[1]) + "]";
    p.r = nextLive(a, r2);
    consume(p, 2);
  } else if (haveWant1 && same(p.got[0], p.want[1])) {
    missing(p);
    consume(p, 1);
  } else if (haveGot1 && same(p.got[1], p.want[0])) {
    extra(a, p.r);
    p.r = r2;
  } else {
    fieldDifferences(p);
    p.r = r2;
    consume(p, 1);
  }
}

void pairEntry(void* ctx, const uint8_t*, int32_t, int32_t recNo) {
  Pairing& p = *static_cast<Pairing*>(ctx);
  step(*p.a, STEP_PAIRED);
  if (notConvertible(*p.a, recNo) != nullptr) return;  // named by the first walk
  p.pending[p.held++] = recNo;
  p.a->oldEntries++;
  while (p.held == 2) pairStep(p);
}

void auditRecords(Audit& a) {
  int32_t freeCount;
  rawDataFreeChain(a.neu.data, nullptr, nullptr, &a.newFree, &freeCount);
  for (int32_t r = nextLive(a, 1); r != 0; r = nextLive(a, r)) a.newLive++;
  Pairing p{};
  p.a = &a;
  p.newRecords.f = &a.neu.data;
  p.r = nextLive(a, 1);
  TreeView view = rawTreeView(a.old.index[0]);
  TreeStats stats{};
  (void)ixCheckTree(&view, nullptr, nullptr, &stats, pairEntry, &p);  // the first walk reported the tree's problems
  while (p.held > 0) pairStep(p);
  for (; p.r != 0; p.r = nextLive(a, p.r)) extra(a, p.r);
  if (a.oldEntries != a.newLive) {
    Line* l = differ(a, K_COUNT, "%s reaches %d records, %s holds %d", a.old.index[0].name.c_str(), a.oldEntries,
                     a.neu.data.name.c_str(), a.newLive);
    num(l, "reached", a.oldEntries);
    num(l, "holds", a.newLive);
  }
}

// ---- The new indexes -------------------------------------------------------------------

void auditKeys(Audit& a) {
  const KeyDir& dir = a.neu.dir;
  const std::string& dt = a.neu.data.name;
  if (dir.nKeys != MV_NEW_NKEYS) {
    Line* l = differ(a, K_KEYS, "%s: key directory lists %d indexes, should be %d", dt.c_str(), dir.nKeys,
                     MV_NEW_NKEYS);
    str(l, "file", dt);
    num(l, "indexes", dir.nKeys);
    num(l, "want", MV_NEW_NKEYS);
  }
  for (int k = 0; k < MV_NEW_NKEYS && k < dir.nKeys; k++) {
    const KeyDef& got = dir.defs[k];
    const KeyDef& want = MV_NEW_KEYS[k];
    if (got.offset != want.offset || got.length != want.length) {
      Line* l = differ(a, K_KEYS, "%s: index %d is over %d:%d, should be %d:%d", dt.c_str(), k, got.offset,
                       got.length, want.offset, want.length);
      str(l, "file", dt);
      num(l, "index", k);
      num(l, "offset", got.offset);
      num(l, "length", got.length);
      num(l, "wantOffset", want.offset);
      num(l, "wantLength", want.length);
    }
    RawFile ix;
    std::string name = rawIndexName(a.newBase, k);
    if (rawOpen(name, &ix)) {
      noteInUse(ix);
      if (ix.whole && ix.h.dups != MV_NEW_DUPS) {
        Line* l = differ(a, K_KEYS, "%s: duplicates flag %d, should be %d", name.c_str(), ix.h.dups, MV_NEW_DUPS);
        str(l, "file", name);
        num(l, "index", k);
        num(l, "dups", ix.h.dups);
        num(l, "want", MV_NEW_DUPS);
      }
      rawClose(&ix);
    }
  }
}

// Every problem of the verification, each a difference of its own: the
// audit lists 20 of its kind itself.
void indexProblem(void* ctx, const CheckProblem& p) {
  Line* l = differ(*static_cast<Audit*>(ctx), K_INDEX, "%s: %s", p.file, p.text);
  str(l, "file", p.file);
  str(l, "check", checkKindName(p.kind));
  if (p.record != 0) num(l, "record", p.record);
  if (p.node != 0) num(l, "node", p.node);
}

// ---- Output ---------------------------------------------------------------------------

void moreLines(Audit& a) {
  for (int k = 0; k < KINDS; k++) {
    int more = a.kindCount[k] - MAX_LISTED;
    if (more <= 0) continue;
    if (a.all) continue;
    char msg[120];
    std::snprintf(msg, sizeof msg, "%d more %s difference%s", more, KIND_NAMES[k], more == 1 ? "" : "s");
    // A kind of its own: it counts differences, it is none.
    a.lines.push_back(Line{static_cast<Kind>(k), msg,
                           ",\"of\":" + jsonText(KIND_NAMES[k]) + ",\"count\":" + std::to_string(more)});
    a.lines.back().more = true;
  }
}

void printText(const Audit& a) {
  for (const Line& l : a.lines) plOut("%s\n", l.text.c_str());
  if (a.differences == 0) plOut("OK: %d records, header and %d indexes match\n", a.oldEntries, MV_NEW_NKEYS);
  else plOut("%d difference%s\n", a.differences, a.differences == 1 ? "" : "s");
}

void printJson(const Audit& a) {
  plOut("{\"old\":%s,\"new\":%s,\"oldRecords\":%d,\"newRecords\":%d,\"faithful\":%s,\"differences\":%d,\"lines\":[",
        jsonText(a.oldBase).c_str(), jsonText(a.newBase).c_str(), a.oldEntries, a.newLive,
        a.differences == 0 ? "true" : "false", a.differences);
  for (size_t i = 0; i < a.lines.size(); i++) {
    const Line& l = a.lines[i];
    plOut("%s\n{\"kind\":%s%s,\"text\":%s}", i ? "," : "", l.more ? "\"more\"" : jsonText(KIND_NAMES[l.kind]).c_str(),
          l.members.c_str(), jsonText(l.text).c_str());
  }
  plOut("%s]}\n", a.lines.empty() ? "" : "\n");
}

int finish(Audit& a, int status) {
  rawCloseDb(&a.old);
  rawCloseDb(&a.neu);
  return status;
}

}  // namespace

int cmdAudit(int argc, char** argv) {
  const char* names[2] = {nullptr, nullptr};
  bool json = false, quiet = false, all = false;
  for (int a = 1; a < argc; a++) {
    if (cliIsHelp(argv[a])) {
      plOut("%s", HELP);
      return 0;
    }
    if (std::strcmp(argv[a], "--json") == 0) json = true;
    else if (std::strcmp(argv[a], "--quiet") == 0 || std::strcmp(argv[a], "-q") == 0) quiet = true;
    else if (std::strcmp(argv[a], "--all") == 0) all = true;
    else if (int status = cliName(USAGE, "audit", argv[a], {&names[0], &names[1]}); status != 0) return status;
  }
  if (names[1] == nullptr) return cliUsage(USAGE, "audit: name the old and the new system");
  progressQuiet(quiet);
  Audit a;
  a.all = all;
  a.oldBase = names[0];
  a.newBase = names[1];
  if (!auditHeader(a)) return 2;
  if (!openData(a.oldBase, &a.old, OLD_RECLEN, "version-2")) return finish(a, 2);
  if (!rawOpenIndex(&a.old, 0, false)) return finish(a, 2);
  noteInUse(a.old.index[0]);
  if (!rawOpen(rawDataName(a.newBase), &a.neu.data)) {
    cannotRead(rawDataName(a.newBase), rawOpenFailure(rawDataName(a.newBase)).c_str());
    return finish(a, 2);
  }
  a.neu.base = a.newBase;
  const char* why = cliIsFolder(a.neu.data.fd) ? "is a folder, not a data file" : rawUnusable(a.neu.data, FILE_DATA);
  if (why != nullptr) {
    cannotRead(a.neu.data.name, why);
    return finish(a, 2);
  }
  noteInUse(a.neu.data);
  if (a.neu.data.h.recLen != NEW_RECLEN) {
    plErr("dbtool: %s: holds records of %d bytes, not %d: not a version-3 database\n", a.neu.data.name.c_str(),
          a.neu.data.h.recLen, NEW_RECLEN);
    return finish(a, 2);
  }
  startProgress(a);
  walkOldIndex(a);
  auditRecords(a);
  // The free maps are done with; the verification keeps its own.
  std::vector<uint8_t>().swap(a.oldFree);
  std::vector<uint8_t>().swap(a.newFree);
  // A damaged key directory is one of the verification's problems.
  if (rawKeyDir(a.neu.data, &a.neu.dir) == nullptr) auditKeys(a);
  CheckProgress verify{&a.line, a.steps, nullptr};
  CheckOptions check;
  check.inUseIsProblem = false;
  check.all = true;
  check.report = indexProblem;
  check.ctx = &a;
  check.progress = &verify;
  checkWith(a.newBase.c_str(), check);
  progressEnd(&a.line);
  moreLines(a);
  if (quiet && !json) a.lines.clear();
  if (json) printJson(a);
  else printText(a);
  return finish(a, a.differences == 0 ? 0 : 1);
}
