// Scaffolding until the read-only commands land.
#include "platform/platform.h"
#include "tools/dbtool/commands.h"

// All four commands ignore their arguments and end here, with one message and exit status 2.
static int notYet() {
  plErr("dbtool: not built yet\n");
  return 2;
}
int cmdInfo(int, char**) { return notYet(); }
int cmdCheck(int, char**) { return notYet(); }
int cmdDump(int, char**) { return notYet(); }
int cmdKeys(int, char**) { return notYet(); }
