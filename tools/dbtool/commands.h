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

// The verification of check, for the commands that build on it: every
// problem of the database base is passed to sink (file name, what is wrong);
// a file marked in use is one only with inUseIsProblem. Returns the number
// of problems, or -1 when base.dt cannot be opened.
//
// With progress, its steps advance progress->p from progress->done on
// (done holds the sum at the end); with start, the check starts and ends
// the line itself as "what", counting the steps checkSteps gives.
struct CheckProgress {
  Progress* p = nullptr;
  int64_t done = 0;
  const char* start = nullptr;
};
using CheckSink = void (*)(void* ctx, const char* file, const char* problem);
int checkDatabase(const char* base, bool inUseIsProblem, CheckSink sink, void* ctx,
                  CheckProgress* progress = nullptr);
// The steps of the check of a data file of `records` records (the key
// directory included) and nKeys indexes.
int64_t checkSteps(int32_t records, int nKeys);
