// dbtool check: verifies everything a database promises, reading its files
// directly and never writing them. Each problem is one line "FILE: what is
// wrong", naming the record or node; the last line is "OK" or "N problems
// found".
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/dbtool/cli.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/escape.h"
#include "tools/dbtool/progress.h"
#include "tools/dbtool/rawdb.h"

namespace {

const char* USAGE = "usage: dbtool check NAME [--quiet]\n";
const char* HELP =
    "usage: dbtool check NAME [--quiet]\n"
    "\n"
    "Verifies the database NAME (NAME.dt, NAME.nx0 ...) without writing to it:\n"
    "the file headers and in-use flags, the key directory, every free chain,\n"
    "every B-tree (order, fill, depth, counts, node numbers), and that the data\n"
    "file and every index agree record for record. Prints one line per problem,\n"
    "naming the file and the record or node, then \"OK\" or \"N problems found\".\n"
    "\n"
    "  --quiet  print only the last line, and no progress line\n"
    "\n"
    "On a terminal, a line on standard error shows how far the check is.\n"
    "\n"
    "Exit status: 0 sound, 1 problems found, 2 bad usage or NAME.dt unreadable.\n";

// Records without an entry listed one by one before the rest are counted.
constexpr int32_t MAX_MISSING_LISTED = 20;

// Steps of the progress: a data record read, an entry met by the walk of
// a tree, an entry cross-checked (which reads its record's key apart).
constexpr int64_t STEP_RECORD = 1, STEP_TREE = 1, STEP_CROSS = 2;

struct Check {
  std::string base;
  CheckSink sink = nullptr;  // every problem line; nullptr prints none
  void* sinkCtx = nullptr;
  bool inUseIsProblem = true;
  int problems = 0;
  RawFile data;
  bool dataOk = false;     // records of the data file can be read
  KeyDir dir{};
  bool dirOk = false;
  std::vector<uint8_t> freeMap;  // data records on the free chain
  CheckProgress progress;        // steps as checkSteps counts them
};

// One step of the work counted by checkSteps.
void step(Check& ck, int64_t steps = 1) {
  ck.progress.done += steps;
  if (ck.progress.p != nullptr) progressStep(ck.progress.p, ck.progress.done);
}

void problem(Check& ck, const std::string& file, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

void problem(Check& ck, const std::string& file, const char* fmt, ...) {
  ck.problems++;
  if (ck.sink == nullptr) return;
  char msg[300];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  ck.sink(ck.sinkCtx, file.c_str(), msg);
}

void printProblem(void*, const char* file, const char* msg) {
  progressHide();
  plOut("%s: %s\n", file, msg);
}

struct FileReport {
  Check* ck;
  const std::string* file;
};

void fileReport(void* ctx, int32_t, const char* msg) {
  FileReport& r = *static_cast<FileReport*>(ctx);
  problem(*r.ck, *r.file, "%s", msg);
}

bool zeros(const uint8_t* p, int n) {
  for (int i = 0; i < n; i++) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The header of one file; true when its records can be read.
bool checkHeader(Check& ck, const RawFile& f, int16_t type) {
  const std::string& n = f.name;
  if (!f.whole) {
    problem(ck, n, "%lld bytes long, shorter than its 157-byte header", static_cast<long long>(f.length));
    return false;
  }
  const FileHeader& h = f.h;
  if (h.seven != 7) problem(ck, n, "header constant is %d, not 7", h.seven);
  if (h.inUse != 0 && ck.inUseIsProblem) problem(ck, n, "marked in use (written and not closed properly; its header counts may be stale)");
  if (!zeros(f.raw + HDR_RESERVED, HDR_RESERVED_LEN)) problem(ck, n, "reserved header bytes 91..150 are not zero");
  const char* why = rawUnusable(f, type);
  if (why != nullptr) {
    problem(ck, n, "%s", why);
    return false;
  }
  if (type == FILE_DATA) {
    if (h.keyLen != h.recLen) problem(ck, n, "key length %d differs from the record length %d", h.keyLen, h.recLen);
    if (h.root != 0) problem(ck, n, "root %d in a data file (should be 0)", h.root);
    if (h.keyCount != 0) problem(ck, n, "key count %d in a data file (should be 0)", h.keyCount);
    if (h.dups != 0) problem(ck, n, "duplicates flag %d in a data file (should be 0)", h.dups);
    if (h.seqNo != 0) problem(ck, n, "sequence counter %d in a data file (should be 0)", h.seqNo);
  } else if (h.dups == 0 && h.seqNo != 0) {
    problem(ck, n, "sequence counter %d in an index without duplicates (should be 0)", h.seqNo);
  }
  if (f.partial != 0)
    problem(ck, n, "file length %lld ends in a partial record of %d bytes after record %d",
            static_cast<long long>(f.length), f.partial, f.records);
  return true;
}

// The data file: header, key directory, free chain and record count; then
// the keys of its live records, for the cross-check.
void checkData(Check& ck) {
  const std::string& n = ck.data.name;
  ck.dataOk = checkHeader(ck, ck.data, FILE_DATA);
  if (!ck.dataOk) return;
  const char* why = rawKeyDir(ck.data, &ck.dir);
  if (why != nullptr) problem(ck, n, "key directory: %s", why);
  ck.dirOk = why == nullptr;
  FileReport r{&ck, &n};
  int32_t free = 0;
  if (rawDataFreeChain(ck.data, fileReport, &r, &ck.freeMap, &free) == 0 &&
      ck.data.h.recCount != ck.data.records - free) {
    problem(ck, n, "record count %d, but the file holds %d records of which %d are free", ck.data.h.recCount,
            ck.data.records, free);
  }
  if (!ck.dirOk) return;
  // The cross-check reads each record's key when it meets its entry; a
  // record that cannot be read is named once, here, and its keys count as
  // empty there.
  RawWindow window;
  window.f = &ck.data;
  for (int32_t r = 2; r <= ck.data.records; r++) {
    step(ck, STEP_RECORD);
    if (ck.freeMap[static_cast<size_t>(r)]) continue;
    if (rawWindowRead(&window, r) == nullptr) problem(ck, n, "record %d cannot be read", r);
  }
}

std::string entryName(const RawFile& ix, const RawEntry& e) {
  std::string s = "entry " + quoteKey(e.key);
  if (ix.h.dups) s += " (suffix " + std::to_string(e.suffix) + ")";
  return s + " -> record " + std::to_string(e.recNo);
}

bool liveRecord(const Check& ck, int32_t r) {
  return r >= 2 && r <= ck.data.records && !ck.freeMap[static_cast<size_t>(r)];
}

// One walk over an index: each entry reaches visit as a RawEntry, and
// counts `weight` steps of the progress.
struct EntryWalk {
  Check* ck;
  int64_t weight;
  int textLen;
  void (*visit)(void* ctx, const RawEntry& e);
  void* ctx;
};

void walkEntry(void* ctx, const uint8_t* key, int32_t suffix, int32_t recNo) {
  EntryWalk& w = *static_cast<EntryWalk*>(ctx);
  step(*w.ck, w.weight);
  if (w.visit == nullptr) return;
  RawEntry e{};
  std::memcpy(e.key, key, static_cast<size_t>(w.textLen));
  e.suffix = suffix;
  e.recNo = recNo;
  w.visit(w.ctx, e);
}

// Walks index ix once, reporting the tree's problems to report and every
// entry to visit (either may be nullptr); returns the number of problems.
int walkEntries(Check& ck, int64_t weight, const RawFile& ix, TreeReport report, void* reportCtx,
                void (*visit)(void*, const RawEntry&), void* ctx) {
  const FileHeader& h = ix.h;
  TreeView view = rawTreeView(ix);
  EntryWalk w{&ck, weight, h.dups ? h.keyLen - SUFFIX_LEN : h.keyLen, visit, ctx};
  TreeStats stats{};
  return ixCheckTree(&view, report, reportCtx, &stats, walkEntry, &w);
}

// New duplicates take the next counter value and must sort last, so no
// suffix in the tree may lie above the counter.
struct SuffixCheck {
  Check* ck;
  const RawFile* ix;
  bool print;      // false: only count
  int32_t above = 0;
};

void suffixEntry(void* ctx, const RawEntry& e) {
  SuffixCheck& s = *static_cast<SuffixCheck*>(ctx);
  if (e.suffix <= s.ix->h.seqNo) return;
  s.above++;
  if (s.print)
    problem(*s.ck, s.ix->name, "%s: suffix %d is above the sequence counter %d", entryName(*s.ix, e).c_str(), e.suffix,
            s.ix->h.seqNo);
}

// The cross-check of one index, entry by entry: two bits per data record
// (met once, met more than once) and the one record's key it reads.
struct Cross {
  Check* ck;
  const RawFile* ix;
  KeyDef def;
  int textLen;
  bool keysComparable;
  std::vector<bool> once, more;
};

// The key index def holds for record r, read from the data file; a record
// that cannot be read gives the empty key (it was named by checkData).
void recordKey(const Cross& c, int32_t r, uint8_t key[KEY_BUFFER]) {
  std::memset(key, 0, KEY_BUFFER);
  if (!rawReadPart(c.ck->data, r, c.def.offset, c.def.length, key)) std::memset(key, 0, KEY_BUFFER);
  key[c.def.length] = 0;  // the key as rawMakeKey builds it
}

void crossEntry(void* ctx, const RawEntry& e) {
  Cross& c = *static_cast<Cross*>(ctx);
  Check& ck = *c.ck;
  const std::string& n = c.ix->name;
  const std::string& dt = ck.data.name;
  if (e.recNo == 0 || e.recNo == 1) {
    problem(ck, n, "%s: record %d is %s", entryName(*c.ix, e).c_str(), e.recNo,
            e.recNo == 0 ? "no record" : "the key directory");
  } else if (e.recNo > ck.data.records) {
    problem(ck, n, "%s: %s holds only %d records", entryName(*c.ix, e).c_str(), dt.c_str(), ck.data.records);
  } else if (ck.freeMap[static_cast<size_t>(e.recNo)]) {
    problem(ck, n, "%s: record %d of %s is free", entryName(*c.ix, e).c_str(), e.recNo, dt.c_str());
  } else {
    size_t r = static_cast<size_t>(e.recNo);
    if (!c.once[r]) {
      c.once[r] = true;
    } else if (!c.more[r]) {
      c.more[r] = true;
      problem(ck, n, "%s: record %d has more than one entry", entryName(*c.ix, e).c_str(), e.recNo);
    }
    if (!c.keysComparable) return;
    uint8_t key[KEY_BUFFER];
    recordKey(c, e.recNo, key);
    if (ixKeyCompare(c.textLen, e.key, key) != 0)
      problem(ck, n, "%s: the record's key is %s", entryName(*c.ix, e).c_str(), quoteKey(key).c_str());
  }
}

// Every entry of index k names a live record whose key it holds, once; every
// live record has its entry.
void crossCheck(Check& ck, int k, const RawFile& ix) {
  const std::string& n = ix.name;
  const std::string& dt = ck.data.name;
  Cross c{&ck, &ix, ck.dir.defs[k], ix.h.dups ? ix.h.keyLen - SUFFIX_LEN : ix.h.keyLen, false, {}, {}};
  c.keysComparable = c.textLen == c.def.length;
  if (ix.h.keyCount + 1 != ck.data.h.recCount)
    problem(ck, n, "key count %d, but %s counts %d records (the key directory and %d data records)", ix.h.keyCount,
            dt.c_str(), ck.data.h.recCount, ck.data.h.recCount - 1);
  c.once.assign(static_cast<size_t>(ck.data.records) + 1, false);
  c.more.assign(static_cast<size_t>(ck.data.records) + 1, false);
  // The tree's problems were reported by the first walk.
  (void)walkEntries(ck, STEP_CROSS, ix, nullptr, nullptr, crossEntry, &c);
  int32_t missing = 0;
  for (int32_t r = 2; r <= ck.data.records; r++) {
    if (!liveRecord(ck, r) || c.once[static_cast<size_t>(r)]) continue;
    if (++missing <= MAX_MISSING_LISTED) problem(ck, n, "record %d of %s has no entry", r, dt.c_str());
  }
  // A damaged tree can hide whole subtrees: past the first records, one
  // line says how many more it leaves without an entry.
  if (missing > MAX_MISSING_LISTED) {
    int32_t more = missing - MAX_MISSING_LISTED;
    problem(ck, n, "%d more record%s of %s %s no entry", more, more == 1 ? "" : "s", dt.c_str(), more == 1 ? "has" : "have");
  }
}

// An index is walked once for the tree's own problems (and to count the
// suffixes above the counter), once more to name those suffixes when there
// are any, and once for the cross-check: the lines keep their order (tree,
// suffixes, cross-check) without holding the entries.
void checkIndex(Check& ck, int k, bool listed) {
  RawFile ix;
  std::string n = rawIndexName(ck.base, k);
  if (!rawOpen(n, &ix)) {
    problem(ck, n, "missing or unreadable (the key directory lists %d indexes)", ck.dir.nKeys);
    return;
  }
  if (checkHeader(ck, ix, FILE_INDEX)) {
    bool keyLenOk = true;
    if (listed) {
      const KeyDef& def = ck.dir.defs[k];
      int expect = def.length + (ix.h.dups ? SUFFIX_LEN : 0);
      keyLenOk = ix.h.keyLen == expect;
      if (!keyLenOk)
        problem(ck, n, "key length %d, but the key directory gives %d bytes (%d with %s)", ix.h.keyLen, def.length,
                expect, ix.h.dups ? "the suffix of duplicates" : "no duplicates");
    }
    FileReport r{&ck, &n};
    SuffixCheck suffixes{&ck, &ix, false};
    // Each tree problem reaches the check through fileReport.
    (void)walkEntries(ck, STEP_TREE, ix, fileReport, &r, ix.h.dups ? suffixEntry : nullptr, &suffixes);
    if (suffixes.above > 0) {
      SuffixCheck named{&ck, &ix, true};
      (void)walkEntries(ck, 0, ix, nullptr, nullptr, suffixEntry, &named);  // the tree's problems are already reported
    }
    if (listed && ck.dataOk && keyLenOk) crossCheck(ck, k, ix);
  }
  rawClose(&ix);
}

// Without a key directory the indexes are unknown: check the trees of the
// index files that exist, with nothing to cross-check them against.
void checkOrphanIndexes(Check& ck) {
  for (int k = 0; k < MAX_INDEXES; k++) {
    if (!filExists(rawIndexName(ck.base, k).c_str())) break;
    checkIndex(ck, k, false);
  }
}

}  // namespace

int64_t checkSteps(int32_t records, int nKeys) {
  int64_t r = records > 1 ? records - 1 : 0;
  return r * STEP_RECORD + static_cast<int64_t>(nKeys) * r * (STEP_TREE + STEP_CROSS);
}

int checkDatabase(const char* base, bool inUseIsProblem, CheckSink sink, void* ctx, CheckProgress* progress) {
  Check ck;
  ck.base = base;
  ck.sink = sink;
  ck.sinkCtx = ctx;
  ck.inUseIsProblem = inUseIsProblem;
  if (progress != nullptr) ck.progress = *progress;
  if (!rawOpen(rawDataName(ck.base), &ck.data)) return -1;
  if (ck.progress.start != nullptr) {
    // The key directory is read again by checkData; here only its count.
    KeyDir dir{};
    int nKeys = ck.data.whole && rawUnusable(ck.data, FILE_DATA) == nullptr && rawKeyDir(ck.data, &dir) == nullptr ? dir.nKeys : 0;
    progressStart(ck.progress.p, ck.progress.start, checkSteps(ck.data.records, nKeys));
    progressShowAs(ck.progress.p, ck.data.records > 1 ? ck.data.records - 1 : 0);
  }
  checkData(ck);
  if (ck.dirOk) {
    for (int k = 0; k < ck.dir.nKeys; k++) checkIndex(ck, k, true);
  } else {
    checkOrphanIndexes(ck);
  }
  rawClose(&ck.data);
  if (ck.progress.start != nullptr) progressEnd(ck.progress.p);
  if (progress != nullptr) progress->done = ck.progress.done;
  return ck.problems;
}

int cmdCheck(int argc, char** argv) {
  bool quiet = false;
  const char* name = nullptr;
  for (int a = 1; a < argc; a++) {
    if (cliIsHelp(argv[a])) {
      plOut("%s", HELP);
      return 0;
    }
    if (std::strcmp(argv[a], "--quiet") == 0 || std::strcmp(argv[a], "-q") == 0) quiet = true;
    else if (int status = cliName(USAGE, "check", argv[a], {&name}); status != 0) return status;
  }
  if (name == nullptr) return cliUsage(USAGE, "check: no database named");
  progressQuiet(quiet);
  Progress line;
  CheckProgress progress{&line, 0, "check"};
  int problems = checkDatabase(name, true, quiet ? nullptr : printProblem, nullptr, &progress);
  if (problems < 0) {
    plErr("dbtool: %s: %s\n", rawDataName(name).c_str(), rawOpenFailure(rawDataName(name)).c_str());
    return 2;
  }
  if (problems == 0) plOut("OK\n");
  else plOut("%d problem%s found\n", problems, problems == 1 ? "" : "s");
  return problems == 0 ? 0 : 1;
}
