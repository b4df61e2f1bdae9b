// dbtool keys: the entries of one index in key order: key text, sequence
// suffix (in an index with duplicates) and record number. Reads only.
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/dbtool/cli.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/escape.h"
#include "tools/dbtool/rawdb.h"

namespace {

// Lists one index by walking all of it into memory and then printing the entries in the order the
// walk delivered them. The data file is opened first because its key directory tells how many
// indexes exist; only the requested index is opened after it. Damage found by the walk does not
// suppress the list: the entries collected are printed, then a warning, and the status is 1.
const char* USAGE = "usage: dbtool keys NAME [--index K]\n";
const char* HELP =
    "usage: dbtool keys NAME [--index K]\n"
    "\n"
    "Lists the entries of index K (default 0) of the database NAME in key\n"
    "order, one a line: the key text quoted as dbtool dump quotes bytes, the\n"
    "sequence suffix when the index allows duplicates, and the record number:\n"
    "    \"Smith\" 2 17\n"
    "Nothing is written.\n"
    "\n"
    "  --index K  list index K (0 .. indexes - 1)\n"
    "\n"
    "Exit status: 0 done, 1 the index is damaged (what could be read is\n"
    "printed), 2 bad usage or a file that cannot be read.\n";

}  // namespace

int cmdKeys(int argc, char** argv) {
  const char* name = nullptr;
  int index = 0;
  for (int a = 1; a < argc; a++) {
    const char* v = nullptr;
    int got;
    if (cliIsHelp(argv[a])) {
      plOut("%s", HELP);
      return 0;
    }
    // Zero means the argument is not --index, and it is then tried as the database name.
    if ((got = cliOption(argc, argv, &a, "--index", &v)) != 0) {
      long k;
      // got is tested first, so v is not looked at when the option failed.
      if (got < 0 || !cliNumber(v, MAX_INDEXES - 1, &k)) return cliUsage(USAGE, "keys: --index wants a number 0..4");
      index = static_cast<int>(k);
    } else if (int status = cliName(USAGE, "keys", argv[a], {&name}); status != 0) {
      return status;
    }
  }
  if (name == nullptr) return cliUsage(USAGE, "keys: no database named");
  RawDb db;
  if (!rawOpenData(name, &db, true)) {
    rawCloseDb(&db);
    return 2;
  }
  // Parsing could check only against MAX_INDEXES. With two indexes, --index 3 passes there and is
  // refused here.
  if (index >= db.dir.nKeys) {
    plErr("dbtool: %s: no index %d (the database has %d)\n", db.data.name.c_str(), index, db.dir.nKeys);
    rawCloseDb(&db);
    return 2;
  }
  if (!rawOpenIndex(&db, index, true)) {
    rawCloseDb(&db);
    return 2;
  }
  const RawFile& ix = db.index[index];
  std::vector<RawEntry> entries;
  int problems = rawWalkIndex(ix, nullptr, nullptr, nullptr, &entries);
  for (const RawEntry& e : entries) {
    // With duplicates a line reads "Smith" 2 17, suffix before record number; without them it is
    // "Smith" 17.
    if (ix.h.dups) plOut("%s %d %d\n", quoteKey(e.key).c_str(), e.suffix, e.recNo);
    else plOut("%s %d\n", quoteKey(e.key).c_str(), e.recNo);
  }
  if (problems != 0)
    plErr("dbtool: %s: the index has %d problem%s, so entries may be missing (dbtool check %s lists them)\n",
          ix.name.c_str(), problems, problems == 1 ? "" : "s", name);
  rawCloseDb(&db);
  // 1 marks a list that may be incomplete, while 2 above means that nothing was listed.
  return problems != 0 ? 1 : 0;
}
