// Randomized model test of the B-tree: long seeded sequences of insertions,
// deletions (by key and at the cursor), lookups, seeks and cursor steps,
// each compared with a plain sorted vector, with the invariant check and
// a full comparison of the contents after every batch, and the file closed
// and reopened now and then. BTREE_MODEL_SEED=n repeats a run.
#include <algorithm>
#include <cstdlib>
#include <random>

#include "platform/platform.h"
#include "tests/support/btree_util.h"

namespace {

constexpr int OPS_PER_INDEX = 15000;
constexpr int BATCH = 1000;
constexpr int REOPEN_EVERY = 3;  // batches

// The order of the tree: text up to its NUL with a..z folded, then suffix.
std::string folded(const std::string& text) {
  std::string f = text.substr(0, text.find('\0'));
  for (char& c : f)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return f;
}

struct Entry {
  std::string fold;
  int32_t suffix;
  std::string bytes;  // the text as stored, textLen bytes
  int32_t recNo;
};

struct Pos {
  std::string fold;
  int32_t suffix;
};

bool before(const std::string& fa, int32_t sa, const std::string& fb, int32_t sb) {
  return fa != fb ? fa < fb : sa < sb;  // std::string compares bytes unsigned
}

// What the index should hold, and where its cursor should stand.
struct Model {
  bool dups = false;
  std::vector<Entry> v;
  int32_t seq = 0;
  enum { NONE, UNKNOWN, AT } cursor = UNKNOWN;
  Pos cur;

  size_t lowerBound(const std::string& f, int32_t s) const {
    return static_cast<size_t>(std::partition_point(v.begin(), v.end(),
                                                    [&](const Entry& e) { return before(e.fold, e.suffix, f, s); }) -
                               v.begin());
  }
  // First entry of the text, or v.size().
  size_t firstOf(const std::string& f) const {
    size_t i = lowerBound(f, 0);
    return i < v.size() && v[i].fold == f ? i : v.size();
  }
  void at(const Entry& e) {
    cursor = AT;
    cur = {e.fold, e.suffix};
  }
  void at(const std::string& f, int32_t s) {
    cursor = AT;
    cur = {f, s};
  }
  // The steps from the cursor: the entry after (before) it, at the ends
  // the last (first) entry again.
  size_t next() const {
    size_t i = lowerBound(cur.fold, cur.suffix);
    if (i < v.size() && v[i].fold == cur.fold && v[i].suffix == cur.suffix) i++;
    return i < v.size() ? i : v.size() - 1;
  }
  size_t prev() const {
    size_t i = lowerBound(cur.fold, cur.suffix);
    return i > 0 ? i - 1 : 0;
  }
};

struct Config {
  int textLen;
  bool dups;
};

class BtreeModel : public IndexTest, public ::testing::WithParamInterface<Config> {
 protected:
  std::mt19937 rng;
  Model m;
  int textLen = 0;
  std::vector<std::string> pool;  // texts, upper case
  int32_t nextRec = 1;
  int op = 0;

  unsigned pick(unsigned n) { return static_cast<unsigned>(rng() % n); }

  void makePool(unsigned size) {
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_[`{@\xc9\xe9\x82";
    if (textLen == 1) {
      for (char c : ALPHABET) pool.push_back(std::string(1, c));
      return;
    }
    while (pool.size() < size) {
      // Short texts share prefixes; long ones fill the key.
      unsigned len = 1 + (pick(3) == 0 ? pick(static_cast<unsigned>(textLen)) : pick(4));
      std::string t;
      for (unsigned i = 0; i < len; i++) t += ALPHABET[pick(static_cast<unsigned>(ALPHABET.size()))];
      pool.push_back(t);
    }
  }

  // A caller's key of a pool text in random letter case, with random bytes
  // after its NUL and in the suffix, which must play no part.
  std::vector<uint8_t> callerKey(const std::string& base) {
    std::vector<uint8_t> k(24);
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < base.size(); i++) {
      char c = base[i];
      if (c >= 'A' && c <= 'Z' && pick(2)) c = static_cast<char>(c + 32);
      k[i] = static_cast<uint8_t>(c);
    }
    if (base.size() < static_cast<size_t>(textLen)) {
      k[base.size()] = 0;
      if (pick(3) != 0)
        std::fill(k.begin() + static_cast<long>(base.size()), k.begin() + textLen, 0);
    }
    return k;
  }
  // A text that is present with the given chance in eighths, when there
  // are any; otherwise one of the pool.
  std::vector<uint8_t> randomKey(unsigned presentEighths = 6) {
    if (!m.v.empty() && pick(8) < presentEighths) return callerKey(m.v[pick(static_cast<unsigned>(m.v.size()))].fold);
    return callerKey(pool[pick(static_cast<unsigned>(pool.size()))]);
  }
  std::string textOf(const std::vector<uint8_t>& k) {
    return std::string(reinterpret_cast<const char*>(k.data()), static_cast<size_t>(textLen));
  }

  // The caller's buffer received exactly the stored text, nothing after.
  void expectTaken(const uint8_t* buf, size_t i) {
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(textLen)), m.v[i].bytes)
        << "op " << op;
    ASSERT_EQ(buf[textLen], 0xEE) << "op " << op;
  }

  void doInsert() {
    // Duplicates often; in a unique index mostly new texts, to let it grow.
    auto k = randomKey(m.dups ? 6 : 1);
    std::string f = folded(textOf(k));
    size_t first = m.firstOf(f);
    int32_t rec = nextRec++;
    int32_t r = ixInsert(slot, k.data(), rec);
    if (!m.dups && first < m.v.size()) {
      ASSERT_EQ(r, m.v[first].recNo) << "op " << op << ": insert refused";
      m.at(m.v[first]);
      return;
    }
    ASSERT_EQ(r, rec) << "op " << op << ": insert";
    int32_t suffix = m.dups && first < m.v.size() ? ++m.seq : 0;
    Entry e{f, suffix, textOf(k), rec};
    m.v.insert(m.v.begin() + static_cast<long>(m.lowerBound(f, suffix)), e);
    // After a node was allocated the search ran again with suffix 0.
    if (filAllocFlag()) m.at(f, 0);
    else m.at(e);
  }

  // ixFind's answer and where it leaves the cursor.
  int32_t modelFind(const std::string& f) {
    if (m.v.empty()) return 0;
    size_t first = m.firstOf(f);
    if (!m.dups) {
      m.at(f, 0);
      return first < m.v.size() ? m.v[first].recNo : 0;
    }
    if (first < m.v.size() && m.v[first].suffix == 0) {
      m.at(m.v[first]);
      return m.v[first].recNo;
    }
    // The search stopped before suffix 0; ixNext moved onto the next entry.
    m.at(f, 0);
    size_t e = m.next();
    m.at(m.v[e]);
    return m.v[e].fold == f ? m.v[e].recNo : 0;
  }

  void doFind() {
    auto k = randomKey();
    int32_t expected = modelFind(folded(textOf(k)));
    ASSERT_EQ(ixFind(slot, k.data()), expected) << "op " << op << ": find";
  }

  void doFindExact() {
    if (m.v.empty()) return;
    const Entry& e = m.v[pick(static_cast<unsigned>(m.v.size()))];
    auto k = callerKey(e.fold);
    int32_t r = pick(4) == 0 ? nextRec + 5 : e.recNo;
    size_t first = m.firstOf(e.fold);
    size_t hit = m.v.size();
    for (size_t i = first; i < m.v.size() && m.v[i].fold == e.fold; i++)
      if (m.v[i].recNo == r) hit = i;
    ASSERT_EQ(ixFindExact(slot, k.data(), r), hit < m.v.size() ? r : 0) << "op " << op << ": findExact";
    if (hit < m.v.size()) m.at(m.v[hit]);
    else if (!m.dups) m.at(e.fold, 0);
    else m.cursor = Model::UNKNOWN;
  }

  void doDeleteKey() {
    auto k = randomKey();
    std::string f = folded(textOf(k));
    // The key is looked up first; an absent one leaves the cursor there.
    int32_t expected = modelFind(f);
    ASSERT_EQ(ixDelete(slot, k.data()), expected) << "op " << op << ": delete";
    if (expected != 0) {
      m.v.erase(m.v.begin() + static_cast<long>(m.firstOf(f)));
      m.cursor = Model::NONE;  // curKey still holds the deleted key
    }
  }

  void doDeleteAtCursor() {
    if (m.cursor == Model::UNKNOWN || m.v.empty()) return;
    size_t i = m.lowerBound(m.cur.fold, m.cur.suffix);
    bool present = i < m.v.size() && m.v[i].fold == m.cur.fold && m.v[i].suffix == m.cur.suffix;
    ASSERT_EQ(ixDelete(slot, nullptr), present ? m.v[i].recNo : 0) << "op " << op << ": delete at cursor";
    if (present) m.v.erase(m.v.begin() + static_cast<long>(i));
    m.cursor = Model::NONE;
  }

  void doSeek() {
    auto k = randomKey();
    uint8_t buf[24];
    std::memset(buf, 0xEE, sizeof buf);
    int32_t r = ixSeek(slot, k.data(), buf);
    if (m.v.empty()) {
      ASSERT_EQ(r, 0) << "op " << op;
      return;
    }
    std::string f = folded(textOf(k));
    size_t i = m.lowerBound(f, 0);
    if (i == m.v.size()) i--;
    ASSERT_EQ(r, m.v[i].recNo) << "op " << op << ": seek";
    expectTaken(buf, i);
    m.at(m.v[i]);
  }

  void doStep(int kind) {  // 0 first, 1 last, 2 next, 3 prev
    if (kind >= 2 && m.cursor == Model::UNKNOWN) return;
    uint8_t buf[24];
    std::memset(buf, 0xEE, sizeof buf);
    int32_t r = kind == 0 ? ixFirst(slot, buf)
                : kind == 1 ? ixLast(slot, buf)
                : kind == 2 ? ixNext(slot, buf)
                            : ixPrev(slot, buf);
    if (m.v.empty()) {
      ASSERT_EQ(r, 0) << "op " << op;
      return;
    }
    if (kind >= 2 && m.cursor == Model::NONE) {
      ASSERT_EQ(r, -1) << "op " << op << ": step without position";
      return;
    }
    size_t i = kind == 0 ? 0 : kind == 1 ? m.v.size() - 1 : kind == 2 ? m.next() : m.prev();
    ASSERT_EQ(r, m.v[i].recNo) << "op " << op << ": step " << kind;
    expectTaken(buf, i);
    m.at(m.v[i]);
  }

  // The whole tree against the model, and the invariant check.
  void verify() {
    struct Seen {
      size_t textLen;
      std::vector<Entry> got;
      std::string problems;
    } seen{static_cast<size_t>(textLen), {}, {}};
    FileSlot& s = fs();
    TreeView view{s.keyLen, s.dups, s.root, s.keyCount, s.recCount, s.freeHead, -1,
                  [](void* ctx, int32_t n, uint8_t* buf) {
                    const uint8_t* page = pagRead(*static_cast<int*>(ctx), n);
                    if (page != nullptr) std::memcpy(buf, page, static_cast<size_t>(filRecLen(*static_cast<int*>(ctx))));
                    return page != nullptr;
                  },
                  &slot, s.seqNo};
    int problems = ixCheckTree(
        &view, [](void* ctx, int32_t, const char* what) { static_cast<Seen*>(ctx)->problems += std::string(what) + "\n"; },
        &seen, nullptr,
        [](void* ctx, const uint8_t* key, int32_t suffix, int32_t recNo) {
          auto* seen = static_cast<Seen*>(ctx);
          seen->got.push_back({"", suffix, std::string(reinterpret_cast<const char*>(key), seen->textLen), recNo});
        },
        &seen);
    ASSERT_EQ(problems, 0) << "op " << op << "\n" << seen.problems;
    ASSERT_EQ(s.keyCount, static_cast<int32_t>(m.v.size())) << "op " << op;
    ASSERT_EQ(s.seqNo, m.seq) << "op " << op;
    ASSERT_EQ(seen.got.size(), m.v.size()) << "op " << op;
    for (size_t i = 0; i < m.v.size(); i++) {
      ASSERT_EQ(seen.got[i].bytes, m.v[i].bytes) << "op " << op << " entry " << i;
      ASSERT_EQ(seen.got[i].suffix, m.v[i].suffix) << "op " << op << " entry " << i;
      ASSERT_EQ(seen.got[i].recNo, m.v[i].recNo) << "op " << op << " entry " << i;
    }
  }

  // One random operation; growth, churn and shrinking in turn.
  void step() {
    // A unique index refuses some insertions; it needs more to grow alike.
    int early = m.dups ? 55 : 70, middle = m.dups ? 33 : 40;
    int growth = op < OPS_PER_INDEX * 2 / 5 ? early : op < OPS_PER_INDEX * 3 / 4 ? middle : 12;
    int r = static_cast<int>(pick(100));
    if (r < growth) return doInsert();
    r = static_cast<int>(pick(100));
    if (r < 30) return doDeleteKey();
    if (r < 45) return doDeleteAtCursor();
    if (r < 55) return doFind();
    if (r < 60) return doFindExact();
    if (r < 68) return doSeek();
    if (r < 72) return doStep(static_cast<int>(pick(2)));
    doStep(2 + static_cast<int>(pick(2)));
  }
};

TEST_P(BtreeModel, RandomOperationsMatchTheModel) {
  const char* env = std::getenv("BTREE_MODEL_SEED");
  unsigned seed = (env != nullptr ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 20261222u) +
                  static_cast<unsigned>(GetParam().textLen * 2 + GetParam().dups);
  SCOPED_TRACE("seed " + std::to_string(seed));
  rng.seed(seed);
  textLen = GetParam().textLen;
  m.dups = GetParam().dups;
  makeIndex(textLen, m.dups);
  makePool(m.dups ? 300 : 3000);

  for (op = 0; op < OPS_PER_INDEX; op++) {
    ASSERT_NO_FATAL_FAILURE(step());
    if ((op + 1) % BATCH == 0) {
      ASSERT_NO_FATAL_FAILURE(verify());
      if ((op + 1) % (BATCH * REOPEN_EVERY) == 0) {
        reopen();
        m.cursor = Model::UNKNOWN;
      }
    }
  }
  // Empty the index from the front at the cursor: every record comes back.
  uint8_t buf[24];
  while (!m.v.empty()) {
    ASSERT_EQ(ixFirst(slot, buf), m.v.front().recNo);
    ASSERT_EQ(ixDelete(slot, nullptr), m.v.front().recNo);
    m.v.erase(m.v.begin());
  }
  ASSERT_NO_FATAL_FAILURE(verify());
  EXPECT_EQ(fs().root, 0);
  EXPECT_EQ(fs().recCount, 0);
  TreeStats st{};
  EXPECT_EQ(ixCheck(slot, nullptr, nullptr, &st), 0);
  EXPECT_GT(st.freeRecords, 0);
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, BtreeModel,
                         ::testing::Values(Config{1, false}, Config{1, true}, Config{16, false}, Config{16, true},
                                           Config{17, false}, Config{17, true}, Config{20, false}),
                         [](const ::testing::TestParamInfo<Config>& p) {
                           return std::to_string(p.param.textLen) + (p.param.dups ? "_dups" : "_unique");
                         });

}  // namespace
