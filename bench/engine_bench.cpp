// Engine operations that a conversion spends its time in: btAdd into a
// database of three indexes (the new system), a btNext walk of index 0 (the
// old system), and ixInsert / ixFind on one index file. Runs in a temporary
// directory of its own, removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "convert/layout.h"
#include "db/db.h"
#include "platform/platform.h"
#include "recfile/recfile.h"

namespace {

constexpr int16_t REC_LEN = NEW_RECLEN;
constexpr int WALK_RECORDS = 65535;
const char* NAMES[] = {"Smith", "SMITH", "Jones", "Miller", "Brown", "Garcia", "Meyer", "Novak",
                       "O'Brien", "Lee", "Nguyen", "Kowalski", "Rossi", "Dubois", "Schmidt"};

// xorshift64*: the same records on every run.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  uint32_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return static_cast<uint32_t>((s * 2685821657736338717ULL) >> 32);
  }
};

// A record of the new layout whose three keys are a name with a number,
// so that keys repeat (duplicates) but not all of them.
void makeRecord(Rng& r, uint8_t* rec) {
  std::memset(rec, 0, REC_LEN);
  for (int k = 0; k < MV_NEW_NKEYS; k++) {
    const KeyDef& key = MV_NEW_KEYS[k];
    std::snprintf(reinterpret_cast<char*>(rec + key.offset), static_cast<size_t>(key.length), "%s%u",
                  NAMES[r.next() % 15], r.next() % 2000);
  }
  for (int i = 218; i < 418; i++) rec[i] = static_cast<uint8_t>(r.next());
}

void removeSystem(const char* name) {
  for (const char* ext : {".dt", ".nx0", ".nx1", ".nx2"}) (void)plRemove((std::string(name) + ext).c_str());  // absent the first time
}

// Records added per timed batch, each batch into a fresh database.
void BM_AddThreeIndexes(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  static uint8_t rec[REC_LEN];
  for (auto _ : state) {
    state.PauseTiming();
    removeSystem("add");
    if (btTryCreate("add", REC_LEN, MV_NEW_KEYS, MV_NEW_DUPS) != 1) state.SkipWithError(btErrorText(btError()));
    int db = btOpen("add");
    Rng r;
    state.ResumeTiming();
    for (int i = 0; i < batch; i++) {
      makeRecord(r, rec);
      if (btAdd(db, rec) != 1) state.SkipWithError("btAdd failed");
    }
    if (btClose(db) != 1) state.SkipWithError("btClose failed");  // writes back the cached pages: part of the cost
  }
  state.SetItemsProcessed(state.iterations() * batch);
  removeSystem("add");
}
BENCHMARK(BM_AddThreeIndexes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One walk over index 0 of a database of 65,535 records.
void BM_NextWalk(benchmark::State& state) {
  static bool built = false;
  static uint8_t rec[REC_LEN];
  if (!built) {
    removeSystem("walk");
    const KeyDef one[] = {{0, 16}, {-1, 0}};
    if (btTryCreate("walk", REC_LEN, one, 1) != 1) state.SkipWithError(btErrorText(btError()));
    int db = btOpen("walk");
    Rng r;
    for (int i = 0; i < WALK_RECORDS; i++) {
      makeRecord(r, rec);
      if (btAdd(db, rec) != 1) state.SkipWithError("btAdd failed");
    }
    if (btClose(db) != 1) state.SkipWithError("btClose failed");
    built = true;
  }
  int db = btOpen("walk");
  for (auto _ : state) {
    int n = 0;
    int status = btFirst(db, rec);
    while (status == 1) {
      n++;
      status = btNext(db, rec);
      if (btStatus() == NAV_LAST) break;
    }
    if (n != WALK_RECORDS) state.SkipWithError("walk did not meet every record");
    benchmark::DoNotOptimize(rec);
  }
  if (btClose(db) != 1) state.SkipWithError("btClose failed");
  state.SetItemsProcessed(state.iterations() * WALK_RECORDS);
}
BENCHMARK(BM_NextWalk)->Unit(benchmark::kMillisecond);

// Keys of 16 characters with duplicates, as the new indexes take them.
std::vector<std::string> makeKeys(int n) {
  Rng r;
  std::vector<std::string> keys;
  char buf[32];
  for (int i = 0; i < n; i++) {
    std::snprintf(buf, sizeof buf, "%s%u", NAMES[r.next() % 15], r.next() % 20000);
    keys.emplace_back(buf);
  }
  return keys;
}

int openIndex(const char* name) {
  (void)plRemove(name);  // absent the first time
  return filCreate(name, 16, FILE_INDEX, 1) == 0 ? filOpen(name) : -1;
}

void BM_IxInsert(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const std::vector<std::string> keys = makeKeys(batch);
  uint8_t key[MAX_KEY_LEN + 1];
  for (auto _ : state) {
    state.PauseTiming();
    int slot = openIndex("ins.nx0");
    if (slot < 0) {
      state.SkipWithError("cannot create the index");
      break;
    }
    state.ResumeTiming();
    for (int i = 0; i < batch; i++) {
      std::memset(key, 0, sizeof key);
      std::memcpy(key, keys[static_cast<size_t>(i)].data(), keys[static_cast<size_t>(i)].size());
      if (ixInsert(slot, key, i + 1) != i + 1) state.SkipWithError("ixInsert failed");
    }
    if (filClose(slot) != 0) state.SkipWithError("filClose failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  (void)plRemove("ins.nx0");  // a scratch file
}
BENCHMARK(BM_IxInsert)->Arg(10000)->Arg(65535)->Unit(benchmark::kMillisecond);

// Lookups of keys that are present, in an index of 65,535 keys.
void BM_IxFind(benchmark::State& state) {
  const std::vector<std::string> keys = makeKeys(WALK_RECORDS);
  uint8_t key[MAX_KEY_LEN + 1];
  int slot = openIndex("find.nx0");
  if (slot < 0) {
    state.SkipWithError("cannot create the index");
    return;
  }
  for (int i = 0; i < WALK_RECORDS; i++) {
    std::memset(key, 0, sizeof key);
    std::memcpy(key, keys[static_cast<size_t>(i)].data(), keys[static_cast<size_t>(i)].size());
    if (ixInsert(slot, key, i + 1) != i + 1) state.SkipWithError("ixInsert failed");
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string& k = keys[i++ * 7919 % keys.size()];
    std::memset(key, 0, sizeof key);
    std::memcpy(key, k.data(), k.size());
    if (ixFind(slot, key) <= 0) state.SkipWithError("ixFind missed a key");
  }
  if (filClose(slot) != 0) state.SkipWithError("filClose failed");
  state.SetItemsProcessed(state.iterations());
  (void)plRemove("find.nx0");  // a scratch file
}
BENCHMARK(BM_IxFind);

}  // namespace

int main(int argc, char** argv) {
  std::string dir = (std::filesystem::temp_directory_path() / "engine-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) {
    std::fprintf(stderr, "engine_bench: can't make a working directory\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
