// dbtool check: verifies everything a database promises, reading its files
// directly and never writing them. Each problem is one line "FILE: what is
// wrong", naming the record or node, at most 20 of a kind in a file (then one
// line counts the rest); the last line is "OK" or "N problems found". With
// --json the same as one JSON document.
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

const char* USAGE = "usage: dbtool check NAME [--all] [--json] [--quiet]\n";
const char* HELP =
    "usage: dbtool check NAME [--all] [--json] [--quiet]\n"
    "\n"
    "Verifies the database NAME (NAME.dt, NAME.nx0 ...) without writing to it:\n"
    "the file headers and in-use flags, the key directory, every free chain,\n"
    "every B-tree (order, fill, depth, counts, node numbers), and that the data\n"
    "file and every index agree record for record. Prints one line per problem,\n"
    "naming the file and the record or node (at most 20 of a kind in a file,\n"
    "then a line that counts the rest), then \"OK\" or \"N problems found\".\n"
    "\n"
    "  --all    list every problem\n"
    "  --json   one JSON document instead of text: each problem with its kind,\n"
    "           file, record or node as members\n"
    "  --quiet  print only the last line (with --json: no problems), and no\n"
    "           progress line\n"
    "\n"
    "On a terminal, a line on standard error shows how far the check is.\n"
    "\n"
    "Exit status: 0 sound, 1 problems found, 2 bad usage, NAME.dt unreadable or\n"
    "a folder, or (the database sound) standard output that could not be\n"
    "written.\n";

// Problems of one kind in one file listed one by one before the rest are
// only counted: a cut data file leaves every entry of every index naming a
// record past its end.
constexpr int64_t MAX_LISTED = 20;

// What the lines that count the unlisted problems of a kind say: the one
// and the many. The kinds are those of CheckKind.
struct KindWords {
  const char* name;  // in JSON
  const char* one;
  const char* many;
};
const KindWords KINDS[CK_KINDS] = {
    {"file", "more problem with the file", "more problems with the file"},
    {"header", "more header problem", "more header problems"},
    {"count", "more count that is wrong", "more counts that are wrong"},
    {"key directory", "more key directory problem", "more key directory problems"},
    {"free chain", "more free-chain problem", "more free-chain problems"},
    {"record", "more record cannot be read", "more records cannot be read"},
    {"tree", "more problem of the tree", "more problems of the tree"},
    {"suffix", "more suffix is above the sequence counter", "more suffixes are above the sequence counter"},
    {"stale entry", "more entry names no live record", "more entries name no live record"},
    {"extra entry", "more record has more than one entry", "more records have more than one entry"},
    {"key", "more entry differs from its record's key", "more entries differ from their record's key"},
    {"no entry", "more record of %s has no entry", "more records of %s have no entry"},
};

// Steps of the progress: a data record read, an entry met by the walk of
// a tree, an entry cross-checked (which reads its record's key apart).
constexpr int64_t STEP_RECORD = 1, STEP_TREE = 1, STEP_CROSS = 2;

struct Check {
  std::string base;
  CheckReport report = nullptr;  // every problem listed; nullptr lists none
  void* reportCtx = nullptr;
  bool inUseIsProblem = true;
  int64_t listed = MAX_LISTED;   // of a kind in a file; 0: every one
  int problems = 0;
  // Problems of each kind in the file being checked (one file at a time).
  std::string countedFile;
  int64_t kindCount[CK_KINDS] = {};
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

// The lines that count what was not listed, for the file checked last.
void flushCounts(Check& ck) {
  for (int k = 0; k < CK_KINDS; k++) {
    int64_t more = ck.kindCount[k] - ck.listed;
    ck.kindCount[k] = 0;
    if (ck.listed == 0 || more <= 0 || ck.report == nullptr) continue;
    std::string words = more == 1 ? KINDS[k].one : KINDS[k].many;
    size_t at = words.find("%s");
    if (at != std::string::npos) words.replace(at, 2, ck.data.name);
    std::string text = std::to_string(more) + " " + words;
    CheckProblem line{ck.countedFile.c_str(), k, 0, 0, more, text.c_str()};
    ck.report(ck.reportCtx, line);
  }
}

// One problem of file: record is the data record it concerns, node the
// node or record of an index file (0: none).
void problem(Check& ck, const std::string& file, int kind, int32_t record, int32_t node, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));

void problem(Check& ck, const std::string& file, int kind, int32_t record, int32_t node, const char* fmt, ...) {
  ck.problems++;
  if (file != ck.countedFile) {
    flushCounts(ck);
    ck.countedFile = file;
  }
  if (++ck.kindCount[kind] > ck.listed && ck.listed != 0) return;
  if (ck.report == nullptr) return;
  char msg[300];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  CheckProblem p{file.c_str(), kind, record, node, 0, msg};
  ck.report(ck.reportCtx, p);
}

// The problems of the tree walk and the free chains, by the number they
// name: a node of an index, a record of the data file.
struct FileReport {
  Check* ck;
  const std::string* file;
  int kind;
};

void fileReport(void* ctx, int32_t n, const char* msg) {
  FileReport& r = *static_cast<FileReport*>(ctx);
  bool isData = r.kind == CK_FREE;
  problem(*r.ck, *r.file, r.kind, isData ? n : 0, isData ? 0 : n, "%s", msg);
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
  if (cliIsFolder(f.fd)) {
    problem(ck, n, CK_FILE, 0, 0, "is a folder, not %s", type == FILE_DATA ? "a data file" : "an index file");
    return false;
  }
  if (!f.whole) {
    problem(ck, n, CK_FILE, 0, 0, "%s", rawNoHeader(f).c_str());
    return false;
  }
  const FileHeader& h = f.h;
  if (h.seven != 7) problem(ck, n, CK_HEADER, 0, 0, "header constant is %d, not 7", h.seven);
  if (h.inUse != 0 && ck.inUseIsProblem)
    problem(ck, n, CK_HEADER, 0, 0, "marked in use (written and not closed properly; its header counts may be stale)");
  if (!zeros(f.raw + HDR_RESERVED, HDR_RESERVED_LEN))
    problem(ck, n, CK_HEADER, 0, 0, "reserved header bytes 91..150 are not zero");
  const char* why = rawUnusable(f, type);
  if (why != nullptr) {
    problem(ck, n, CK_HEADER, 0, 0, "%s", why);
    return false;
  }
  if (type == FILE_DATA) {
    if (h.keyLen != h.recLen)
      problem(ck, n, CK_HEADER, 0, 0, "key length %d differs from the record length %d", h.keyLen, h.recLen);
    if (h.root != 0) problem(ck, n, CK_HEADER, 0, 0, "root %d in a data file (should be 0)", h.root);
    if (h.keyCount != 0) problem(ck, n, CK_HEADER, 0, 0, "key count %d in a data file (should be 0)", h.keyCount);
    if (h.dups != 0) problem(ck, n, CK_HEADER, 0, 0, "duplicates flag %d in a data file (should be 0)", h.dups);
    if (h.seqNo != 0) problem(ck, n, CK_HEADER, 0, 0, "sequence counter %d in a data file (should be 0)", h.seqNo);
  } else if (h.dups == 0 && h.seqNo != 0) {
    problem(ck, n, CK_HEADER, 0, 0, "sequence counter %d in an index without duplicates (should be 0)", h.seqNo);
  }
  if (f.partial != 0)
    problem(ck, n, CK_FILE, 0, 0, "file length %lld ends in a partial record of %d bytes after record %d",
            static_cast<long long>(f.length), f.partial, f.records);
  return true;
}

// The data file: header, key directory, free chain and record count; then
// the keys of its live records, for the cross-check.
void checkData(Check& ck) {
  const std::string& n = ck.data.name;
  ck.dataOk = checkHeader(ck, ck.data, FILE_DATA);
  if (!ck.dataOk) return flushCounts(ck);
  const char* why = rawKeyDir(ck.data, &ck.dir);
  if (why != nullptr) problem(ck, n, CK_KEYDIR, 1, 0, "key directory: %s", why);
  ck.dirOk = why == nullptr;
  FileReport r{&ck, &n, CK_FREE};
  int32_t free = 0;
  if (rawDataFreeChain(ck.data, fileReport, &r, &ck.freeMap, &free) == 0 &&
      ck.data.h.recCount != ck.data.records - free) {
    problem(ck, n, CK_COUNT, 0, 0, "record count %d, but the file holds %d records of which %d are free",
            ck.data.h.recCount, ck.data.records, free);
  }
  if (!ck.dirOk) return flushCounts(ck);
  // The cross-check reads each record's key when it meets its entry; a
  // record that cannot be read is named once, here, and its keys count as
  // empty there.
  RawWindow window;
  window.f = &ck.data;
  for (int32_t r = 2; r <= ck.data.records; r++) {
    step(ck, STEP_RECORD);
    if (ck.freeMap[static_cast<size_t>(r)]) continue;
    if (rawWindowRead(&window, r) == nullptr) problem(ck, n, CK_RECORD, r, 0, "record %d cannot be read", r);
  }
  flushCounts(ck);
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
    problem(*s.ck, s.ix->name, CK_SUFFIX, e.recNo, 0, "%s: suffix %d is above the sequence counter %d",
            entryName(*s.ix, e).c_str(), e.suffix, s.ix->h.seqNo);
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
    problem(ck, n, CK_STALE, e.recNo, 0, "%s: record %d is %s", entryName(*c.ix, e).c_str(), e.recNo,
            e.recNo == 0 ? "no record" : "the key directory");
  } else if (e.recNo > ck.data.records) {
    problem(ck, n, CK_STALE, e.recNo, 0, "%s: %s holds only %d records", entryName(*c.ix, e).c_str(), dt.c_str(),
            ck.data.records);
  } else if (ck.freeMap[static_cast<size_t>(e.recNo)]) {
    problem(ck, n, CK_STALE, e.recNo, 0, "%s: record %d of %s is free", entryName(*c.ix, e).c_str(), e.recNo,
            dt.c_str());
  } else {
    size_t r = static_cast<size_t>(e.recNo);
    if (!c.once[r]) {
      c.once[r] = true;
    } else if (!c.more[r]) {
      c.more[r] = true;
      problem(ck, n, CK_EXTRA, e.recNo, 0, "%s: record %d has more than one entry", entryName(*c.ix, e).c_str(),
              e.recNo);
    }
    if (!c.keysComparable) return;
    uint8_t key[KEY_BUFFER];
    recordKey(c, e.recNo, key);
    if (ixKeyCompare(c.textLen, e.key, key) != 0)
      problem(ck, n, CK_KEY, e.recNo, 0, "%s: the record's key is %s", entryName(*c.ix, e).c_str(),
              quoteKey(key).c_str());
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
    problem(ck, n, CK_COUNT, 0, 0, "key count %d, but %s counts %d records (the key directory and %d data records)",
            ix.h.keyCount, dt.c_str(), ck.data.h.recCount, ck.data.h.recCount - 1);
  c.once.assign(static_cast<size_t>(ck.data.records) + 1, false);
  c.more.assign(static_cast<size_t>(ck.data.records) + 1, false);
  // The tree's problems were reported by the first walk.
  (void)walkEntries(ck, STEP_CROSS, ix, nullptr, nullptr, crossEntry, &c);
  for (int32_t r = 2; r <= ck.data.records; r++) {
    if (!liveRecord(ck, r) || c.once[static_cast<size_t>(r)]) continue;
    problem(ck, n, CK_NO_ENTRY, r, 0, "record %d of %s has no entry", r, dt.c_str());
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
    std::string why = rawOpenFailure(n);
    if (listed) why += " (the key directory lists " + std::to_string(ck.dir.nKeys) + " indexes)";
    problem(ck, n, CK_FILE, 0, 0, "%s", why.c_str());
    flushCounts(ck);
    return;
  }
  if (checkHeader(ck, ix, FILE_INDEX)) {
    bool keyLenOk = true;
    if (listed) {
      const KeyDef& def = ck.dir.defs[k];
      int expect = def.length + (ix.h.dups ? SUFFIX_LEN : 0);
      keyLenOk = ix.h.keyLen == expect;
      if (!keyLenOk)
        problem(ck, n, CK_HEADER, 0, 0, "key length %d, but the key directory gives %d bytes (%d with %s)",
                ix.h.keyLen, def.length, expect, ix.h.dups ? "the suffix of duplicates" : "no duplicates");
    }
    FileReport r{&ck, &n, CK_TREE};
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
  flushCounts(ck);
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

const char* checkKindName(int kind) { return kind >= 0 && kind < CK_KINDS ? KINDS[kind].name : "?"; }

int checkWith(const char* base, const CheckOptions& o) {
  Check ck;
  ck.base = base;
  ck.report = o.report;
  ck.reportCtx = o.ctx;
  ck.inUseIsProblem = o.inUseIsProblem;
  ck.listed = o.all ? 0 : MAX_LISTED;
  if (o.progress != nullptr) ck.progress = *o.progress;
  if (!rawOpen(rawDataName(ck.base), &ck.data)) return -1;
  if (ck.progress.start != nullptr) {
    // The key directory is read again by checkData; here only its count.
    KeyDir dir{};
    bool usable = ck.data.whole && rawUnusable(ck.data, FILE_DATA) == nullptr;
    int nKeys = usable && rawKeyDir(ck.data, &dir) == nullptr ? dir.nKeys : 0;
    progressStart(ck.progress.p, ck.progress.start, checkSteps(ck.data.records, nKeys));
    progressShowAs(ck.progress.p, ck.data.records > 1 ? ck.data.records - 1 : 0);
  }
  checkData(ck);
  if (ck.dirOk) {
    for (int k = 0; k < ck.dir.nKeys; k++) checkIndex(ck, k, true);
  } else {
    checkOrphanIndexes(ck);
  }
  flushCounts(ck);
  rawClose(&ck.data);
  if (ck.progress.start != nullptr) progressEnd(ck.progress.p);
  if (o.progress != nullptr) o.progress->done = ck.progress.done;
  return ck.problems;
}

namespace {

struct TextSink {
  CheckSink sink;
  void* ctx;
};

void toText(void* ctx, const CheckProblem& p) {
  TextSink& t = *static_cast<TextSink*>(ctx);
  t.sink(t.ctx, p.file, p.text);
}

}  // namespace

int checkDatabase(const char* base, bool inUseIsProblem, CheckSink sink, void* ctx, CheckProgress* progress) {
  TextSink text{sink, ctx};
  CheckOptions o;
  o.inUseIsProblem = inUseIsProblem;
  o.report = sink != nullptr ? toText : nullptr;
  o.ctx = &text;
  o.progress = progress;
  return checkWith(base, o);
}

namespace {

struct Printer {
  bool json = false;
  bool quiet = false;
  const char* base = nullptr;
  bool started = false;  // JSON: the document's head and lines so far
  int lines = 0;
};

void jsonHead(Printer& pr) {
  if (pr.started) return;
  plOut("{\"database\":%s,\"lines\":[", jsonText(pr.base).c_str());
  pr.started = true;
}

void printLine(void* ctx, const CheckProblem& p) {
  Printer& pr = *static_cast<Printer*>(ctx);
  progressHide();
  std::string line = std::string(p.file) + ": " + p.text;
  if (!pr.json) {
    plOut("%s\n", line.c_str());
    return;
  }
  jsonHead(pr);
  std::string o = pr.lines++ ? ",\n{" : "\n{";
  if (p.more > 0) {
    o += "\"kind\":\"more\",\"of\":" + jsonText(checkKindName(p.kind)) + ",\"file\":" + jsonText(p.file) +
         ",\"count\":" + std::to_string(p.more);
  } else {
    o += "\"kind\":" + jsonText(checkKindName(p.kind)) + ",\"file\":" + jsonText(p.file);
    if (p.record != 0) o += ",\"record\":" + std::to_string(p.record);
    if (p.node != 0) o += ",\"node\":" + std::to_string(p.node);
  }
  plOut("%s,\"text\":%s}", o.c_str(), jsonText(line).c_str());
}

void printSummary(Printer& pr, int problems) {
  if (pr.json) {
    jsonHead(pr);
    plOut("%s],\"problems\":%d,\"sound\":%s}\n", pr.lines ? "\n" : "", problems, problems == 0 ? "true" : "false");
  } else if (problems == 0) {
    plOut("OK\n");
  } else {
    plOut("%d problem%s found\n", problems, problems == 1 ? "" : "s");
  }
}

}  // namespace

int cmdCheck(int argc, char** argv) {
  Printer pr;
  bool all = false;
  const char* name = nullptr;
  for (int a = 1; a < argc; a++) {
    if (cliIsHelp(argv[a])) {
      plOut("%s", HELP);
      return 0;
    }
    if (std::strcmp(argv[a], "--quiet") == 0 || std::strcmp(argv[a], "-q") == 0) pr.quiet = true;
    else if (std::strcmp(argv[a], "--json") == 0) pr.json = true;
    else if (std::strcmp(argv[a], "--all") == 0) all = true;
    else if (int status = cliName(USAGE, "check", argv[a], {&name}); status != 0) return status;
  }
  if (name == nullptr) return cliUsage(USAGE, "check: no database named");
  pr.base = name;
  const std::string dt = rawDataName(name);
  if (cliIsFolder(dt)) {
    plErr("dbtool: %s: is a folder, not a data file\n", dt.c_str());
    return 2;
  }
  progressQuiet(pr.quiet);
  Progress line;
  CheckProgress progress{&line, 0, "check"};
  CheckOptions o;
  o.all = all;
  o.report = pr.quiet ? nullptr : printLine;
  o.ctx = &pr;
  o.progress = &progress;
  int problems = checkWith(name, o);
  if (problems < 0) {
    plErr("dbtool: %s: %s\n", dt.c_str(), rawOpenFailure(dt).c_str());
    return 2;
  }
  printSummary(pr, problems);
  return problems == 0 ? 0 : 1;
}
