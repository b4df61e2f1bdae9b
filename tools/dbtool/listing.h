// The step dbtool dump and keys begin with: the --index option, the
// database opened for reading, the index followed checked against the key
// directory and opened, and its entries walked in key order; and the line
// both end with when the walk met problems.
#pragma once

#include <vector>

#include "tools/dbtool/rawdb.h"

struct Listing {
  RawDb db;
  int index = 0;                  // the index followed
  std::vector<RawEntry> entries;  // its entries in key order, as far as they can be read
  int problems = 0;               // of its tree and free chain, as check counts them

  const RawFile& followed() const { return db.index[index]; }
};

// Whether argv[*a] is --index K (or --index=K); then *status is 0 with
// *index set, or the usage exit status after "COMMAND: --index wants ...".
bool listingIndexOption(int argc, char** argv, int* a, const char* usage, const char* command, int* index,
                        int* status);
// Opens the database name and walks index l->index; 0, or the exit status
// 2 after the message (nothing left open).
int listingOpen(const char* name, Listing* l);
// Closes the database; with problems in the walk says that `what` may be
// missing. The exit status: 1 with problems, else 0.
int listingClose(Listing* l, const char* name, const char* what);
