// dbtool keys: the entries of one index in key order: key text, sequence
// suffix (in an index with duplicates) and record number. Reads only.
#include "platform/platform.h"
#include "tools/dbtool/cli.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/escape.h"
#include "tools/dbtool/listing.h"

namespace {

// Collects the command line into a Listing, has listingOpen open the database and gather the
// entries in memory, prints them, and leaves the closing and the exit status to listingClose. The
// Listing carries the index number into the opening and the entries and problem count out of it.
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
  Listing l;
  for (int a = 1; a < argc; a++) {
    int status = 0;
    if (cliIsHelp(argv[a])) {
      plOut("%s", HELP);
      return 0;
    }
    // True means the argument was the index option, even with a bad value, so status decides
    // whether parsing goes on.
    if (listingIndexOption(argc, argv, &a, USAGE, "keys", &l.index, &status)) {
      if (status != 0) return status;
    } else if ((status = cliName(USAGE, "keys", argv[a], {&name})) != 0) {
      return status;
    }
  }
  if (name == nullptr) return cliUsage(USAGE, "keys: no database named");
  if (int status = listingOpen(name, &l); status != 0) return status;
  // This flag sits in the followed index's own header, so it can be read only after listingOpen
  // succeeds.
  const bool suffixed = l.followed().h.dups != 0;
  for (const RawEntry& e : l.entries) {
    if (suffixed) plOut("%s %d %d\n", quoteKey(e.key).c_str(), e.suffix, e.recNo);
    else plOut("%s %d\n", quoteKey(e.key).c_str(), e.recNo);
  }
  return listingClose(&l, name, "entries");
}
