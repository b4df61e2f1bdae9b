// The commands of dbtool. Each takes the arguments after the command word
// (argv[0] is the command word itself) and returns the exit status:
// 0 success, 1 problems found or operation failed, 2 bad usage or
// unreadable input.
#pragma once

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
using CheckSink = void (*)(void* ctx, const char* file, const char* problem);
int checkDatabase(const char* base, bool inUseIsProblem, CheckSink sink, void* ctx);
