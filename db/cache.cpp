// The block cache's budget, set by the host program: how much memory the
// cached index nodes of all open databases may take together.
#include "db/db_int.h"
#include "platform/platform.h"

int64_t btSetCacheSize(int64_t bytes) {
  BtCall call;
  if (bytes < 0) return call.done(plCacheBudget(-1), false, false, BT_ERR_ARGUMENT);
  return call.done(plCacheBudget(bytes), true, false, BT_OK);
}
