// Power-loss tests. A run of database operations, and a whole conversion,
// is recorded through the platform's recording seam: every file created,
// removed or renamed, every write and every sync of a file or a folder, in
// order. Then the files are built as a power loss at each point of the run
// could leave them: with everything so far landed (every prefix of the
// log), with only what was synced, with the last write torn, and with
// samples of the writes since each file's last sync landing in another
// order, only in part, torn, or not at all, while the changes of names
// since the folder's last sync land up to some point. Every such state
// must be refused because a file of the database is marked in use, or open
// sound (tree check and cross-check) and byte for byte as the last durable
// step before the loss left it (or the first one after it, when the loss
// came after all of its writes).
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "convert/convert.h"
#include "tests/support/db_util.h"

namespace {

using Files = std::map<std::string, Bytes>;

struct Event {
  PlEventKind kind;
  std::string name;
  std::string to;
  int64_t offset;
  Bytes bytes;
};

void recordInto(void* ctx, const PlEvent& e) {
  auto* log = static_cast<std::vector<Event>*>(ctx);
  Event ev{e.kind, e.name, e.to != nullptr ? e.to : "", e.offset, {}};
  if (e.kind == PL_EV_WRITE) {
    const auto* p = static_cast<const uint8_t*>(e.bytes);
    ev.bytes.assign(p, p + e.size);
  }
  log->push_back(std::move(ev));
}

std::string folderOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash == 0 ? 1 : slash);
}

void put(Bytes& file, int64_t offset, const uint8_t* p, size_t n) {
  size_t at = static_cast<size_t>(offset);
  if (file.size() < at + n) file.resize(at + n, 0);
  std::copy(p, p + n, file.begin() + static_cast<long>(at));
}

// The disk beneath the log, advanced one event at a time. A file's
// contents (its inode) and its name are apart, as on a real file system:
// a sync makes what was written to a file durable, a folder sync the
// names created, removed and renamed in that folder. For each file it
// keeps what it holds with all writes landed, what it held at its last
// sync and the writes since then; for the names, those that were synced
// and the changes since, which a power loss keeps in order up to some
// point (the folder's journal).
class Disk {
 public:
  explicit Disk(const Files& before = {}) {
    for (const auto& [name, bytes] : before) {
      int ino = newInode();
      inodes[static_cast<size_t>(ino)].current = inodes[static_cast<size_t>(ino)].durable = bytes;
      names[name] = durableNames[name] = ino;
    }
  }

  void apply(const Event& e) {
    switch (e.kind) {
      case PL_EV_CREATE:
        names[e.name] = createdInode[&e] = newInode();
        nameChanges.push_back(&e);
        break;
      case PL_EV_WRITE: {
        Inode& f = inodeOf(e.name);
        put(f.current, e.offset, e.bytes.data(), e.bytes.size());
        f.pending.push_back(&e);
        break;
      }
      case PL_EV_SYNC: {
        Inode& f = inodeOf(e.name);
        f.durable = f.current;
        f.pending.clear();
        break;
      }
      case PL_EV_SYNCDIR:
        std::erase_if(durableNames, [&](const auto& n) { return folderOf(n.first) == e.name; });
        for (const auto& [name, ino] : names)
          if (folderOf(name) == e.name) durableNames[name] = ino;
        std::erase_if(nameChanges, [&](const Event* c) { return folderOf(c->name) == e.name; });
        break;
      case PL_EV_REMOVE:
        names.erase(e.name);
        nameChanges.push_back(&e);
        break;
      case PL_EV_RENAME:
        names[e.to] = names.at(e.name);
        names.erase(e.name);
        nameChanges.push_back(&e);
        break;
    }
    last = &e;
  }

  // Every write and every change of a name so far landed.
  Files everything() const { return contents(names, [](const Inode& f) { return f.current; }); }

  // Only what was synced: the files' synced contents under the synced names.
  Files synced() const { return contents(durableNames, [](const Inode& f) { return f.durable; }); }

  // Everything landed but the last write, which is torn: only its first or
  // only its last part lands, cut at each eighth of its length. None when
  // the last event was no write.
  std::vector<Files> lastTorn() const {
    std::vector<Files> out;
    if (last == nullptr || last->kind != PL_EV_WRITE || last->bytes.size() < 2) return out;
    const size_t n = last->bytes.size();
    for (size_t eighth = 1; eighth < 8; eighth++) {
      size_t cut = std::max<size_t>(1, n * eighth / 8);
      for (bool head : {true, false}) {
        out.push_back(contents(names, [&](const Inode& f) {
          Bytes b = f.durable;
          for (const Event* w : f.pending) {
            if (w != last) put(b, w->offset, w->bytes.data(), w->bytes.size());
            else if (head) put(b, w->offset, w->bytes.data(), cut);
            else put(b, w->offset + static_cast<int64_t>(cut), w->bytes.data() + cut, n - cut);
          }
          return b;
        }));
      }
    }
    return out;
  }

  // The synced names with the later changes of names landed up to a random
  // point, and each file's synced contents with a random subset of its
  // later writes landed in a random order, some of them torn (only their
  // first or last part lands).
  Files mixed(std::mt19937& rng) const {
    std::map<std::string, int> seen = durableNames;
    size_t upTo = rng() % (nameChanges.size() + 1);
    for (size_t i = 0; i < upTo; i++) replay(*nameChanges[i], seen);
    return contents(seen, [&](const Inode& f) {
      Bytes b = f.durable;
      std::vector<const Event*> land;
      for (const Event* w : f.pending)
        if (rng() % 2 == 0) land.push_back(w);
      std::shuffle(land.begin(), land.end(), rng);
      for (const Event* w : land) {
        size_t n = w->bytes.size();
        if (rng() % 4 != 0) {
          put(b, w->offset, w->bytes.data(), n);
        } else if (size_t cut = rng() % n; rng() % 2 == 0) {
          put(b, w->offset, w->bytes.data(), cut);
        } else {
          put(b, w->offset + static_cast<int64_t>(cut), w->bytes.data() + cut, n - cut);
        }
      }
      return b;
    });
  }

  // Something was written or named since its last sync (the mixed states
  // differ from the others only then).
  bool anyPending() const {
    return !nameChanges.empty() ||
           std::any_of(inodes.begin(), inodes.end(), [](const Inode& f) { return !f.pending.empty(); });
  }

 private:
  struct Inode {
    Bytes current, durable;
    std::vector<const Event*> pending;
  };
  std::vector<Inode> inodes;
  std::map<std::string, int> names, durableNames;
  std::vector<const Event*> nameChanges;  // since the last sync of their folder
  const Event* last = nullptr;

  int newInode() {
    inodes.push_back(Inode{});
    return static_cast<int>(inodes.size()) - 1;
  }
  Inode& inodeOf(const std::string& name) { return inodes[static_cast<size_t>(names.at(name))]; }

  // A change of names made again on another table of names; the new inode
  // of a create is the one the name got when it was made.
  void replay(const Event& e, std::map<std::string, int>& table) const {
    if (e.kind == PL_EV_CREATE) table[e.name] = createdInode.at(&e);
    if (e.kind == PL_EV_REMOVE) table.erase(e.name);
    if (e.kind == PL_EV_RENAME && table.count(e.name) != 0) {
      table[e.to] = table[e.name];
      table.erase(e.name);
    }
  }
  std::map<const Event*, int> createdInode;

  template <typename Pick>
  Files contents(const std::map<std::string, int>& table, Pick pick) const {
    Files out;
    for (const auto& [name, ino] : table) out[name] = pick(inodes[static_cast<size_t>(ino)]);
    return out;
  }
};

// The files of database `base` (its data and index files) in a state;
// with nKeys, only the index files that its key directory lists.
Files databaseFiles(const Files& all, const std::string& base, int nKeys = MAX_INDEXES) {
  Files out;
  for (const auto& [name, bytes] : all) {
    bool ours = name == base + ".dt";
    for (int k = 0; k < nKeys; k++) ours = ours || name == base + ".nx" + std::to_string(k);
    if (ours) out[name] = bytes;
  }
  return out;
}

bool markedInUse(const Bytes& file) {
  return file.size() >= static_cast<size_t>(HEADER_SIZE) && get16(file.data() + HDR_INUSE) != 0;
}

// A step after which the files of the database are durable, and what they
// then hold.
struct Durable {
  size_t at;  // events before it
  std::string what;
  Files files;
};

class PowerLoss : public DbTest {
 protected:
  // The runs and the states live in memory where the system offers a
  // folder there: what they prove comes from the recording, not from the
  // disk, and so they do not wait for syncs of a busy disk.
  void SetUp() override {
    DbTest::SetUp();
    if (!std::filesystem::is_directory("/dev/shm")) return;
    std::string tmpl = "/dev/shm/dbmove-powerloss-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) return;
    diskDir = dir;
    dir = tmpl;
  }
  void TearDown() override {
    finish();  // while the databases are still where they were made
    if (!diskDir.empty()) {
      ASSERT_EQ(chdir(diskDir.c_str()), 0);
      std::filesystem::remove_all(dir);
      dir = diskDir;
    }
    DbTest::TearDown();
  }
  std::string diskDir;  // the fixture's own folder, while the test works in memory

  std::vector<Event> log;
  std::vector<Durable> points;
  long built = 0;

  void startRecording() { plRecord(recordInto, &log); }
  void stopRecording() { plRecord(nullptr, nullptr); }

  Files filesOnDisk(const std::string& base) {
    Files out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (e.is_regular_file()) out[name] = readFile(name);
    }
    return databaseFiles(out, base);
  }

  // Notes that the database is durable now, as it lies on disk.
  void durableHere(const std::string& what, const std::string& base) {
    points.push_back(Durable{log.size(), what, filesOnDisk(base)});
  }

  const Durable* lastDurable(size_t at) const {
    const Durable* found = nullptr;
    for (const Durable& d : points)
      if (d.at <= at) found = &d;
    return found;
  }
  const Durable* nextDurable(size_t at) const {
    for (const Durable& d : points)
      if (d.at > at) return &d;
    return nullptr;
  }

  // Builds the database files of a state in the folder "crash" and opens
  // the database there (0 when refused). Only the files that differ from
  // the state before are written again: judging a state never writes to
  // it (see judge), so the folder holds exactly what was built.
  int openState(const Files& db, const std::string& base) {
    std::filesystem::create_directory(dir + "/crash");
    for (const auto& [name, bytes] : inCrash)
      if (db.count(name) == 0) std::filesystem::remove("crash/" + name);
    for (const auto& [name, bytes] : db) {
      auto was = inCrash.find(name);
      if (was == inCrash.end() || was->second != bytes) writeFile("crash/" + name, bytes);
    }
    inCrash = db;
    return btOpen(("crash/" + base).c_str());
  }
  Files inCrash;  // what the folder "crash" holds

  // Builds one state and judges it; returns what is wrong, or "".
  std::string judge(const Files& state, const std::string& base, size_t at) {
    built++;
    Files db = databaseFiles(state, base);
    const Durable* before = lastDurable(at);
    const Durable* after = nextDurable(at);
    long writes = plCalls(PL_WRITE);
    int h = openState(db, base);
    if (h == 0) {
      if (plCalls(PL_WRITE) != writes) return "a refused open wrote to the files";
      // Before the database was first durable, it may not exist yet.
      if (before == nullptr) return "";
      if (before->at == at) return "refused right after " + before->what + ", which was to be durable";
      for (const auto& [name, bytes] : db)
        if (markedInUse(bytes)) return "";
      return "refused, but no file is marked in use (last durable: " + before->what + ")";
    }
    std::string problem = crossCheck(h);
    // An index file that a loss in the middle of btAddInx left behind is
    // no part of the database until the key directory lists it.
    Files listed = databaseFiles(db, base, nKeysOf(h));
    const bool closed = btClose(h) == 1;
    if (plCalls(PL_WRITE) != writes) return "opening and closing it wrote to the files";
    if (!closed) return "it opens, but closing it fails";
    if (!problem.empty()) return "opens unsound: " + problem;
    if (before != nullptr && listed == before->files) return "";
    if (after != nullptr && listed == after->files) return "";
    return "opens sound but is neither as after " + (before ? before->what : std::string("nothing")) +
           " nor as after " + (after ? after->what : std::string("nothing"));
  }

  // Every state a power loss at each point of the log could leave. Returns
  // the first few faults found.
  std::vector<std::string> crashEverywhere(const std::string& base, Files before = {}, int mixedPerPoint = 6) {
    Disk disk(std::move(before));
    std::mt19937 rng(20261224);
    std::vector<std::string> faults;
    auto check = [&](const Files& state, size_t at, const char* kind) {
      std::string why = judge(state, base, at);
      if (!why.empty() && faults.size() < 5)
        faults.push_back("after event " + std::to_string(at) + " (" + kind + "): " + why);
    };
    for (size_t at = 0; at <= log.size(); at++) {
      if (at > 0) disk.apply(log[at - 1]);
      check(disk.everything(), at, "every write landed");
      check(disk.synced(), at, "only the synced writes");
      for (const Files& torn : disk.lastTorn()) check(torn, at, "the last write torn");
      if (disk.anyPending())
        for (int i = 0; i < mixedPerPoint; i++) check(disk.mixed(rng), at, "writes since the sync mixed");
    }
    return faults;
  }

  // The log replayed in full gives the files as they lie on disk.
  Files replayed(const std::string& base, Files before = {}) {
    Disk disk(std::move(before));
    for (const Event& e : log) disk.apply(e);
    return databaseFiles(disk.everything(), base);
  }
};

// What the model above takes from the platform: each change is reported
// with its file and offset (a read moves the offset too, a failed call is
// not reported), and once plSync returns, the system's file holds every
// byte written to it.
TEST_F(PowerLoss, TheSeamReportsEachChangeAndASyncedFileHoldsItsBytes) {
  startRecording();
  int fd = plCreate("a");
  ASSERT_GE(fd, 0);
  const uint8_t abc[] = {'a', 'b', 'c'}, xy[] = {'x', 'y'};
  uint8_t got[2];
  ASSERT_EQ(plWrite(fd, abc, 3), 3);
  ASSERT_EQ(plSeek(fd, 1), 0);
  ASSERT_EQ(plRead(fd, got, 1), 1);
  ASSERT_EQ(plWrite(fd, xy, 2), 2);
  plFaultAt(PL_WRITE, 1, PL_FAIL);
  EXPECT_EQ(plWrite(fd, xy, 2), -1);
  plFaultAt(PL_SYNC, 1, PL_FAIL);
  EXPECT_EQ(plSync(fd), -1);
  ASSERT_EQ(plSync(fd), 0);
  EXPECT_EQ(readFile("a"), Bytes({'a', 'b', 'x', 'y'}));
  ASSERT_EQ(plClose(fd), 0);
  ASSERT_EQ(plRename("a", "b"), 0);
  ASSERT_EQ(plSyncDir("b"), 0);
  ASSERT_EQ(plRemove("b"), 0);
  stopRecording();

  struct Want {
    PlEventKind kind;
    std::string name;
    int64_t offset;
    Bytes bytes;
  };
  const std::vector<Want> want = {
      {PL_EV_CREATE, "a", 0, {}},       {PL_EV_WRITE, "a", 0, {'a', 'b', 'c'}}, {PL_EV_WRITE, "a", 2, {'x', 'y'}},
      {PL_EV_SYNC, "a", 0, {}},         {PL_EV_RENAME, "a", 0, {}},             {PL_EV_SYNCDIR, ".", 0, {}},
      {PL_EV_REMOVE, "b", 0, {}},
  };
  ASSERT_EQ(log.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(log[i].kind, want[i].kind) << "event " << i;
    EXPECT_EQ(log[i].name, want[i].name) << "event " << i;
    EXPECT_EQ(log[i].offset, want[i].offset) << "event " << i;
    EXPECT_EQ(log[i].bytes, want[i].bytes) << "event " << i;
  }
  EXPECT_EQ(log[4].to, "b");
}

constexpr int LEN = 40;

Bytes recordFor(int i, const std::string& tag = "") {
  char name[9], city[9], zip[7];
  std::snprintf(name, sizeof name, "n%05d", (i * 7919) % 100000);
  std::snprintf(city, sizeof city, "c%s%04d", tag.c_str(), (i * 31) % 97);
  std::snprintf(zip, sizeof zip, "z%04d", (i * 17) % 10000);
  return record(LEN, {{0, name}, {8, city}, {16, zip}, {24, "payload " + std::to_string(i)}});
}

// Creation, adds with splits and root growth under the five-page cache, a
// sync, updates that move keys, deletes with merges, more adds, a close,
// an index added to the reopened database, and one taken away (the index
// files above it renamed).
TEST_F(PowerLoss, EveryStateOfADatabaseRunIsRefusedOrDurable) {
  startRecording();
  const KeyDef keys[] = {{0, 8}, {8, 8}, {16, 6}, {-1, 0}};
  btCreate("p", LEN, keys, 1);
  durableHere("btCreate", "p");
  int h = btOpen("p");
  ASSERT_GT(h, 0);
  std::vector<int32_t> recs;
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(btAdd(h, recordFor(i).data()), 1);
    recs.push_back(btCurrent(h, nullptr));
  }
  ASSERT_EQ(btSync(h), 1);
  durableHere("btSync", "p");
  for (int i = 0; i < 30; i++) {
    ASSERT_EQ(btGoto(h, recs[static_cast<size_t>(i * 5)]), 1);
    ASSERT_EQ(btUpdate(h, recordFor(i * 5, "u").data()), 1);
  }
  for (int i = 0; i < 60; i++) {
    ASSERT_EQ(btGoto(h, recs[static_cast<size_t>(i * 2 + 1)]), 1);
    ASSERT_EQ(btDelete(h), 1);
  }
  for (int i = 200; i < 220; i++) ASSERT_EQ(btAdd(h, recordFor(i).data()), 1);
  ASSERT_EQ(btClose(h), 1);
  durableHere("btClose", "p");
  h = btOpen("p");
  ASSERT_GT(h, 0);
  ASSERT_EQ(btAddInx(h, 24, 8, 0), 1);
  ASSERT_EQ(btClose(h), 1);
  durableHere("btAddInx and btClose", "p");
  h = btOpen("p");
  ASSERT_GT(h, 0);
  ASSERT_EQ(btDelInx(h, 1), 1);
  ASSERT_EQ(btClose(h), 1);
  durableHere("btDelInx and btClose", "p");
  stopRecording();

  ASSERT_EQ(replayed("p"), filesOnDisk("p")) << "the recording misses a change";
  std::vector<std::string> faults = crashEverywhere("p");
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  std::printf("power-loss states built: %ld from %zu events\n", built, log.size());
  h = btOpen("p");
  ASSERT_GT(h, 0);
  EXPECT_EQ(btCount(h), 160);
  EXPECT_EQ(crossCheck(h), "");
}

// A conversion of a small sample system. The new database is held marked
// in use from before its creation until the conversion is complete: every
// state a power loss (or a kill, which keeps every write made) leaves
// before the final sync is refused, so that no interrupted run passes for
// a finished one, and a state that opens is the whole conversion, with its
// header file on the disk. Once the run is over, whatever was not synced,
// the whole new system is there.
TEST_F(PowerLoss, EveryStateOfAConversionIsRefusedOrComplete) {
  RunResult sample = run("mksample", {"old", "-n", "40"});
  ASSERT_EQ(sample.status, 0) << sample.err;
  Files before;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    before[e.path().filename().string()] = readFile(e.path().string());

  char a0[] = "dbmove", a1[] = "old", a2[] = "new";
  char* argv[] = {a0, a1, a2, nullptr};
  std::fflush(stdout);
  int console = dup(1);
  ASSERT_TRUE(std::freopen("progress.txt", "w", stdout) != nullptr);
  startRecording();
  int status = mvMain(3, argv);
  stopRecording();
  std::fflush(stdout);
  dup2(console, 1);
  close(console);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(replayed("new", before), filesOnDisk("new")) << "the recording misses a change";

  // The one durable point is the end of the run: every state before it
  // must be refused, and one that opens must be the finished conversion.
  const Files finished = filesOnDisk("new");
  points.push_back(Durable{log.size(), "the conversion", finished});
  std::vector<std::string> faults = crashEverywhere("new", before);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  std::printf("power-loss states built: %ld from %zu events\n", built, log.size());

  // Where the database first opens with every write landed, the new header
  // is durable already; before it, right after that header was synced
  // (the state the old order left looking finished and empty), dbtool check
  // reports the database as not closed properly.
  Disk disk(before);
  size_t headerSynced = 0, opens = 0;
  for (size_t at = 1; at <= log.size() && opens == 0; at++) {
    disk.apply(log[at - 1]);
    if (log[at - 1].kind == PL_EV_SYNC && log[at - 1].name == "new.hdr") headerSynced = at;
    int h = openState(databaseFiles(disk.everything(), "new"), "new");
    if (h == 0) continue;
    opens = at;
    EXPECT_EQ(btCount(h), 40);
    EXPECT_EQ(btClose(h), 1);
    EXPECT_EQ(disk.synced()["new.hdr"], readFile("new.hdr")) << "finished before its header is durable";
  }
  ASSERT_GT(headerSynced, 0u);
  ASSERT_GT(opens, headerSynced);
  Disk atHeader(before);
  for (size_t at = 0; at < headerSynced; at++) atHeader.apply(log[at]);
  for (const Files& state : {atHeader.everything(), atHeader.synced()}) {
    ASSERT_EQ(openState(databaseFiles(state, "new"), "new"), 0);
    RunResult check = run("dbtool", {"check", "crash/new"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("crash/new.dt: marked in use"), std::string::npos) << check.out;
  }

  for (const Event& e : log) disk.apply(e);
  Files kept = disk.synced();
  EXPECT_EQ(kept["new.hdr"], readFile("new.hdr")) << "the new header is not durable";
  EXPECT_EQ(readFile("new.hdr").size(), static_cast<size_t>(NEW_HDR_SIZE));
  EXPECT_EQ(databaseFiles(kept, "new"), finished);
  for (const auto& [name, bytes] : before) EXPECT_EQ(readFile(name), bytes) << name << " changed";
  for (const Event& e : log) {
    bool old = e.name.rfind("old.", 0) == 0 || e.to.rfind("old.", 0) == 0;
    EXPECT_FALSE(old && e.kind != PL_EV_SYNC) << "the run changed " << e.name;
  }
}

}  // namespace
