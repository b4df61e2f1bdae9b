// The shared words for a database refused as damaged.
#include "convert/refusal.h"

#include "platform/platform.h"

// Turns an engine failure or an open refusal into words. An input/output failure with a system
// error number gets the system's text; other reasons get the engine's.
const char* mvBtReason() {
  const int why = btError();
  if (why == BT_ERR_IO && btSystemError() != 0) return plErrorText(btSystemError());
  return btErrorText(why);
}

const char* mvDamageWords(const BtRefusal* r) {
  switch (r->why) {
    case BT_REFUSED_NOT_DATA: return " is not the data file of a database, or its key directory is damaged";
    case BT_REFUSED_NOT_INDEX: return " is not an index file";
    // Here the reason lies in fileWhy, which the second switch reads.
    case BT_REFUSED_FILE: break;
    default: return nullptr;
  }
  switch (r->fileWhy) {
    case BT_FILE_IN_USE: return " is marked in use: it was not closed properly";
    case BT_FILE_HEADER: return ": its header is damaged or cut short";
    default: return nullptr;
  }
}
