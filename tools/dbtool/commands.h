// The commands of dbtool. Each takes the arguments after the command word
// (argv[0] is the command word itself) and returns the exit status:
// 0 success, 1 problems found or operation failed, 2 bad usage or
// unreadable input.
#pragma once

#include <cstdint>

#include "tools/dbtool/progress.h"

int cmdInfo(int argc, char** argv);
int cmdCheck(int argc, char** argv);
int cmdDump(int argc, char** argv);
int cmdKeys(int argc, char** argv);
int cmdRun(int argc, char** argv);
int cmdAudit(int argc, char** argv);
int cmdRecover(int argc, char** argv);
int cmdLoad(int argc, char** argv);

// The verification of check, for the commands that build on it. Every
// problem of the database base goes to report as a CheckProblem; a file
// marked in use is one only with inUseIsProblem. Unless all, at most 20
// problems of a kind in a file are listed, and then one CheckProblem with
// `more` set counts the rest. Returns the number of problems (listed or
// not), or -1 when base.dt cannot be opened.
//
// With progress, its steps advance progress->p from progress->done on
// (done holds the sum at the end); with start, the check starts and ends
// the line itself as "what", counting the steps checkSteps gives.
enum CheckKind {
  CK_FILE,      // a file missing, cut short or not a file
  CK_HEADER,    // a header field
  CK_COUNT,     // a record or key count of a header
  CK_KEYDIR,    // the key directory
  CK_FREE,      // the free chain of the data file
  CK_RECORD,    // a data record that cannot be read
  CK_TREE,      // the tree or free chain of an index file
  CK_SUFFIX,    // a suffix above the sequence counter
  CK_STALE,     // an entry naming no live record
  CK_EXTRA,     // a record with more than one entry
  CK_KEY,       // an entry whose key is not its record's
  CK_NO_ENTRY,  // a live record without an entry
  CK_KINDS
};
// The kind's name in JSON ("tree", "no entry", ...).
const char* checkKindName(int kind);

struct CheckProblem {
  const char* file;
  int kind;          // CheckKind
  int32_t record;    // the data record concerned, 0 when none
  int32_t node;      // the node or record of an index file concerned, 0 when none
  int64_t more;      // > 0: a line counting this many problems of the kind not listed
  const char* text;  // the line, without "FILE: "
};
using CheckReport = void (*)(void* ctx, const CheckProblem& p);

struct CheckProgress {
  Progress* p = nullptr;
  int64_t done = 0;
  const char* start = nullptr;
};

struct CheckOptions {
  bool inUseIsProblem = true;
  bool all = false;
  CheckReport report = nullptr;  // nullptr: only count
  void* ctx = nullptr;
  CheckProgress* progress = nullptr;
};
int checkWith(const char* base, const CheckOptions& options);

// The same with every line as text (file name, what is wrong), 20 of a kind.
using CheckSink = void (*)(void* ctx, const char* file, const char* problem);
int checkDatabase(const char* base, bool inUseIsProblem, CheckSink sink, void* ctx,
                  CheckProgress* progress = nullptr);
// The steps of the check of a data file of `records` records (the key
// directory included) and nKeys indexes.
int64_t checkSteps(int32_t records, int nKeys);
