// Shared verbs of the database tests: make a database, build records with
// keys at their fields, dump what every index holds, and cross-check the
// data file against every index (each live record has exactly one entry
// with its key in every index, and every tree is sound).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "btree/btree.h"
#include "db/db_tools.h"
#include "platform/platform.h"
#include "recfile/recfile.h"
#include "tests/support/testutil.h"

// One index entry: key text (filKeyLen bytes, as stored), its sequence
// suffix (0 in a unique index) and the data record it points to.
struct Entry {
  std::string text;
  int32_t suffix;
  int32_t rec;
  bool operator==(const Entry& o) const { return text == o.text && suffix == o.suffix && rec == o.rec; }
  bool operator<(const Entry& o) const {
    return std::tie(text, rec, suffix) < std::tie(o.text, o.rec, o.suffix);
  }
};

// What one index holds, read through the page cache without moving its
// cursor: problems found by the invariant check and the entries in key
// order.
struct IndexDump {
  int problems = 0;
  std::string firstProblem;
  std::vector<Entry> entries;
};

namespace dbutil {

inline bool readCachedNode(void* ctx, int32_t n, uint8_t* buf) {
  int slot = *static_cast<int*>(ctx);
  const uint8_t* page = pagRead(slot, n);
  if (page == nullptr) return false;
  std::memcpy(buf, page, static_cast<size_t>(filRecLen(slot)));
  return true;
}

inline void noteProblem(void* ctx, int32_t node, const char* problem) {
  auto* d = static_cast<IndexDump*>(ctx);
  if (d->firstProblem.empty()) d->firstProblem = "node " + std::to_string(node) + ": " + problem;
}

struct VisitCtx {
  IndexDump* dump;
  int textLen;
};

inline void collect(void* ctx, const uint8_t* key, int32_t suffix, int32_t recNo) {
  auto* v = static_cast<VisitCtx*>(ctx);
  v->dump->entries.push_back(Entry{std::string(reinterpret_cast<const char*>(key), static_cast<size_t>(v->textLen)), suffix, recNo});
}

}  // namespace dbutil

inline int indexSlotOf(int h, int k) { return btSlotOf(h)->indexSlot[k]; }
inline int nKeysOf(int h) { return btSlotOf(h)->keyDir.nKeys; }
inline int recLenOf(int h) { return filRecLen(btSlotOf(h)->dataSlot); }

inline IndexDump dumpIndex(int h, int k) {
  int slot = indexSlotOf(h, k);
  const FileSlot& s = *filSlot(slot);
  IndexDump d;
  TreeView view{s.keyLen, s.dups, s.root, s.keyCount, s.recCount, s.freeHead, -1, dbutil::readCachedNode, &slot};
  dbutil::VisitCtx v{&d, filKeyLen(slot)};
  d.problems = ixCheckTree(&view, dbutil::noteProblem, &d, nullptr, dbutil::collect, &v);
  return d;
}

// (record number, key text) pairs of an index in key order.
inline std::vector<std::pair<int32_t, std::string>> orderOf(int h, int k) {
  std::vector<std::pair<int32_t, std::string>> out;
  for (const Entry& e : dumpIndex(h, k).entries) out.emplace_back(e.rec, e.text.c_str());
  return out;
}
inline std::vector<int32_t> recsOf(int h, int k) {
  std::vector<int32_t> out;
  for (const Entry& e : dumpIndex(h, k).entries) out.push_back(e.rec);
  return out;
}

// A record of recLen bytes, zero but for the given texts at their offsets.
inline Bytes record(int recLen, const std::vector<std::pair<int, std::string>>& fields) {
  Bytes r(static_cast<size_t>(recLen), 0);
  for (const auto& [off, text] : fields) std::memcpy(r.data() + off, text.data(), text.size());
  return r;
}

// The live data records: every record from 2 up to the end of the data
// file that is not on its free chain; none when the chain is broken
// (then *problem says why).
inline std::vector<int32_t> liveRecords(int h, std::string* problem) {
  const DbSlot& d = *btSlotOf(h);
  int len = recLenOf(h);
  // The length as the engine sees it: appended records may still wait to
  // reach the file.
  int32_t records = std::max(filRecords(d.dataSlot), 0);
  std::vector<bool> isFree(static_cast<size_t>(records) + 1, false);
  Bytes buf(static_cast<size_t>(len));
  for (int32_t n = filSlot(d.dataSlot)->freeHead; n != 0;) {
    if (n < 2 || n > records || isFree[n]) {
      *problem = "free chain broken at record " + std::to_string(n);
      return {};
    }
    isFree[n] = true;
    if (filReadRec(d.dataSlot, n, buf.data()) != len) {
      *problem = "cannot read free record " + std::to_string(n);
      return {};
    }
    n = get32(buf.data());
  }
  std::vector<int32_t> live;
  for (int32_t n = 2; n <= records; n++)
    if (!isFree[n]) live.push_back(n);
  return live;
}

// Every problem of the database as text; empty when it is consistent: the
// counts agree, every tree passes the invariant check, the live records
// are exactly the records of every index, and every entry's text is the
// key field of its record.
inline std::string crossCheck(int h) {
  const DbSlot* d = btSlotOf(h);
  if (d == nullptr) return "invalid handle";
  std::string problem;
  std::vector<int32_t> live = liveRecords(h, &problem);
  if (!problem.empty()) return problem;
  int len = recLenOf(h);
  if (filCount(d->dataSlot) != static_cast<int32_t>(live.size()) + 1)
    return "data file counts " + std::to_string(filCount(d->dataSlot)) + " records, " +
           std::to_string(live.size() + 1) + " are live";
  if (btCount(h) != static_cast<int32_t>(live.size())) return "btCount " + std::to_string(btCount(h));
  Bytes rec(static_cast<size_t>(len));
  for (int k = 0; k < d->keyDir.nKeys; k++) {
    IndexDump dump = dumpIndex(h, k);
    std::string where = "index " + std::to_string(k) + ": ";
    if (dump.problems != 0) return where + dump.firstProblem;
    std::vector<int32_t> recs;
    for (const Entry& e : dump.entries) {
      recs.push_back(e.rec);
      if (filReadRec(d->dataSlot, e.rec, rec.data()) != len) return where + "cannot read record " + std::to_string(e.rec);
      const KeyDef& def = d->keyDir.defs[k];
      // The key ends at the first NUL of its field; bytes after it are
      // no part of it.
      std::string field(reinterpret_cast<const char*>(rec.data()) + def.offset, static_cast<size_t>(def.length));
      if (std::string(field.c_str()) != e.text.c_str())
        return where + "entry of record " + std::to_string(e.rec) + " has a key its record lacks";
    }
    std::sort(recs.begin(), recs.end());
    if (recs != live) return where + "entries do not match the live records one to one";
  }
  return "";
}

// Every file slot of the record-file layer is free: nothing is left open.
inline bool noFileOpen() {
  for (int s = 0; s < MAX_FILES; s++)
    if (filSlot(s)->handle != 0) return false;
  return true;
}

// The key directory as stored in record 1 of <name>.dt (first bytes).
inline Bytes keyDirOnDisk(const std::string& name, int bytes) {
  Bytes f = readFile(name + ".dt");
  if (f.size() < static_cast<size_t>(HEADER_SIZE + bytes)) return {};
  return Bytes(f.begin() + HEADER_SIZE, f.begin() + HEADER_SIZE + bytes);
}

// The problems of a database as its end-of-test check sees them: the
// invariant check of every index (ixCheck), then the cross-check of the
// data file against every index; empty when there are none.
inline std::string integrityProblems(int h) {
  const DbSlot* d = btSlotOf(h);
  if (d == nullptr) return "invalid handle";
  for (int k = 0; k < d->keyDir.nKeys; k++) {
    std::string first;
    int n = ixCheck(
        d->indexSlot[k],
        [](void* ctx, int32_t node, const char* what) {
          auto* f = static_cast<std::string*>(ctx);
          if (f->empty()) *f = "node " + std::to_string(node) + ": " + what;
        },
        &first);
    if (n != 0) return "index " + std::to_string(k) + ": " + std::to_string(n) + " problems, first " + first;
  }
  return crossCheck(h);
}

// Test fixture: a fresh directory. At the end of every test each database
// still open, and each other database of the directory that opens, passes
// the integrity check (integrityProblems) unless the test opted out with
// skipIntegrityCheck; then whatever the test left open is closed, so that
// the next test starts with empty tables.
class DbTest : public TempDirTest {
 protected:
  // For a test that leaves an unsound database on purpose (a damaged file,
  // a fault that struck half-way): says why, and no check runs at its end.
  void skipIntegrityCheck(const char* why) { skipWhy = why; }

  void TearDown() override {
    finish();
    TempDirTest::TearDown();
  }

  // The end of the test: the check, then every handle closed. A fixture
  // that moves the test's files away in its own teardown calls it first.
  void finish() {
    if (finished) return;
    finished = true;
    plFaultReset();
    if (skipWhy == nullptr) checkAtEnd();
    for (int h = 1; h <= MAX_DBS; h++)
      if (btSlotOf(h) != nullptr) (void)btClose(h);  // checked above, or opted out
  }

  // Creates <name> with the given keys (end entry added) and opens it.
  int make(const std::string& name, int recLen, std::vector<KeyDef> keys, int dups) {
    keys.push_back(KeyDef{-1, 0});
    btCreate(name.c_str(), static_cast<int16_t>(recLen), keys.data(), static_cast<int16_t>(dups));
    int h = btOpen(name.c_str());
    EXPECT_GT(h, 0) << "cannot open " << name;
    return h;
  }

  int reopen(int h, const std::string& name) {
    EXPECT_EQ(btClose(h), 1) << "closing " << name;
    int again = btOpen(name.c_str());
    EXPECT_GT(again, 0) << "cannot reopen " << name;
    return again;
  }

  // Adds a record and returns its number (0 when refused).
  int32_t add(int h, const Bytes& r) { return btAdd(h, r.data()) == 1 ? btCurrent(h, nullptr) : 0; }

 private:
  const char* skipWhy = nullptr;
  bool finished = false;

  void checkAtEnd() {
    std::vector<std::string> open;
    for (int h = 1; h <= MAX_DBS; h++) {
      const DbSlot* d = btSlotOf(h);
      if (d == nullptr) continue;
      open.push_back(d->baseName);
      EXPECT_EQ(integrityProblems(h), "") << "at the end of the test, open database " << d->baseName;
    }
    // The databases the test closed: the ones that open (a file refused as
    // in use is the engine's own verdict) must be sound as they were left.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string file = e.path().filename().string();
      if (file.size() < 4 || file.compare(file.size() - 3, 3, ".dt") != 0) continue;
      const std::string base = file.substr(0, file.size() - 3);
      if (std::find(open.begin(), open.end(), base) != open.end()) continue;
      int h = btOpen(base.c_str());
      if (h == 0) continue;
      EXPECT_EQ(integrityProblems(h), "") << "at the end of the test, database " << base << " on disk";
      (void)btClose(h);  // only read
    }
  }
};
