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
