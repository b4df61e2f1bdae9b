// The same conversion into SQLite, the embedded store a user would pick
// instead: every old record is built into the new layout and stored as a
// row (its three key texts and the 1388 bytes), with three NOCASE indexes
// over the key texts, in one transaction with the journal off. MODE early
// creates the indexes before the load (filled row by row, as dbmove fills
// its B-trees), late builds them after it.
//
// usage: sqlite_load OLD NEW.db early|late
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "bench/oldsys.h"

namespace {

const char* PROG = "sqlite_load";

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK)
    bench::die(PROG, std::string(sql) + ": " + (err != nullptr ? err : "failed"));
}

const char* INDEXES =
    "CREATE INDEX i0 ON rec(k0 COLLATE NOCASE);"
    "CREATE INDEX i1 ON rec(k1 COLLATE NOCASE);"
    "CREATE INDEX i2 ON rec(k2 COLLATE NOCASE);";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[3]) != "early" && std::string(argv[3]) != "late")) {
    std::fprintf(stderr, "usage: %s OLD NEW.db early|late\n", PROG);
    return 2;
  }
  const bool early = std::string(argv[3]) == "early";
  std::remove(argv[2]);
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[2], &db) != SQLITE_OK) bench::die(PROG, std::string("can't open ") + argv[2]);
  exec(db, "PRAGMA journal_mode=OFF");
  exec(db, "CREATE TABLE rec(id INTEGER PRIMARY KEY, k0 TEXT, k1 TEXT, k2 TEXT, data BLOB)");
  if (early) exec(db, INDEXES);
  exec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO rec VALUES(?1, ?2, ?3, ?4, ?5)", -1, &ins, nullptr) != SQLITE_OK)
    bench::die(PROG, sqlite3_errmsg(db));
  static uint8_t newRec[NEW_RECLEN];
  long rows = 0;
  bench::forEachOldRecord(PROG, argv[1], [&](int32_t recNo, const uint8_t* oldRec) {
    mvBuildRecord(oldRec, newRec);
    sqlite3_bind_int(ins, 1, recNo);
    for (int k = 0; k < MV_NEW_NKEYS; k++) {
      const std::string key = bench::keyText(newRec, k);
      sqlite3_bind_text(ins, 2 + k, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_blob(ins, 5, newRec, NEW_RECLEN, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) bench::die(PROG, sqlite3_errmsg(db));
    sqlite3_reset(ins);
    rows++;
  });
  sqlite3_finalize(ins);
  if (!early) exec(db, INDEXES);
  exec(db, "COMMIT");
  if (sqlite3_close(db) != SQLITE_OK) bench::die(PROG, "can't close the database");
  std::printf("sqlite_load: %ld rows\n", rows);
  return 0;
}
