// Reading a database's files directly, read-only and bounds-checked.
#include "tools/dbtool/rawdb.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/coding.h"
#include "platform/platform.h"

namespace {

// Reads the data and index files of a database directly and turns them into records, keys and
// index trees. rawOpen fills a RawFile with the length, the decoded header and the record count;
// the readers check record numbers against that count before they seek. rawUnusable has to accept
// a header before its other fields are relied on, and rawOpenData sets the base name that
// rawOpenIndex needs. Tree and free-chain checks hand callbacks to shared walkers and pass
// problems to a TreeReport. Databases found locked are remembered in one list for the whole run.
bool readRaw(void* ctx, int32_t n, uint8_t* buf) { return rawRead(*static_cast<const RawFile*>(ctx), n, buf); }

// Context for collect. textLen leaves out the duplicate suffix, which arrives as a number of its
// own.
struct Collect {
  std::vector<RawEntry>* entries;
  int textLen;
};

void collect(void* ctx, const uint8_t* key, int32_t suffix, int32_t recNo) {
  Collect& c = *static_cast<Collect*>(ctx);
  RawEntry e{};
  std::memcpy(e.key, key, static_cast<size_t>(c.textLen));
  e.key[c.textLen] = 0;
  e.suffix = suffix;
  e.recNo = recNo;
  c.entries->push_back(e);
}

void reportf(TreeReport report, void* ctx, int32_t n, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

void reportf(TreeReport report, void* ctx, int32_t n, const char* fmt, ...) {
  // Without a report the message is dropped, while the callers still count the problem.
  if (report == nullptr) return;
  char msg[200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  report(ctx, n, msg);
}

}  // namespace

namespace {

std::vector<std::string> heldBases;  // databases named on standard error already

// A writer holds every file of its database: one line names the database.
void noteHeld(const std::string& file) {
  // "a.dt" and "a.nx0" both give "a", so the second file adds no line.
  const size_t dot = file.rfind('.');
  const std::string base = dot == std::string::npos ? file : file.substr(0, dot);
  if (std::find(heldBases.begin(), heldBases.end(), base) != heldBases.end()) return;
  heldBases.push_back(base);
  plErr("dbtool: %s is open in another program, which may be writing it: what is read may be changing\n",
        base.c_str());
}

}  // namespace

// The list is never emptied, so a held file still counts after it is closed; main then turns a
// successful check or audit into status 1.
bool rawHeldSeen() { return !heldBases.empty(); }

std::string rawNoHeader(const RawFile& f) {
  if (f.headerErr != 0) return std::string("its header cannot be read: ") + plErrorText(f.headerErr);
  return std::to_string(f.length) + " bytes long, shorter than its 157-byte header";
}

// False means only that the file could not be opened. A short or unreadable header still returns
// true with whole left false, so callers must ask rawUnusable next.
bool rawOpen(const std::string& name, RawFile* f) {
  *f = RawFile{};
  f->name = name;
  f->fd = plOpenRead(name.c_str());
  if (f->fd < 0) return false;
  // Only a writer's exclusive lock keeps the shared one out.
  if (plLock(f->fd, false) != 0) {
    f->held = true;
    noteHeld(name);
  }
  // Records live at 32-bit offsets: a longer file is read up to there.
  f->length = std::min<int64_t>(plSize(f->fd), static_cast<int64_t>(INT32_MAX) + 1);
  if (f->length < 0) f->length = 0;
  if (f->length < HEADER_SIZE) return true;
  if (plSeek(f->fd, 0) != 0 || plRead(f->fd, f->raw, HEADER_SIZE) != HEADER_SIZE) {
    // A short read may leave no error code. EIO keeps headerErr nonzero, which is how a failed
    // read is told from a file that is too short.
    f->headerErr = plError() != 0 ? plError() : EIO;
    return true;
  }
  f->whole = true;
  filDecodeHeader(f->raw, &f->h);
  // Guards the division. With recLen 100, a 1000-byte file has 843 bytes after its header: 8
  // records and 43 bytes of a partial one.
  if (f->h.recLen >= 1) {
    int64_t body = f->length - HEADER_SIZE;
    f->records = static_cast<int32_t>(body / f->h.recLen);
    f->partial = static_cast<int32_t>(body % f->h.recLen);
  }
  return true;
}

void rawClose(RawFile* f) {
  if (f->fd >= 0) (void)plClose(f->fd);  // opened for reading only
  f->fd = -1;
}

// Returns nullptr for a usable file. The whole test comes first because the header fields are
// decoded only then.
const char* rawUnusable(const RawFile& f, int16_t expectType) {
  if (!f.whole) return f.headerErr != 0 ? "its header cannot be read" : "shorter than its 157-byte header";
  if (f.h.fileType != expectType)
    return expectType == FILE_DATA ? "file type is not 6 (data file)" : "file type is not 1 (index file)";
  return filHeaderProblem(&f.h);
}

// Records count from 1, and a partial one at the end is out of reach. buf must hold recLen bytes;
// a short read is a failure.
bool rawRead(const RawFile& f, int32_t n, uint8_t* buf) {
  if (n < 1 || n > f.records) return false;
  int64_t off = filRecOffset(n, f.h.recLen);
  if (off < 0 || plSeek(f.fd, static_cast<int32_t>(off)) != 0) return false;
  return plRead(f.fd, buf, f.h.recLen) == f.h.recLen;
}

bool rawReadPart(const RawFile& f, int32_t n, int off, int len, uint8_t* buf) {
  // The part must lie inside the record: with recLen 100, offset 90 allows 10 bytes but not 11.
  if (n < 1 || n > f.records || off < 0 || len < 0 || off + len > f.h.recLen) return false;
  int64_t at = filRecOffset(n, f.h.recLen);
  if (at < 0 || plSeek(f.fd, static_cast<int32_t>(at + off)) != 0) return false;
  return plRead(f.fd, buf, len) == len;
}

// The pointer leads into the window's own buffer, so it holds only until a later call refills it.
// Reading upwards is cheap, since a miss loads n and the records after it.
const uint8_t* rawWindowRead(RawWindow* w, int32_t n) {
  const RawFile& f = *w->f;
  size_t recLen = static_cast<size_t>(f.h.recLen);
  if (n >= w->first && n < w->first + w->count) return w->buf.data() + static_cast<size_t>(n - w->first) * recLen;
  constexpr int32_t WINDOW_BYTES = 64 * 1024;
  if (n < 1 || n > f.records || recLen < 1) return nullptr;
  // With recLen 100 this is 655 records; a record longer than 64 KiB still gets a window of one.
  // The next line cuts the window at the last whole record.
  int32_t want = std::max<int32_t>(1, WINDOW_BYTES / f.h.recLen);
  want = std::min(want, f.records - n + 1);
  w->buf.resize(static_cast<size_t>(want) * recLen);
  w->first = n;
  // Emptied before the read, so that a failure leaves no stale records to be served by a later
  // call.
  w->count = 0;
  int64_t off = filRecOffset(n, f.h.recLen);
  int32_t bytes = static_cast<int32_t>(w->buf.size());
  if (off >= 0 && plSeek(f.fd, static_cast<int32_t>(off)) == 0 && plRead(f.fd, w->buf.data(), bytes) == bytes) {
    w->count = want;
  } else if (rawRead(f, n, w->buf.data())) {
    // The window failed as a whole: record n alone may still be readable.
    w->count = 1;
  } else {
    return nullptr;
  }
  return w->buf.data();
}

std::string rawDataName(const std::string& base) { return base + ".dt"; }

std::string rawIndexName(const std::string& base, int k) { return base + ".nx" + std::to_string(k); }

// Goes on after the first match so that every file in the way is named, and tries all possible
// index names, not only those a key directory lists.
bool rawAnyExists(const std::string& base, const char* why) {
  bool any = false;
  std::vector<std::string> names{rawDataName(base)};
  for (int k = 0; k < MAX_INDEXES; k++) names.push_back(rawIndexName(base, k));
  for (const std::string& n : names) {
    if (filExists(n.c_str())) {
      plErr("dbtool: %s exists already: %s\n", n.c_str(), why);
      any = true;
    }
  }
  return any;
}

const char* rawKeyDir(const RawFile& data, KeyDir* dir) {
  *dir = KeyDir{};
  std::vector<uint8_t> rec(static_cast<size_t>(data.h.recLen));
  if (!rawRead(data, 1, rec.data())) return "record 1 (the key directory) is missing";
  const char* problem = btDecodeKeyDir(rec.data(), data.h.recLen, dir);
  // A directory with a problem is left with no keys, so a loop over them does nothing.
  if (problem != nullptr) dir->nKeys = 0;
  return problem;
}

// The field must lie inside rec and be shorter than KEY_BUFFER, to leave room for the ending zero.
// Clearing the buffer first leaves no old bytes after the key.
void rawMakeKey(const uint8_t* rec, const KeyDef& def, uint8_t key[KEY_BUFFER]) {
  std::memset(key, 0, KEY_BUFFER);
  std::memcpy(key, rec + def.offset, static_cast<size_t>(def.length));
  key[def.length] = 0;
}

TreeView rawTreeView(const RawFile& ix) {
  const FileHeader& h = ix.h;
  // The view keeps a pointer to ix, which must outlive it. The cast only fits the untyped context;
  // readRaw turns it back to const.
  return TreeView{h.keyLen, h.dups, h.root, h.keyCount, h.recCount, h.freeHead, ix.records, readRaw,
                  const_cast<RawFile*>(&ix)};
}

int rawWalkIndex(const RawFile& ix, TreeReport report, void* ctx, TreeStats* stats,
                 std::vector<RawEntry>* entries) {
  const FileHeader& h = ix.h;
  TreeView view = rawTreeView(ix);
  // With duplicates, the stored key length includes SUFFIX_LEN bytes that are not text.
  Collect c{entries, h.dups ? h.keyLen - SUFFIX_LEN : h.keyLen};
  TreeStats local{};
  return ixCheckTree(&view, report, ctx, stats != nullptr ? stats : &local, entries ? collect : nullptr, &c);
}

namespace {

// What the walk of a data file's free chain finds beside the chain itself.
struct RawChain {
  const RawFile* data;
  std::vector<uint8_t> rec;
  std::vector<uint8_t>* freeMap;
  int32_t* freeCount;
  TreeReport report;
  void* ctx;
  int problems;
};

// Called for each record on the chain. False ends the walk as unreadable; a record is marked and
// counted only after it was read, so the map holds what was reached before a fault.
bool readRawLink(void* ctx, int32_t n, int32_t* link) {
  auto* c = static_cast<RawChain*>(ctx);
  if (!rawRead(*c->data, n, c->rec.data())) return false;
  *link = get32(c->rec.data());
  (*c->freeMap)[static_cast<size_t>(n)] = 1;
  ++*c->freeCount;
  // Leftover data is reported once per record and does not stop the walk.
  for (size_t i = FREE_LINK_SIZE; i < c->rec.size(); i++) {
    if (c->rec[i] != 0) {
      reportf(c->report, c->ctx, n, "free record %d holds data after its link", n);
      c->problems++;
      break;
    }
  }
  return true;
}

}  // namespace

int rawDataFreeChain(const RawFile& data, TreeReport report, void* ctx, std::vector<uint8_t>* freeMap,
                     int32_t* freeCount) {
  // Indexed by record number, hence one more than the count; slot 0 stays unused.
  freeMap->assign(static_cast<size_t>(data.records) + 1, 0);
  *freeCount = 0;
  int recLen = data.h.recLen;
  // An empty chain needs no room for a link, so this comes before the length check.
  if (data.h.freeHead == 0) return 0;
  if (recLen < FREE_LINK_SIZE) {
    reportf(report, ctx, 0, "record length %d leaves no room for a free-chain link", recLen);
    return 1;
  }
  RawChain c{&data, std::vector<uint8_t>(static_cast<size_t>(recLen)), freeMap, freeCount, report, ctx, 0};
  // One bit per record number: 16 records take 3 bytes, since bit 16 is needed too.
  std::vector<uint8_t> met(static_cast<size_t>(data.records) / 8 + 1, 0);
  FilChainWalk walk;
  // Record 1 is the key directory: a link to it is one outside the chain's
  // records, named as such.
  if (filWalkChain(data.h.freeHead, 2, data.records, FilLinkReader{readRawLink, &c}, met.data(), &walk) == 0)
    return c.problems;
  // The record holding the bad link, or 0 when the header's chain head is itself the bad one.
  const int32_t n = walk.at;
  switch (walk.fault) {
    case FIL_CHAIN_OUTSIDE:
      if (walk.link == 1) reportf(report, ctx, 1, "record 1 (the key directory) is on the free chain");
      else if (n == 0) reportf(report, ctx, 0, "the free-chain head names record %d, outside the file", walk.link);
      else reportf(report, ctx, n, "free record %d links to record %d, outside the file", n, walk.link);
      break;
    case FIL_CHAIN_TWICE: reportf(report, ctx, n, "record %d is on the free chain twice (the chain has a cycle)", n); break;
    default: reportf(report, ctx, n, "free record %d cannot be read", n); break;
  }
  // The walk stops at its first fault, which adds one to the problems readRawLink counted on the
  // way.
  return c.problems + 1;
}

// Opens the file again to get the reason, so the answer describes this second try.
std::string rawOpenFailure(const std::string& name) {
  int fd = plOpenRead(name.c_str());
  if (fd < 0) return std::string("cannot be opened for reading: ") + plErrorText(plError());
  (void)plClose(fd);  // only looked at; it opens now, so the first try met a passing fault
  return "cannot be opened for reading";
}

// A false return can leave the data file open; rawCloseDb closes it. warn governs only the in-use
// message, and that mark does not make the call fail.
bool rawOpenData(const std::string& base, RawDb* db, bool warn) {
  db->base = base;
  std::string name = rawDataName(base);
  if (!rawOpen(name, &db->data)) {
    plErr("dbtool: %s: %s\n", name.c_str(), rawOpenFailure(name).c_str());
    return false;
  }
  const char* problem = rawUnusable(db->data, FILE_DATA);
  if (problem == nullptr) {
    // Only after the header passed, because rawKeyDir sizes its buffer by recLen.
    problem = rawKeyDir(db->data, &db->dir);
    if (problem != nullptr) {
      plErr("dbtool: %s: key directory: %s\n", name.c_str(), problem);
      return false;
    }
  } else {
    plErr("dbtool: %s: %s\n", name.c_str(), problem);
    return false;
  }
  if (warn && db->data.h.inUse != 0)
    plErr("dbtool: %s: marked in use (not closed properly); read as it lies on disk\n", name.c_str());
  return true;
}

// k is not checked here and must be a valid slot of db->index.
bool rawOpenIndex(RawDb* db, int k, bool warn) {
  RawFile& ix = db->index[k];
  std::string name = rawIndexName(db->base, k);
  if (!rawOpen(name, &ix)) {
    plErr("dbtool: %s: %s\n", name.c_str(), rawOpenFailure(name).c_str());
    return false;
  }
  const char* problem = rawUnusable(ix, FILE_INDEX);
  if (problem != nullptr) {
    plErr("dbtool: %s: %s\n", name.c_str(), problem);
    return false;
  }
  if (warn && ix.h.inUse != 0)
    plErr("dbtool: %s: marked in use (not closed properly); read as it lies on disk\n", name.c_str());
  return true;
}

void rawCloseDb(RawDb* db) {
  rawClose(&db->data);
  // Goes over every slot; rawClose skips those with a negative descriptor.
  for (RawFile& ix : db->index) rawClose(&ix);
}
