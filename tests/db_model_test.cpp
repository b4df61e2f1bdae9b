// Randomized model test of the database layer: random adds, updates,
// deletes, navigation, find, seek, goto, index switches, added and removed
// indexes, syncs and reopens over databases of 1 to 5 indexes with and
// without duplicates, each step compared with a simple in-memory model;
// after every batch the trees are checked, the data is cross-checked with
// every index and each index's order is compared with the model's.
//
// Seeded and reproducible: DB_MODEL_SEED=<n> runs that seed alone.
#include <cstdlib>
#include <map>
#include <random>

#include "tests/support/db_util.h"

namespace {

constexpr int LEN = 48;
constexpr int SEEDS = 40;
constexpr int OPS_PER_SEED = 1500;
constexpr int BATCH = 150;

// The key of a field: its bytes up to the first NUL.
std::string keyOf(const Bytes& r, const KeyDef& d) {
  return std::string(reinterpret_cast<const char*>(r.data()) + d.offset, static_cast<size_t>(d.length)).c_str();
}

// Keys compare without regard to the case of a..z, other bytes by value,
// a shorter key first.
std::string folded(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

struct ModelRec {
  Bytes data;
  int64_t seq[MAX_INDEXES];  // insertion order among equal keys
};

struct Model {
  int nKeys = 0;
  KeyDef defs[MAX_INDEXES];
  bool dups[MAX_INDEXES];
  std::map<int32_t, ModelRec> live;
  std::vector<int32_t> freeStack;  // last released on top
  int32_t high = 1;                // records in the data file
  int curIndex = 0;
  int32_t cur = 0;
  int16_t nav = NAV_NONE;
  int64_t clock = 0;

  // Orders computed since the last change (navigation asks often).
  mutable std::vector<int32_t> orders[MAX_INDEXES];
  mutable bool ordered[MAX_INDEXES] = {};

  std::string key(int32_t n, int k) const { return keyOf(live.at(n).data, defs[k]); }
  void changed() {
    for (bool& o : ordered) o = false;
  }

  // Record numbers in the key order of index k.
  const std::vector<int32_t>& order(int k) const {
    if (ordered[k]) return orders[k];
    std::vector<std::pair<std::pair<std::string, int64_t>, int32_t>> sorted;
    for (const auto& [n, r] : live) sorted.push_back({{folded(keyOf(r.data, defs[k])), r.seq[k]}, n});
    std::sort(sorted.begin(), sorted.end());
    orders[k].clear();
    for (const auto& e : sorted) orders[k].push_back(e.second);
    ordered[k] = true;
    return orders[k];
  }
  // Another live record holding key text equal to the record's in index k.
  bool clashes(const Bytes& r, int k, int32_t except) const {
    std::string want = folded(keyOf(r, defs[k]));
    for (const auto& [n, m] : live)
      if (n != except && folded(keyOf(m.data, defs[k])) == want) return true;
    return false;
  }
  int32_t alloc() {
    if (freeStack.empty()) return ++high;
    int32_t n = freeStack.back();
    freeStack.pop_back();
    return n;
  }
  void stamp(int32_t n, int k) {
    live[n].seq[k] = ++clock;
    changed();
  }
  // Where btSeek lands for key text t in the current index.
  int32_t seek(const std::string& t) const {
    const std::vector<int32_t>& o = order(curIndex);
    if (o.empty()) return 0;
    for (int32_t n : o)
      if (folded(key(n, curIndex)) >= folded(t)) return n;
    return o.back();
  }
};

// What the runs exercised, printed at the end.
struct Coverage {
  long addsRefused = 0, updatesRefused = 0, indexesAdded = 0, indexesRemoved = 0, reopens = 0;
  size_t mostRecords = 0;
  int32_t tallest = 0;
};

class ModelRun : public DbTest {
 protected:
  Coverage seen;
  std::mt19937 rng;
  Model m;
  int h = 0;
  uint32_t seed = 0;
  std::string keyAlphabet;
  int keyMax[MAX_INDEXES];  // longest key text generated per index

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  std::string randomKey(int k) {
    int len = pick(1, keyMax[k]);
    std::string s;
    for (int i = 0; i < len; i++) s += keyAlphabet[static_cast<size_t>(pick(0, static_cast<int>(keyAlphabet.size()) - 1))];
    return s;
  }
  void setField(Bytes& r, int k, const std::string& text) {
    const KeyDef& d = m.defs[k];
    std::string t = text.substr(0, static_cast<size_t>(d.length));
    std::fill(r.begin() + d.offset, r.begin() + d.offset + d.length, 0);
    std::copy(t.begin(), t.end(), r.begin() + d.offset);
    // Now and then bytes after the key's NUL, which are no part of it.
    if (static_cast<int>(t.size()) + 1 < d.length && chance(5)) r[static_cast<size_t>(d.offset + d.length - 1)] = 0xEE;
  }
  std::string flipCase(std::string s) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
  }
  Bytes randomRecord() {
    Bytes r(LEN);
    for (uint8_t& b : r) b = static_cast<uint8_t>(pick(0, 255));
    for (int k = 0; k < m.nKeys; k++) setField(r, k, randomKey(k));
    return r;
  }
  // A change of the current record: nothing, bytes outside the keys,
  // the letter case of one key, or new keys.
  Bytes variantOf(const Bytes& r0) {
    Bytes r = r0;
    int how = pick(0, 9);
    if (how == 0) return r;
    if (how <= 2) {
      r[static_cast<size_t>(pick(0, LEN - 1))] ^= 0x40;
      return r;
    }
    int k = pick(0, m.nKeys - 1);
    if (how <= 5) {
      setField(r, k, flipCase(keyOf(r, m.defs[k])));
      return r;
    }
    for (int j = 0; j < m.nKeys; j++)
      if (j == k || chance(30)) setField(r, j, randomKey(j));
    return r;
  }

  void newDatabase() {
    m = Model{};
    m.nav = btStatus();  // shared by all databases, left by the run before
    m.nKeys = pick(1, MAX_INDEXES);
    int dups = pick(0, 1);
    keyAlphabet = chance(50) ? "abcdAB" : "abcdefghABCDEFGH\x90";
    std::vector<KeyDef> keys;
    for (int k = 0; k < m.nKeys; k++) {
      int16_t len = static_cast<int16_t>(pick(1, dups ? MAX_DUPS_KEY : MAX_KEY_LEN));
      int16_t off = static_cast<int16_t>(pick(0, LEN - len));
      keys.push_back(KeyDef{off, len});
      m.defs[k] = keys.back();
      m.dups[k] = dups != 0;
      keyMax[k] = std::min<int>(len, dups ? pick(1, 3) : pick(2, 5));
    }
    h = make("model", LEN, keys, dups);
  }

  // ---- one step each: act on the database and on the model, compare ----

  void expectCurrent(const char* op) {
    Bytes got(LEN);
    int32_t n = btCurrent(h, got.data());
    ASSERT_EQ(n, m.cur) << op;
    if (n != 0) {
      ASSERT_EQ(toHex(got), toHex(m.live.at(n).data)) << op;
    }
    ASSERT_EQ(btCount(h), static_cast<int32_t>(m.live.size())) << op;
  }

  void doAdd() {
    Bytes r = randomRecord();
    bool refused = false;
    for (int k = 0; k < m.nKeys; k++)
      if (!m.dups[k] && m.clashes(r, k, 0)) refused = true;
    int32_t n = m.alloc();
    ASSERT_EQ(btAdd(h, r.data()), refused ? 0 : 1) << "add";
    if (refused) {
      seen.addsRefused++;
      m.freeStack.push_back(n);
      return;
    }
    m.live[n].data = r;
    for (int k = 0; k < m.nKeys; k++) m.stamp(n, k);
    m.cur = n;
    seen.mostRecords = std::max(seen.mostRecords, m.live.size());
  }

  void doUpdate() {
    if (m.cur == 0) {
      ASSERT_EQ(btUpdate(h, randomRecord().data()), 0) << "update without a current record";
      return;
    }
    Bytes old = m.live.at(m.cur).data;
    Bytes r = variantOf(old);
    bool refused = false;
    std::vector<int> changed;
    for (int k = 0; k < m.nKeys; k++) {
      if (keyOf(r, m.defs[k]) == keyOf(old, m.defs[k])) continue;
      changed.push_back(k);
      if (!m.dups[k] && m.clashes(r, k, m.cur)) refused = true;
    }
    ASSERT_EQ(btUpdate(h, r.data()), refused ? 0 : 1) << "update";
    // A refused update puts the old entries back: in an index with
    // duplicates they go to the end of their equal keys.
    if (refused) seen.updatesRefused++;
    if (!refused) m.live[m.cur].data = r;
    m.changed();
    for (int k : changed) m.stamp(m.cur, k);
  }

  void doDelete() {
    if (m.cur == 0) {
      ASSERT_EQ(btDelete(h), 0) << "delete without a current record";
      return;
    }
    ASSERT_EQ(btDelete(h), 1) << "delete";
    std::string k = m.key(m.cur, m.curIndex);
    m.live.erase(m.cur);
    m.changed();
    m.freeStack.push_back(m.cur);
    m.cur = m.seek(k);
  }

  void doStep(int which) {
    const std::vector<int32_t>& o = m.order(m.curIndex);
    int32_t expect = 0;
    int16_t nav = which == 3 ? NAV_LAST : NAV_FIRST;
    if (which == 0 || ((which == 1 || which == 2) && m.cur == 0)) {
      expect = o.empty() ? 0 : o.front();
    } else if (which == 3) {
      expect = o.empty() ? 0 : o.back();
    } else {
      size_t pos = static_cast<size_t>(std::find(o.begin(), o.end(), m.cur) - o.begin());
      bool atEnd = which == 1 ? pos + 1 == o.size() : pos == 0;
      expect = atEnd ? m.cur : o[which == 1 ? pos + 1 : pos - 1];
      nav = atEnd ? (which == 1 ? NAV_LAST : NAV_FIRST) : NAV_MOVED;
    }
    Bytes buf(LEN);
    using Op = int (*)(int, uint8_t*);
    const Op ops[] = {btFirst, btNext, btPrev, btLast};
    ASSERT_EQ(ops[which](h, buf.data()), expect != 0 ? 1 : 0) << "navigation " << which;
    ASSERT_EQ(btStatus(), nav) << "navigation " << which;
    if (expect != 0) {
      m.cur = expect;
      ASSERT_EQ(toHex(buf), toHex(m.live.at(expect).data)) << "navigation " << which;
    }
    m.nav = nav;
  }

  // A search record: a live record's key, perhaps in other letter case,
  // or a random key.
  Bytes searchRecord() {
    Bytes r(LEN, 0);
    if (!m.live.empty() && chance(70)) {
      auto it = m.live.begin();
      std::advance(it, pick(0, static_cast<int>(m.live.size()) - 1));
      std::string k = keyOf(it->second.data, m.defs[m.curIndex]);
      setField(r, m.curIndex, chance(30) ? flipCase(k) : k);
    } else {
      setField(r, m.curIndex, randomKey(m.curIndex));
    }
    return r;
  }

  void doFind() {
    Bytes r = searchRecord();
    Bytes asked = r;
    std::string want = folded(keyOf(r, m.defs[m.curIndex]));
    int32_t expect = 0;
    for (int32_t n : m.order(m.curIndex))
      if (folded(m.key(n, m.curIndex)) == want) {
        expect = n;
        break;
      }
    ASSERT_EQ(btFind(h, r.data()), expect != 0 ? 1 : 0) << "find";
    if (expect == 0) {
      ASSERT_EQ(r, asked) << "a failed find leaves the caller's record";
      return;
    }
    m.cur = expect;
    ASSERT_EQ(toHex(r), toHex(m.live.at(expect).data)) << "find";
  }

  void doSeek() {
    Bytes r = searchRecord();
    int32_t expect = m.seek(keyOf(r, m.defs[m.curIndex]));
    ASSERT_EQ(btSeek(h, r.data()), expect != 0 ? 1 : 0) << "seek";
    m.cur = expect;
    if (expect != 0) {
      ASSERT_EQ(toHex(r), toHex(m.live.at(expect).data)) << "seek";
    }
  }

  void doGoto() {
    int32_t n = chance(10) ? pick(-1, 1) : pick(2, m.high + 2);
    bool ok = m.live.count(n) != 0;
    ASSERT_EQ(btGoto(h, n), ok ? 1 : 0) << "goto " << n;
    m.cur = ok ? n : 0;
  }

  void doSetInx() {
    int k = pick(-1, m.nKeys);
    int expect = 0;
    if (k >= 0 && k < m.nKeys) {
      m.curIndex = k;
      expect = m.cur != 0 ? 1 : 0;
    }
    ASSERT_EQ(btSetInx(h, static_cast<int16_t>(k)), expect) << "setinx " << k;
  }

  void doAddInx() {
    int16_t len = static_cast<int16_t>(chance(85) ? pick(1, MAX_DUPS_KEY) : pick(-1, MAX_DUPS_KEY + 2));
    int16_t off = static_cast<int16_t>(chance(90) ? pick(0, std::max(0, LEN - len)) : pick(-2, LEN));
    bool ok = m.nKeys < MAX_INDEXES && off >= 0 && len >= 1 && len <= MAX_DUPS_KEY && off + len <= LEN;
    ASSERT_EQ(btAddInx(h, off, len, 0), ok ? 1 : 0) << "addinx " << off << "," << len;
    if (!ok) return;
    int k = m.nKeys++;
    seen.indexesAdded++;
    m.changed();
    m.defs[k] = KeyDef{off, len};
    m.dups[k] = true;
    keyMax[k] = std::min<int>(len, pick(1, 3));
    std::vector<int32_t> walk = m.order(m.curIndex);
    for (int32_t n : walk) m.stamp(n, k);  // built in the current order
    // The walk starts with btFirst, records or not, and ends at the last.
    m.nav = m.live.empty() ? NAV_FIRST : NAV_LAST;
    ASSERT_EQ(btStatus(), m.nav) << "addinx";
  }

  void doDelInx() {
    int k = pick(-1, m.nKeys);
    bool ok = k >= 0 && k < m.nKeys && m.nKeys > 1;
    ASSERT_EQ(btDelInx(h, static_cast<int16_t>(k)), ok ? 1 : 0) << "delinx " << k;
    if (!ok) return;
    for (int j = k; j + 1 < m.nKeys; j++) {
      m.defs[j] = m.defs[j + 1];
      m.dups[j] = m.dups[j + 1];
      keyMax[j] = keyMax[j + 1];
      for (auto& [n, r] : m.live) r.seq[j] = r.seq[j + 1];
    }
    m.nKeys--;
    seen.indexesRemoved++;
    m.changed();
    if (m.curIndex >= m.nKeys) {
      m.curIndex = 0;
      m.cur = 0;
    }
  }

  void doReopen() {
    if (chance(50)) {
      ASSERT_EQ(btSync(h), 1);
      return;
    }
    h = reopen(h, "model");
    m.curIndex = 0;
    m.cur = 0;
    seen.reopens++;
  }

  void step() {
    int op = pick(0, 999);
    if (op < 300) doAdd();
    else if (op < 420) doUpdate();
    else if (op < 530) doDelete();
    else if (op < 720) doStep(pick(0, 3));
    else if (op < 790) doFind();
    else if (op < 850) doSeek();
    else if (op < 910) doGoto();
    else if (op < 960) doSetInx();
    else if (op < 975) doAddInx();
    else if (op < 990) doDelInx();
    else doReopen();
  }

  // ---- after each batch ----

  void checkAll() {
    ASSERT_EQ(crossCheck(h), "");
    ASSERT_EQ(nKeysOf(h), m.nKeys);
    ASSERT_EQ(btSlotOf(h)->curIndex, m.curIndex);
    Bytes r(LEN);
    for (const auto& [n, rec] : m.live) {
      ASSERT_EQ(filReadRec(btSlotOf(h)->dataSlot, n, r.data()), LEN);
      ASSERT_EQ(toHex(r), toHex(rec.data)) << "record " << n;
    }
    for (int k = 0; k < m.nKeys; k++) {
      ASSERT_EQ(recsOf(h, k), m.order(k)) << "order of index " << k;
      ASSERT_EQ(walkWithCursor(k), m.order(k)) << "ixFirst/ixNext over index " << k;
      TreeStats stats{};
      ASSERT_EQ(ixCheck(indexSlotOf(h, k), nullptr, nullptr, &stats), 0) << "index " << k;
      seen.tallest = std::max(seen.tallest, stats.height);
    }
  }

  // Walks index k with its own cursor and puts the cursor back afterwards,
  // so that the database's navigation is not disturbed.
  std::vector<int32_t> walkWithCursor(int k) {
    int slot = indexSlotOf(h, k);
    SavedCursor saved;
    ixSaveCursor(slot, &saved);
    std::vector<int32_t> out;
    uint8_t text[KEY_BUFFER];
    int32_t r = ixFirst(slot, text);
    for (size_t guard = 0; r > 0 && guard <= m.live.size(); guard++) {
      out.push_back(r);
      int32_t next = ixNext(slot, text);
      if (out.size() == static_cast<size_t>(filCount(slot))) break;  // the last key again
      r = next;
    }
    ixRestoreCursor(slot, &saved);
    return out;
  }

 public:
  long run(uint32_t s) {
    seed = s;
    rng.seed(s);
    newDatabase();
    long ops = 0;
    for (int i = 0; i < OPS_PER_SEED && !HasFatalFailure(); i++) {
      step();
      if (HasFatalFailure()) break;
      expectCurrent("after the step");
      ops++;
      if (i % BATCH == BATCH - 1) checkAll();
    }
    if (!HasFatalFailure()) {
      h = reopen(h, "model");
      m.curIndex = 0;
      m.cur = 0;
      checkAll();
    }
    EXPECT_EQ(btClose(h), 1);
    for (const char* f : {"model.dt", "model.nx0", "model.nx1", "model.nx2", "model.nx3", "model.nx4"}) std::remove(f);
    return ops;
  }
};

TEST_F(ModelRun, RandomOperationsMatchTheModel) {
  std::vector<uint32_t> seeds;
  if (const char* one = std::getenv("DB_MODEL_SEED")) {
    seeds.push_back(static_cast<uint32_t>(std::strtoul(one, nullptr, 10)));
  } else {
    for (uint32_t s = 1; s <= SEEDS; s++) seeds.push_back(s);
  }
  long total = 0;
  for (uint32_t s : seeds) {
    SCOPED_TRACE("seed " + std::to_string(s) + " (rerun with DB_MODEL_SEED=" + std::to_string(s) + ")");
    total += run(s);
    if (HasFatalFailure()) return;
  }
  if (seeds.size() == SEEDS) {
    EXPECT_GE(total, 50000);
  }
  std::printf("%ld operations over %zu seeds; refused: %ld adds, %ld updates; indexes added %ld, removed %ld; "
              "%ld reopens; at most %zu records, trees of height up to %d\n",
              total, seeds.size(), seen.addsRefused, seen.updatesRefused, seen.indexesAdded, seen.indexesRemoved,
              seen.reopens, seen.mostRecords, seen.tallest);
}

}  // namespace
