// dbtool: inspect, verify, dump and script databases.
#include <cstring>

#include "platform/platform.h"
#include "tools/dbtool/commands.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    plErr("usage: dbtool COMMAND ...\n");
    return 2;
  }
  const char* cmd = argv[1];
  if (std::strcmp(cmd, "info") == 0) plExit(cmdInfo(argc - 1, argv + 1));
  if (std::strcmp(cmd, "check") == 0) plExit(cmdCheck(argc - 1, argv + 1));
  if (std::strcmp(cmd, "dump") == 0) plExit(cmdDump(argc - 1, argv + 1));
  if (std::strcmp(cmd, "keys") == 0) plExit(cmdKeys(argc - 1, argv + 1));
  if (std::strcmp(cmd, "run") == 0) plExit(cmdRun(argc - 1, argv + 1));
  plErr("dbtool: unknown command '%s'\n", cmd);
  return 2;
}
