// dbtool check: verifies everything a database promises, reading its files
// directly and never writing them. Each problem is one line "FILE: what is
// wrong", naming the record or node; the last line is "OK" or "N problems
// found".
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/dbtool/cli.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/escape.h"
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
    "  --quiet  print only the last line\n"
    "\n"
    "Exit status: 0 sound, 1 problems found, 2 bad usage or NAME.dt unreadable.\n";

using Key = std::array<uint8_t, KEY_BUFFER>;

// Records without an entry listed one by one before the rest are counted.
constexpr int32_t MAX_MISSING_LISTED = 20;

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
  // The key of every live data record for every index, built once.
  std::vector<Key> keys[MAX_INDEXES];
};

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

void printProblem(void*, const char* file, const char* msg) { plOut("%s: %s\n", file, msg); }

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
  std::vector<uint8_t> rec(static_cast<size_t>(ck.data.h.recLen));
  for (int k = 0; k < ck.dir.nKeys; k++) ck.keys[k].assign(static_cast<size_t>(ck.data.records) + 1, Key{});
  for (int32_t r = 2; r <= ck.data.records; r++) {
    if (ck.freeMap[static_cast<size_t>(r)]) continue;
    if (!rawRead(ck.data, r, rec.data())) {
      problem(ck, n, "record %d cannot be read", r);
      continue;
    }
    for (int k = 0; k < ck.dir.nKeys; k++) rawMakeKey(rec.data(), ck.dir.defs[k], ck.keys[k][static_cast<size_t>(r)].data());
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

// Every entry of index k names a live record whose key it holds, once; every
// live record has its entry.
void crossCheck(Check& ck, int k, const RawFile& ix, const std::vector<RawEntry>& entries) {
  const std::string& n = ix.name;
  const std::string& dt = ck.data.name;
  const KeyDef& def = ck.dir.defs[k];
  int textLen = ix.h.dups ? ix.h.keyLen - SUFFIX_LEN : ix.h.keyLen;
  bool keysComparable = textLen == def.length;
  if (ix.h.keyCount + 1 != ck.data.h.recCount)
    problem(ck, n, "key count %d, but %s counts %d records (the key directory and %d data records)", ix.h.keyCount,
            dt.c_str(), ck.data.h.recCount, ck.data.h.recCount - 1);
  std::vector<int32_t> seen(static_cast<size_t>(ck.data.records) + 1, 0);
  for (const RawEntry& e : entries) {
    std::string what = entryName(ix, e);
    if (e.recNo == 0 || e.recNo == 1) {
      problem(ck, n, "%s: record %d is %s", what.c_str(), e.recNo, e.recNo == 0 ? "no record" : "the key directory");
    } else if (e.recNo > ck.data.records) {
      problem(ck, n, "%s: %s holds only %d records", what.c_str(), dt.c_str(), ck.data.records);
    } else if (ck.freeMap[static_cast<size_t>(e.recNo)]) {
      problem(ck, n, "%s: record %d of %s is free", what.c_str(), e.recNo, dt.c_str());
    } else {
      if (++seen[static_cast<size_t>(e.recNo)] == 2)
        problem(ck, n, "%s: record %d has more than one entry", what.c_str(), e.recNo);
      const Key& key = ck.keys[k][static_cast<size_t>(e.recNo)];
      if (keysComparable && ixKeyCompare(textLen, e.key, key.data()) != 0)
        problem(ck, n, "%s: the record's key is %s", what.c_str(), quoteKey(key.data()).c_str());
    }
  }
  int32_t missing = 0;
  for (int32_t r = 2; r <= ck.data.records; r++) {
    if (!liveRecord(ck, r) || seen[static_cast<size_t>(r)] != 0) continue;
    if (++missing <= MAX_MISSING_LISTED) problem(ck, n, "record %d of %s has no entry", r, dt.c_str());
  }
  // A damaged tree can hide whole subtrees: past the first records, one
  // line says how many more it leaves without an entry.
  if (missing > MAX_MISSING_LISTED) {
    int32_t more = missing - MAX_MISSING_LISTED;
    problem(ck, n, "%d more record%s of %s %s no entry", more, more == 1 ? "" : "s", dt.c_str(), more == 1 ? "has" : "have");
  }
}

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
    std::vector<RawEntry> entries;
    rawWalkIndex(ix, fileReport, &r, nullptr, &entries);
    // New duplicates take the next counter value and must sort last, so
    // no suffix in the tree may lie above the counter.
    for (const RawEntry& e : entries) {
      if (ix.h.dups && e.suffix > ix.h.seqNo)
        problem(ck, n, "%s: suffix %d is above the sequence counter %d", entryName(ix, e).c_str(), e.suffix, ix.h.seqNo);
    }
    if (listed && ck.dataOk && keyLenOk) crossCheck(ck, k, ix, entries);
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

int checkDatabase(const char* base, bool inUseIsProblem, CheckSink sink, void* ctx) {
  Check ck;
  ck.base = base;
  ck.sink = sink;
  ck.sinkCtx = ctx;
  ck.inUseIsProblem = inUseIsProblem;
  if (!rawOpen(rawDataName(ck.base), &ck.data)) return -1;
  checkData(ck);
  if (ck.dirOk) {
    for (int k = 0; k < ck.dir.nKeys; k++) checkIndex(ck, k, true);
  } else {
    checkOrphanIndexes(ck);
  }
  rawClose(&ck.data);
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
    else if (argv[a][0] == '-') return cliUsage(USAGE, "check: unknown option '%s'", argv[a]);
    else if (name == nullptr) name = argv[a];
    else return cliUsage(USAGE, "check: unexpected argument '%s'", argv[a]);
  }
  if (name == nullptr) return cliUsage(USAGE, "check: no database named");
  int problems = checkDatabase(name, true, quiet ? nullptr : printProblem, nullptr);
  if (problems < 0) {
    plErr("dbtool: %s: %s\n", rawDataName(name).c_str(), rawOpenFailure(rawDataName(name)).c_str());
    return 2;
  }
  if (problems == 0) plOut("OK\n");
  else plOut("%d problem%s found\n", problems, problems == 1 ? "" : "s");
  return problems == 0 ? 0 : 1;
}
