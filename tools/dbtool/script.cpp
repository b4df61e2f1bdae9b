// Scaffolding until the script command lands.
#include "platform/platform.h"
#include "tools/dbtool/commands.h"

int cmdRun(int, char**) {
  plErr("dbtool: not built yet\n");
  return 2;
}
