// The opening and closing step of the commands that list an index.
#include "tools/dbtool/listing.h"

#include "platform/platform.h"
#include "tools/dbtool/cli.h"

// Parses the index option, opens the database with that one index and walks it, then reports and
// closes. The option is checked only against MAX_INDEXES here, since the database's own count is
// known once listingOpen has read its key directory.
bool listingIndexOption(int argc, char** argv, int* a, const char* usage, const char* command, int* index,
                        int* status) {
  const char* v = nullptr;
  const int got = cliOption(argc, argv, a, "--index", &v);
  if (got == 0) return false;
  long k;
  if (got < 0 || !cliNumber(v, MAX_INDEXES - 1, &k)) {
    *status = cliUsage(usage, "%s: --index wants a number 0..%d", command, MAX_INDEXES - 1);
  } else {
    *index = static_cast<int>(k);
    *status = 0;
  }
  return true;
}

int listingOpen(const char* name, Listing* l) {
  RawDb& db = l->db;
  bool ok = rawOpenData(name, &db, true);
  // With 2 keys the valid indexes are 0 and 1, so 2 is refused here before it can select an index
  // file.
  if (ok && l->index >= db.dir.nKeys) {
    plErr("dbtool: %s: no index %d (the database has %d)\n", db.data.name.c_str(), l->index, db.dir.nKeys);
    ok = false;
  }
  if (ok && !rawOpenIndex(&db, l->index, true)) ok = false;
  if (!ok) {
    rawCloseDb(&db);
    return 2;
  }
  // Problems met in the walk do not fail the opening; they are kept for listingClose to turn into
  // status 1.
  l->problems = rawWalkIndex(l->followed(), nullptr, nullptr, nullptr, &l->entries);
  return 0;
}

int listingClose(Listing* l, const char* name, const char* what) {
  if (l->problems != 0)
    plErr("dbtool: %s: the index has %d problem%s, so %s may be missing (dbtool check %s lists them)\n",
          l->followed().name.c_str(), l->problems, l->problems == 1 ? "" : "s", what, name);
  rawCloseDb(&l->db);
  return l->problems != 0 ? 1 : 0;
}
